// The WebSocket client endpoint against an independent server (python3-websockets).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "comm/framing/telvo_error.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "peers/websocket/child_process.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/fallback/fallback_test_support.h"
#include "unit/runtime/wait_for.h"

namespace telvo {
namespace {

// Runs the client manager and its connections against a Python peer process, with the URL path
// choosing what the peer does. A test calls startPeer first, because it sets the port that url()
// builds into the address; open then creates and connects, and send and receive turn the
// asynchronous calls into blocking ones. Completion handlers store their result in an Outcome that
// the test thread waits on. Received bytes land in one shared buffer, so a receive overwrites what
// the one before it left there.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

const char* kPython = "/usr/bin/python3";

std::string peerScript() { return std::string(TELVO_SOURCE_DIR) + "/test/peers/websocket/ws_peer.py"; }

// A test CA, a server certificate for "localhost" signed by it, and one from a CA nobody trusts.
struct TlsFiles {
    test::TempDir dir;
    bool made = false;
    TlsFiles() {
        // The commands are chained with && so that a failure in one makes the whole status
        // non-zero. The rogue certificate signs itself and names localhost, so it differs from the
        // good one in its signer and not in its host name.
        const std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=relay-test-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && "
            "printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
            "-extfile san.ext && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.crt -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost";
        const auto r = test::run(dir.path(), cmd);
        made = r.status == 0;
        EXPECT_TRUE(made) << r.output;
        // The library's own CA file in the user data directory.
        std::filesystem::create_directories(dir.file("home/roots"));
        std::filesystem::copy_file(dir.file("ca.crt"), dir.file("home/roots/cacert.pem"));
        // Set through the Environment instance and not through the manager, so the directory stays
        // configured after this constructor and the test that ran it.
        Environment::accessInstance(false)->setTelvoUserDataDir(dir.file("home"));
    }
};

class WebsocketClientTest : public ::testing::Test {
protected:
    // The peer goes last: its sockets close when the manager goes, and then it ends at once.
    std::unique_ptr<peers::ChildProcess> peer;
    // Declared after the peer, and members are destroyed in reverse order, so the manager would go
    // first even without the reset in TearDown.
    std::shared_ptr<WebsocketClientManager> manager = std::make_shared<WebsocketClientManager>();
    unsigned short port = 0;
    // Larger than 65535 bytes, the largest message a test expects to receive whole. Two receives
    // pending at once must not share it.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(70000);

    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs, so stop() is then
        // called on a manager that never saw init().
        if (!peers::pythonHasWebsockets()) GTEST_SKIP() << "python3-websockets is missing (scripts/install-deps)";
        ASSERT_TRUE(manager->init());
    }
    void TearDown() override {
        // Some tests stop the manager themselves, so this can be the second stop() on the same
        // object.
        manager->stop();
        manager.reset();
    }

    // Starts the peer with extra command line arguments and takes its port, where 0 means it did
    // not start. The assertion returns from this helper only; the calling test body carries on.
    void startPeer(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{kPython, peerScript()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer = std::make_unique<peers::ChildProcess>(argv);
        port = peer->listeningPort();
        ASSERT_NE(0, port) << "the python3-websockets peer did not start";
    }
    std::string url(const std::string& path, const std::string& scheme = "ws", const std::string& host = "127.0.0.1") {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
    // Creates a connection, waits for the connect to finish and checks its result, which may be an
    // expected failure. The handler must have run exactly once. The connection is returned in
    // either case, and is null when the manager made none.
    std::shared_ptr<WebsocketClientConnection> open(const std::string& u, boost::system::error_code expected = make_error_code(err_success)) {
        auto c = manager->createConnection(u);
        EXPECT_TRUE(c);
        if (!c) return c;
        test::CodeOutcome out;
        c->asyncConnect([&](const boost::system::error_code& ec) { out.set(ec); });
        auto ec = out.wait();
        EXPECT_TRUE(ec.has_value());
        EXPECT_EQ(expected, ec.value_or(make_error_code(err_failed)));
        EXPECT_EQ(1, out.calls());
        return c;
    }
    // Blocks until the send completes, which keeps a temporary message such as {1, 2, 3} alive for
    // the whole asynchronous call. A completion that does not come in time is reported as
    // err_failed.
    static boost::system::error_code send(const std::shared_ptr<WebsocketClientConnection>& c,
                                          const std::vector<uint8_t>& m) {
        test::CodeOutcome out;
        c->asyncSendPacket(m.data(), static_cast<uint32_t>(m.size()),
                           [&](const boost::system::error_code& ec) { out.set(ec); });
        return out.wait().value_or(make_error_code(err_failed));
    }
    // Returns at once with the receive pending. The handler writes to out by reference, so out
    // must outlive the receive; without a target of its own the receive fills the shared buffer.
    void startReceive(const std::shared_ptr<WebsocketClientConnection>& c, uint32_t capacity,
                      test::Outcome<test::RecvResult>& out, uint8_t* into = nullptr) {
        c->asyncRecvPacket(into ? into : buffer.data(), capacity,
                           [&out](const boost::system::error_code& ec, uint32_t n) { out.set({ec, n}); });
    }
    test::RecvResult receive(const std::shared_ptr<WebsocketClientConnection>& c, uint32_t capacity = 70000) {
        test::Outcome<test::RecvResult> out;
        startReceive(c, capacity, out);
        return out.wait().value_or(test::RecvResult{make_error_code(err_failed), 0});
    }
};

TEST_F(WebsocketClientTest, MessagesTravelWholeOnePacketPerMessage) {
    startPeer();
    auto c = open(url("/echo"));
    for (uint32_t size : {1u, 1400u, 65535u}) {
        std::vector<uint8_t> m(size);
        // The pattern repeats only after 256 bytes (byte 36 is 252, byte 37 is 259 - 256 = 3), so
        // lost or shifted bytes show up in the comparison.
        for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7);
        ASSERT_FALSE(send(c, m));
        auto r = receive(c);
        ASSERT_FALSE(r.first) << r.first.message();
        EXPECT_EQ(m, std::vector<uint8_t>(buffer.begin(), buffer.begin() + r.second));
    }
    const auto stats = c->getConnectionStats();
    EXPECT_EQ(3u, stats.packetsWritten);
    EXPECT_EQ(3u, stats.packetsRead);
    // The counter holds message bytes alone: 1 + 1400 + 65535 = 66936, with nothing added for
    // framing.
    EXPECT_EQ(1u + 1400u + 65535u, stats.bytesRead);
}

TEST_F(WebsocketClientTest, EarlyMessagesGoToLaterReceivesInOrderAndOversizeReceiveDropsOne) {
    startPeer();
    auto c = open(url("/two"));
    auto r1 = receive(c, 3);  // exactly the size of "one"
    ASSERT_FALSE(r1.first);
    EXPECT_EQ("one", std::string(buffer.begin(), buffer.begin() + r1.second));
    // The next message is longer than 5 bytes. The receive must fail with an error and not hand
    // over the first part of it.
    EXPECT_EQ(make_error_code(err_packet_too_large), receive(c, 5).first);
}

// 100 large messages stay far below the count bound but hold 6.5 MB: the byte bound closes the
// connection before the reader has taken any of them.
TEST_F(WebsocketClientTest, AFloodOfLargeMessagesClosesTheConnectionAtTheByteBound) {
    telvo::test::ScopedCapture capture;
    startPeer();
    auto c = open(url("/flood"));
    // No receive is started before this wait, so everything the peer sends stays in the queue.
    ASSERT_TRUE(telvo_test::waitFor([&] { return c->stopped(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(capture->contains("WebSocket receive queue full"));
    // Checked without a further wait: by the time stopped() reads true, the manager must already
    // have let go of the connection.
    EXPECT_EQ(0u, manager->connectionCount());
    // Messages were queued when the connection closed, yet a late receive gets err_stopped and
    // none of them.
    EXPECT_EQ(make_error_code(err_stopped), receive(c).first);
}

// The byte bound is the websocketQueueMaxBytes setting as it stands when the connection is made:
// at 200000 bytes the third 65535-byte message is the last one kept (the default keeps 64).
TEST_F(WebsocketClientTest, TheByteBoundComesFromTheConfiguration) {
    telvo::test::ScopedCapture capture;
    startPeer();
    {
        test::TempDir configured;
        std::ofstream(configured.file("telvo_config.ini")) << "websocketQueueMaxBytes=200000\n";
        ASSERT_TRUE(Configuration::instance->readConfigFile(configured.path(), true, ""));
    }
    // Made between the two configuration reads, so this connection works with 200000 bytes
    // although the setting is put back before the result is checked. Putting it back matters
    // because the Configuration instance is shared with the tests that follow.
    auto c = open(url("/flood"));
    {
        // A file that does not set the key leaves it as it is: the built-in value goes back explicitly.
        test::TempDir defaults;
        std::ofstream(defaults.file("telvo_config.ini"))
            << "websocketQueueMaxBytes=" << Configuration::instance->websocketQueueMaxBytes(true) << "\n";
        ASSERT_TRUE(Configuration::instance->readConfigFile(defaults.path(), true, ""));
    }
    ASSERT_TRUE(telvo_test::waitFor([&] { return c->stopped(); }, std::chrono::seconds(20)));
    // Three messages make 3 * 65535 = 196605 bytes, still within 200000; a fourth would make
    // 262140.
    EXPECT_TRUE(capture->contains("WebSocket receive queue full (3 messages, 196605 bytes)"));
}

TEST_F(WebsocketClientTest, PeerClosingDuringAReceiveEndsItAndTheConnection) {
    startPeer();
    auto c = open(url("/close1000"));
    test::Outcome<test::RecvResult> first, second;
    // The second receive is pending together with the first and needs memory of its own.
    std::vector<uint8_t> other(100);
    startReceive(c, 70000, first);
    startReceive(c, 100, second, other.data());
    // Sent only after both receives are pending, so the peer's close finds them waiting.
    ASSERT_FALSE(send(c, {1, 2, 3}));
    // A default RecvResult carries the success code, so a receive that never completes fails this
    // comparison too.
    EXPECT_EQ(make_error_code(err_stopped), first.wait().value_or(test::RecvResult{}).first);
    EXPECT_EQ(make_error_code(err_stopped), second.wait().value_or(test::RecvResult{}).first);
    EXPECT_TRUE(telvo_test::waitFor([&] { return manager->connectionCount() == 0; }));
    // Sending on the closed connection gives err_connection_closed, while the receives that were
    // cut off gave err_stopped.
    EXPECT_EQ(make_error_code(err_connection_closed), send(c, {4}));
    EXPECT_EQ(2u, c->getConnectionStats().packetsWritten) << "a failed send counts too";
}

TEST_F(WebsocketClientTest, PeerGoingAwayClosesTheConnection) {
    startPeer();
    auto c = open(url("/close1001"));
    EXPECT_EQ(make_error_code(err_stopped), receive(c).first);
    EXPECT_TRUE(telvo_test::waitFor([&] { return manager->connectionCount() == 0; }));
}

TEST_F(WebsocketClientTest, OversizeMessagesAreRefusedBothWays) {
    startPeer();
    auto c = open(url("/big"));
    // 70000 bytes is beyond any packet: the library refuses the frame and the connection closes.
    EXPECT_EQ(make_error_code(err_stopped), receive(c).first);
    EXPECT_TRUE(telvo_test::waitFor([&] { return manager->connectionCount() == 0; }));
    auto echo = open(url("/echo"));
    // The size is refused through the send's own completion handler, on a fresh connection the
    // manager still makes after the first one closed.
    EXPECT_EQ(make_error_code(err_packet_too_large), send(echo, std::vector<uint8_t>(70000)));
}

TEST_F(WebsocketClientTest, UnusableUrlsGiveNoConnection) {
    test::ScopedCapture capture;
    capture->clear();
    EXPECT_FALSE(manager->createConnection("not a url"));
    EXPECT_TRUE(capture->contains("Websocket connection could not be created: "));
    manager->stop();
    // The URL is well formed, so only the stopped manager can be the reason for the null result.
    EXPECT_FALSE(manager->createConnection("ws://127.0.0.1:1/x")) << "a stopped endpoint makes nothing";
}

TEST_F(WebsocketClientTest, StopCompletesAPendingConnect) {
    // A TCP listener that never answers the opening handshake.
    boost::asio::io_context io;
    // The io_context is never run and nothing accepts. The system still completes the TCP
    // connection from the listen queue, so the client gets as far as waiting for a handshake
    // answer. Port 0 lets the system pick a free one.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = silent.local_endpoint().port();
    auto c = manager->createConnection(url("/"));
    ASSERT_TRUE(c);
    test::CodeOutcome out;
    c->asyncConnect([&](const boost::system::error_code& ec) { out.set(ec); });
    // Called right after asyncConnect, so the connect may be at any stage. Whichever it is, the
    // handler has to run once, with err_connection_closed.
    manager->stop();
    EXPECT_EQ(make_error_code(err_connection_closed), out.wait().value_or(boost::system::error_code()));
    EXPECT_EQ(1, out.calls());
}

TEST_F(WebsocketClientTest, SecureConnectionsVerifyTheCertificateAndHostName) {
    // Static, so the openssl commands run once per process even if the test is repeated, and the
    // files outlive the test body.
    static TlsFiles tls;
    ASSERT_TRUE(tls.made);
    startPeer({"--cert", tls.dir.file("server.crt"), "--key", tls.dir.file("server.key")});
    auto good = open(url("/echo", "wss", "localhost"));
    ASSERT_FALSE(send(good, {9, 8, 7}));
    auto r = receive(good);
    ASSERT_FALSE(r.first);
    EXPECT_EQ(3u, r.second);
    // The certificate names localhost, not the address.
    open(url("/echo", "wss", "127.0.0.1"), make_error_code(err_connection_closed));
    // A server whose certificate no trusted CA signed.
    peers::ChildProcess rogue({kPython, peerScript(), "--cert", tls.dir.file("rogue.crt"), "--key", tls.dir.file("rogue.key")});
    // From here url() points at the rogue server; the fixture's own peer keeps running on its old
    // port.
    port = rogue.listeningPort();
    ASSERT_NE(0, port);
    open(url("/echo", "wss", "localhost"), make_error_code(err_connection_closed));
}

}  // namespace
}  // namespace telvo
