// A client's basestation handshake carried by the client WebSocket channel to the simulated
// basestation's handshake WebSocket, with the simulated device behind it over UDP.
#include <gtest/gtest.h>

#include <chrono>

#include "comm/framing/telvo_error.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/handshake/facademessage.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "framework/ws_channel/ws_channel_client.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/basestation/basestation_websocket.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_handshake.h"
#include "peers/device/device_options.h"
#include "peers/websocket/child_process.h"
#include "unit/fallback/fallback_test_support.h"
#include "unit/handshake/exchange.h"
#include "unit/wschannel/ws_channel_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {
namespace {

// Runs once for the whole program. It reaches the shared handshake world before the first test,
// because fixture members already take certificate paths from it while they are being constructed.
class World : public ::testing::Environment {
public:
    void SetUp() override {
        test::HandshakeWorld::instance();
        LogHandle(nullptr, 0, Log::LOG).useUnbufferedLog();
    }
    // Runs after the last test, when each fixture has already stopped its manager and its loops in
    // its own TearDown.
    void TearDown() override { TelvoIoServiceSingleton::cleanup(); }
};
// Registration happens during static initialisation, before main can run the tests. The test
// framework takes ownership of the object, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new World());

using Fault = peers::BasestationWebsocket::Fault;

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Throws instead of asserting: it runs in a member initialiser and returns a value, where the
// fatal assertions of the framework cannot be used.
peers::DeviceOptions deviceOptions() {
    auto& w = test::HandshakeWorld::instance();
    std::string error;
    // The gateway given here is what the client must end up with in gateway_ once the handshake is
    // through.
    auto o = peers::DeviceOptions::parse({"--cert=" + w.pki.deviceCert, "--key=" + w.pki.deviceKey,
                                          "--roots=" + w.pki.caCert, "--gateway=127.0.0.1:4443"},
                                         error);
    if (!o) throw std::runtime_error(error);
    return *o;
}

// The device over UDP, the basestation over UDP and WebSocket, and a client that has only its
// WebSocket client endpoint and channel: no UDP socket at all.
class BasestationOverWebsocket : public ::testing::Test {
protected:
    // The order of these members matters. The loop's handler calls the device, and the relay asks
    // the device loop for its port while it is constructed, which is before start() is called on
    // that loop.
    peers::DeviceHandshake device{deviceOptions()};
    peers::UdpPeerLoop deviceLoop{"127.0.0.1", 0,
                                  [this](const peers::Bytes& b, const UdpEndpoint& from) { return device.handle(b, from); }};
    // The relay knows this one name, so a request for device-9 has no route.
    peers::BasestationRelay relay{{{"device-1", loopback(deviceLoop.port())}}};
    peers::UdpPeerLoop basestationLoop{"127.0.0.1", 0, [this](const peers::Bytes& b, const UdpEndpoint& from) {
                                           return relay.handle(b, from);
                                       }};
    // Stays null until open() is called. The test that runs the separate program never fills it,
    // and resetting a null pointer in TearDown does nothing.
    std::unique_ptr<peers::BasestationWebsocket> websocket;

    test::EventCore core{"wsclient"};
    boost::shared_ptr<WSChannelClient> channel{new WSChannelClient(core.list, core.factory)};
    std::shared_ptr<WebsocketClientManager> manager = std::make_shared<WebsocketClientManager>();
    std::shared_ptr<FacadeContextCP_SP> client = std::make_shared<FacadeContextCP_SP>(3001, 2, true);
    std::shared_ptr<WebsocketClientConnection> connection;
    Endpoint endpoint;
    // Set on an io thread, possibly while the fixture goes: shared with the handler.
    std::shared_ptr<test::Outcome<boost::system::error_code>> endedOutcome =
        std::make_shared<test::Outcome<boost::system::error_code>>();
    // A shorthand for the test bodies. Handlers copy the shared pointer instead, since a reference
    // would not keep the outcome alive.
    test::Outcome<boost::system::error_code>& ended = *endedOutcome;

    void SetUp() override {
        // Set before any request is built from this context.
        client->crypto_->localCertificate = test::HandshakeWorld::instance().user;
        deviceLoop.start();
        basestationLoop.start();
        ASSERT_TRUE(manager->init());
    }
    // Goes from the client towards the device. The manager stops first so that no client
    // connection is in use when its server goes, and the WebSocket side, which was given the relay
    // and the basestation loop, goes before that loop stops.
    void TearDown() override {
        manager->stop();
        websocket.reset();
        basestationLoop.stop();
        deviceLoop.stop();
    }
    // Port 0 lets the system choose a free port; url() then tells the client which one it was.
    void open(Fault fault) {
        websocket = std::make_unique<peers::BasestationWebsocket>(relay, basestationLoop, "127.0.0.1", 0, fault);
        openUrl(websocket->url());
    }
    void openUrl(const std::string& url) {
        connection = manager->createConnection(url);
        ASSERT_TRUE(connection);
        test::Outcome<boost::system::error_code> connected;
        connection->asyncConnect([&](const boost::system::error_code& ec) { connected.set(ec); });
        // An outcome that never came is turned into err_failed, so a timeout and a reported
        // connect error fail the same assertion.
        ASSERT_FALSE(connected.wait().value_or(make_error_code(err_failed)));
        // Reading starts only on a connected connection. The endpoint returned here is the address
        // for the sends that follow and is also compared with the origin of each answer.
        endpoint = channel->recvMessage(
            connection, [outcome = endedOutcome](const boost::system::error_code& ec) { outcome->set(ec); });
    }
    // Sends the request as the connect does and returns the accepted answer, or null.
    bool send(const std::shared_ptr<Facade>& request) {
        // A null request stops here, before a message is built around it, and counts as a failed
        // send.
        return request &&
               channel->sendMessage(endpoint, boost::shared_ptr<Message>(new FacadeMessage(request, AutomataId())));
    }
    // The frame argument is the running number of the answer within the test, starting at 1,
    // because the factory keeps all frames. The second exchange passes 2: it waits until two
    // frames exist and reads index 1. Passing 1 again would return at once with the first answer.
    std::shared_ptr<FacadeImpl> exchange(const std::shared_ptr<Facade>& request, std::size_t frame) {
        if (!send(request)) return nullptr;
        if (!core.factory->waitFor(frame)) return nullptr;
        // Copied out, because frames() returns a temporary vector and the bytes are still needed
        // while the packet is built and analysed.
        const auto received = core.factory->frames().at(frame - 1);
        EXPECT_EQ(endpoint, received.second) << "the answer names the connection it came on";
        auto packet = std::make_shared<Packet>(
            BufAccess(received.first.data(), static_cast<unsigned>(received.first.size())), received.second);
        return client->analyse(packet);
    }
};

// Two rounds are needed. The first answer brings the client to the state in which it awaits the
// second response, and the second request is built from that first answer.
TEST_F(BasestationOverWebsocket, HandshakeOverTheWebsocketAloneConnects) {
    open(Fault::none);
    auto answer = exchange(client->factoryCpReqSpRequest(2, "device-1"), 1);
    ASSERT_TRUE(answer);
    ASSERT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client->state_);
    // Comes between the rounds, with the same device name that the request asked for, before the
    // second request is made.
    client->checkServerCertificate(*test::HandshakeWorld::instance().roots, "device-1");
    ASSERT_TRUE(exchange(client->factorySender(answer), 2));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->state_);
    EXPECT_EQ(0u, client->notifyCode_);
    // This address was given to the device alone, so finding it here shows that the device's own
    // answer came through relay and WebSocket to the client.
    EXPECT_EQ(TcpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 4443), client->gateway_);
    EXPECT_EQ(1u, device.connected().size());
    // One request for each exchange.
    EXPECT_EQ(2u, websocket->requests());
    EXPECT_FALSE(ended.ready()) << "the connection stays readable until its owner closes it";
}

// The executable takes handshakes on the WebSocket port it reports after its UDP ports.
TEST_F(BasestationOverWebsocket, TheProgramTakesHandshakesOverItsWebsocketPort) {
    // The child process takes the place of the fixture's relay and WebSocket, while the device is
    // still the one in this process, reached through its loop's port.
    peers::ChildProcess program({SIM_BASESTATION, "--ws-port=0", "--stdin-ends",
                                 "--device=device-1=127.0.0.1:" + std::to_string(deviceLoop.port())});
    const std::string line = program.firstLine();
    const auto at = line.find(" websocket ");
    ASSERT_NE(std::string::npos, at) << line;
    // The searched text is 11 characters long with its two spaces, so " websocket 40123" yields
    // "40123". The port must be the last thing on the line, since the rest of the line is taken.
    openUrl("ws://127.0.0.1:" + line.substr(at + 11) + "/handshake");
    auto answer = exchange(client->factoryCpReqSpRequest(2, "device-1"), 1);
    ASSERT_TRUE(answer);
    client->checkServerCertificate(*test::HandshakeWorld::instance().roots, "device-1");
    ASSERT_TRUE(exchange(client->factorySender(answer), 2));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->state_);
}

TEST_F(BasestationOverWebsocket, UnknownDeviceIsRefusedOverTheWebsocket) {
    open(Fault::none);
    // The refusal also arrives as a frame and is analysed like an answer. The result is read from
    // the client's state, so the returned value is ignored.
    exchange(client->factoryCpReqSpRequest(2, "device-9"), 1);
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->state_);
    EXPECT_EQ(0x8001u, client->notifyCode_);
}

// A broken handshake WebSocket ends the wait at once: the connect learns of it long before its
// time limit.
struct FaultCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    Fault fault;
    // True where the exact error code is fixed; otherwise any error will do.
    bool tooLarge;
};

class BrokenWebsocket : public BasestationOverWebsocket, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BrokenWebsocket, EndsTheWaitAtOnceAndClosesTheConnection) {
    open(GetParam().fault);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(send(client->factoryCpReqSpRequest(2, "device-1")));
    // The wait is longer than the three seconds allowed below, so a late end and a missing end
    // fail with different messages.
    const auto error = ended.wait(std::chrono::seconds(5));
    ASSERT_TRUE(error.has_value()) << "nothing told the waiting side";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Even when the peer closes the connection itself, the waiting side must get an error and not
    // a success code.
    EXPECT_TRUE(*error);
    if (GetParam().tooLarge) {
        EXPECT_EQ(make_error_code(err_packet_too_large), *error);
    }
    // Read without polling, so the connection has to be closed and dropped by the manager before
    // the handler is called.
    EXPECT_EQ(0u, manager->connectionCount());
    EXPECT_TRUE(connection->stopped());
    EXPECT_TRUE(core.factory->frames().empty());
    // Shows that the request did arrive and that the fault lies in what came back.
    EXPECT_EQ(1u, websocket->requests());
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenWebsocket,
                         ::testing::Values(FaultCase{"oversizedAnswer", Fault::oversizedAnswer, true},
                                           FaultCase{"basestationCloses", Fault::closeConnection, false}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace telvo
