/*
 * Hands counting sessions to a SessionContainer and checks which handles come out, and when the
 * sessions are closed and destroyed. Erasing a handle returns at once and a cleanup thread closes
 * the session later, so the tests poll the atomic counters; after stop() they read them directly.
 * The counters are declared before the container because sessions and threads refer to them. A
 * replaceable thread starter lets the last test count threads and make a start fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

#include "app/client/impl/session/session_container.h"
#include "app/client/impl/session/session_interface.h"
#include "support/log_capture.h"
#include "wait_for.h"

using telvo::SessionContainer;
using telvo_test::waitFor;

namespace {

// A session that counts its closings and its destruction.
class TestSession : public telvo::SessionInterface {
public:
    explicit TestSession(std::atomic<int>& closed, std::atomic<int>* destroyed = nullptr)
        : closed_(closed), destroyed_(destroyed) {}
    ~TestSession() override {
        if (destroyed_) ++*destroyed_;
    }
    void close() override {
        // Thrown before the count, so a failed closing does not show in closed_.
        if (throws_) throw std::runtime_error("close failed");
        ++closed_;
    }
    bool throws_ = false;

private:
    std::atomic<int>& closed_;
    std::atomic<int>* destroyed_;
};

// Handles are counter values in pointer form, so they are compared as numbers and not
// dereferenced.
uintptr_t number(telvo_opaque_handle* h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

TEST(SessionContainer, HandlesFollowTheStartAndNeverAreNull) {
    std::atomic<int> closed{0};
    // The first handle is the start plus one, here the largest value. The next would wrap to 0,
    // which is null, and so becomes 1.
    auto c = std::make_shared<SessionContainer>(UINTPTR_MAX - 1);
    c->init(1);
    EXPECT_EQ(UINTPTR_MAX, number(c->createAndSaveHandle(std::make_shared<TestSession>(closed))));
    EXPECT_EQ(1u, number(c->createAndSaveHandle(std::make_shared<TestSession>(closed))));  // 0 skipped
    EXPECT_EQ(2u, number(c->createAndSaveHandle(std::make_shared<TestSession>(closed))));
    c->stop();
    EXPECT_EQ(3, closed);
}

TEST(SessionContainer, RandomStartIsThirtyTwoBits) {
    std::atomic<int> closed{0};
    auto c = std::make_shared<SessionContainer>();
    uintptr_t first = number(c->createAndSaveHandle(std::make_shared<TestSession>(closed)));
    EXPECT_GE(first, 1u);
    // A start of up to 0xFFFFFFFF plus one gives at most 0x100000000.
    EXPECT_LE(first, uintptr_t{0x100000000});
    EXPECT_EQ(first + 1 == 0 ? 1 : first + 1, number(c->createAndSaveHandle(std::make_shared<TestSession>(closed))));
    c->stop();
}

TEST(SessionContainer, CloseTwiceClosesOnceOnACleanupThread) {
    std::atomic<int> closed{0};
    std::atomic<int> destroyed{0};
    auto c = std::make_shared<SessionContainer>(100);
    c->init(2);
    telvo_opaque_handle* h = c->createAndSaveHandle(std::make_shared<TestSession>(closed, &destroyed));
    ASSERT_TRUE(c->getApiSession(h));
    EXPECT_TRUE(c->eraseHandle(h));
    EXPECT_FALSE(c->eraseHandle(h));
    EXPECT_FALSE(c->getApiSession(h));
    // Waits for the destruction, which comes after the closing, so closed has its final value when
    // it is read.
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
    EXPECT_EQ(1, closed);
    c->stop();
}

TEST(SessionContainer, ZeroCleanupThreadsCountsAsOne) {
    std::atomic<int> closed{0};
    auto c = std::make_shared<SessionContainer>(0);
    // With no thread at all the erased session would never be closed and the wait below would run
    // out.
    c->init(0);
    telvo_opaque_handle* h = c->createAndSaveHandle(std::make_shared<TestSession>(closed));
    EXPECT_TRUE(c->eraseHandle(h));
    ASSERT_TRUE(waitFor([&] { return closed.load() == 1; }));
    c->stop();
}

TEST(SessionContainer, StopClosesEveryOpenSessionBeforeReturning) {
    std::atomic<int> closed{0};
    auto c = std::make_shared<SessionContainer>(10);
    c->init(3);
    for (int i = 0; i < 5; ++i) c->createAndSaveHandle(std::make_shared<TestSession>(closed));
    c->stop();
    // No waiting here: stop() returns only after the closings are done.
    EXPECT_EQ(5, closed);
    EXPECT_EQ(0u, c->size());
}

TEST(SessionContainer, HolderKeepsASessionThatIsClosedMeanwhile) {
    std::atomic<int> closed{0};
    std::atomic<int> destroyed{0};
    auto c = std::make_shared<SessionContainer>(10);
    c->init(1);
    telvo_opaque_handle* h = c->createAndSaveHandle(std::make_shared<TestSession>(closed, &destroyed));
    // A second owner: erasing the handle leads to close(), but the object stays as long as held
    // refers to it.
    telvo::ApiSessionPtr held = c->getApiSession(h);
    c->eraseHandle(h);
    ASSERT_TRUE(waitFor([&] { return closed.load() == 1; }));
    EXPECT_EQ(0, destroyed);  // still usable by the holder
    held.reset();
    EXPECT_EQ(1, destroyed);
    c->stop();
}

TEST(SessionContainer, AFailingCloseDoesNotStopTheCleanupThread) {
    std::atomic<int> closed{0};
    auto c = std::make_shared<SessionContainer>(10);
    // One thread serves both sessions: had the exception ended it, the second session would stay
    // open.
    c->init(1);
    auto bad = std::make_shared<TestSession>(closed);
    bad->throws_ = true;
    c->eraseHandle(c->createAndSaveHandle(bad));
    c->eraseHandle(c->createAndSaveHandle(std::make_shared<TestSession>(closed)));
    ASSERT_TRUE(waitFor([&] { return closed.load() == 1; }));
    c->stop();
}

TEST(SessionContainer, InitNeedsSharedOwnership) {
    // No shared_ptr owns this object, which is why init() throws here and the other tests use
    // make_shared.
    SessionContainer raw(1);
    EXPECT_THROW(raw.init(1), std::bad_weak_ptr);
}

namespace {

// Starts cleanup threads like std::thread, counts the bodies still running, and fails with the
// thread library's resource error from the start numbered `failAt` on (0: never).
struct CountingStarter {
    explicit CountingStarter(int failAt) : failAt(failAt) {}
    SessionContainer::ThreadStarter starter() {
        // The starter and the thread bodies keep this pointer, so the CountingStarter has to
        // outlive the container; the test declares it first.
        return [this](std::function<void()> body) {
            // With failAt 3, attempts 1 and 2 start threads and the third throws, leaving started
            // at 2. With failAt 0 the attempts are not even counted.
            if (failAt != 0 && ++attempts >= failAt) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++started;
            return std::thread([this, body] {
                // Counted on the new thread, so running can lag behind started; the success case
                // therefore waits for it.
                ++running;
                body();
                --running;
            });
        };
    }
    int failAt;
    int attempts = 0;
    std::atomic<int> started{0};
    std::atomic<int> running{0};
};

}  // namespace

TEST(SessionContainer, CleanupThreadCountIsCappedAndAFailedStartLeavesNoThread) {
    const struct {
        const char* name;
        int requested;
        int failAt;
        int started;  // threads the container asked for before it stopped asking
        bool fails;
    } cases[] = {
        {"within the cap", 4, 0, 4, false},
        {"above the cap", 1000, 0, SessionContainer::maxCleanupThreads, false},
        {"third thread fails", 4, 3, 2, true},
        {"first thread fails", 4, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telvo::test::ScopedCapture log;
        CountingStarter counting(c.failAt);
        auto container = std::make_shared<SessionContainer>(10, counting.starter());
        if (c.fails) {
            EXPECT_THROW(container->init(c.requested), std::system_error);
            // The threads that did start were stopped and joined before the error came out.
            EXPECT_EQ(0, counting.running.load());
            EXPECT_TRUE(log->contains("Could not start session cleanup thread"));
        } else {
            container->init(c.requested);
            ASSERT_TRUE(waitFor([&] { return counting.running.load() == c.started; }));
            // The warning has to appear for 1000 requested threads and has to be absent for 4.
            EXPECT_EQ(c.requested > SessionContainer::maxCleanupThreads,
                      log->contains("sessionCleanupThreads=" + std::to_string(c.requested) + " is more than"));
        }
        EXPECT_EQ(c.started, counting.started.load());
        container->stop();
        EXPECT_EQ(0, counting.running.load());
    }
}
