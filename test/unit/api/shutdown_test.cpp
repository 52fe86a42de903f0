// telvoShutdown against calls in flight. A facade seam holds one call inside the frame (with its
// share of the global API lock) until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/api/telvo_client_facade.h"
#include "base/log.h"
#include "base/log_output.h"
#include "telvo_client_api.h"

TELVO_LOG_MODULE(API);

namespace telvo {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

constexpr auto kDeadline = 20s;
telvo_opaque_handle* const kSession = reinterpret_cast<telvo_opaque_handle*>(uintptr_t{5});

// The one call the probe holds, and what the test sees of it.
struct Held {
    std::atomic<bool> armed{false};
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> leaving{false};
};
Held* held = nullptr;

void holdFirstCall() {
    if (held == nullptr || !held->armed.exchange(false)) return;
    held->entered.set_value();
    held->release.wait_for(kDeadline);
    held->leaving = true;
}

class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "telvo-shutdown-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempHome() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

TEST(ApiShutdown, WaitsForTheCallInFlight) {
    TempHome home;
    ASSERT_EQ(telvoStartup(home.c_str()), 0);

    Held state;
    std::promise<void> release;
    state.release = release.get_future().share();
    std::future<void> entered = state.entered.get_future();
    held = &state;
    state.armed = true;
    TelvoClientFacade::setInitializedProbe(holdFirstCall);

    std::future<int> inFlight = std::async(std::launch::async, [] {
        char* json = nullptr;
        return telvoRpcInvoke(kSession, "telvo://device-1/q", &json);
    });
    ASSERT_EQ(entered.wait_for(kDeadline), std::future_status::ready);

    // Ordinary calls share the lock: one in flight holds up no other.
    std::future<int> other = std::async(std::launch::async, [] {
        int major = 0, minor = 0;
        return telvoVersion(&major, &minor);
    });
    ASSERT_EQ(other.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);

    std::atomic<bool> callWasDone{false};
    std::future<int> shutdown = std::async(std::launch::async, [&] {
        const int status = telvoShutdown();
        callWasDone = state.leaving.load();
        return status;
    });
    // While the call holds its share, shutdown cannot finish; give it every chance to do so wrongly.
    EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(shutdown.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(shutdown.get(), 0);
    EXPECT_TRUE(callWasDone) << "shutdown returned while a call was still in flight";
    ASSERT_EQ(inFlight.wait_for(kDeadline), std::future_status::ready);
    EXPECT_NE(inFlight.get(), 0);

    TelvoClientFacade::setInitializedProbe(nullptr);
    held = nullptr;

    // The library is down: calls answer 3 until the next start-up.
    char* json = nullptr;
    EXPECT_EQ(telvoRpcInvoke(kSession, "telvo://device-1/q", &json), TELVO_NOT_STARTED);
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    EXPECT_EQ(telvoRpcInvoke(kSession, nullptr, &json), TELVO_ILLEGAL_PARAMETER);
    EXPECT_EQ(telvoShutdown(), 0);
}

// A shutdown from inside a call (as from a callback on the caller's thread) would wait for its
// own thread's share of the lock; it is refused instead, and the library stays up.
std::atomic<int> nestedShutdown{-1};

void shutdownFromInside() {
    TelvoClientFacade::setInitializedProbe(nullptr);
    nestedShutdown = telvoShutdown();
}

TEST(ApiShutdown, FromInsideACallIsRefused) {
    TempHome home;
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    TelvoClientFacade::setInitializedProbe(shutdownFromInside);
    std::future<int> call = std::async(std::launch::async, [] {
        char* json = nullptr;
        return telvoRpcInvoke(kSession, nullptr, &json);
    });
    ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready) << "nested shutdown hangs";
    EXPECT_EQ(nestedShutdown.load(), TELVO_FAILED);
    // The outer call went on in a started library: past the start-up check to the null URL.
    EXPECT_EQ(call.get(), TELVO_ILLEGAL_PARAMETER);
    EXPECT_EQ(telvoShutdown(), 0);
}

// Stands for the work of a call (an RPC, a fetch): a few milliseconds inside the frame.
void callWork() { std::this_thread::sleep_for(2ms); }

// Eight application threads keep calling in while the library shuts down. Shutdown waits for
// the calls in flight only: calls arriving meanwhile are answered at once instead of keeping the
// shutdown waiting (a lock that lets new readers pass a waiting writer takes tens of seconds here).
TEST(ApiShutdown, UnderLoadEndsWithinABound) {
    TempHome home;
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    TelvoClientFacade::setInitializedProbe(callWork);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            while (!stop.load()) {
                if (i == 0) {
                    int major = 0, minor = 0;
                    telvoVersion(&major, &minor);
                } else {
                    char* json = nullptr;
                    telvoRpcInvoke(kSession, "telvo://device-1/q", &json);
                }
                ++calls;
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return calls.load() > 200; }));

    const auto begin = std::chrono::steady_clock::now();
    std::future<int> shutdown = std::async(std::launch::async, [] { return telvoShutdown(); });
    const bool ended = shutdown.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    for (std::thread& t : callers) t.join();
    TelvoClientFacade::setInitializedProbe(nullptr);
    ASSERT_TRUE(ended) << "shutdown under load did not end within 5 s";
    EXPECT_EQ(shutdown.get(), 0);
    EXPECT_LT(took, 5s);
    // Whether a caller happened to arrive during the teardown depends on scheduling; that such a
    // call is answered 3 is shown by LogCallbackCallingInWhileShutdownRuns.

    // The gate opens again for the next start-up.
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    int major = 0, minor = 0;
    EXPECT_EQ(telvoVersion(&major, &minor), 0);
    EXPECT_EQ(telvoShutdown(), 0);
}

// What the application's log callback does while it runs, chosen per test.
struct CallbackScript {
    std::atomic<bool> armed{false};
    std::promise<void> entered;
    std::function<void()> action;
    std::promise<void> finished;
};
CallbackScript* script = nullptr;

void scriptedCallback(const char* line, size_t) {
    if (script == nullptr || std::string(line).find("poke the callback") == std::string::npos) return;
    if (!script->armed.exchange(false)) return;
    script->entered.set_value();
    script->action();
    script->finished.set_value();
}

void otherCallback(const char*, size_t) {}

// Registers the scripted callback and has it run its action once, on the log thread: the line
// that triggers it is logged through this file's handle.
::testing::AssertionResult runScript(CallbackScript& s) {
    script = &s;
    if (telvoRegisterLogCallback(scriptedCallback) != 0) return ::testing::AssertionFailure() << "not registered";
    std::future<void> entered = s.entered.get_future();
    s.armed = true;
    TLOG_WARN << "poke the callback";
    if (entered.wait_for(kDeadline) != std::future_status::ready) {
        return ::testing::AssertionFailure() << "the callback did not run";
    }
    return ::testing::AssertionSuccess();
}

// The callback calls into the library while a shutdown runs: the call is answered at once (3)
// instead of waiting for the shutdown, which itself waits for the log thread running the callback.
TEST(ApiShutdown, LogCallbackCallingInWhileShutdownRuns) {
    TempHome home;
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    CallbackScript s;
    std::atomic<bool> shutdownCalled{false};
    std::atomic<int> lastStatus{-1};
    s.action = [&] {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!shutdownCalled.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // Keeps calling until the shutdown turns the call away.
        while (std::chrono::steady_clock::now() < deadline) {
            int major = 0, minor = 0;
            lastStatus = telvoVersion(&major, &minor);
            if (lastStatus.load() == TELVO_NOT_STARTED) break;
            std::this_thread::yield();
        }
    };
    ASSERT_TRUE(runScript(s));

    std::future<int> shutdown = std::async(std::launch::async, [&] {
        shutdownCalled = true;
        return telvoShutdown();
    });
    ASSERT_EQ(shutdown.wait_for(kDeadline), std::future_status::ready) << "shutdown and log callback deadlock";
    EXPECT_EQ(shutdown.get(), 0);
    EXPECT_EQ(lastStatus.load(), TELVO_NOT_STARTED);
    script = nullptr;
}

// Calls a callback may make about its own output: replace it, or shut down (refused with 18,
// since the shutdown would wait for this very callback and release its output).
TEST(ApiShutdown, LogCallbackReplacingItselfOrShuttingDown) {
    const struct {
        const char* name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"register another callback", [] { return telvoRegisterLogCallback(otherCallback); }, TELVO_OK},
        {"register itself again", [] { return telvoRegisterLogCallback(scriptedCallback); }, TELVO_OK},
        {"shut down", [] { return telvoShutdown(); }, TELVO_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_EQ(telvoStartup(home.c_str()), 0);
        CallbackScript s;
        std::atomic<int> status{-1};
        s.action = [&] {
            status = c.call();
            // Lines logged from inside the callback go out after it, never into it.
            TLOG_WARN << "logged from inside the callback";
        };
        std::future<void> finished = s.finished.get_future();
        ASSERT_TRUE(runScript(s));
        ASSERT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
        // Lines after the callback's call still find a working back end.
        for (int i = 0; i < 20; ++i) TLOG_WARN << "after the callback " << i;
        std::future<int> shutdown = std::async(std::launch::async, [] { return telvoShutdown(); });
        ASSERT_EQ(shutdown.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(shutdown.get(), 0);
        EXPECT_EQ(status.load(), c.expected);
        script = nullptr;
    }
}

// Lines kept outside the output, which the stopping log core deletes.
class SharedCapture : public LogOutput {
public:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    explicit SharedCapture(std::shared_ptr<Lines> lines) : LogOutput("shared-capture", true), lines_(lines) {}
    void print(LogMask::log_t, std::chrono::system_clock::time_point, const std::string&,
               const std::string& text) override {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        lines_->lines.push_back(text);
    }

private:
    std::shared_ptr<Lines> lines_;
};

TEST(ApiShutdown, TracesItsEntryButNotItsExit) {
    TempHome home;
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    Log::enableString("api.trace", __FILE__, __LINE__);
    auto lines = std::make_shared<SharedCapture::Lines>();
    LogHandle installer(__FILE__, __LINE__, Log::LOG);
    ASSERT_TRUE(installer.install(new SharedCapture(lines), true, __FILE__, __LINE__));

    ASSERT_EQ(telvoShutdown(), 0);

    auto has = [&](const std::string& suffix) {
        for (const std::string& l : lines->lines) {
            if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("Entering telvoShutdown"));
    EXPECT_TRUE(has("telvoShutdown called"));
    EXPECT_FALSE(has("Exiting telvoShutdown"));
    // Logging stays stopped until the next start-up.
    EXPECT_EQ(installer.handle(), nullptr);
    ASSERT_EQ(telvoStartup(home.c_str()), 0);
    EXPECT_NE(installer.handle(), nullptr);
    EXPECT_EQ(telvoShutdown(), 0);
}

}  // namespace
}  // namespace telvo
