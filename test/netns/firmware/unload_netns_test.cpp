// An application that loads the library with dlopen, starts a firmware update for a device that
// never shows up, shuts the library down and unloads it. Shutdown ends the update (its thread
// and its announcement port) like every thread started after start-up, so nothing of the library
// runs on once it is unmapped, and the process exits cleanly. Each run is a process of its own (a
// death test): a library is loaded afresh only once per process, and a crash must not take the
// test program with it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/private_netns.h"
#include "support/process_probe.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"
#include "unit/runtime/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testsupport::udpPortTaken;

// The ids of this process's threads.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
    return ids;
}

// The C interface as the application finds it in the loaded library.
struct Library {
    void* handle = nullptr;
    decltype(&telvoStartup) startup = nullptr;
    decltype(&telvoShutdown) shutdown = nullptr;
    decltype(&telvoOpenSessionBare) openSession = nullptr;
    decltype(&telvoCloseSession) closeSession = nullptr;
    decltype(&telvoGetSessionToken) sessionToken = nullptr;
    decltype(&telvoFetchUrl) fetchUrl = nullptr;
    decltype(&telvoFree) free = nullptr;

    bool load(std::string& why) {
        handle = ::dlopen(TELVO_CLIENT_API_SO, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            why = std::string("dlopen: ") + ::dlerror();
            return false;
        }
        startup = reinterpret_cast<decltype(startup)>(::dlsym(handle, "telvoStartup"));
        shutdown = reinterpret_cast<decltype(shutdown)>(::dlsym(handle, "telvoShutdown"));
        openSession = reinterpret_cast<decltype(openSession)>(::dlsym(handle, "telvoOpenSessionBare"));
        closeSession = reinterpret_cast<decltype(closeSession)>(::dlsym(handle, "telvoCloseSession"));
        sessionToken = reinterpret_cast<decltype(sessionToken)>(::dlsym(handle, "telvoGetSessionToken"));
        fetchUrl = reinterpret_cast<decltype(fetchUrl)>(::dlsym(handle, "telvoFetchUrl"));
        free = reinterpret_cast<decltype(free)>(::dlsym(handle, "telvoFree"));
        if (!startup || !shutdown || !openSession || !closeSession || !sessionToken || !fetchUrl || !free) {
            why = "a function of the C interface is missing";
            return false;
        }
        return true;
    }
    std::string fetch(telvo_opaque_handle* session, const std::string& url) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        std::string body;
        if (fetchUrl(session, url.c_str(), &document, &length, &mime) == TELVO_OK && document != nullptr) {
            body.assign(document, length);
        }
        free(document);
        free(mime);
        return body;
    }
};

std::string urlEncoded(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out += c;
    }
    return out;
}

// The whole application run; "" when every step went as it must, else what did not.
std::string loadUpdateShutDownUnload(const std::string& home) {
    const std::set<std::string> before = threadIds();
    Library lib;
    std::string why;
    if (!lib.load(why)) return why;
    if (lib.startup(home.c_str()) != TELVO_OK) return "start-up failed";
    // The threads of a started library that live as long as the process (the topic notifier).
    const std::set<std::string> started = threadIds();
    // After start-up, which clears the installed drivers of another library version.
    telvo::test::writeText(home + "/html_dd/absentdevice/firmware/version.txt", "3");
    telvo::test::writeText(home + "/html_dd/absentdevice/firmware/firmware.bin", "0123456789abcdef");
    telvo_opaque_handle* session = nullptr;
    if (lib.openSession(&session) != TELVO_OK) return "no session";
    char token[128];
    size_t length = 0;
    if (lib.sessionToken(session, token, sizeof token, &length) != TELVO_OK) return "no session token";
    const std::string performed =
        lib.fetch(session, "telvo://self/perform_firmware_update?host=absentdevice&currentVersion=2"
                           "&macAddr=02:00:00:00:00:03&session_key=" + urlEncoded(std::string(token, length)));
    // The update waits for its device.
    std::string polled;
    if (!telvo_test::waitFor(
            [&] {
                polled = lib.fetch(session, "telvo://self/poll_update_status_jsonp?callback=cb");
                return polled.find("\"state\": 1,") != std::string::npos;
            },
            30s)) {
        return "the update never waited for its device: " + performed.substr(0, 2000) + "\n" + polled;
    }
    if (!udpPortTaken(22022)) return "the waiting update holds no announcement port";
    lib.closeSession(session);
    if (lib.shutdown() != TELVO_OK) return "shutdown failed";
    if (udpPortTaken(22022)) return "the announcement port is still bound after shutdown";
    // Shutdown joins every thread started since start-up; none may run on in unmapped code.
    const std::set<std::string> after = threadIds();
    const auto left = std::count_if(after.begin(), after.end(),
                                    [&](const std::string& id) { return !before.count(id) && !started.count(id); });
    if (left > 0) return std::to_string(left) + " thread(s) started after start-up still run after shutdown";
    if (::dlclose(lib.handle) != 0) return std::string("dlclose: ") + ::dlerror();
    return "";
}

TEST(FirmwareUnload, ShutdownThenDlcloseWhileAnUpdateWaitedExitsCleanly) {
    std::string why;
    if (!testsupport::runInPrivateNetns([] {}, why)) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unloading frees the library's static data but not the process-wide objects it points to,
    // which by design live until the process ends (they serve static destructors and late
    // threads): the child's leak check would count them as lost. The library's leaks are checked
    // at the exit of every other test program.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string saved = options != nullptr ? options : "";
    ::setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("detect_leaks=0").c_str(), 1);
    EXPECT_EXIT(
        {
            std::string failure = "the namespace could not be made";
            {
                telvo::test::TempDir home;
                testsupport::runInPrivateNetns([&] { failure = loadUpdateShutDownUnload(home.path()); }, failure);
            }
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (options != nullptr) {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
}

}  // namespace
