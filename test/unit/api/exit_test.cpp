// The C interface while the process exits: an application's global destructor that calls in
// after exit destroyed the library's objects gets "not started" (3), never freed memory.
// Each case runs in a forked child that exits; the check runs in this program's own global
// destructor, which exit runs after it destroyed the library's objects (they were made later).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "telvo_client_api.h"

namespace {

enum class Before { startedOnly, shutDown };

bool callAtExit = false;
std::string home;

struct AtExit {
    ~AtExit() {
        if (!callAtExit) return;
        char* json = nullptr;
        int major = 0;
        int minor = 0;
        const int results[] = {
            telvoShutdown(),
            telvoSetOption("language", "de"),
            telvoInstallDefaultStaticResources(nullptr),
            telvoRpcInvoke(reinterpret_cast<telvo_opaque_handle*>(7), "telvo://d/q", &json),
            telvoStreamClose(reinterpret_cast<telvo_opaque_stream*>(0x1000)),
            telvoTunnelClose(reinterpret_cast<telvo_opaque_tunnel*>(8)),
            telvoStartup(home.c_str()),
            telvoShutdown(),
        };
        bool all3 = json == nullptr;
        for (int r : results) {
            std::fprintf(stderr, "%d ", r);
            all3 = all3 && r == TELVO_NOT_STARTED;
        }
        // A call that needs none of the library's objects still works.
        all3 = all3 && telvoVersion(&major, &minor) == TELVO_OK && major == 4;
        std::fprintf(stderr, "\nafter exit: %s\n", all3 ? "every call answered 3" : "unexpected results");
        std::fflush(stderr);
        _exit(all3 ? 0 : 1);
    }
} atExit;

class CInterfaceAtExit : public ::testing::TestWithParam<Before> {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        std::string pattern = (std::filesystem::temp_directory_path() / "telvo-exit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
};

TEST_P(CInterfaceAtExit, CallsFromAGlobalDestructorAnswer3) {
    const Before before = GetParam();
    EXPECT_EXIT(
        {
            if (telvoStartup(home.c_str()) == TELVO_OK &&
                (before == Before::startedOnly || telvoShutdown() == TELVO_OK)) {
                callAtExit = true;
                std::exit(0);
            }
        },
        ::testing::ExitedWithCode(0), "after exit: every call answered 3");
}

INSTANTIATE_TEST_SUITE_P(Exit, CInterfaceAtExit, ::testing::Values(Before::startedOnly, Before::shutDown));

}  // namespace
