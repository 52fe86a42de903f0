/*
 * Tests the blocking queue between producer and consumer threads: waiting, stopping, timeouts and
 * the counters each queue keeps. The suspension count doubles as a signal, since a test that sees
 * it rise knows a consumer is waiting in pop. The registry tests then find those counters by queue
 * name, in a printed table and as JSON.
 */
#include <json/json.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/concurrent_queue.h"
#include "wait_for.h"

using telvo::concurrent_queue_boost;
using namespace std::chrono;

TEST(ConcurrentQueue, PopBlocksUntilPushAndCountsOneSuspension) {
    concurrent_queue_boost<int> q("blocking");
    int got = 0;
    std::thread consumer([&] { EXPECT_TRUE(q.pop(got)); });
    // Pushing only after the consumer is suspended makes sure the push has to wake it.
    ASSERT_TRUE(telvo_test::waitFor([&] { return q.perfdata().suspensions() == 1; }));
    q.push(42);
    consumer.join();
    EXPECT_EQ(42, got);
    EXPECT_EQ(1u, q.perfdata().suspensions());
    EXPECT_EQ(1u, q.perfdata().notifyCount());
}

TEST(ConcurrentQueue, StopDrainsInOrderThenAnswersAtOnce) {
    concurrent_queue_boost<int> q("drain");
    q.push(1);
    q.push(2);
    q.push(3);
    q.stop();
    q.push(4);  // accepted after stop
    int v = 0;
    for (int expected : {1, 2, 3, 4}) {
        ASSERT_TRUE(q.pop(v));
        EXPECT_EQ(expected, v);
    }
    auto start = steady_clock::now();
    EXPECT_FALSE(q.pop(v));
    EXPECT_FALSE(q.pop_move().has_value());
    EXPECT_LT(steady_clock::now() - start, milliseconds(100));
    // A pop that fails leaves the caller's variable alone, so the last delivered value is still
    // there.
    EXPECT_EQ(4, v);
}

TEST(ConcurrentQueue, StopWakesEveryWaitingConsumer) {
    concurrent_queue_boost<int> q("wake");
    std::vector<std::thread> consumers;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
            int v;
            EXPECT_FALSE(q.pop(v));
            ++finished;
        });
    }
    // All three must be waiting before the stop; waking just one would leave the other joins
    // hanging.
    ASSERT_TRUE(telvo_test::waitFor([&] { return q.perfdata().suspensions() == 3; }));
    q.stop();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(3, finished);
}

TEST(ConcurrentQueue, TryPopTimeouts) {
    concurrent_queue_boost<int> q("try");
    int v = 7;
    auto start = steady_clock::now();
    EXPECT_FALSE(q.try_pop(v, 0));
    EXPECT_EQ(7, v);
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));

    start = steady_clock::now();
    EXPECT_FALSE(q.try_pop(v, 200));
    auto waited = steady_clock::now() - start;
    // Ten milliseconds below the timeout, to allow for clock and timer granularity.
    EXPECT_GE(waited, milliseconds(190));
    EXPECT_LT(waited, milliseconds(2000));
    // Waiting in try_pop with a timeout is not counted as a suspension; only pop raises the
    // number.
    EXPECT_EQ(0u, q.perfdata().suspensions());

    std::thread producer([&] { q.push(5); });
    EXPECT_TRUE(q.try_pop(v, 5000));
    EXPECT_EQ(5, v);
    producer.join();
}

TEST(ConcurrentQueue, TryPopReturnsFalseWhenStoppedDuringWait) {
    concurrent_queue_boost<int> q("trystop");
    std::thread stopper([&] {
        // Gives try_pop time to begin waiting. Should the stop come first, the result is the same.
        std::this_thread::sleep_for(milliseconds(50));
        q.stop();
    });
    int v = 0;
    auto start = steady_clock::now();
    EXPECT_FALSE(q.try_pop(v, 10000));
    // Well under the ten second timeout, so the return was caused by the stop.
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
    stopper.join();
    q.push(9);  // stopped: try_pop delivers queued items without waiting
    EXPECT_TRUE(q.try_pop(v, 10000));
    EXPECT_EQ(9, v);
}

TEST(ConcurrentQueue, CleanupPopAndClear) {
    concurrent_queue_boost<std::string> q("cleanup");
    std::string v;
    EXPECT_FALSE(q.cleanup_pop(v));
    q.push("a");
    q.push("b");
    EXPECT_TRUE(q.cleanup_pop(v));
    EXPECT_EQ("a", v);
    q.push("c");
    EXPECT_EQ(2u, q.size());
    q.clear();
    EXPECT_EQ(0u, q.size());
    EXPECT_TRUE(q.empty());
    // The size was 2 after a and b, 1 after the pop, and 2 again with c.
    EXPECT_EQ(2u, q.perfdata().watermark());  // the size recorded before the clear
}

TEST(ConcurrentQueueRegistry, TableDumpAndLookup) {
    concurrent_queue_boost<int> a("short");
    // The same name on purpose: both queues must get a row and an entry of their own.
    concurrent_queue_boost<int> b("short");
    a.push(1);
    a.addToName("");
    std::ostringstream table;
    telvo::ConcurrentQueuePrintStats(table);
    std::string t = table.str();
    EXPECT_EQ(0u, t.find("CONCURRENT QUEUES: ")) << t;
    EXPECT_NE(std::string::npos, t.find("Queue        #suspensions    #notify_one   size\n")) << t;
    // Only a had a push, which tells the two rows apart: one notification and one item here, zeros
    // in the other.
    EXPECT_NE(std::string::npos, t.find("short                   0              1      1\n")) << t;
    EXPECT_NE(std::string::npos, t.find("short                   0              0      0\n")) << t;

    Json::Value dump = telvo::ConcurrentQueuePrintCacheDumpAsJson();
    ASSERT_TRUE(dump.isArray());
    int named = 0;
    for (const auto& q : dump) {
        EXPECT_EQ("boost", q["type"].asString());
        named += q["name"].asString() == "short" ? 1 : 0;
    }
    EXPECT_EQ(2, named);

    const telvo::concurrent_queue_perfdata* found = telvo::ConcurrentQueueLookupPerfData("short");
    // Either queue is a right answer, as the name alone does not tell them apart.
    EXPECT_TRUE(found == &a.perfdata() || found == &b.perfdata());
    EXPECT_EQ(nullptr, telvo::ConcurrentQueueLookupPerfData("missing"));

    b.addToName("-renamed");
    // The lookup follows the new name, which is the old one with the text appended.
    EXPECT_EQ(&b.perfdata(), telvo::ConcurrentQueueLookupPerfData("short-renamed"));
    telvo::ConcurrentQueueResetSuspendendCounts();
    EXPECT_EQ(0u, a.perfdata().notifyCount());
    // The reset clears the notification count but keeps the highest size seen.
    EXPECT_EQ(1u, a.perfdata().watermark());
}

TEST(ConcurrentQueueRegistry, RemovedWithTheQueue) {
    {
        // The inner block destroys the queue, after which a lookup must not return its counters,
        // as that pointer would dangle.
        concurrent_queue_boost<int> q("temporary");
        EXPECT_NE(nullptr, telvo::ConcurrentQueueLookupPerfData("temporary"));
    }
    EXPECT_EQ(nullptr, telvo::ConcurrentQueueLookupPerfData("temporary"));
}
