// Packets cut from a TCP stream by the length in their headers, against a plain socket peer.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <thread>

#include "comm/fallback/packet_connection_tcp.h"
#include "comm/framing/telvo_error.h"
#include "support/log_capture.h"
#include "unit/fallback/fallback_test_support.h"

namespace telvo {
namespace {

using boost::asio::ip::tcp;

using test::packetOf;

// Runs before main, so the environment is in place for the first test; GoogleTest owns and deletes
// it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

// Copies the parts into one block, so that a single write can put several packets on the stream
// with nothing between them.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class PacketConnectionTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    // Keeps run() from returning while there is nothing to do. Without it the thread below could
    // finish before the first asynchronous call is made.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    // The thread starts as soon as it is constructed, so io and the guard have to be declared
    // before it.
    std::thread runner{[this] { io.run(); }};
    // Nothing runs this context: the peer's side uses blocking calls only, made from the test's
    // own threads.
    boost::asio::io_context peerIo;
    // Port 0 lets the system choose a free port, which local_endpoint() then reports.
    tcp::acceptor acceptor{peerIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket peer{peerIo};
    std::shared_ptr<PacketConnectionTCP> connection = PacketConnectionTCP::create(io);
    // Larger than 65535, the longest packet used here, so capacity is a limit only where a test
    // passes a smaller one.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(70000);

    void SetUp() override {
        test::CodeOutcome connected;
        connection->asyncConnect(acceptor.local_endpoint(),
                                 [&](const boost::system::error_code& ec) { connected.set(ec); });
        // Blocks until a connection arrives, so the connect has to be started first.
        acceptor.accept(peer);
        // Turns off the delay that collects small writes, so the pieces of a split packet are sent
        // without waiting for each other.
        peer.set_option(tcp::no_delay(true));
        auto ec = connected.wait();
        ASSERT_TRUE(ec.has_value());
        ASSERT_FALSE(*ec) << ec->message();
    }
    void TearDown() override {
        // The order matters. Closing ends any receive still pending, dropping the guard lets run()
        // return once its handlers are done, and only then can the join finish. The thread must be
        // joined before the members it uses are destroyed.
        connection->close();
        work.reset();
        runner.join();
    }

    // Makes one receive and waits for its handler, which runs on the io thread. The bytes land at
    // the start of the shared buffer and overwrite those of the previous call.
    test::RecvResult receive(uint32_t capacity) {
        test::Outcome<test::RecvResult> out;
        connection->asyncRecvPacket(buffer.data(), capacity, [&](const boost::system::error_code& ec, uint32_t n) {
            out.set({ec, n});
        });
        auto r = out.wait();
        EXPECT_TRUE(r.has_value()) << "receive did not complete";
        // If the wait timed out, the expectation above has already failed the test, and the
        // default result only lets it carry on.
        return r.value_or(test::RecvResult{});
    }
    void send(const std::vector<uint8_t>& bytes) { boost::asio::write(peer, boost::asio::buffer(bytes)); }
    // Returns a copy, so the bytes can still be compared after the next receive has reused the
    // buffer.
    std::vector<uint8_t> got(uint32_t n) const { return std::vector<uint8_t>(buffer.begin(), buffer.begin() + n); }
};

TEST_F(PacketConnectionTest, CoalescedPacketsAreDeliveredOneByOne) {
    const auto a = packetOf(40, 0xA1), b = packetOf(300, 0xB2);
    send(joined({a, b}));
    // The capacity has room for both packets, 340 bytes together, but a receive hands over one.
    // The second waits for the next call.
    auto r1 = receive(70000);
    ASSERT_FALSE(r1.first) << r1.first.message();
    EXPECT_EQ(a, got(r1.second));
    auto r2 = receive(70000);
    ASSERT_FALSE(r2.first);
    EXPECT_EQ(b, got(r2.second));
    EXPECT_EQ(2u, connection->packetsReceived.load());
    EXPECT_EQ(340u, connection->bytesReceived.load());
}

TEST_F(PacketConnectionTest, SplitPacketIsDeliveredWholeOnce) {
    const auto p = packetOf(500, 0x5C);
    test::Outcome<test::RecvResult> out;
    // The receive is pending before the first byte is sent, so this one call has to gather all
    // three pieces.
    connection->asyncRecvPacket(buffer.data(), 70000, [&](const boost::system::error_code& ec, uint32_t n) {
        out.set({ec, n});
    });
    send(std::vector<uint8_t>(p.begin(), p.begin() + 9));  // ends inside the header
    // Completes the header and brings 191 bytes, which leaves 300 of the 500 missing: the length
    // is known now, but the handler must not run yet.
    send(std::vector<uint8_t>(p.begin() + 9, p.begin() + 200));
    send(std::vector<uint8_t>(p.begin() + 200, p.end()));
    auto r = out.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->first);
    EXPECT_EQ(p, got(r->second));
    EXPECT_EQ(1, out.calls());
}

TEST_F(PacketConnectionTest, LargestPacketBehindASmallOneInTheSameSegment) {
    const auto small = packetOf(20, 1), largest = packetOf(65535, 2);
    // Written from another thread because a blocking write of 65555 bytes may not finish until the
    // other side reads, and the reading happens below on this thread.
    std::thread writer([&] { send(joined({small, largest})); });
    auto r1 = receive(70000);
    auto r2 = receive(70000);
    writer.join();
    ASSERT_FALSE(r1.first);
    EXPECT_EQ(20u, r1.second);
    // The 20 bytes in front mean that the largest packet does not begin where the data read
    // begins. It still has to come out whole.
    ASSERT_FALSE(r2.first) << r2.first.message();
    EXPECT_EQ(largest, got(r2.second));
}

TEST_F(PacketConnectionTest, LengthBelowHeaderBreaksTheConnection) {
    test::ScopedCapture capture;
    capture->clear();  // installing replays earlier lines
    // Well-formed packets follow the bad one, to show that they are not delivered once a length
    // has been wrong.
    send(joined({packetOf(10, 3), packetOf(16, 0), packetOf(40, 4)}));
    auto r = receive(70000);
    EXPECT_EQ(make_error_code(err_invalid_header), r.first);
    EXPECT_TRUE(capture->contains("Invalid packet header, size: 10"));
    EXPECT_TRUE(connection->broken());
    // No boundary can be trusted after a bad length: later receives fail the same way.
    EXPECT_EQ(make_error_code(err_invalid_header), receive(70000).first);
}

TEST_F(PacketConnectionTest, TooSmallBufferKeepsThePacketAndCountsItOnce) {
    const auto p = packetOf(200, 0x77);
    send(p);
    // The packet stays buffered when it does not fit, so the caller can try again with more room;
    // 200 bytes of capacity are just enough.
    EXPECT_EQ(make_error_code(err_buffer_too_small), receive(100).first);
    auto r = receive(200);
    ASSERT_FALSE(r.first);
    EXPECT_EQ(p, got(r.second));
    // Two receives were needed, but the counters show one packet and its 200 bytes.
    EXPECT_EQ(1u, connection->packetsReceived.load());
    EXPECT_EQ(200u, connection->bytesReceived.load());
}

TEST_F(PacketConnectionTest, PeerClosingMidPacketEndsTheReceive) {
    const auto p = packetOf(300, 9);
    send(std::vector<uint8_t>(p.begin(), p.begin() + 100));
    peer.close();
    // 200 of the 300 bytes never come. The handler gets the end of the stream as an error, not a
    // shortened packet.
    EXPECT_EQ(boost::asio::error::eof, receive(70000).first);
}

TEST_F(PacketConnectionTest, CloseAbortsAPendingReceive) {
    test::Outcome<test::RecvResult> out;
    connection->asyncRecvPacket(buffer.data(), 70000, [&](const boost::system::error_code& ec, uint32_t n) {
        out.set({ec, n});
    });
    // Called from the test thread while the receive belongs to the io thread. The handler must
    // still run, with an error, or whoever waits for it would wait for good.
    connection->close();
    auto r = out.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(boost::asio::error::operation_aborted, r->first);
}

// A reader that asks for the next packet from its handler while many are buffered must not
// nest one call inside the other.
TEST_F(PacketConnectionTest, ManyBufferedPacketsReadFromTheHandlerDoNotNest) {
    // 4000 packets of 16 bytes make 64000 bytes, so one read can bring a great many. If handlers
    // ran inside the call, the stack would grow with each of them.
    constexpr int kCount = 4000;
    std::vector<uint8_t> stream;
    for (int i = 0; i < kCount; ++i) {
        const auto p = packetOf(16, static_cast<uint8_t>(i));
        stream.insert(stream.end(), p.begin(), p.end());
    }
    std::thread writer([&] { send(stream); });
    test::Outcome<int> done;
    // Plain integers are enough, since they change only on the io thread and are read here after
    // done has been signalled.
    int count = 0;
    int depth = 0, maxDepth = 0;
    std::function<void()> next = [&] {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        connection->asyncRecvPacket(buffer.data(), 70000, [&](const boost::system::error_code& ec, uint32_t) {
            if (ec) {
                done.set(-1);
            } else if (++count == kCount) {
                done.set(count);
            } else {
                next();
            }
        });
        // Reached when asyncRecvPacket returns. Had the handler run inside that call, its own
        // next() would have raised depth to 2 before this line, and maxDepth would have kept it.
        --depth;
    };
    boost::asio::post(io, next);  // every step then runs on the io thread
    auto r = done.wait();
    writer.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(kCount, *r);
    EXPECT_EQ(1, maxDepth);
}

// The packets one read brought are handed over one after the other as the reader asks for them,
// before anything else queued on the io service meanwhile runs: no new round per packet.
TEST_F(PacketConnectionTest, EveryPacketOfOneReadGoesBeforeTheIoServiceRunsAnythingElse) {
    constexpr int kCount = 10;
    std::vector<uint8_t> stream;
    for (int i = 0; i < kCount; ++i) {
        // The lengths run from 40 to 49, so a length alone tells which packet was handed over.
        const auto p = packetOf(40 + i, static_cast<uint8_t>(i));
        stream.insert(stream.end(), p.begin(), p.end());
    }
    send(stream);
    // All of it waits in the socket, so that the first read takes it all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int waiting = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Asks the system how many bytes lie unread in the connection's socket. No receive has
        // been started, so the number can only grow, up to 445.
        ASSERT_EQ(0, ::ioctl(connection->socket().native_handle(), FIONREAD, &waiting));
        if (waiting == static_cast<int>(stream.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Fatal, because if only part had arrived the packets would need more than one read, and the
    // order checked below would prove nothing.
    ASSERT_EQ(static_cast<int>(stream.size()), waiting);
    // Run on the io thread only: the lengths of the packets in the order handed over, and -1
    // where the handler posted by the first packet's handler ran.
    std::vector<int> order;
    test::Outcome<int> done;
    std::function<void()> next = [&] {
        connection->asyncRecvPacket(buffer.data(), 70000, [&](const boost::system::error_code& ec, uint32_t n) {
            if (ec) {
                done.set(-1);
                return;
            }
            order.push_back(static_cast<int>(n));
            // Queued while nine packets are still to be handed over. If each packet needed a new
            // round of the io service, this would run early and the order would start 40, -1, 41;
            // it has to end 49, -1.
            if (order.size() == 1) boost::asio::post(io, [&] { order.push_back(-1); });
            if (order.size() == kCount) {
                // Posted and not set directly, so that it queues behind the marker. Setting it
                // here would let the test read order before the -1 is in it.
                boost::asio::post(io, [&] { done.set(0); });
                return;
            }
            next();
        });
    };
    boost::asio::post(io, next);
    auto r = done.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(0, *r);
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(40 + i);
    expected.push_back(-1);
    EXPECT_EQ(expected, order);
}

TEST_F(PacketConnectionTest, PacketsSentTogetherArriveBackToBackInTheirOrder) {
    const auto a = packetOf(30, 1), b = packetOf(1400, 2), c = packetOf(16, 3);
    test::CodeOutcome sent;
    // The buffers only point at a, b and c, which therefore have to stay alive until the handler
    // has run.
    connection->asyncSendPackets({boost::asio::buffer(a), boost::asio::buffer(b), boost::asio::buffer(c)},
                                 [&](const boost::system::error_code& ec) { sent.set(ec); });
    auto ec = sent.wait();
    ASSERT_TRUE(ec.has_value());
    EXPECT_FALSE(*ec);
    // 30 + 1400 + 16 bytes. The read below returns only when all of them have arrived.
    std::vector<uint8_t> in(1446);
    boost::asio::read(peer, boost::asio::buffer(in));
    EXPECT_EQ(joined({a, b, c}), in);
    EXPECT_EQ(3u, connection->packetsSent.load());
    EXPECT_EQ(1446u, connection->bytesSent.load());
}

TEST_F(PacketConnectionTest, SentPacketsArriveBackToBackAndAreCounted) {
    const auto a = packetOf(30, 1), b = packetOf(1400, 2);
    for (const auto* p : {&a, &b}) {
        test::CodeOutcome sent;
        connection->asyncSendPacket(p->data(), static_cast<uint32_t>(p->size()),
                                    [&](const boost::system::error_code& ec) { sent.set(ec); });
        // Waits for each send to complete before the next begins, so two writes never overlap on
        // the stream.
        auto ec = sent.wait();
        ASSERT_TRUE(ec.has_value());
        EXPECT_FALSE(*ec);
    }
    std::vector<uint8_t> in(1430);
    boost::asio::read(peer, boost::asio::buffer(in));
    EXPECT_EQ(joined({a, b}), in);
    EXPECT_EQ(2u, connection->packetsSent.load());
    EXPECT_EQ(1430u, connection->bytesSent.load());
    // Only the start of the name is compared, as the port number differs from run to run.
    EXPECT_NE(std::string::npos, connection->name().find("TCP Connection 127.0.0.1:"));
}

// ---- several whole packets per receive (a relay forwarding what one read brought)

struct ManyCase {
    const char* name;
    std::vector<uint32_t> lengths;  // of the packets the peer writes at once; 10: a bad length
    uint32_t capacity;
    // Per receive: the packets it gets (their count), or 0 for "Invalid header".
    std::vector<std::size_t> receives;
};

class PacketConnectionMany : public PacketConnectionTest, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(PacketConnectionMany, EveryWholePacketBufferedThatFitsComesInOneReceive) {
    const ManyCase& c = GetParam();
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> all;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
        // Each packet gets its own fill byte, so packets in the wrong order would not compare
        // equal even at the same length.
        packets.push_back(packetOf(c.lengths[i], static_cast<uint8_t>(0x40 + i)));
        all.insert(all.end(), packets.back().begin(), packets.back().end());
    }
    // One write of at most a few KiB reaches the other end as one piece on loopback.
    send(all);
    // Index of the next packet expected; it runs on from one receive to the next.
    std::size_t next = 0;
    for (std::size_t r = 0; r < c.receives.size(); ++r) {
        test::Outcome<test::RecvResult> out;
        connection->asyncRecvPackets(buffer.data(), c.capacity, [&](const boost::system::error_code& ec, uint32_t n) {
            out.set({ec, n});
        });
        auto got = out.wait();
        ASSERT_TRUE(got.has_value()) << "receive " << r;
        if (c.receives[r] == 0) {
            EXPECT_EQ(make_error_code(err_invalid_header), got->first) << "receive " << r;
            // A refused header delivers no packet, so next stays where it is.
            continue;
        }
        ASSERT_FALSE(got->first) << "receive " << r << ": " << got->first.message();
        std::vector<uint8_t> expected;
        for (std::size_t i = 0; i < c.receives[r]; ++i, ++next)
            expected.insert(expected.end(), packets[next].begin(), packets[next].end());
        // The local variable got hides the fixture's method of that name, hence the this->.
        EXPECT_EQ(expected, this->got(got->second)) << "receive " << r;
    }
    // Only packets handed over are counted, so the one with the bad length is not.
    EXPECT_EQ(next, connection->packetsReceived.load());
}

// In AsManyAsFit 40 + 300 = 340 fits into 350, but 16 more make 356, so the last packet comes
// alone; ExactFit allows just those 356. With 300 and 40 against 320, each packet needs its own
// receive. A bad length behind a good packet does not spoil it: the first receive gets the packet,
// the second the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketConnectionMany,
    ::testing::Values(ManyCase{"AllInOne", {40, 1400, 16}, 70000, {3}},
                      ManyCase{"AsManyAsFit", {40, 300, 16}, 350, {2, 1}},
                      ManyCase{"ExactFit", {40, 300, 16}, 356, {3}},
                      ManyCase{"TheFirstEvenIfAloneItFits", {300, 40}, 320, {1, 1}},
                      ManyCase{"ABadLengthIsLeftForTheNextReceive", {40, 10}, 70000, {1, 0}}),
    [](const ::testing::TestParamInfo<ManyCase>& info) { return std::string(info.param.name); });

// ---- sends written inside the call

// The peer takes nothing until told, and both ends' buffers are small: a send of `total` bytes
// cannot go out at once when it is larger than what they hold.
struct AtOnceCase {
    const char* name;
    uint32_t packets;
    uint32_t length;
    bool smallBuffers;
    bool atOnce;
};

class PacketConnectionAtOnce : public PacketConnectionTest, public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(PacketConnectionAtOnce, WhatTheSocketTakesGoesOutInsideTheCallAndTheRestAfterIt) {
    const AtOnceCase& c = GetParam();
    if (c.smallBuffers) {
        // Both ends are made small, since bytes can wait in the sender's buffer as well as in the
        // receiver's. The system may adjust the sizes asked for, so the case sends far more than
        // either.
        connection->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
        peer.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    }
    std::vector<std::vector<uint8_t>> packets;
    // These only point into packets, which has to live until the send is complete.
    std::vector<boost::asio::const_buffer> buffers;
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < c.packets; ++i) packets.push_back(packetOf(c.length, static_cast<uint8_t>(i)));
    for (const auto& p : packets) {
        buffers.push_back(boost::asio::buffer(p));
        all.insert(all.end(), p.begin(), p.end());
    }
    test::CodeOutcome sent;
    // True means that everything was written before the call returned. False means that the
    // handler will report the outcome later.
    const bool atOnce =
        connection->sendPackets(std::move(buffers), [&](const boost::system::error_code& ec) { sent.set(ec); });
    EXPECT_EQ(c.atOnce, atOnce);
    std::vector<uint8_t> in(all.size());
    // The peer begins to read only here, after the call has returned, so reading cannot make room
    // during the call. In the FullSocket case the rest can go out only once this read drains the
    // socket, which is why the handler is waited for afterwards.
    boost::asio::read(peer, boost::asio::buffer(in));
    EXPECT_EQ(all, in);
    if (atOnce) {
        // Nothing is left to report: the handler is dropped.
        EXPECT_EQ(0, sent.calls());
    } else {
        auto ec = sent.wait();
        ASSERT_TRUE(ec.has_value());
        EXPECT_FALSE(*ec) << ec->message();
        EXPECT_EQ(1, sent.calls());
    }
    // The counters must come out the same whether the bytes left inside the call or after it.
    EXPECT_EQ(c.packets, connection->packetsSent.load());
    EXPECT_EQ(all.size(), connection->bytesSent.load());
}

// RoomForAll sends 12 x 1400 = 16800 bytes at once, and FullSocket has 55960 for its small
// buffers. The last case sends only 10000 bytes, fewer than the first, so it is the number of
// pieces and not the size that keeps it from finishing in one call.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketConnectionAtOnce,
    ::testing::Values(AtOnceCase{"RoomForAll", 12, 1400, false, true},
                      AtOnceCase{"FullSocket", 40, 1399, true, false},
                      AtOnceCase{"MorePiecesThanOneCallWrites", 100, 100, false, false}),
    [](const ::testing::TestParamInfo<AtOnceCase>& info) { return std::string(info.param.name); });

TEST_F(PacketConnectionTest, ASendOnAClosedConnectionReportsTheFailure) {
    connection->close();
    const auto p = packetOf(100, 1);
    test::CodeOutcome sent;
    // False although nothing will be sent: a failure is reported through the handler, so a caller
    // can treat false as "wait for the handler" in both cases.
    EXPECT_FALSE(connection->sendPackets({boost::asio::buffer(p)},
                                         [&](const boost::system::error_code& ec) { sent.set(ec); }));
    auto ec = sent.wait();
    ASSERT_TRUE(ec.has_value());
    EXPECT_TRUE(*ec);
}

TEST(PacketConnectionConnect, RefusedConnectReportsTheErrorAndAnUnspecifiedPeer) {
    boost::asio::io_context io;
    tcp::endpoint closed;
    {
        // Binding and then letting the acceptor go gives a port that was free a moment ago and has
        // no listener, so a connect to it is refused.
        tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        closed = a.local_endpoint();
    }
    auto connection = PacketConnectionTCP::create(io);
    test::CodeOutcome connected;
    connection->asyncConnect(closed, [&](const boost::system::error_code& ec) { connected.set(ec); });
    // No guard and no second thread here: run() works on this thread and returns once the connect
    // has been reported.
    io.run();
    auto ec = connected.wait();
    ASSERT_TRUE(ec.has_value());
    EXPECT_EQ(boost::asio::error::connection_refused, *ec);
    const std::string name = connection->name();
    // The last 14 characters are compared: 5 for the arrow with its spaces and 9 for the
    // unspecified address and port. The local part before them is not fixed.
    EXPECT_EQ(" <-> 0.0.0.0:0", name.substr(name.size() - 14));
}

}  // namespace
}  // namespace telvo
