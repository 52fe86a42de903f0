// The handler of failed Boost assertions. Its first-failure flag is process-wide: every case
// that fails an assertion runs in a forked child (a death test), so the parent's flag stays
// clear whatever order the cases run in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/assert.hpp>
#include <cstdio>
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
        // Forked: the child writes into this test's home.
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

// In a death-test child: a failed check is reported on stderr and ends the child with 1.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
        std::fflush(stderr);
        _exit(1);
    }
}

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

void failAssert() { BOOST_ASSERT(1 + 1 == 3); }
void failAssertMsg() { BOOST_ASSERT_MSG(2 + 2 == 5, "a message"); }
void failVerify() { BOOST_VERIFY(3 + 3 == 7); }

struct MacroCase {
    const char* macro;
    void (*fail)();
    const char* expression;  // as a pattern
};

// The macros themselves reach the handler (every target is built with the handler enabled),
// instead of aborting the process.
TEST_F(AssertionHandler, TheBoostMacrosReachTheHandler) {
    const MacroCase cases[] = {
        {"BOOST_ASSERT", failAssert, "1 \\+ 1 == 3"},
        {"BOOST_ASSERT_MSG", failAssertMsg, "2 \\+ 2 == 5"},
        {"BOOST_VERIFY", failVerify, "3 \\+ 3 == 7"},
    };
    readConfig("1");
    for (const MacroCase& c : cases) {
        SCOPED_TRACE(c.macro);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                c.fail();
            },
            ::testing::ExitedWithCode(1),
            std::string("aborted as assertion '") + c.expression + "' failed in .*assertion_handler_test.cpp");
    }
    readConfig("0");
    EXPECT_EXIT(
        {
            try {
                failAssert();
            } catch (const AssertionFailedException& e) {
                check(std::string(e.what()).find("assertion '1 + 1 == 3' failed") != std::string::npos, e.what());
                _exit(0);
            }
            check(false, "no exception");
        },
        ::testing::ExitedWithCode(0), "");
}

// Before start-up has read the configuration file, the built-in exitOnBoostAssertFail (true)
// decides, and the failure itself is what the process reports. The child runs this program
// afresh, so it has read no configuration file.
TEST(AssertionHandlerBeforeStartUp, EndsTheProcessWithTheFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir home;
    EXPECT_EXIT(
        {
            setenv("HOME", home.path().c_str(), 1);
            dup2(2, 1);
            failAssert();
        },
        ::testing::ExitedWithCode(1), "aborted as assertion '1 \\+ 1 == 3' failed");
}

TEST_F(AssertionHandler, ThrowsOnceWhenConfiguredSoThenStaysSilent) {
    readConfig("0");
    EXPECT_EXIT(
        {
            test::ScopedCapture log;
            std::string what;
            try {
                boost::assertion_failed_msg("ok", "ignored message", "", "file.cpp", 0);
            } catch (const AssertionFailedException& e) {
                what = e.what();
            }
            check(what.rfind("Boost assertion failure: Application thrd {", 0) == 0, what);
            check(what.find("} aborted as assertion 'ok' failed in file.cpp, line 0 ()") != std::string::npos, what);
            check(what.find("ignored message") == std::string::npos, what);
            check(log->count("aborted as assertion 'ok'") == 1, "one log entry");
            const std::string text = crashLog();
            check(std::count(text.begin(), text.end(), '\n') == 2, text);
            // "YYYY-MM-DDTHH:MM:SS[.ffffff]: " before the message.
            const std::string line = text.substr(text.find('\n') + 1);
            check(line[4] == '-' && line[10] == 'T', line);
            try {
                boost::assertion_failed("again", "g", "g.cpp", 1);
            } catch (...) {
                check(false, "a second failure threw");
            }
            check(crashLog() == text, "a second failure wrote to the crash log");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
