// The WebSocket relay path and the fallback manager, against the simulated gateway.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <thread>

#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/telvo_error.h"
#include "peers/gateway/sim_gateway.h"
#include "unit/fallback/fallback_test_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {
namespace {

using boost::asio::ip::tcp;

using test::packetOf;
using test::receive;
using test::send;

// Environments are set up before the first test, so the configuration is already read when a
// fixture builds its FallbackManager.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

// Takes the general connection pointer and so serves WebSocket and TCP ends alike. A connect that
// misses the deadline comes back as err_failed.
boost::system::error_code connect(const FallbackConnectionPtr& c) {
    test::CodeOutcome out;
    c->asyncConnect([&](const boost::system::error_code& ec) { out.set(ec); });
    return out.wait().value_or(make_error_code(err_failed));
}

class FallbackWebsocketTest : public ::testing::Test {
protected:
    std::unique_ptr<peers::SimGateway> gateway;
    // The name and thread count show up again in the factory test, which expects an io service
    // called "CP_FB" with one running thread.
    std::unique_ptr<FallbackManager> manager = std::make_unique<FallbackManager>("CP", 1);
    GatewayConnectionId id;

    void SetUp() override { ASSERT_TRUE(id.generateId()); }
    void TearDown() override {
        // The manager goes first, while the gateway its connections talk to is still there. The
        // factory test starts no gateway, hence the check below.
        manager.reset();
        if (gateway) gateway->stop();
    }
    // Can be called again within a test, as the refusal cases do; the caller stops the old gateway
    // first. It offers both a TCP endpoint and a WebSocket port.
    void startGateway(peers::SimGateway::Options options = {}) {
        options.websocket = true;
        gateway = std::make_unique<peers::SimGateway>(options);
        gatewayTcp = gateway->start(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_NE(0, gateway->websocketPort());
    }
    // Builds a clear context, so no certificates are needed. A WebSocket context asks the gateway
    // for its port, so startGateway() must have run. Both kinds share tsi and id, which lets a
    // WebSocket client meet a TCP device.
    FallbackConnectionContextPtr context(int role, bool websocket) {
        auto c = boost::make_shared<FallbackConnectionContext>();
        c->tsi = TSI(7, 8, 9);
        c->gwConnId = id;
        c->encrypted = false;
        c->role = role;
        c->gwConnUFlags = GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE;
        c->gwConnUType = websocket ? TP_GW_CONN_U_TYPE_WEBSOCKET : TP_GW_CONN_U_TYPE_TCP;
        if (websocket) {
            c->gatewayWebsocketUrl = "ws://127.0.0.1:" + std::to_string(gateway->websocketPort()) + "/relay";
        } else {
            c->gatewayTcpEndpoint = gatewayTcp;
        }
        return c;
    }
    tcp::endpoint gatewayTcp;
};

TEST_F(FallbackWebsocketTest, WebsocketClientAndTcpDeviceExchangePacketsThroughTheGateway) {
    startGateway();
    auto client = manager->createFallbackConnectionWebsocket(context(FallbackConnectionContext::ROLE_CLIENT, true));
    // The device uses plain TCP on purpose: each packet then has to cross from one transport to
    // the other in the gateway.
    auto device = manager->createFallbackConnectionTCP(context(FallbackConnectionContext::ROLE_SERVER, false));
    ASSERT_TRUE(client);
    ASSERT_TRUE(device);
    std::thread deviceSide([&] { EXPECT_FALSE(connect(device)); });
    ASSERT_FALSE(connect(client));
    deviceSide.join();
    // The registry's dumps show where the relay runs: the TCP ends under the WebSocket.
    EXPECT_EQ(Endpoint(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), gateway->websocketPort())),
              client->endpoint());
    // The port is compared with itself, so this line pins only the loopback address; the next one
    // checks that a port is set.
    EXPECT_EQ(Endpoint(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), client->local().port())), client->local());
    EXPECT_NE(0, client->local().port());
    EXPECT_TRUE(client->isOpen());
    EXPECT_TRUE(client->isMicroTcpFallback());
    EXPECT_TRUE(client->isReliable());
    // This context carries the keep-alive flag, so even a clear connection asks for it.
    EXPECT_TRUE(client->requiresKeepAlive());
    EXPECT_EQ("FB_DATA", client->stateString());
    EXPECT_EQ(TSI(7, 8, 9), client->tsi());
    for (uint32_t size : {16u, 1400u, 65535u}) {
        const auto up = packetOf(size, 0x31), down = packetOf(size, 0x13);
        EXPECT_FALSE(send(client, up));
        EXPECT_EQ(up, receive(device));
        EXPECT_FALSE(send(device, down));
        EXPECT_EQ(down, receive(client));
    }
    // Three packets from the loop and one for the handshake.
    EXPECT_EQ(4u, client->getConnectionStats().packetsWritten);
    EXPECT_TRUE(client->stop());
    EXPECT_TRUE(client->isClosed());
    EXPECT_FALSE(client->isOpen());
}

TEST_F(FallbackWebsocketTest, RefusedAnswersFailTheConnect) {
    struct Case {
        const char* name;
        std::function<void(peers::SimGateway::Options&)> set;
        boost::system::error_code expected;
    };
    // The second answer is built with 40 in its length bytes and then grown to 50 bytes, so the
    // message and its header disagree. That gives a different error from an answer with the wrong
    // tsi.
    const Case cases[] = {
        {"wrong_tsi", [](auto& o) { o.bendAnswer = [](peers::GatewayAnswer& a) { a.tsi.cp += 1; }; },
         make_error_code(err_handshake_verification_failed)},
        {"length_mismatch", [](auto& o) { o.rawAnswer = std::vector<uint8_t>(packetOf(40, 0)); o.rawAnswer.resize(50); },
         make_error_code(err_buffer_too_small)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::SimGateway::Options options;
        c.set(options);
        // Ends the previous case's gateway before startGateway() replaces the pointer to it.
        if (gateway) gateway->stop();
        startGateway(options);
        auto client = manager->createFallbackConnectionWebsocket(context(FallbackConnectionContext::ROLE_CLIENT, true));
        ASSERT_TRUE(client);
        EXPECT_EQ(c.expected, connect(client));
        // Both errors lead to FB_FAILED here, whereas the TCP connection ends in FB_CLOSED.
        EXPECT_EQ("FB_FAILED", client->stateString());
        EXPECT_FALSE(client->isOpen());
    }
}

TEST_F(FallbackWebsocketTest, SendOutsideTheDataPhaseIsRefusedLater) {
    startGateway();
    auto client = manager->createFallbackConnectionWebsocket(context(FallbackConnectionContext::ROLE_CLIENT, true));
    // The client is never connected, so the send below has no data phase to run in.
    ASSERT_TRUE(client);
    const auto p = packetOf(20, 1);
    test::CodeOutcome out;
    // Posted, never called inside the call: it runs on an io thread, not on this one.
    const auto caller = std::this_thread::get_id();
    // Compares threads instead of using a flag cleared after the call: the io thread is not held
    // back here and may run the handler before the call returns.
    bool calledInside = false;
    client->asyncSendPacket(p.data(), 20, [&](const boost::system::error_code& ec) {
        calledInside = std::this_thread::get_id() == caller;
        out.set(ec);
    });
    EXPECT_EQ(make_error_code(err_connection_closed), out.wait().value_or(boost::system::error_code()));
    EXPECT_FALSE(calledInside);
}

TEST_F(FallbackWebsocketTest, ManagerStopEndsPendingReceives) {
    startGateway();
    auto client = manager->createFallbackConnectionWebsocket(context(FallbackConnectionContext::ROLE_CLIENT, true));
    ASSERT_FALSE(connect(client));
    std::vector<uint8_t> buffer(100);
    test::Outcome<test::RecvResult> out;
    // No device ever connects, so no packet can complete this receive and only the stop can end
    // it.
    client->asyncRecvPacket(buffer.data(), 100, [&](const boost::system::error_code& ec, uint32_t n) { out.set({ec, n}); });
    manager->stop();
    // A default RecvResult holds success, so a receive that never completes fails the comparison.
    EXPECT_EQ(make_error_code(err_stopped), out.wait().value_or(test::RecvResult{}).first);
    manager->stop();  // repeated, and once more by the destructor
}

TEST_F(FallbackWebsocketTest, TcpFactoryNeedsAGatewayEndpoint) {
    auto c = boost::make_shared<FallbackConnectionContext>();
    EXPECT_FALSE(manager->createFallbackConnectionTCP(c)) << "IPv4 0.0.0.0 port 0 is no gateway";
    // Port 0 alone is no reason to refuse: with a real address, the factory only creates the
    // connection and does not try to reach it.
    c->gatewayTcpEndpoint = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    EXPECT_TRUE(manager->createFallbackConnectionTCP(c));
    // The IPv6 unspecified address with port 0 is accepted, unlike its IPv4 counterpart, which is
    // what a fresh context holds.
    c->gatewayTcpEndpoint = tcp::endpoint(boost::asio::ip::make_address("::"), 0);
    EXPECT_TRUE(manager->createFallbackConnectionTCP(c));
    // Only the two connections that were created are registered; the refused call left nothing
    // behind.
    EXPECT_EQ(2u, manager->connectionManager()->size());
    EXPECT_EQ("CP_FB", manager->ioService()->name());
    EXPECT_EQ(1u, manager->ioService()->countRunningThreads());
    c->gatewayWebsocketUrl = "no url at all";
    // A URL that cannot be used is refused at creation with a null pointer, not later by the
    // connect.
    EXPECT_FALSE(manager->createFallbackConnectionWebsocket(c));
    manager->stop();
    // Stopping also empties the registry, although neither connection was ever connected.
    EXPECT_EQ(0u, manager->connectionManager()->size());
}

}  // namespace
}  // namespace telvo
