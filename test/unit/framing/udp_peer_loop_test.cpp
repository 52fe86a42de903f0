// The simulated peers' UDP loop takes waiting datagrams in batches and sends the answers of a batch
// together: nothing may be lost, reordered, answered from the wrong socket or handled off its thread.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "peers/common/udp_peer_loop.h"

// This program counts each thread's operator new calls (replaced for the whole program), so that
// a loop's hand-over of a datagram can be shown to allocate nothing.
namespace {
thread_local uint64_t threadNews = 0;
void* countedNew(std::size_t n) {
    ++threadNews;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace telvo {
namespace test {
uint64_t threadAllocations() { return threadNews; }
}  // namespace test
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

// How a loop is served: by a thread of its own, or by the threads of an io context it is given
// (as the library's io service serves it in the stream tests and benchmarks).
enum class Served { ownThread, givenContext };

class ServedLoop : public ::testing::TestWithParam<Served> {
protected:
    void TearDown() override {
        work.reset();
        for (auto& t : threads) t.join();
    }
    std::unique_ptr<peers::UdpPeerLoop> make(peers::UdpPeerLoop::handler_t handler) {
        if (GetParam() == Served::ownThread) return std::make_unique<peers::UdpPeerLoop>("127.0.0.1", 0, handler);
        auto loop = std::make_unique<peers::UdpPeerLoop>("127.0.0.1", 0, handler, io);
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
        return loop;
    }
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
};

// Handing a datagram to the handler costs no allocation of its own: a burst in steady state may
// not allocate per datagram on the thread that serves it.
TEST_P(ServedLoop, ABurstIsHandedOverWithoutAnAllocationPerDatagram) {
    constexpr uint32_t count = 400;
    std::atomic<uint32_t> handled{0};
    std::atomic<uint64_t> allocations{0};
    std::mutex mutex;
    std::map<std::thread::id, uint64_t> lastSeen;  // each serving thread's count at its last call
    auto loop = make([&](const Bytes& b, const UdpEndpoint&) {
        const uint64_t now = test::threadAllocations();
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = lastSeen.find(std::this_thread::get_id());
            // From the second datagram a thread serves: what it allocated in between.
            if (it != lastSeen.end() && numberOf(b) >= 50) allocations += now - it->second;
            lastSeen[std::this_thread::get_id()] = test::threadAllocations();
        }
        ++handled;
        return std::vector<Datagram>();
    });
    Client c;
    for (uint32_t i = 0; i < count; ++i) c.send(numbered(i), loop->port());
    loop->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handled < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    loop->stop();
    ASSERT_EQ(count, handled.load());
    // A batch's wake-up may cost the io machinery an allocation; a datagram may not.
    EXPECT_LT(allocations.load(), count / 8) << "allocations while handing over " << count - 50 << " datagrams";
}

INSTANTIATE_TEST_SUITE_P(UdpPeerLoop, ServedLoop, ::testing::Values(Served::ownThread, Served::givenContext),
                         [](const ::testing::TestParamInfo<Served>& info) {
                             return info.param == Served::ownThread ? "OwnThread" : "GivenContext";
                         });

// Served by a given context: the handler runs on its threads one batch at a time, what it and
// other threads send leaves, and once stop() returns nothing is handled any more.
TEST(UdpPeerLoop, ServedByAGivenContextHandlesOneBatchAtATimeOnItsThreadsAndNothingAfterStop) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, offContext{false};
    std::atomic<uint32_t> handled{0};
    std::unique_ptr<peers::UdpPeerLoop> loop;
    loop = std::make_unique<peers::UdpPeerLoop>(
        "127.0.0.1", 0,
        [&](const Bytes& b, const UdpEndpoint& from) {
            if (++inside > 1) overlapped = true;
            if (!io.get_executor().running_in_this_thread()) offContext = true;
            // One answer returned, one sent from within the batch.
            loop->send(numbered(numberOf(b) + 100000), from);
            ++handled;
            --inside;
            return std::vector<Datagram>{{b, from}};
        },
        io);
    Client c;
    constexpr uint32_t count = 300;
    loop->start();
    for (uint32_t i = 0; i < count; ++i) c.send(numbered(i), loop->port());
    std::set<uint32_t> answers;
    for (uint32_t n = 0; n < 2 * count; ++n) {
        Bytes got;
        UdpEndpoint from;
        ASSERT_TRUE(c.receive(got, from)) << n << " of " << 2 * count;
        EXPECT_EQ(loop->port(), from.port());
        answers.insert(numberOf(got));
    }
    EXPECT_EQ(2 * count, answers.size());
    EXPECT_FALSE(overlapped.load()) << "two batches handed over at once";
    EXPECT_FALSE(offContext.load()) << "a batch handed over off the given context's threads";

    loop->stop();
    const uint32_t before = handled.load();
    c.send(numbered(7), loop->port());
    // The datagram is waiting; whatever the context runs from now on must not hand it over.
    std::atomic<bool> ran{false};
    for (int i = 0; i < 20; ++i) boost::asio::post(io, [] {});
    boost::asio::post(io, [&] { ran = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(before, handled.load());
    loop.reset();
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace telvo
