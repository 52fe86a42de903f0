// Device RPC over the local path while the session is closed and reopened again and again, as an
// application that logs out and in under load does: every call ends with its answer or, when the
// session it used was closed under it or before it, with the closed-session status, and none is
// held up by what the previous session left behind.
//
// TELVO_SESSION_CYCLES sets the number of cycles (a longer run to look for rare stalls; with
// TELVO_TEST_LOG the library's log goes to standard error, and with TELVO_STALL_STACKS a call
// held for more than two seconds has every thread's stack printed once, by gdb).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "comm/local_connection/discovery_utility.h"
#include "peers/device/device_rpc.h"
#include "peers/local_device/local_data_phase.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";
const char kKeyId[] = "abcdefghijklmnop";
const char kKey[] = "ABCDEFGHIJKLMNOP";

const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status.json\"><request><parameter name=\"a\" type=\"uint16\"/></request>"
    "<response><parameter name=\"a\" type=\"uint16\"/></response></query>"
    "</utelvo_queries>";
const char* const kAnswers = "status.json echo\n";

void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

struct Call {
    int status;
    Clock::duration took;
    int cycle;
};

TEST(SessionCycle, LocalCallsGoOnAcrossCloseAndReopen) {
    test::TempDir home;
    test::HandshakePki pki(home.path(), kLocalId);
    std::string error;
    std::shared_ptr<peers::DeviceRpc> rpc = peers::DeviceRpc::parse(kQueries, kAnswers, error);
    ASSERT_TRUE(rpc) << error;
    sim::LocalDataDevice device(sim::LocalDataDevice::keyed(kLocalId, kKeyId, kKey, true));
    device.handlers().add(0, peers::DeviceRpc::handler(rpc));
    test::confineDiscoveryToLoopback();

    const std::string data = home.path() + "/home";
    test::writeUserProfile(pki, data, kPassword);
    // No basestation answers for the device: the remote attempt of every connect goes nowhere
    // and the local one decides.
    // TELVO_SESSION_CYCLE_DEFAULT_TIMES keeps the library's own discovery, keep-alive and
    // exchange times, as an application has them.
    const std::string times = std::getenv("TELVO_SESSION_CYCLE_DEFAULT_TIMES") != nullptr
                                  ? ""
                                  : "localDiscoveryTimeout=600\nmicroKeepAliveInterval=100\nmicroKeepAliveTimeOut=600\n"
                                    "timeoutRemoteMicroComplete=1000\ntimeoutRemoteMicroXmit=200\n";
    test::writeText(data + "/configuration/telvo_config.ini",
                    "controllerUDPPorts=9\nuDevicePort=" + std::to_string(device.device().endpoint().port()) +
                        "\ndisableWebsocketHandshake=true\nstunServerDNS=127.0.0.1\n" + times +
                        (std::getenv("TELVO_TEST_LOG") != nullptr ? "logSetting=*.all\n" : ""));
    ASSERT_EQ(TELVO_OK, telvoStartup(data.c_str()));
    test::resolveOnlyLiterals();
    if (std::getenv("TELVO_TEST_LOG") != nullptr) telvoRegisterLogCallback(&printLine);

    const int cycles = envInt("TELVO_SESSION_CYCLES", 6);
    constexpr int kThreads = 6;
    constexpr int kCallsPerCycle = 12;
    std::atomic<telvo_opaque_handle*> current{nullptr};
    std::atomic<int> cycle{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable progressed;
    std::vector<Call> calls;
    std::map<int, int> answered;  // answers per cycle

    auto open = [&](int c) {
        telvo_opaque_handle* session = nullptr;
        EXPECT_EQ(TELVO_OK, telvoOpenSession(&session, kProfile, kPassword));
        EXPECT_EQ(TELVO_OK, telvoRpcSetDefaultInterface(session, kQueries, nullptr));
        // Every other session holds the device's key: both local connects take turns.
        if (c % 2 == 0) {
            EXPECT_EQ(TELVO_OK, telvoSetLocalConnectionPsk(session, kLocalId, kKeyId, kKey));
        }
        return session;
    };

    // Start of each worker's call in flight (0: none), for the stall watchdog.
    std::atomic<int64_t> inFlight[kThreads];
    for (auto& f : inFlight) f = 0;
    std::thread watchdog;
    if (std::getenv("TELVO_STALL_STACKS") != nullptr) {
        watchdog = std::thread([&] {
            while (!stop) {
                const int64_t now = Clock::now().time_since_epoch().count();
                for (auto& f : inFlight) {
                    const int64_t started = f.load();
                    if (started != 0 && now - started > std::chrono::nanoseconds(std::chrono::seconds(2)).count()) {
                        std::fprintf(stderr, "a call is held for more than 2 s; the threads:\n");
                        const std::string command = "gdb -p " + std::to_string(::getpid()) +
                                                    " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
                        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gdb failed\n");
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const std::string url = std::string("telvo://") + kLocalId + "/status.json?a=" + std::to_string(t);
            while (!stop) {
                const int c = cycle.load();
                telvo_opaque_handle* session = current.load();
                if (session == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                char* json = nullptr;
                const auto started = Clock::now();
                inFlight[t] = started.time_since_epoch().count();
                const int status = telvoRpcInvoke(session, url.c_str(), &json);
                inFlight[t] = 0;
                const auto took = Clock::now() - started;
                if (status == TELVO_FAILED_WITH_JSON && json != nullptr) std::fprintf(stderr, "cycle %d: %s\n", c, json);
                telvoFree(json);
                std::lock_guard<std::mutex> lock(mutex);
                calls.push_back({status, took, c});
                if (status == TELVO_OK) ++answered[c];
                progressed.notify_all();
            }
        });
    }

    current = open(0);
    for (int c = 0; c < cycles; ++c) {
        {
            // The session works: its calls are answered.
            std::unique_lock<std::mutex> lock(mutex);
            const bool ok = progressed.wait_for(lock, std::chrono::seconds(30), [&] { return answered[c] >= kCallsPerCycle; });
            EXPECT_TRUE(ok) << "cycle " << c << ": " << answered[c] << " calls answered";
            if (!ok) break;
        }
        // Closed while calls are in flight, then a new session takes over.
        telvo_opaque_handle* old = current.exchange(nullptr);
        EXPECT_EQ(TELVO_OK, telvoCloseSession(old));
        cycle = c + 1;
        current = open(c + 1);
    }
    stop = true;
    for (auto& w : workers) w.join();
    if (watchdog.joinable()) watchdog.join();
    telvo_opaque_handle* last = current.exchange(nullptr);
    if (last != nullptr) {
        EXPECT_EQ(TELVO_OK, telvoCloseSession(last));
    }
    telvoShutdown();
    DiscoveryUtility::setInterfaceSource(nullptr);

    Clock::duration longest{};
    std::map<int, int> byStatus;
    for (const auto& call : calls) {
        ++byStatus[call.status];
        longest = std::max(longest, call.took);
        EXPECT_TRUE(call.status == TELVO_OK || call.status == TELVO_INVALID_SESSION)
            << "cycle " << call.cycle << ": status " << call.status << " after "
            << std::chrono::duration_cast<milliseconds>(call.took).count() << " ms";
    }
    std::printf("%zu calls over %d cycles, the longest %lld ms;", calls.size(), cycles,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(longest).count()));
    for (const auto& s : byStatus) std::printf(" status %d: %d", s.first, s.second);
    std::printf("\n");
    // A local call is answered in milliseconds and a connect takes the discovery time (600 ms);
    // the margin is for a loaded machine running the sanitizer build. A call held up by the
    // previous session's remains would take seconds.
    EXPECT_LT(longest, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace telvo
