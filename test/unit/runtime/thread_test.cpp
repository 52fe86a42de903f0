/*
 * Exercises a thread wrapper, the process-wide registry that tracks threads by name and state, and
 * a group that owns several wrappers. Most thread bodies stop at a Gate, so a test can look at a
 * thread that is certainly still running, then open the gate and check what joining, detaching or
 * destroying the wrapper leaves behind. Results come back through atomics that the main thread
 * polls, which avoids fixed sleeps.
 */
#include <json/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"
#include "base/telvo_thread_group.h"
#include "wait_for.h"

using namespace std::chrono;
using telvo::TelvoBasicThread;
using telvo_test::Gate;
using telvo_test::waitFor;

namespace {

// The registry's state of the entry with this name, or "" when it has none.
std::string stateOf(const std::string& name) {
    Json::Value dump = telvo::TelvoThreadCache_DumpCacheAsJson();
    for (const auto& t : dump) {
        if (t["name"].asString() == name) return t["state"].asString();
    }
    return "";
}

}  // namespace

class ThreadRegistry : public ::testing::Test {
protected:
    void SetUp() override { telvo::TelvoThreadCache_RegisterMainThread("main"); }
    void TearDown() override { telvo::TelvoThreadCache_UnregisterMainThread(); }
};

TEST_F(ThreadRegistry, EmptyTableFormat) {
    // Takes away the fixture's entry, since the table has to be empty.
    telvo::TelvoThreadCache_UnregisterMainThread();
    std::ostringstream out;
    telvo::TelvoThreadCache_PrintCache(out);
    EXPECT_EQ("THREADS:0  CREATED:0  RUNNING:0  DETACHED:0  STOPPED:0  CRASHING:0  NATIVE:0  DANGLING:0  WASTE:0\n"
              "Name                                       TID  Type State    Time\n",
              out.str());
}

TEST_F(ThreadRegistry, FinishedBodyThenWrapperDestroyedLeavesNoEntry) {
    Gate release;
    std::atomic<bool> registered{false};
    auto t = std::make_unique<TelvoBasicThread>("worker-a", [&](std::string name) {
        telvo::TelvoThreadRegistration reg(name);
        // Set after the registration, so that the entry is there once the main thread goes on.
        registered = true;
        release.wait();
    });
    ASSERT_TRUE(waitFor([&] { return registered.load(); }));
    EXPECT_EQ("RUNNING", stateOf("worker-a"));
    EXPECT_GT(t->tid(), 0);
    release.open();
    ASSERT_TRUE(t->join());
    EXPECT_FALSE(t->join());  // already joined
    EXPECT_EQ("WASTE", stateOf("worker-a"));  // body finished, then the thread exited
    t.reset();
    EXPECT_EQ("", stateOf("worker-a"));
    EXPECT_EQ(1u, telvo::TelvoThreadCache_CountThreads());  // the main thread
}

TEST_F(ThreadRegistry, WrapperDestroyedWhileRunningGoesCrashingNativeRemoved) {
    Gate release;
    std::atomic<bool> registered{false};
    std::atomic<bool> finished{false};
    auto t = std::make_unique<TelvoBasicThread>("worker-b", [&](std::string name) {
        {
            // The inner block ends the registration while the body still runs. The entry is
            // expected to last until the thread exits, so finished is already set when it is gone.
            telvo::TelvoThreadRegistration reg(name);
            registered = true;
            release.wait();
        }
        finished = true;
    });
    ASSERT_TRUE(waitFor([&] { return registered.load(); }));
    t.reset();  // detaches; the body goes on
    EXPECT_EQ("CRASHING", stateOf("worker-b"));
    release.open();
    ASSERT_TRUE(waitFor([&] { return stateOf("worker-b").empty(); }));
    EXPECT_TRUE(finished);
}

TEST_F(ThreadRegistry, PreregisterTwiceKeepsOneEntry) {
    EXPECT_EQ(0, telvo::TelvoThreadCache_PreregisterThreadName("pending", false));
    EXPECT_EQ(0, telvo::TelvoThreadCache_PreregisterThreadName("pending", true));
    EXPECT_EQ(0, telvo::TelvoThreadCache_UnregisterThreadName("pending"));
    // Nothing left to remove shows that the two announcements made a single entry.
    EXPECT_EQ(-1, telvo::TelvoThreadCache_UnregisterThreadName("pending"));
    // A thread that registers under a name never announced gets no entry.
    int result = 0;
    std::thread other([&] { result = telvo::TelvoThreadCache_RegisterCurrentThread("unknown"); });
    other.join();
    EXPECT_EQ(-1, result);
}

TEST(BasicThread, JoinOnEmptyWrapperClearsFlag) {
    TelvoBasicThread t;
    // Starts as true so that the false below must come from join().
    bool interrupted = true;
    EXPECT_FALSE(t.join(&interrupted));
    EXPECT_FALSE(interrupted);
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(boost::thread::id(), t.get_id());
}

TEST(BasicThread, TryJoinForTimesOutWhileThreadRuns) {
    Gate release;
    TelvoBasicThread t("slow", [&](std::string) { release.wait(); });
    auto start = steady_clock::now();
    EXPECT_FALSE(t.try_join_for(milliseconds(100)));
    auto waited = steady_clock::now() - start;
    // A little under the 100 ms asked for, to allow for a coarse clock.
    EXPECT_GE(waited, milliseconds(90));
    EXPECT_TRUE(t.joinable());
    release.open();
    EXPECT_TRUE(t.try_join_for(seconds(10)));
}

TEST(BasicThread, SelfJoinFailsWithoutThrowing) {
    std::unique_ptr<TelvoBasicThread> t;
    std::atomic<int> result{-1};
    Gate started;
    // Built empty and started afterwards, because the body uses t: a thread started by the
    // constructor could read t before it was assigned. The gate also holds the body back until
    // start_thread has returned.
    t = std::make_unique<TelvoBasicThread>();
    ASSERT_TRUE(t->start_thread("selfjoin", [&](std::string) {
        started.wait();
        result = t->join() ? 1 : 0;
    }));
    started.open();
    ASSERT_TRUE(waitFor([&] { return result.load() != -1; }));
    EXPECT_EQ(0, result);
    // The failed self-join leaves the thread joinable for others.
    EXPECT_TRUE(t->join());
}

TEST(BasicThread, SecondStartFails) {
    TelvoBasicThread t;
    ASSERT_TRUE(t.start_thread("once", [](std::string) {}));
    // Refused whether or not the first body has ended, since that thread was not joined yet.
    EXPECT_FALSE(t.start_thread("twice", [](std::string) {}));
    EXPECT_TRUE(t.join());
}

TEST(BasicThread, InterruptedJoinSetsFlagOrRethrows) {
    Gate release;
    TelvoBasicThread target("target", [&](std::string) { release.wait(); });
    std::atomic<int> outcome{0};
    boost::thread joiner([&] {
        bool interrupted = false;
        bool joined = target.join(&interrupted);
        outcome = (!joined && interrupted) ? 1 : 2;
        try {
            target.join();
            outcome = 3;
        } catch (const boost::thread_interrupted&) {
            outcome = outcome == 1 ? 4 : 5;
        }
    });
    joiner.interrupt();  // sticky: takes effect at the join whenever the joiner gets there
    // The first join reports through the flag, giving 1; the second, without a flag, throws and
    // turns 1 into 4. The next interrupt waits for the 1, because two requests made before the
    // first is taken would count as one.
    ASSERT_TRUE(waitFor([&] { return outcome.load() == 1; }));
    joiner.interrupt();
    joiner.join();
    EXPECT_EQ(4, outcome);
    release.open();
    EXPECT_TRUE(target.join());
}

TEST(BasicThread, WaitForJoinableThreadToStop) {
    Gate release;
    boost::thread t([&] { release.wait(); });
    EXPECT_FALSE(telvo::waitForJoinableThreadToStop(&t, 50));
    release.open();
    // The thread may still be on its way out, so expecting true here means that 0 waits without a
    // limit.
    EXPECT_TRUE(telvo::waitForJoinableThreadToStop(&t, 0));
    EXPECT_FALSE(telvo::waitForJoinableThreadToStop(nullptr, 0));
}

TEST(ThreadGroup, JoinAllJoinsEveryMemberAndEmptiesTheGroup) {
    telvo::TelvoThreadGroup group("workers");
    Gate release;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        auto* t = new TelvoBasicThread();
        ASSERT_TRUE(t->start_thread(("w" + std::to_string(i)).c_str(), [&](std::string) {
            release.wait();
            ++done;
        }));
        group.add_thread(t);
    }
    EXPECT_EQ(3u, group.count_running_threads());
    EXPECT_TRUE(group.is_thread_in(std::string("w1")));
    EXPECT_FALSE(group.is_thread_in(std::string("w9")));
    // Removing a name that is not a member leaves the group unchanged.
    group.remove_thread("w9");
    EXPECT_EQ(3u, group.size());

    // join_all() blocks until the gate opens, so it needs a thread of its own; the gate is opened
    // only after the group has answered from here.
    std::thread joiner([&] { group.join_all(); });
    ASSERT_TRUE(waitFor([&] { return group.is_inside_blocking_operation(); }));
    // Queries are answered while join_all waits.
    EXPECT_EQ(3u, group.size());
    release.open();
    joiner.join();
    EXPECT_EQ(3, done);
    EXPECT_EQ(0u, group.size());
    EXPECT_FALSE(group.is_inside_blocking_operation());
}

TEST(ThreadGroup, SameMemberTwiceAndRemove) {
    telvo::TelvoThreadGroup group("dups");
    auto* t = new TelvoBasicThread();
    ASSERT_TRUE(t->start_thread("dup", [](std::string) {}));
    group.add_thread(t);
    group.add_thread(t);
    EXPECT_EQ(2u, group.size());
    // Takes out one of the two entries and does not destroy the thread, which is used again below.
    group.remove_thread(t);
    EXPECT_EQ(1u, group.size());
    EXPECT_TRUE(group.is_thread_in(t));
    EXPECT_TRUE(group.is_thread_in(t->thread()));
    group.join_all();  // destroys it once
    EXPECT_EQ(0u, group.size());
}

TEST_F(ThreadRegistry, GroupTableListsOnlyMembers) {
    telvo::TelvoThreadGroup group("listed");
    Gate release;
    std::atomic<int> registered{0};
    auto body = [&](std::string name) {
        telvo::TelvoThreadRegistration reg(name);
        ++registered;
        release.wait();
    };
    auto* member = new TelvoBasicThread("member", body);
    group.add_thread(member);
    TelvoBasicThread outsider("outsider", body);
    // Both have to be registered first, or the outsider could be absent from the table only
    // because it is late.
    ASSERT_TRUE(waitFor([&] { return registered.load() == 2; }));
    std::ostringstream out;
    group.print(out);
    EXPECT_NE(std::string::npos, out.str().find("THREADS:1 ")) << out.str();
    // The table fills up short names with dots.
    EXPECT_NE(std::string::npos, out.str().find("member....")) << out.str();
    EXPECT_EQ(std::string::npos, out.str().find("outsider")) << out.str();
    release.open();
    group.join_all();
    // Destroying an unjoined wrapper detaches its thread, which could then go on using release and
    // registered after they are gone.
    outsider.join();
}
