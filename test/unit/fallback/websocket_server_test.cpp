// The WebSocket server endpoint against an independent client (python3-websockets).
#include <gtest/gtest.h>

#include "comm/framing/telvo_error.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "peers/websocket/child_process.h"
#include "unit/fallback/fallback_test_support.h"

namespace telvo {
namespace {

// Runs the server manager on a port the system picks and lets a Python client process connect to
// it. The accept handler stores the connection for the test to inspect and starts an echo loop, in
// which each completed send begins the next receive. A test passes the client a mode and compares
// the first line it prints with the expected outcome. TearDown stops the server before cleaning it
// up, which also ends the loop.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

std::string clientScript() {
    return std::string(TELVO_SOURCE_DIR) + "/test/peers/websocket/ws_client.py";
}

// Accepts connections and echoes every message until the manager stops.
class WebsocketServerTest : public ::testing::Test {
protected:
    std::shared_ptr<WebsocketServerManager> server = std::make_shared<WebsocketServerManager>(0);
    test::Outcome<std::shared_ptr<WebsocketServerConnection>> accepted;

    void SetUp() override {
        if (!peers::pythonHasWebsockets()) GTEST_SKIP() << "python3-websockets is missing (scripts/install-deps)";
        ASSERT_TRUE(server->start());
        ASSERT_NE(0, server->port());
        server->asyncAccept([this](const boost::system::error_code& ec,
                                   const std::shared_ptr<WebsocketServerConnection>& c) {
            // After an error nothing is stored, so accepted holds a connection only if the accept
            // succeeded.
            if (ec) return;
            accepted.set(c);
            echo(c);
        });
    }
    void TearDown() override {
        server->stop();
        server->cleanup();
        // Takes the result's lock: what the accept handler stored is seen before the fixture goes.
        accepted.ready();
    }
    // Receives one message, sends it back and calls itself again. The handlers hold shared
    // pointers to the connection and the buffer, so both live as long as an operation is pending;
    // the first error ends the loop and releases them.
    static void echo(const std::shared_ptr<WebsocketServerConnection>& c) {
        auto buffer = std::make_shared<std::vector<uint8_t>>(70000);
        c->asyncRecvPacket(buffer->data(), 70000, [c, buffer](const boost::system::error_code& ec, uint32_t n) {
            if (ec) return;
            c->asyncSendPacket(buffer->data(), n, [c, buffer](const boost::system::error_code& e) {
                if (!e) echo(c);
            });
        });
    }
    std::string runClient(const std::string& mode) {
        peers::ChildProcess client({"/usr/bin/python3", clientScript(),
                                    "ws://127.0.0.1:" + std::to_string(server->port()) + "/", mode});
        return client.firstLine();
    }
};

TEST_F(WebsocketServerTest, EchoesABinaryMessage) {
    EXPECT_EQ("echo ok", runClient("echo"));
    auto c = accepted.wait();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(1u, (*c)->getConnectionStats().packetsRead);
    EXPECT_EQ(1400u, (*c)->getConnectionStats().bytesWritten);
}

TEST_F(WebsocketServerTest, OversizeMessageClosesTheConnection) {
    // 1009 is the standard WebSocket close code for a message that is too big.
    EXPECT_EQ("closed 1009", runClient("oversize"));
}

TEST_F(WebsocketServerTest, StopClosesWithGoingAway) {
    peers::ChildProcess client({"/usr/bin/python3", clientScript(),
                                "ws://127.0.0.1:" + std::to_string(server->port()) + "/", "wait"});
    // Without this wait the stop could come before the handshake, and the client would have no
    // open connection to see closed.
    ASSERT_TRUE(accepted.wait().has_value());
    server->stop();
    EXPECT_EQ("closed 1001", client.firstLine());
    test::Outcome<boost::system::error_code> late;
    server->asyncAccept([&](const boost::system::error_code& ec, const std::shared_ptr<WebsocketServerConnection>&) {
        late.set(ec);
    });
    // An accept started after the stop must still complete, with err_stopped. The fallback is the
    // success code, so a handler that never runs fails the check.
    EXPECT_EQ(make_error_code(err_stopped), late.wait().value_or(boost::system::error_code()));
}

}  // namespace
}  // namespace telvo
