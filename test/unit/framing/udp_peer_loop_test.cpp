// The simulated peers' UDP loop takes waiting datagrams in batches and sends the answers of a batch
// together: nothing may be lost, reordered, answered from the wrong socket or handled off its thread.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "peers/common/udp_peer_loop.h"

namespace telvo {
namespace {

using peers::Bytes;
using peers::Datagram;
using peers::UdpEndpoint;

Bytes numbered(uint32_t n) { return Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }
uint32_t numberOf(const Bytes& b) {
    return b.size() < 4 ? ~0u : (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// A client socket on loopback whose receives give up after a few seconds.
struct Client {
    Client() : socket(io, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        timeval limit{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    }
    UdpEndpoint at() const { return socket.local_endpoint(); }
    void send(const Bytes& b, uint16_t port) {
        socket.send_to(boost::asio::buffer(b), UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    // False when nothing came in time (the system call itself: the socket's blocking receive
    // would wait past the time limit).
    bool receive(Bytes& b, UdpEndpoint& from) {
        b.resize(2048);
        socklen_t length = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(socket.native_handle(), b.data(), b.size(), 0, from.data(), &length);
        if (n < 0) return false;
        from.resize(length);
        b.resize(static_cast<std::size_t>(n));
        return true;
    }
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket;
};

TEST(UdpPeerLoop, AWaitingBurstIsHandledInOrderOnTheLoopThreadAndAnsweredFromItsOwnSocket) {
    std::vector<std::pair<uint16_t, uint32_t>> handled;  // (sender port, number)
    std::set<std::thread::id> threads;
    // Each datagram gets two answers, so a batch's answers exceed a batch.
    peers::UdpPeerLoop loop("127.0.0.1", std::vector<uint16_t>{0, 0}, [&](const Bytes& b, const UdpEndpoint& from) {
        handled.emplace_back(from.port(), numberOf(b));
        threads.insert(std::this_thread::get_id());
        return std::vector<Datagram>{{b, from}, {numbered(numberOf(b) + 100000), from}};
    });
    Client a, b;
    constexpr uint32_t count = 300;  // several batches, waiting before the loop serves
    for (uint32_t i = 0; i < count; ++i) {
        a.send(numbered(i), loop.ports()[0]);
        if (i % 3 == 0) b.send(numbered(i), loop.ports()[1]);
    }
    loop.start();

    // Each socket's datagrams in their order (the two sockets' batches may interleave).
    for (Client* c : {&a, &b}) {
        for (uint32_t i = 0; i < count; ++i) {
            if (c == &b && i % 3 != 0) continue;
            const uint16_t port = loop.ports()[c == &a ? 0 : 1];
            for (uint32_t answer : {i, i + 100000}) {
                Bytes got;
                UdpEndpoint from;
                ASSERT_TRUE(c->receive(got, from)) << "answer " << answer << " missing";
                EXPECT_EQ(answer, numberOf(got));
                EXPECT_EQ(port, from.port()) << answer;
            }
        }
    }
    loop.stop();
    ASSERT_EQ(count + count / 3, handled.size());
    uint32_t nextA = 0, nextB = 0;
    for (const auto& h : handled) {
        uint32_t& next = h.first == a.at().port() ? nextA : nextB;
        EXPECT_EQ(next, h.second);
        next += h.first == a.at().port() ? 1 : 3;
    }
    ASSERT_EQ(1u, threads.size());
    EXPECT_NE(std::this_thread::get_id(), *threads.begin());
}

TEST(UdpPeerLoop, SendsFromManyThreadsAllLeaveAndEachThreadsOrderHolds) {
    peers::UdpPeerLoop loop("127.0.0.1", 0, [](const Bytes&, const UdpEndpoint&) { return std::vector<Datagram>(); });
    loop.start();
    Client c;
    constexpr uint32_t threads = 4, each = 250;
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < each; ++i) loop.send(numbered(t * 1000 + i), c.at());
        });
    }
    std::map<uint32_t, uint32_t> next;
    for (uint32_t n = 0; n < threads * each; ++n) {
        Bytes got;
        UdpEndpoint from;
        ASSERT_TRUE(c.receive(got, from)) << n << " of " << threads * each;
        EXPECT_EQ(loop.port(), from.port());
        const uint32_t number = numberOf(got);
        EXPECT_EQ(next[number / 1000]++, number % 1000) << number;
    }
    for (auto& s : senders) s.join();
    loop.stop();
}

}  // namespace
}  // namespace telvo
