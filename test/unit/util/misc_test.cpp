#include <gtest/gtest.h>

#include <thread>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "util/nicewait.h"
#include "util/object_tracker.h"

namespace telvo {
namespace {

std::string encode(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<unsigned>(bytes.size()));
}

std::string encodeUrlSafe(const std::string& bytes) {
    return base64_urlsafe_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()));
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(v.second, encode(v.first));
        EXPECT_EQ(v.first, base64_decode(v.second));
        EXPECT_EQ(v.first, base64_urlsafe_decode(v.second));
    }
}

TEST(Base64, UrlSafeForm) {
    const std::string bytes("\xFB\xFF", 2);
    EXPECT_EQ("+/8=", encode(bytes));
    EXPECT_EQ("-_8~", encodeUrlSafe(bytes));
    EXPECT_EQ(bytes, base64_urlsafe_decode("-_8~"));
    EXPECT_EQ(bytes, base64_urlsafe_decode("+/8="));
    EXPECT_EQ("", base64_decode("-_8~"));

    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i * 7 + 200);
    const std::string text = encodeUrlSafe(key);
    EXPECT_EQ(44u, text.size());
    EXPECT_EQ('~', text.back());
    EXPECT_EQ(std::string::npos, text.find_first_of("+/="));
    EXPECT_EQ(key, base64_urlsafe_decode(text));

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(all, base64_decode(encode(all)));
    EXPECT_EQ(all, base64_urlsafe_decode(encodeUrlSafe(all)));
}

// Lenient by design: decoding stops at the first padding or foreign character.
TEST(Base64, LenientDecoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v", "foo"}, {"Zm8", "fo"},  {"Z", ""},  {"", ""},  {"Zm9v\nYmFy", "foo"},
        {"Zm9v YmFy", "foo"}, {"Zm9v=YmFy", "foo"}, {"Zm9vY", "foo"}, {"Zm9\xC3", "fo"},
        {"Zh==", "f"},  // unused low bits ignored
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, base64_decode(c.first)) << c.first;
}

// ---- back-off waiting

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count() / 1000;
}

TEST(NiceWait, ZeroLimitTimesOutAtOnce) {
    const NiceWait wait(0);
    EXPECT_TRUE(wait.timeOut());
    EXPECT_EQ(0u, wait.counter());
}

int64_t usSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// A sleep never ends early, so a pause's lower bound holds on every run; its upper bound can be
// broken by a busy machine, so each measurement keeps the shortest of the runs, and runs go on
// (up to a bound) until every pause has had one undisturbed run. On a machine with more runnable
// threads than cores no run is undisturbed: giving up the processor (what a pause of 0 does) then
// lasts a time slice or more, and so does waking from a sleep. The bound adds the shortest such
// hand-over measured in the same runs.
constexpr int maxRuns = 40;
// What a pause may take beyond its schedule and a bare hand-over on the shortest of the runs.
constexpr int64_t slackUs = 3000;

TEST(NiceWait, PausesFollowTheScheduleFromBothSides) {
    const int64_t expectedMs[] = {0, 0, 2, 2, 4, 4, 8, 8};
    constexpr std::size_t calls = sizeof(expectedMs) / sizeof(expectedMs[0]);
    int64_t shortest[calls];
    std::fill(std::begin(shortest), std::end(shortest), INT64_MAX);
    int64_t shortestYield = INT64_MAX;
    const auto limitUs = [&](std::size_t i) { return expectedMs[i] * 1000 + slackUs + shortestYield; };
    const auto allWithinSlack = [&] {
        if (shortestYield == INT64_MAX) return false;
        for (std::size_t i = 0; i < calls; ++i)
            if (shortest[i] >= limitUs(i)) return false;
        return true;
    };
    for (int run = 0; run < maxRuns && !allWithinSlack(); ++run) {
        const NiceWait wait(1000);
        for (std::size_t i = 0; i < calls; ++i) {
            const Clock::time_point before = Clock::now();
            ASSERT_FALSE(wait.timeOut());
            const int64_t took = usSince(before);
            EXPECT_GE(took, expectedMs[i] * 1000) << "call " << i;
            shortest[i] = std::min(shortest[i], took);
        }
        const Clock::time_point before = Clock::now();
        std::this_thread::yield();
        shortestYield = std::min(shortestYield, usSince(before));
    }
    for (std::size_t i = 0; i < calls; ++i) {
        EXPECT_LT(shortest[i], limitUs(i)) << "call " << i << " should pause " << expectedMs[i] << " ms (a bare hand-over took "
                                           << shortestYield << " us)";
    }
}

TEST(NiceWait, StopsAtTheDeadline) {
    const NiceWait wait(200);
    int calls = 0;
    while (!wait.timeOut()) ++calls;
    EXPECT_GE(wait.timePassed(), 200);
    EXPECT_LT(wait.timePassed(), 1000);
    // About 170 ms at 8 ms each once the schedule has grown: a bounded number of calls, not a
    // busy loop.
    EXPECT_LT(calls, 60);
}

// With the schedule at 8 ms and 3 ms left, the pause is the 3 ms, and the next call times out.
TEST(NiceWait, TimeLeftCapsThePause) {
    int64_t shortest = INT64_MAX;
    for (int run = 0; run < maxRuns && shortest >= 3000 + slackUs; ++run) {
        NiceWait wait(1000);
        for (int i = 0; i < 6; ++i) ASSERT_FALSE(wait.timeOut());  // the schedule reaches 8 ms
        wait.extend(3);
        const Clock::time_point before = Clock::now();
        const bool timedOut = wait.timeOut();
        const int64_t took = usSince(before);
        if (timedOut) continue;  // the machine stalled past the 3 ms before the call
        EXPECT_GE(took, 2000);
        shortest = std::min(shortest, took);
        EXPECT_TRUE(wait.timeOut());
    }
    ASSERT_NE(INT64_MAX, shortest) << "every run stalled past its 3 ms";
    EXPECT_LT(shortest, 3000 + slackUs);
}

TEST(NiceWait, ShortRemainderStaysBounded) {
    const NiceWait wait(40);
    for (int i = 0; i < 6; ++i) wait.timeOut();  // reach the 8 ms step
    while (wait.deadline() - Clock::now() > std::chrono::milliseconds(3)) wait.timeOut();
    const Clock::time_point before = Clock::now();
    while (!wait.timeOut()) {
    }
    EXPECT_LT(msSince(before), 50);
}

TEST(NiceWait, ExtendAfterTheDeadline) {
    NiceWait wait(5);
    while (!wait.timeOut()) {
    }
    const uint32_t reached = wait.counter();
    wait.extend(50);
    EXPECT_FALSE(wait.timeOut());
    EXPECT_EQ(reached + 1, wait.counter());
    while (!wait.timeOut()) {
    }
    EXPECT_GE(wait.timePassed(), 50);
}

TEST(NiceWait, PrintedForm) {
    const NiceWait wait(100);
    EXPECT_LE(wait.timePassed(), 1);
    std::ostringstream os;
    os << wait;
    const std::string text = os.str();
    ASSERT_EQ(0u, text.find("(0,"));
    const std::size_t dash = text.find('-');
    ASSERT_NE(std::string::npos, dash);
    const long long start = std::stoll(text.substr(3, dash - 3));
    const long long deadline = std::stoll(text.substr(dash + 1));
    EXPECT_GE(deadline - start, 99);
    EXPECT_LE(deadline - start, 100);
    EXPECT_EQ(')', text.back());
}

TEST(NiceWait, PauseIsAnInterruptionPoint) {
    bool interrupted = false;
    boost::thread worker([&] {
        const NiceWait wait(10000);
        try {
            while (!wait.timeOut()) {
            }
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    worker.interrupt();
    worker.join();
    EXPECT_TRUE(interrupted);
}

// ---- object tracker

class CountingHandler : public ObjectTrackerHandler {
public:
    void objectCreated(const ObjectTracker* t) override { created.push_back(t->name()); }
    void objectDestroyed(const ObjectTracker* t) override { destroyed.push_back(t->name()); }
    std::vector<std::string> created, destroyed;
};

TEST(ObjectTracker, SilentWithoutHandler) {
    ASSERT_FALSE(ObjectTrackerSingleton::instance().handler());
    auto early = std::make_unique<ObjectTracker>("telvo::Packet");
    auto handler = std::make_shared<CountingHandler>();
    ObjectTrackerSingleton::instance().setHandler(handler);
    early.reset();  // made while no handler was installed: announces nothing
    EXPECT_TRUE(handler->created.empty());
    EXPECT_TRUE(handler->destroyed.empty());

    {
        const ObjectTracker tracked("Automata");
        const ObjectTracker copy(tracked);
        EXPECT_EQ((std::vector<std::string>{"Automata", "Automata"}), handler->created);
    }
    EXPECT_EQ((std::vector<std::string>{"Automata", "Automata"}), handler->destroyed);

    // A handler released in between gets no call.
    auto orphan = std::make_unique<ObjectTracker>("Message");
    ObjectTrackerSingleton::instance().setHandler(nullptr);
    std::weak_ptr<CountingHandler> gone = handler;
    handler.reset();
    EXPECT_TRUE(gone.expired());
    orphan.reset();
}

}  // namespace
}  // namespace telvo
