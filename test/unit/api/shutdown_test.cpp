// telvoShutdown against calls in flight. A facade seam holds one call inside the frame (with its
// share of the global API lock) until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/api/telvo_client_facade.h"
#include "base/log.h"
#include "base/log_output.h"
#include "telvo_client_api.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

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
