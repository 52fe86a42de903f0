// A client context against the simulated basestation and device over real UDP on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include "comm/handshake/cryptohelper.h"
#include "comm/packet/payloadcrypto.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_handshake_client.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_handshake.h"
#include "unit/handshake/exchange.h"

namespace telvo {
namespace {

using peers::PeerProcess;
using peers::UdpEndpoint;

// Runs the client side of the handshake through runUdpHandshake against a basestation relay and a
// device, with datagrams over loopback UDP. The parameterized test launches both peers as separate
// processes and checks the final state and notify code; the next two tests keep the peers on loops
// inside this process, so the device's end of the connection can be inspected. Either way the
// device comes up first, because the basestation has to be told its port. Certificates and roots
// come from the shared HandshakeWorld. The last test opens no loop and checks how device maps and
// options are parsed.
UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Callers pass different cp values (2001, 2002 or a controller port). The user certificate has to
// be in place before the handshake runs, so it is set here and not left to the tests.
std::shared_ptr<FacadeContextCP_SP> newClient(uint32_t cp) {
    auto client = std::make_shared<FacadeContextCP_SP>(cp, 2, true);
    client->crypto_->localCertificate = test::HandshakeWorld::instance().user;
    return client;
}

// One scenario: extra command-line arguments for the device, the device name the client asks for,
// and the state and notify code the handshake must end with. The row that connects expects notify
// 0.
struct Row {
    const char* name;
    std::vector<std::string> deviceArgs;
    std::string askFor;
    int state;
    uint32_t notify;
};

class PeerExecutables : public ::testing::TestWithParam<Row> {};

TEST_P(PeerExecutables, AnswerAClientOverUdp) {
    const Row r = GetParam();
    auto& w = test::HandshakeWorld::instance();
    std::vector<std::string> args{"--cert=" + w.pki.deviceCert, "--key=" + w.pki.deviceKey, "--roots=" + w.pki.caCert,
                                  "--stun=127.0.0.1:3478", "--gateway=127.0.0.1:4443"};
    args.insert(args.end(), r.deviceArgs.begin(), r.deviceArgs.end());
    PeerProcess device(SIM_DEVICE, args);
    // device.port() is read here, so the device process has to be constructed before the
    // basestation. Port 0 leaves the choice of port to the system, and the client learns it from
    // basestation.port().
    PeerProcess basestation(SIM_BASESTATION,
                            {"--port=0", "--port=0", "--device=device-1=127.0.0.1:" + std::to_string(device.port())});
    auto client = newClient(2001);
    const auto result = peers::runUdpHandshake(*client, loopback(basestation.port()), r.askFor, *w.roots);
    EXPECT_EQ(r.state, result.state);
    EXPECT_EQ(r.notify, result.notifyCode);
    if (r.state == FacadeContextCP_SP::CONNECTED_TO_SP) {
        // A request and a connect; a busy machine may add one retransmission of either.
        EXPECT_GE(result.sends, 2u);
        EXPECT_LE(result.sends, 4u);
        // These are the --gateway and --stun values of the device's command line, so finding them
        // in the client shows that they travelled from the device through the basestation.
        EXPECT_EQ(TcpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 4443), client->gateway_);
        EXPECT_EQ(loopback(3478), client->stunServer_);
        EXPECT_NE(0u, client->tsi_.sp);
        EXPECT_NE(0u, client->tsi_.co);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerExecutables,
    ::testing::Values(Row{"connects", {}, "device-1", FacadeContextCP_SP::CONNECTED_TO_SP, 0},
                      Row{"unknown_device", {}, "device-9", FacadeContextCP_SP::ERROR_CP_SP, 0x8001},
                      Row{"device_refuses", {"--refuse=2"}, "device-1", FacadeContextCP_SP::ERROR_CP_SP, 0x8004},
                      Row{"clear_suite_refused", {"--code=10", "--clear"}, "device-1", FacadeContextCP_SP::ERROR_CP_SP,
                          0x8008}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The device role on its own loop in this process, with the test certificates.
struct InProcessDevice {
    // A failed parse throws while the members are being initialized, so a test stops there instead
    // of running a device without certificates.
    static peers::DeviceOptions options() {
        auto& w = test::HandshakeWorld::instance();
        std::string error;
        auto o = peers::DeviceOptions::parse(
            {"--cert=" + w.pki.deviceCert, "--key=" + w.pki.deviceKey, "--roots=" + w.pki.caCert}, error);
        if (!o) throw std::runtime_error(error);
        return *o;
    }
    // The device is declared before the loop whose handler calls it, so it is built first and
    // destroyed last. The handler captures this, so the object has to stay where it was created.
    peers::DeviceHandshake device{options()};
    peers::UdpPeerLoop loop{"127.0.0.1", 0,
                            [this](const peers::Bytes& b, const UdpEndpoint& from) { return device.handle(b, from); }};
};

// In-process peers: the device's side of the connection is at hand, and the basestation drops
// the first datagram so that the client's schedule has to resend it.
TEST(PeersInProcess, ARetransmittedRequestStillConnectsAndDataFlows) {
    auto& w = test::HandshakeWorld::instance();
    InProcessDevice d;
    auto& device = d.device;
    auto& deviceLoop = d.loop;
    peers::BasestationRelay relay({{"device-1", loopback(deviceLoop.port())}});
    std::atomic<int> dropped{0};
    peers::UdpPeerLoop coLoop("127.0.0.1", 0, [&](const peers::Bytes& b, const UdpEndpoint& from) {
        // fetch_add returns the old count, so only the first datagram sees 0 and gets no answer.
        if (dropped.fetch_add(1) == 0) return std::vector<peers::Datagram>();
        return relay.handle(b, from);
    });
    deviceLoop.start();
    coLoop.start();
    auto client = newClient(2002);
    const auto start = std::chrono::steady_clock::now();
    const auto result = peers::runUdpHandshake(*client, loopback(coLoop.port()), "device-1", *w.roots);
    // Taken before the loops are stopped, so that their shutdown does not count as handshake time.
    const auto took = std::chrono::steady_clock::now() - start;
    coLoop.stop();
    deviceLoop.stop();
    ASSERT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, result.state);
    // The dropped request, its retransmission and the connect make three.
    EXPECT_EQ(3u, result.sends);
    // The first wait is the configured 500 ms plus at most a quarter.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    auto connected = device.connected();
    ASSERT_EQ(1u, connected.size());
    ASSERT_TRUE(client->startDataPhase());
    ASSERT_TRUE(connected[0]->startDataPhase());
    auto cp = CryptoHelper::createStdHelper(client);
    auto sp = CryptoHelper::createStdHelper(connected[0]);
    const test::Bytes data{'p', 'i', 'n', 'g'};
    uint16_t used = 0;
    auto p = cp->encryptPacket(data.data(), 4, 0, {}, nullptr, 0, used);
    ASSERT_TRUE(p);
    // The encrypted bytes are handed over directly instead of through a socket, with an arbitrary
    // sender port. This part checks that the keys of the two ends fit together.
    auto in = test::arrive(test::Bytes(p->getOBuffer()->start(), p->getOBuffer()->start() + p->getOBuffer()->used()),
                           loopback(1));
    ASSERT_TRUE(sp->decryptOne(in));
    std::shared_ptr<Payload> c;
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(in->getPayload(Payload::CRYPTO, c));
    ASSERT_TRUE(crypto && crypto->getData());
    EXPECT_EQ(data, *crypto->getData());
}

TEST(PeersInProcess, TheBasestationAnswersOnEachOfItsControllerPorts) {
    auto& w = test::HandshakeWorld::instance();
    InProcessDevice d;
    auto& deviceLoop = d.loop;
    peers::BasestationRelay relay({{"device-1", loopback(deviceLoop.port())}});
    peers::UdpPeerLoop coLoop("127.0.0.1", std::vector<uint16_t>{0, 0},
                              [&](const peers::Bytes& b, const UdpEndpoint& from) { return relay.handle(b, from); });
    ASSERT_EQ(2u, coLoop.ports().size());
    EXPECT_NE(coLoop.ports()[0], coLoop.ports()[1]);
    deviceLoop.start();
    coLoop.start();
    for (uint16_t port : coLoop.ports()) {
        // The controller port doubles as the cp value, so the two clients differ.
        auto client = newClient(port);
        EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP,
                  peers::runUdpHandshake(*client, loopback(port), "device-1", *w.roots).state);
    }
    coLoop.stop();
    deviceLoop.stop();
}

TEST(PeersInProcess, ADeviceMapFileAndBadArgumentsAreReadOrRefused) {
    test::TempDir dir;
    test::writeText(dir / "map.json", R"({"lamp-1": "127.0.0.1:7001", "lamp-2": "127.0.0.2:7002"})");
    auto map = peers::BasestationRelay::readDeviceFile(dir / "map.json", {});
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ(UdpEndpoint(boost::asio::ip::make_address("127.0.0.2"), 7002), map["lamp-2"]);
    // The address must be a string with host and port; a bare number is refused.
    test::writeText(dir / "bad.json", R"({"lamp-1": 7001})");
    EXPECT_THROW(peers::BasestationRelay::readDeviceFile(dir / "bad.json", {}), std::runtime_error);
    EXPECT_THROW(peers::BasestationRelay::parseDevice("lamp-1", {}), std::runtime_error);
    std::string error;
    // Here --roots is missing. The next call has all three paths, so only the port can be at
    // fault, and the error text has to quote that argument.
    EXPECT_FALSE(peers::DeviceOptions::parse({"--cert=a", "--key=b"}, error));
    EXPECT_FALSE(peers::DeviceOptions::parse({"--cert=a", "--key=b", "--roots=c", "--port=x"}, error));
    EXPECT_EQ("bad value in --port=x", error);
}

}  // namespace
}  // namespace telvo
