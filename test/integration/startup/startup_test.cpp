// Start-up, options and shutdown through the C interface.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "home_dir.h"
#include "unit/runtime/wait_for.h"
#include "telvo_client_api.h"

namespace bfs = boost::filesystem;
using telvo_test::TempHome;

namespace {

// Guards firstLines and secondLines, which the log thread fills while the test thread searches
// them.
std::mutex linesMutex;
std::vector<std::string> firstLines;
std::vector<std::string> secondLines;
// Atomic because firstCallback writes it before taking the lock. It only ever goes from true to
// false, so one bad line is enough to fail the check at the end.
std::atomic<bool> lengthsMatch{true};

void firstCallback(const char* line, size_t length) {
    // Measures up to the terminating null, so the length passed in must count neither that null
    // nor anything after it.
    if (std::string(line).size() != length) lengthsMatch = false;
    std::lock_guard<std::mutex> l(linesMutex);
    firstLines.emplace_back(line);
}

void secondCallback(const char* line, size_t) {
    std::lock_guard<std::mutex> l(linesMutex);
    secondLines.emplace_back(line);
}

// Takes linesMutex itself, so the caller must not hold it: the mutex isn't recursive.
bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
    std::lock_guard<std::mutex> l(linesMutex);
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// TearDown runs before home_ is destroyed, so the library is shut down before its directory is
// deleted and HOME is put back. The result of the shutdown is ignored, because a test may have
// shut down already or never have started.
class Startup : public ::testing::Test {
protected:
    void TearDown() override { telvoShutdown(); }
    TempHome home_;
};

}  // namespace

TEST_F(Startup, StartsWritesItsLogFileAndShutsDown) {
    const std::string dataDir = home_.dir("data");
    ASSERT_EQ(TELVO_OK, telvoStartup(dataDir.c_str()));
    EXPECT_TRUE(bfs::exists(bfs::path(dataDir) / "telvo_config.ini"));
    // Compares the whole content, so even a trailing newline in the file would fail.
    EXPECT_EQ("4.4.0+24823", TempHome::read(bfs::path(dataDir) / "version.txt"));
    const bfs::path log = bfs::path(dataDir) / "logs" / "telvo-api-log.txt";
    // The log thread opens the file with its first line.
    EXPECT_TRUE(telvo_test::waitFor([&] { return bfs::exists(log); }));
    EXPECT_EQ(TELVO_OK, telvoShutdown());
    // Shutdown ended the log thread: what was logged is in the file.
    EXPECT_NE(std::string::npos, TempHome::read(log).find("Log Adapters activated"));
    // TearDown ends this second run.
    EXPECT_EQ(TELVO_OK, telvoStartup(dataDir.c_str()));  // again after a shutdown
}

// The second call also returns TELVO_OK, so the return value can't show which directory is in use.
// The missing configuration file in the second and the log line in the first do.
TEST_F(Startup, SecondStartupKeepsTheFirstDirectory) {
    const std::string first = home_.dir("first");
    const std::string second = home_.dir("second");
    ASSERT_EQ(TELVO_OK, telvoStartup(first.c_str()));
    EXPECT_EQ(TELVO_OK, telvoStartup(second.c_str()));
    EXPECT_FALSE(bfs::exists(bfs::path(second) / "telvo_config.ini"));
    // Must come before the log is read, since the log thread may still have lines to write until
    // then.
    telvoShutdown();
    EXPECT_NE(std::string::npos, TempHome::read(bfs::path(first) / "logs" / "telvo-api-log.txt")
                                     .find("Telvo client api was already initialized, doing nothing."));
}

TEST_F(Startup, UnusableHomeDirectoryFails) {
    // The temporary stream is closed at the end of the statement, so a regular file stands at the
    // path before start-up tries to use it as a directory.
    std::ofstream((home_.path() / "file").string()) << "x";
    const std::string bad = (home_.path() / "file").string();
    EXPECT_EQ(TELVO_FAILED, telvoStartup(bad.c_str()));
    // A failed start-up leaves the library in the not-started state.
    EXPECT_EQ(TELVO_NOT_STARTED, telvoRegisterLogCallback(firstCallback));
}

TEST_F(Startup, ApplicationNameNamesTheLogFile) {
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSetApplicationName(""));
    // Set before start-up, which then logs to logs/x-log.txt in place of logs/telvo-api-log.txt.
    ASSERT_EQ(TELVO_OK, telvoSetApplicationName("x"));
    const std::string dataDir = home_.dir("named");
    ASSERT_EQ(TELVO_OK, telvoStartup(dataDir.c_str()));
    EXPECT_TRUE(telvo_test::waitFor([&] { return bfs::exists(bfs::path(dataDir) / "logs" / "x-log.txt"); }));
}

TEST_F(Startup, LogCallbacksReplaceEachOther) {
    EXPECT_EQ(TELVO_NOT_STARTED, telvoRegisterLogCallback(firstCallback));
    const std::string dataDir = home_.dir("cb");
    ASSERT_EQ(TELVO_OK, telvoStartup(dataDir.c_str()));
    ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(firstCallback));
    // The rejected option serves as a trigger: its error line contains a name that occurs nowhere
    // else, so the search can't match another line.
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSetOption("unknownOption", "1"));  // logs an error line
    // Lines reach the callback on the log thread.
    EXPECT_TRUE(telvo_test::waitFor(
        [] { return anyContains(firstLines, "Illegal option name: unknownOption (value 1 ignored)"); }));
    ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(secondCallback));
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSetOption("anotherUnknown", "1"));
    EXPECT_TRUE(telvo_test::waitFor(
        [] { return anyContains(secondLines, "Illegal option name: anotherUnknown (value 1 ignored)"); }));
    // Checked only after secondCallback has received the line; any earlier, its absence could just
    // mean that it hadn't been delivered yet.
    EXPECT_FALSE(anyContains(firstLines, "anotherUnknown"));
    EXPECT_TRUE(lengthsMatch);
}

TEST_F(Startup, OptionsBeforeAndAfterStartup) {
    // Each row is tried before and after start-up. A bad value such as "80x" is illegal both
    // times, while an unknown name such as "nonsense" gives TELVO_NOT_STARTED first and is called
    // illegal only afterwards. Names are case-sensitive: "language" is accepted, "Language" isn't.
    // Numbers must fit as well: 99999999999 is beyond a 32-bit int, whose maximum is 2147483647.
    const struct {
        const char* name;
        const char* value;
        int before;
        int after;
    } cases[] = {
        {"language", "de", TELVO_OK, TELVO_OK},
        {"backupConfig", "TRUE", TELVO_OK, TELVO_OK},
        {"cleanupConfig", "yes", TELVO_OK, TELVO_OK},
        {"configFileName", "", TELVO_OK, TELVO_OK},
        {"clientWebServicePort", "8080", TELVO_OK, TELVO_OK},
        {"clientWebServicePort", "80x", TELVO_ILLEGAL_PARAMETER, TELVO_ILLEGAL_PARAMETER},
        {"sessionCleanupThreads", "2", TELVO_OK, TELVO_OK},
        {"sessionCleanupThreads", " 2", TELVO_ILLEGAL_PARAMETER, TELVO_ILLEGAL_PARAMETER},
        {"sessionCleanupThreads", "99999999999", TELVO_ILLEGAL_PARAMETER, TELVO_ILLEGAL_PARAMETER},
        {"sessionCleanupThreads", "", TELVO_ILLEGAL_PARAMETER, TELVO_ILLEGAL_PARAMETER},
        {"urlPortalHostName", "portal", TELVO_NOT_STARTED, TELVO_OK},
        {"urlPortalDomain", "example.org", TELVO_NOT_STARTED, TELVO_OK},
        // Resolved from the hosts file: the pre-resolver sends nothing from this test.
        {"dnsHints", "localhost", TELVO_NOT_STARTED, TELVO_OK},
        {"Language", "de", TELVO_NOT_STARTED, TELVO_ILLEGAL_PARAMETER},
        {"nonsense", "1", TELVO_NOT_STARTED, TELVO_ILLEGAL_PARAMETER},
    };
    for (const auto& c : cases) EXPECT_EQ(c.before, telvoSetOption(c.name, c.value)) << c.name << "=" << c.value;
    // A null name is illegal even before start-up, unlike an unknown one.
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSetOption(nullptr, "1"));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoInstallDefaultStaticResources(nullptr));
    const std::string dataDir = home_.dir("opts");
    ASSERT_EQ(TELVO_OK, telvoStartup(dataDir.c_str()));
    for (const auto& c : cases) EXPECT_EQ(c.after, telvoSetOption(c.name, c.value)) << c.name << "=" << c.value;
    EXPECT_EQ(TELVO_OK, telvoSetStaticResourceDir(nullptr));
}
