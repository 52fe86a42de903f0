// The per-thread buffer pool: blocks are reused by the thread that made them, whichever thread
// releases them, and outlive that thread safely.
#include "util/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace telvo {
namespace {

using bufferpool::ThreadCounts;

// Runs f on a thread of its own and waits for it.
template <typename F>
void onOtherThread(F f) {
    std::thread t(f);
    t.join();
}

TEST(BufferPool, EveryRequestGetsAtLeastItsSizeWritable) {
    for (std::size_t n : {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(65), std::size_t(1400),
                          std::size_t(2048), std::size_t(65536), std::size_t(65537), std::size_t(1) << 20}) {
        void* p = bufferpool::allocate(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_GE(bufferpool::capacity(p), n) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
        std::memset(p, 0xA5, n);
        bufferpool::release(p);
    }
    bufferpool::release(nullptr);
}

TEST(BufferPool, ABlockReleasedOnItsThreadIsHandedOutAgain) {
    onOtherThread([] {
        void* first = bufferpool::allocate(1400);
        bufferpool::release(first);
        const ThreadCounts before = bufferpool::threadCounts();
        void* again = bufferpool::allocate(1500);  // the same size class
        EXPECT_EQ(again, first);
        const ThreadCounts after = bufferpool::threadCounts();
        EXPECT_EQ(after.fromHeap, before.fromHeap);
        EXPECT_EQ(after.reused, before.reused + 1);
        bufferpool::release(again);
    });
}

// The pattern of a stream: one thread makes the segments, another frees them as they are
// acknowledged. They go back to the maker's pool, not to the releasing thread's.
TEST(BufferPool, BlocksReleasedOnAnotherThreadGoBackToTheThreadThatMadeThem) {
    constexpr int n = 100;
    std::vector<void*> made;
    ThreadCounts makerAfterFirst, makerAfterSecond, releaser;
    std::set<void*> second;
    std::mutex m;
    std::condition_variable cv;
    int phase = 0;
    std::thread maker([&] {
        for (int i = 0; i < n; ++i) made.push_back(bufferpool::allocate(1400));
        makerAfterFirst = bufferpool::threadCounts();
        {
            std::unique_lock<std::mutex> lock(m);
            phase = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return phase == 2; });
        }
        for (int i = 0; i < n; ++i) second.insert(bufferpool::allocate(1400));
        makerAfterSecond = bufferpool::threadCounts();
        for (void* p : second) bufferpool::release(p);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return phase == 1; });
    }
    onOtherThread([&] {
        for (void* p : made) bufferpool::release(p);
        // None of them stayed with the releasing thread.
        void* own = bufferpool::allocate(1400);
        EXPECT_EQ(std::count(made.begin(), made.end(), own), 0);
        releaser = bufferpool::threadCounts();
        bufferpool::release(own);
    });
    {
        std::lock_guard<std::mutex> lock(m);
        phase = 2;
        cv.notify_all();
    }
    maker.join();
    EXPECT_EQ(makerAfterFirst.fromHeap, uint64_t(n));
    EXPECT_EQ(makerAfterSecond.fromHeap, uint64_t(n)) << "the second round took new blocks from the heap";
    EXPECT_EQ(makerAfterSecond.returnsTaken, uint64_t(n));
    EXPECT_EQ(second, std::set<void*>(made.begin(), made.end()));
    EXPECT_EQ(releaser.fromHeap, 1u);
    EXPECT_EQ(releaser.returnsTaken, 0u);
}

// A thread that made a whole window of blocks which others release (the receive segments of many
// streams, say) keeps no more of them than it would of its own: the rest go back to the heap.
TEST(BufferPool, WhatOtherThreadsReturnIsKeptOnlyUpToTheCap) {
    constexpr int n = 4096;  // 8 MiB of 2 KiB blocks, far above what a thread keeps of a size
    std::vector<void*> made;
    ThreadCounts before, after;
    std::promise<void> madeAll, releasedAll;
    std::thread maker([&] {
        for (int i = 0; i < n; ++i) made.push_back(bufferpool::allocate(1400));
        madeAll.set_value();
        releasedAll.get_future().wait();
        before = bufferpool::threadCounts();
        std::vector<void*> again;
        for (int i = 0; i < n; ++i) again.push_back(bufferpool::allocate(1400));
        after = bufferpool::threadCounts();
        for (void* p : again) bufferpool::release(p);
    });
    madeAll.get_future().wait();
    onOtherThread([&] {
        for (void* p : made) bufferpool::release(p);
    });
    releasedAll.set_value();
    maker.join();
    const uint64_t kept = after.returnsTaken - before.returnsTaken;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, uint64_t(n / 4)) << "blocks other threads released were all kept";
    EXPECT_EQ(after.fromHeap - before.fromHeap, uint64_t(n) - kept);
}

// Blocks in use when their thread ends stay valid; released later (from any thread) they go to the
// heap. The leak check of the sanitizer builds sees anything lost on the way.
TEST(BufferPool, BlocksOutliveTheThreadThatMadeThem) {
    std::vector<uint8_t*> kept;
    std::vector<uint8_t*> cached;
    onOtherThread([&] {
        for (int i = 0; i < 20; ++i) {
            auto* p = static_cast<uint8_t*>(bufferpool::allocate(700));
            std::memset(p, i, 700);
            kept.push_back(p);
        }
        // Some cached, some on the returns list when the thread ends.
        for (int i = 0; i < 5; ++i) bufferpool::release(bufferpool::allocate(3000));
    });
    onOtherThread([&] {
        for (int i = 0; i < 10; ++i) bufferpool::release(kept[i]);
    });
    for (int i = 10; i < 20; ++i) {
        for (int j = 0; j < 700; ++j) ASSERT_EQ(kept[i][j], i) << i << " " << j;
        bufferpool::release(kept[i]);
    }
}

// Several threads pass blocks round a ring, each releasing what its neighbour made while making
// more, and ending while blocks it made are still in use: every block comes back intact. (The
// interleaving is the scheduler's; the sanitizer builds check the pool's hand-overs.)
TEST(BufferPool, ThreadsPassingBlocksRoundARing) {
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    struct Box {
        std::mutex m;
        std::deque<std::pair<uint8_t*, uint8_t>> items;
    };
    std::vector<Box> boxes(threads);
    std::atomic<int> bad{0};
    std::vector<ThreadCounts> counts(threads);
    std::vector<std::thread> ring;
    for (int t = 0; t < threads; ++t) {
        ring.emplace_back([&, t] {
            Box& mine = boxes[t];
            Box& next = boxes[(t + 1) % threads];
            for (int i = 0; i < rounds; ++i) {
                const std::size_t size = 64u << (i % 6);
                auto* p = static_cast<uint8_t*>(bufferpool::allocate(size));
                const uint8_t mark = static_cast<uint8_t>(t * 31 + i);
                p[0] = mark;
                p[size - 1] = mark;
                {
                    std::lock_guard<std::mutex> lock(next.m);
                    next.items.emplace_back(p, mark);
                }
                std::pair<uint8_t*, uint8_t> got{nullptr, 0};
                {
                    std::lock_guard<std::mutex> lock(mine.m);
                    if (!mine.items.empty()) {
                        got = mine.items.front();
                        mine.items.pop_front();
                    }
                }
                if (got.first != nullptr) {
                    if (got.first[0] != got.second) ++bad;
                    bufferpool::release(got.first);
                }
            }
            counts[t] = bufferpool::threadCounts();
        });
    }
    for (auto& t : ring) t.join();
    for (auto& box : boxes) {
        for (auto& item : box.items) {
            if (item.first[0] != item.second) ++bad;
            bufferpool::release(item.first);
        }
    }
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(counts[t].fromHeap + counts[t].reused, uint64_t(rounds)) << t;
    }
}

TEST(BufferPool, AllocatorServesContainersAndSharedObjects) {
    std::vector<int, PoolAllocator<int>> v;
    for (int i = 0; i < 1000; ++i) v.push_back(i);
    EXPECT_EQ(v[999], 999);
    auto s = makePooled<std::vector<int>>(3, 7);
    EXPECT_EQ(s->at(2), 7);
    PooledBytes bytes(reinterpret_cast<const uint8_t*>("abcdef"), 6);
    PooledBytes moved(std::move(bytes));
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(moved.size(), 6u);
    EXPECT_EQ(std::memcmp(moved.data(), "abcdef", 6), 0);
    moved.shrink(3);
    EXPECT_EQ(moved.size(), 3u);
}

}  // namespace
}  // namespace telvo
