// The WebSocket channels of the event core against an independent WebSocket peer
// (python3-websockets): the client channel over the client endpoint, the server channel with its
// accept loop and inactivity monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "comm/framing/telvo_error.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/udpmessage.h"
#include "framework/ws_channel/ws_channel_client.h"
#include "framework/ws_channel/ws_channel_server.h"
#include "peers/websocket/child_process.h"
#include "support/log_capture.h"
#include "unit/fallback/fallback_test_support.h"
#include "unit/runtime/wait_for.h"
#include "unit/wschannel/ws_channel_support.h"

namespace telvo {
namespace {

// The framework owns this object and runs it around all tests of the program; the variable exists
// only to make the registration happen at start-up.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

using test::Bytes;
using test::pattern;

// Built from the source directory macro, so the tests do not depend on the directory they are
// started in.
std::string peerScript() {
    return std::string(TELVO_SOURCE_DIR) + "/test/unit/wschannel/ws_channel_peer.py";
}

class WSChannelClientTest : public ::testing::Test {
protected:
    // The peer goes last: its sockets close when the manager goes, and then it ends at once.
    std::unique_ptr<peers::ChildProcess> peer;
    // Bytes read by the channel go to the core's factory, which records them and makes a message,
    // and the message then goes through the list to the sink. Tests can therefore wait at either
    // of two points.
    test::EventCore core{"wsclient"};
    boost::shared_ptr<WSChannelClient> channel{new WSChannelClient(core.list, core.factory)};
    std::shared_ptr<WebsocketClientManager> manager = std::make_shared<WebsocketClientManager>();
    unsigned short port = 0;

    // The skip comes before anything is started. TearDown still runs after a skip, so stopping and
    // closing must also work on a channel that was never initialised.
    void SetUp() override {
        if (!peers::pythonHasWebsockets()) GTEST_SKIP() << "python3-websockets is missing (scripts/install-deps)";
        // A marker value: a successful initialise must leave the reason untouched.
        int reason = -1;
        ASSERT_TRUE(channel->initialise(reason));
        EXPECT_EQ(-1, reason);
        ASSERT_TRUE(channel->run());
        ASSERT_TRUE(manager->init());
        peer = std::make_unique<peers::ChildProcess>(std::vector<std::string>{"/usr/bin/python3", peerScript(), "serve"});
        port = peer->listeningPort();
        ASSERT_NE(0, port) << "the python3-websockets peer did not start";
    }
    // The manager stops first, so the connections end before the channel that reads them is
    // stopped and closed.
    void TearDown() override {
        manager->stop();
        channel->stop();
        channel->close();
    }
    // The path selects how the peer behaves. Failure is returned as null, since fatal assertions
    // cannot be used in a function that returns a value; callers assert on the pointer.
    std::shared_ptr<WebsocketClientConnection> open(const std::string& path) {
        auto c = manager->createConnection("ws://127.0.0.1:" + std::to_string(port) + path);
        if (!c) return c;
        test::Outcome<boost::system::error_code> connected;
        c->asyncConnect([&](const boost::system::error_code& ec) { connected.set(ec); });
        const auto ec = connected.wait();
        // No value means that the handler did not run in time, and a set code means that the
        // connect failed.
        if (!ec || *ec) return nullptr;
        return c;
    }
};

TEST_F(WSChannelClientTest, ReadsEachConnectionOnItsOwnAndSendsBackOnIt) {
    auto first = open("/echo");
    auto second = open("/echo");
    ASSERT_TRUE(first && second);
    const Endpoint one = channel->recvMessage(first);
    const Endpoint two = channel->recvMessage(second);
    ASSERT_TRUE(one.websocketConnection());
    // Both connections go to the same address and path, so what tells the endpoints apart is the
    // connection they carry.
    EXPECT_NE(one, two);
    EXPECT_EQ(one.channel(), boost::shared_ptr<NetworkChannel>(channel));

    Bytes bytes = {'o', 'n', 'e'};
    // The three sends below use the three overloads: raw bytes, a packet and a message. The first
    // and last go to one connection, the packet to the other.
    ASSERT_TRUE(channel->sendMessage(one, bytes.data(), 3));
    bytes[0] = 'x';  // the channel sent its own copy
    auto packet = std::make_shared<Packet>(Header::DATA, TSI(1, 2, 0));
    // Encoded first, so that its output buffer can later be compared with the echoed frame.
    ASSERT_TRUE(packet->encode());
    ASSERT_TRUE(channel->sendMessage(two, packet));
    ASSERT_TRUE(channel->sendMessage(one, boost::shared_ptr<Message>(new test::TextMessage("three"))));

    ASSERT_TRUE(core.factory->waitFor(3));
    const Bytes encoded(packet->getOBuffer()->start(), packet->getOBuffer()->start() + packet->getOBuffer()->used());
    // Echoes from two connections may arrive in either order, so each frame is recognised by its
    // content and not by its position.
    for (const auto& frame : core.factory->frames()) {
        const Endpoint& expected = frame.first == encoded ? two : one;
        EXPECT_EQ(expected, frame.second);
        EXPECT_EQ(boost::shared_ptr<NetworkChannel>(channel), frame.second.channel());
    }
    // One copy of the original text shows that overwriting the first byte after the send did not
    // turn the frame into "xne".
    EXPECT_EQ(1u, core.factory->count(Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(1u, core.factory->count(Bytes{'t', 'h', 'r', 'e', 'e'}));
    EXPECT_EQ(1u, core.factory->count(encoded));
    // The factory records a frame before the list delivers its message, so delivery needs a wait
    // of its own.
    EXPECT_TRUE(core.sink->waitFor(3)) << "the messages reach the automata list";
}

// However reading ends, the channel closes the connection and says why at once: a connect that
// waits on the connection ends without waiting for its time limit.
struct EndCase {
    // Used as the test's name suffix, so letters, digits and underscores only.
    const char* name;
    const char* path;
    // Whether the test sends a short message before it waits for the end.
    bool sendFirst;
    // How many whole frames must have been recorded by the time reading ends; the content is
    // checked when it is 1.
    std::size_t framesBefore;
    // Whether the end must carry err_packet_too_large. Where it is false, any error is accepted.
    bool tooLarge;
};

class WSChannelClientEnds : public WSChannelClientTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WSChannelClientEnds, ClosesTheConnectionAndReportsAtOnce) {
    const EndCase& c = GetParam();
    auto connection = open(c.path);
    ASSERT_TRUE(connection);
    // Shared with the handler, which may still hold it on another thread when the test body
    // returns.
    auto outcome = std::make_shared<test::Outcome<boost::system::error_code>>();
    test::Outcome<boost::system::error_code>& ended = *outcome;
    const auto start = std::chrono::steady_clock::now();
    const Endpoint endpoint =
        channel->recvMessage(connection, [outcome](const boost::system::error_code& ec) { outcome->set(ec); });
    if (c.sendFirst) {
        ASSERT_TRUE(channel->sendMessage(endpoint, reinterpret_cast<const uint8_t*>("hi"), 2));
    }
    const auto error = ended.wait(std::chrono::seconds(5));
    ASSERT_TRUE(error.has_value()) << "reading did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(*error);
    if (c.tooLarge) {
        EXPECT_EQ(make_error_code(err_packet_too_large), *error);
    }
    // Checked directly after the report, so closing must precede the call of the handler.
    EXPECT_EQ(0u, manager->connectionCount()) << "the connection was left open";
    EXPECT_TRUE(connection->stopped());
    // Polled, unlike the two checks above, because the endpoint may lose its connection a little
    // after the report. The test still holds the connection object, so this does not depend on the
    // last reference going away.
    EXPECT_TRUE(telvo_test::waitFor([&] { return !endpoint.websocketConnection(); }));
    EXPECT_FALSE(channel->sendMessage(endpoint, reinterpret_cast<const uint8_t*>("x"), 1));
    // Counted after the failed send, so that the refused send is shown not to report a second
    // time.
    EXPECT_EQ(1, ended.calls());
    ASSERT_EQ(c.framesBefore, core.factory->frames().size());
    // 65536 bytes is the largest frame the channel passes on; it must arrive complete before the
    // following one ends the reading.
    if (c.framesBefore == 1) {
        EXPECT_EQ(pattern(65536), core.factory->frames()[0].first) << "delivered whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WSChannelClientEnds,
    ::testing::Values(EndCase{"largestFrameWholeThenOneByteMore", "/sizes", false, 1, true},
                      EndCase{"frameBeyondWhatTheEndpointTakes", "/toolarge", false, 0, false},
                      EndCase{"peerCloses", "/bye", true, 0, false}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// The channel is neither initialised nor run here, so these refusals must not depend on that.
TEST(WSChannelSends, RefusedWithoutAConnectionOrAnEncodableMessage) {
    test::EventCore core("wsrefuse");
    boost::shared_ptr<WSChannelClient> channel(new WSChannelClient(core.list, core.factory));
    const Endpoint udp(UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 9));
    const uint8_t byte = 1;
    EXPECT_FALSE(channel->sendMessage(udp, &byte, 1));
    EXPECT_FALSE(channel->canSendMessage(udp));
    EXPECT_FALSE(channel->sendMessage(Endpoint(), &byte, 1));
    // A null connection is accepted as an argument and gives an endpoint without a connection.
    EXPECT_FALSE(channel->recvMessage(nullptr).websocketConnection());

    test::ScopedCapture log;
    // The endpoint has no WebSocket connection, so the false result alone would prove little. The
    // log text shows that each message was refused for its own reason.
    EXPECT_FALSE(channel->sendMessage(udp, boost::shared_ptr<Message>()));
    EXPECT_TRUE(log->contains("WSChannelClient: Got null message"));
    EXPECT_FALSE(channel->sendMessage(udp, boost::shared_ptr<Message>(new Message(AutomataId(), AutomataId()))));
    EXPECT_TRUE(log->contains("WSChannelClient: Received message of wrong type (not FacadeMessage): "));
    // The text reports a size of 3 but returns an empty buffer, which is where the "3 bytes" in
    // the expected line comes from.
    EXPECT_FALSE(channel->sendMessage(udp, boost::shared_ptr<Message>(new test::TextMessage("abc", true))));
    EXPECT_TRUE(log->contains(
        "WSChannelClient: Error creating buffer for UDP message - or out of memory (3 bytes) sending UDPMessage"));
}

// The server channel with an echoing automata behind it: every message goes back through the
// channel to the endpoint it came from.
class WSChannelServerTest : public ::testing::Test {
protected:
    test::EventCore core{"wsserver"};
    // Port 0 lets the system choose; start() checks that a real port was reported.
    boost::shared_ptr<WSChannelServer> channel{new WSChannelServer(core.list, core.factory, 0)};

    void SetUp() override {
        if (!peers::pythonHasWebsockets()) GTEST_SKIP() << "python3-websockets is missing (scripts/install-deps)";
        // The hook is set before any test starts the channel, so it does not change while messages
        // are being delivered. It runs inside the sink's event, before the sink counts the
        // message.
        core.sink->onMessage = [this](const test::FrameMessage& m) {
            channel->sendMessage(m.from, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
        };
    }
    // Also runs after a skip and after a test that closed the channel itself, so close() must bear
    // being called twice.
    void TearDown() override {
        channel->stop();
        channel->close();
    }
    // Kept out of SetUp so that a test can set the inactivity period before the channel runs.
    void start() {
        int reason = -1;
        ASSERT_TRUE(channel->initialise(reason));
        ASSERT_TRUE(channel->run());
        ASSERT_NE(0, channel->port());
    }
    // Starts a new client process, and so a new connection, for each call and blocks until its
    // first line of output or the time limit. That line is the client's verdict.
    std::string runClient(const std::string& mode, std::size_t n = 0) {
        peers::ChildProcess client({"/usr/bin/python3", peerScript(), "client",
                                    "ws://127.0.0.1:" + std::to_string(channel->port()) + "/", mode, std::to_string(n)});
        return client.firstLine(std::chrono::seconds(25));
    }
};

TEST_F(WSChannelServerTest, EchoesUpToTheLargestFrameAndClosesOnALargerOne) {
    start();
    EXPECT_EQ("echo ok", runClient("echo", 1400));
    EXPECT_EQ("echo ok", runClient("echo", 65536));
    // One byte over the limit: the connection is closed in an orderly way instead of the frame
    // being cut or echoed.
    EXPECT_EQ("closed 1000", runClient("send", 65537));
    EXPECT_EQ(2u, core.sink->count()) << "the oversized frame made no message";
}

TEST_F(WSChannelServerTest, InactiveConnectionIsClosedByItsMonitor) {
    channel->setInactivityPeriod(300);
    start();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ("closed 1000", runClient("wait"));
    const auto took = std::chrono::steady_clock::now() - begin;
    // The period is in milliseconds. The lower bound catches a monitor that closes too early; the
    // upper one leaves room for the start of the interpreter, which is part of the measured time.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Traffic keeps a connection alive: each message comes within the period, so only the silence
// after the last one lets the monitor close it.
TEST_F(WSChannelServerTest, TrafficKeepsAConnectionOpen) {
    // Eight rounds with a pause of 100 ms take at least 800 ms, more than the 600 ms period. A
    // monitor that counted from the start of the connection and ignored traffic would close it
    // inside the loop.
    channel->setInactivityPeriod(600);
    start();
    auto manager = std::make_shared<WebsocketClientManager>();
    ASSERT_TRUE(manager->init());
    auto c = manager->createConnection("ws://127.0.0.1:" + std::to_string(channel->port()) + "/");
    ASSERT_TRUE(c);
    test::Outcome<boost::system::error_code> connected;
    c->asyncConnect([&](const boost::system::error_code& ec) { connected.set(ec); });
    ASSERT_FALSE(connected.wait().value_or(make_error_code(err_failed)));
    // Larger than the largest frame, so the buffer size does not limit what is received.
    Bytes buffer(70000);
    for (int i = 0; i < 8; ++i) {
        test::Outcome<uint32_t> echoed;
        c->asyncSendPacket(reinterpret_cast<const uint8_t*>("ping"), 4, [](const boost::system::error_code&) {});
        // An error is recorded as 0 bytes, so an error, a timeout and a wrong length all differ
        // from the expected 4.
        c->asyncRecvPacket(buffer.data(), 70000,
                           [&](const boost::system::error_code& ec, uint32_t n) { echoed.set(ec ? 0 : n); });
        ASSERT_EQ(4u, echoed.wait().value_or(0)) << "closed while busy, round " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // paces the traffic, within the period
    }
    test::Outcome<boost::system::error_code> closed;
    // Nothing is sent from here on, so this read can end only when the connection does.
    c->asyncRecvPacket(buffer.data(), 70000, [&](const boost::system::error_code& ec, uint32_t) { closed.set(ec); });
    ASSERT_TRUE(closed.wait().has_value()) << "the idle connection was not closed";
    EXPECT_TRUE(*closed.wait());
    // Stopped while the buffer and the outcomes that the handlers refer to still exist.
    manager->stop();
}

TEST_F(WSChannelServerTest, ClosedChannelAcceptsNoMore) {
    start();
    // A successful echo first shows that the port did take connections, so the later failure comes
    // from the closing.
    EXPECT_EQ("echo ok", runClient("echo", 10));
    // Read before the close, while the channel still has its listening port.
    const uint16_t port = channel->port();
    channel->close();
    auto manager = std::make_shared<WebsocketClientManager>();
    ASSERT_TRUE(manager->init());
    auto c = manager->createConnection("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(c);
    test::Outcome<boost::system::error_code> connected;
    c->asyncConnect([&](const boost::system::error_code& ec) { connected.set(ec); });
    const auto ec = connected.wait();
    // The connect must report a failure, which is different from never reporting anything.
    ASSERT_TRUE(ec.has_value());
    EXPECT_TRUE(*ec);
    manager->stop();
}

}  // namespace
}  // namespace telvo
