// The handler of failed Boost assertions. Its first-failure flag is process-wide: the exit
// case runs in a fresh process of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/configuration.h"
#include "support/log_capture.h"
#include "unit/config/test_dirs.h"
#include "util/assertion_handler.h"

namespace telvo {
namespace {

class AssertionHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // Forked: the child writes into this test's home, and its first-failure flag is clear.
        GTEST_FLAG_SET(death_test_style, "fast");
        test::writeText(home / ".telvo/telvo-crash-log.txt", "earlier line\n");
    }
    void readConfig(const char* exitOnFail) {
        test::writeText(home / ".telvo/telvo_config.ini", std::string("exitOnBoostAssertFail=") + exitOnFail + "\n");
        ASSERT_TRUE(Configuration::instance->readConfigFile(home / ".telvo", true, ""));
    }
    std::string crashLog() { return test::readText(home / ".telvo/telvo-crash-log.txt"); }

    test::TempDir home;
    test::ScopedEnv homeVar{"HOME", home.path().c_str()};
};

TEST_F(AssertionHandler, ExitsAfterTheCrashLogLine) {
    readConfig("1");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            boost::assertion_failed("x > 0", "int f()", "src/f.cpp", 12);
        },
        ::testing::ExitedWithCode(1), "Application thrd \\{[0-9a-f]+\\} aborted as assertion 'x > 0' failed");
    const std::string text = crashLog();
    EXPECT_EQ(text.find("earlier line\n"), 0u);
    EXPECT_NE(text.find(": Application thrd {"), std::string::npos);
    EXPECT_NE(text.find("} aborted as assertion 'x > 0' failed in src/f.cpp, line 12 (int f())\n"), std::string::npos);
}

// Runs after the exit case: this process never failed, so its flag is still clear.
TEST_F(AssertionHandler, ThrowsOnceWhenConfiguredSoThenStaysSilent) {
    readConfig("0");
    test::ScopedCapture log;
    std::string what;
    try {
        boost::assertion_failed_msg("ok", "ignored message", "", "file.cpp", 0);
    } catch (const AssertionFailedException& e) {
        what = e.what();
    }
    EXPECT_EQ(what.rfind("Boost assertion failure: Application thrd {", 0), 0u) << what;
    EXPECT_NE(what.find("} aborted as assertion 'ok' failed in file.cpp, line 0 ()"), std::string::npos) << what;
    EXPECT_EQ(what.find("ignored message"), std::string::npos);
    EXPECT_EQ(log->count("aborted as assertion 'ok'"), 1u);
    const std::string text = crashLog();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // "YYYY-MM-DDTHH:MM:SS[.ffffff]: " before the message.
    const std::string line = text.substr(text.find('\n') + 1);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_NO_THROW(boost::assertion_failed("again", "g", "g.cpp", 1));
    EXPECT_EQ(crashLog(), text);
}

}  // namespace
}  // namespace telvo
