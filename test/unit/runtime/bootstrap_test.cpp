// The runtime bootstrap in temporary user data directories. The configuration and environment
// are process-wide, so this executable is its own.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/telvo_application.h"
#include "support/log_capture.h"
#include "unit/runtime/wait_for.h"

namespace bfs = boost::filesystem;
using telvo::TelvoApplication;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const bfs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held before. The stream is a temporary that closes at the end of the
// statement, so the text is complete before the next step reads it.
void write(const bfs::path& p, const std::string& text) {
    bfs::create_directories(p.parent_path());
    std::ofstream(p.string(), std::ios::binary) << text;
}

// Gives each test an empty home and resource directory and points the process-wide environment at
// them. Tests put files in place first and then call init, which may run several times on the one
// application object.
class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = bfs::temp_directory_path() / bfs::unique_path("telvo-boot-%%%%%%%%");
        home_ = root_ / "home";
        resources_ = root_ / "resources";
        bfs::create_directories(home_);
        bfs::create_directories(resources_);
        env()->setTelvoUserDataDir(home_.string());
        env()->setStaticResourceDir(resources_.string());
    }
    void TearDown() override {
        env()->setStaticResourceDir("");
        // A fresh log core drops the file outputs of this test's directory.
        telvo::LogHandle::stop();
        telvo::LogHandle::start();
        // Must follow the restart of the log: Windows does not delete a file that is still open.
        bfs::remove_all(root_);
    }
    static telvo::CommonEnvironment* env() { return telvo::Environment::accessInstance(false); }
    static bool init(bool backup = false, const std::string& configName = "") {
        return TelvoApplication::accessInstance()->initClient(nullptr, "telvo-api-log", backup, configName);
    }

    bfs::path root_, home_, resources_;
};

}  // namespace

TEST_F(Bootstrap, FreshDirectoryGetsVersionConfigurationAndLogFile) {
    ASSERT_TRUE(init());
    EXPECT_EQ("4.4.0+24823", read(home_ / "version.txt"));
    // The default setting is written as a comment line, hence the leading #.
    EXPECT_NE(std::string::npos, read(home_ / "telvo_config.ini").find("#logSetting=*.info"));
    // The log thread opens the file with its first line.
    EXPECT_TRUE(telvo_test::waitFor([&] { return bfs::exists(home_ / "logs" / "telvo-api-log.txt"); }));
}

TEST_F(Bootstrap, ConfigurationIsSeededFromTheResourceDirectory) {
    write(resources_ / "configuration" / "telvo_config.ini", "syslogPort=1514\n");
    ASSERT_TRUE(init());
    EXPECT_NE(std::string::npos, read(home_ / "telvo_config.ini").find("syslogPort=1514"));
    EXPECT_EQ(1514, telvo::Configuration::instance->syslogPort(false));
}

// 4.3.9 is older than 4.4.0, so the two cache folders go and the version is rewritten, while the
// configuration stays in use.
TEST_F(Bootstrap, OlderVersionClearsCachesAndRewritesTheVersion) {
    write(home_ / "version.txt", "4.3.9");
    write(home_ / "html_dd" / "dev" / "index.html", "x");
    write(home_ / "skins" / "a.tpt", "x");
    write(home_ / "telvo_config.ini", "syslogPort=1600\n");
    ASSERT_TRUE(init());
    EXPECT_FALSE(bfs::exists(home_ / "html_dd"));
    EXPECT_FALSE(bfs::exists(home_ / "skins"));
    EXPECT_EQ("4.4.0+24823", read(home_ / "version.txt"));
    EXPECT_FALSE(bfs::exists(home_ / "telvo_config.ini.bak"));  // no backup without the option
    EXPECT_EQ(1600, telvo::Configuration::instance->syslogPort(false));
}

// What follows the plus sign does not count: 4.4.0+1 is taken as the same version as 4.4.0+24823
// and is not rewritten. Text that is no version, even an empty file, is left alone too, unlike a
// missing file, which counts as an upgrade.
TEST_F(Bootstrap, SameNewerOrUnreadableVersionKeepsEverything) {
    for (const char* stored : {"4.4.0+1", "5.0.0", "not a version", ""}) {
        SCOPED_TRACE(stored);
        write(home_ / "version.txt", stored);
        write(home_ / "html_dd" / "keep", "x");
        ASSERT_TRUE(init());
        EXPECT_TRUE(bfs::exists(home_ / "html_dd" / "keep"));
        EXPECT_EQ(stored, read(home_ / "version.txt"));
    }
}

TEST_F(Bootstrap, UpgradeWithBackupMovesTheConfigurationAside) {
    write(home_ / "version.txt", "4.3.0");
    write(home_ / "telvo_config.ini", "syslogPort=1700\n");
    // A folder with content stands where the backup has to go, so it must be cleared away before
    // the file can take that name.
    write(home_ / "telvo_config.ini.bak" / "old", "older backup as a folder");
    ASSERT_TRUE(init(true));
    EXPECT_EQ("syslogPort=1700\n", read(home_ / "telvo_config.ini.bak"));
    EXPECT_EQ(std::string::npos, read(home_ / "telvo_config.ini").find("syslogPort=1700"));  // a fresh one
}

// With nothing to move, the backup step leaves a warning and the start still succeeds with a new
// configuration file.
TEST_F(Bootstrap, UpgradeWithBackupButNoConfigurationWarnsAndGoesOn) {
    telvo::test::ScopedCapture capture;
    ASSERT_TRUE(init(true));  // no version file: an upgrade
    EXPECT_TRUE(capture->contains("Could not backup config file"));
    EXPECT_TRUE(bfs::exists(home_ / "telvo_config.ini"));
}

// The colon becomes %3A in the resource file and in the copy alike, since Windows does not allow
// it in file names.
TEST_F(Bootstrap, ConfigurationNameIsEncoded) {
    write(resources_ / "configuration" / "my%3Aconf.ini", "syslogPort=1800\n");
    ASSERT_TRUE(init(false, "my:conf.ini"));
    EXPECT_TRUE(bfs::exists(home_ / "my%3Aconf.ini"));
    EXPECT_EQ(1800, telvo::Configuration::instance->syslogPort(false));
}

TEST_F(Bootstrap, DisableDiscUsageWritesNoLogFolder) {
    write(home_ / "telvo_config.ini", "disableDiscUsage=1\n");
    // Storing the current version keeps the upgrade steps out of this test.
    write(home_ / "version.txt", "4.4.0+24823");
    ASSERT_TRUE(init());
    EXPECT_FALSE(bfs::exists(home_ / "logs"));
    // The store keeps values a missing file does not mention: switch it back for later tests.
    write(home_ / "telvo_config.ini", "disableDiscUsage=0\n");
    ASSERT_TRUE(init());
    EXPECT_TRUE(bfs::exists(home_ / "logs"));
}

TEST_F(Bootstrap, UnusableDataDirectoryFails) {
    // A plain file stands where the data directory should be, so nothing can be created below it.
    write(root_ / "file", "x");
    env()->setTelvoUserDataDir((root_ / "file").string());
    EXPECT_FALSE(init());
    env()->setTelvoUserDataDir(home_.string());
}

TEST_F(Bootstrap, LogFolderThatCannotBeMadeFails) {
    write(home_ / "logs", "a file where the folder must be");
    EXPECT_FALSE(init());
}

// The question mark turns into %3F, while the slash still separates folders. The name is the
// encoded last part without folder or extension.
TEST_F(Bootstrap, LogFileNameKeepsDirectoriesAndEncodesTheLastPart) {
    ASSERT_TRUE(init());  // the file output's sizes come from the configuration, read here
    std::shared_ptr<telvo::LogOutput> out;
    ASSERT_TRUE(telvo::LogOutputFile::createEx(home_.string(), "sub/a?b", &out));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ((home_ / "logs" / "sub" / "a%3Fb.txt").string(), out->persistentName());
    EXPECT_EQ("a%3Fb", out->name());
}
