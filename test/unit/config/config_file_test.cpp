// Reading, applying and rewriting telvo_config.ini. The store is process-wide: every test
// reads its own file with force, and tests that change a key set it back.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

class ConfigFile : public ::testing::Test {
protected:
    std::string file() const { return dir / "telvo_config.ini"; }
    bool read(const std::string& text) {
        test::writeText(file(), text);
        return config.readConfigFile(dir.path(), true, "");
    }

    test::TempDir dir;
    test::ScopedCapture log;
    Configuration& config = *Configuration::instance;
};

struct LineCase {
    const char* file;
    const char* message;  // a log line that must appear, or null
    const char* key;      // a string key whose value is checked, or null
    const char* value;
};

TEST_F(ConfigFile, LineGrammarAndMessages) {
    const LineCase cases[] = {
        {"  aclDir  =  x y  \n", nullptr, "aclDir", "x y"},
        {"aclDir=v # note\n", nullptr, "aclDir", "v"},
        {"aclDir=a#b#c\n", nullptr, "aclDir", "a#b"},
        {"aclDir=b=c\n", nullptr, "aclDir", "b=c"},
        {"aclDir=tab\tkept\n", nullptr, "aclDir", "tab\tkept"},
        {"aclDir=first\naclDir=second\n", nullptr, "aclDir", "second"},
        {"aclDir=crlf\r\n", nullptr, "aclDir", "crlf"},
        {"LogSetting=x\n", "Line/item 1: Key LogSetting is invalid", nullptr, nullptr},
        {"=5\n", "Line/item 1: Key  is invalid", nullptr, nullptr},
        {"aclDir\t=z\n", "Line/item 1: Key aclDir\t is invalid", "aclDir", "crlf"},
        {"timerWorkers=2\n", "Line/item 1: Key timerWorkers is NOT modifyable", nullptr, nullptr},
        {"syslogPort=abc\n", "Line/item 1: Key syslogPort has an invalid value 'abc'", nullptr, nullptr},
        {"noequals\n", "No '=' found in keyValue/item 1", nullptr, nullptr},
        {"\n     \n# comment\nnoequals\n", "No '=' found in keyValue/item 4", nullptr, nullptr},
        {"controllerUDPPorts=-5\n", "Key controllerUDPPorts has an invalid value '-5'", nullptr, nullptr},
        {"controllerUDPPorts=70000\n", "Key controllerUDPPorts has an invalid value '70000'", nullptr, nullptr},
    };
    for (const LineCase& c : cases) {
        log->clear();
        EXPECT_TRUE(read(c.file)) << c.file;
        if (c.message) {
            EXPECT_TRUE(log->contains(c.message)) << c.file;
        }
        if (c.key) {
            ASSERT_TRUE(config.impl().typed<ConfigString>(ConfigurationImpl::findKey(c.key)).getValue(false) ==
                        c.value)
                << c.file;
        }
    }
    EXPECT_EQ(config.syslogPort(false), 514);
    EXPECT_EQ(config.timerWorkers(false), 1);
    EXPECT_EQ(config.controllerUDPPorts(false), std::vector<int>{5566});
    read("aclDir=acl\n");
}

TEST_F(ConfigFile, NumbersFromAWindowsFile) {
    ASSERT_TRUE(read("syslogFacility=17\r\nlogUnbuffered=0\r\ncontrollerUDPPorts=5566, 5567\r\n"));
    EXPECT_EQ(config.syslogFacility(false), 17);
    EXPECT_EQ(config.controllerUDPPorts(false), (std::vector<int>{5566, 5567}));
    EXPECT_FALSE(log->contains("invalid value"));
    read("syslogFacility=16\ncontrollerUDPPorts=5566\n");
}

TEST_F(ConfigFile, MissingFileIsCreatedPrivateWithEveryKeyCommentedOut) {
    ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
    EXPECT_TRUE(log->contains("The configuration file: " + file() + " doesn't exist"));
    EXPECT_TRUE(log->contains("Creating new configuration file: " + file()));
    EXPECT_TRUE(Configuration::readFromFile());
    EXPECT_EQ(config.configFile(), file());
    const std::string text = test::readText(file());
    int written = 0;
    for (int i = 0; i < ck_count; ++i) {
        const ConfigItem& item = config.impl().item(i);
        const std::string line = "\n#" + std::string(ConfigurationImpl::keyName_[i]) + "=" + item.asSaveString(true);
        EXPECT_EQ(text.find(line) != std::string::npos, item.fromFile) << ConfigurationImpl::keyName_[i];
        written += item.fromFile ? 1 : 0;
    }
    EXPECT_EQ(written, 144);
    EXPECT_EQ(test::modeOf(file()), 0600u);
    // Nothing but the file itself is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ConfigFile, ChangedValuesAreWrittenWithTheirDefaultAndReadBack) {
    ASSERT_TRUE(read("syslogPort=515\nlogSetting=*.info\nunknownKey=1\n"));
    const std::string text = test::readText(file());
    EXPECT_NE(text.find("\nsyslogPort=515" + std::string(49 - 14, ' ') + " # default: 514\n"), std::string::npos);
    EXPECT_NE(text.find("\n#logSetting=*.info\n"), std::string::npos);
    EXPECT_EQ(text.find("unknownKey"), std::string::npos);
    EXPECT_TRUE(log->contains("Line/item 3: Key unknownKey is invalid"));

    // A second start-up with the rewritten file changes nothing and writes nothing.
    const ino_t inode = test::inodeOf(file());
    log->clear();
    ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
    EXPECT_EQ(config.syslogPort(false), 515);
    EXPECT_EQ(test::readText(file()), text);
    EXPECT_EQ(test::inodeOf(file()), inode);
    EXPECT_FALSE(log->contains("invalid"));
    read("syslogPort=514\n");
}

TEST_F(ConfigFile, DiscUsageDisabledLeavesTheFileAlone) {
    const std::string text = "disableDiscUsage=1\nsyslogFacility=18\n# mine\n";
    ASSERT_TRUE(read(text));
    EXPECT_EQ(test::readText(file()), text);
    EXPECT_EQ(config.syslogFacility(false), 18);
    EXPECT_TRUE(log->contains("Writing updated configuration file disabled (by configuration)"));
    read("disableDiscUsage=0\nsyslogFacility=16\n");
    EXPECT_FALSE(config.disableDiscUsage(false));
}

TEST_F(ConfigFile, ProtocolVersionsAreCheckedAfterWriting) {
    ASSERT_TRUE(read("protocolInitiatorVersion=5\nprotocolResponderVersion=2\n"));
    EXPECT_TRUE(log->contains("protocolInitiatorVersion changed from 5 to 2"));
    EXPECT_FALSE(log->contains("protocolResponderVersion changed"));
    EXPECT_EQ(config.protocolInitiatorVersion(false), 2);
    EXPECT_EQ(config.protocolResponderVersion(false), 2);
    EXPECT_NE(test::readText(file()).find("\nprotocolInitiatorVersion=5 "), std::string::npos);
    read("protocolInitiatorVersion=0\nprotocolResponderVersion=0\n");
    EXPECT_EQ(config.protocolInitiatorVersion(false), 0);
}

TEST_F(ConfigFile, ASecondReadingWithoutForceIsIgnored) {
    ASSERT_TRUE(read("syslogFacility=16\n"));
    test::TempDir other;
    EXPECT_TRUE(config.readConfigFile(other.path(), false, ""));
    EXPECT_TRUE(log->contains("Reading Config file from " + other.path() + " ignored - already read: " + file()));
    EXPECT_FALSE(std::filesystem::exists(other / "telvo_config.ini"));
}

TEST_F(ConfigFile, OtherFileNameAndPortalHost) {
    test::writeText(dir / "other.ini", "urlPortalHostName=portal\nurlPortalDomain=example.org\n");
    ASSERT_TRUE(config.readConfigFile(dir.path() + "/", true, "other.ini"));
    EXPECT_EQ(config.configFile(), dir.path() + "/other.ini");
    EXPECT_EQ(config.urlPortalHost(false), "portal.example.org");
    EXPECT_EQ(config.urlSupport(false), "https://portal.example.org/service/support/submit");
    config.setUrlPortalDomain("example.net");
    EXPECT_EQ(config.urlPortalHost(false), "portal.example.net");
    EXPECT_EQ(config.urlPortalHost(true), "");
    read("urlPortalHostName=my\nurlPortalDomain=telvo.net\n");
    EXPECT_EQ(config.urlPortalHost(false), "my.telvo.net");
}

TEST_F(ConfigFile, RunTimeChanges) {
    ASSERT_TRUE(read(""));
    EXPECT_EQ(config.protocolPrefix(), "telvo://");
    config.forceUrlScheme("other");
    EXPECT_EQ(config.protocolPrefix(), "other://");
    EXPECT_EQ(config.urlScheme(true), "telvo");
    config.forceUrlScheme("telvo");
    config.forceInstallHtmlDd("never");
    EXPECT_EQ(config.deviceDriverInstallation(false), "never");
    config.forceInstallHtmlDd("automatic");
    EXPECT_TRUE(config.updateItem(1, "syslogFacility = 19"));
    EXPECT_EQ(config.syslogFacility(false), 19);
    config.updateItems({"syslogFacility=20", "bogus"});
    EXPECT_EQ(config.syslogFacility(false), 20);
    EXPECT_TRUE(log->contains("No '=' found in keyValue/item 2"));
    ASSERT_TRUE(config.writeConfigFile());
    EXPECT_NE(test::readText(file()).find("\nsyslogFacility=20 "), std::string::npos);
    read("syslogFacility=16\n");
}

TEST_F(ConfigFile, LogSettingWordsAreApplied) {
    LogSetting saved(true);
    ASSERT_TRUE(read("logSetting=-l*.debug  STUN.trace -l\n"));
    EXPECT_TRUE(Log::enabled(Log::FRAMING, LogMask::debug));
    EXPECT_TRUE(Log::enabled(Log::STUN, LogMask::trace));
    read("logSetting=*.info\n");
}

TEST_F(ConfigFile, TheSecretKeyNeverReachesTheLog) {
    LogSetting saved(true);
    Log::enableString("CONFIG.trace", __FILE__, __LINE__);
    ASSERT_TRUE(read("gspMasterSecretKey = s3cr3t-value\n"));
    ASSERT_TRUE(read("gspMasterSecretKey=s3cr3t-value\n"));  // the unchanged-value trace line
    ASSERT_TRUE(read("gspMasterSecretKey=s3cr3t-other # note\n#gspMasterSecretKey=s3cr3t-old\n"
                     "gspMasterSecretKey\t=s3cr3t-tab\n# \tgspMasterSecretKey s3cr3t-no-equals\n"));
    EXPECT_EQ(config.gspMasterSecretKey(false), "s3cr3t-other");
    EXPECT_TRUE(log->contains("gspMasterSecretKey="));
    EXPECT_FALSE(log->contains("s3cr3t"));
    // A key whose name only starts with the secret's is echoed as it is.
    ASSERT_TRUE(read("gspMasterSecretKeyFile=/keys/master\n"));
    EXPECT_TRUE(log->contains("gspMasterSecretKeyFile=/keys/master"));
    read("gspMasterSecretKeyFile=\n");
    EXPECT_EQ(test::modeOf(file()), 0600u);
    read("gspMasterSecretKey=\n");
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsReportedAndKept) {
    std::filesystem::create_directories(file());  // a directory where the file should be
    EXPECT_FALSE(config.readConfigFile(dir.path(), true, ""));
    EXPECT_FALSE(Configuration::readFromFile());
    EXPECT_TRUE(log->contains("Error reading the configuration file: " + file()));
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    EXPECT_TRUE(Configuration::valid());  // the defaults stay readable
    EXPECT_EQ(config.syslogPort(false), 514);
}

TEST_F(ConfigFile, AFifoInPlaceOfTheFileIsReportedAndKept) {
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // reading it would wait for a writer for ever
    EXPECT_FALSE(config.readConfigFile(dir.path(), true, ""));
    EXPECT_TRUE(log->contains("Error reading the configuration file: " + file()));
    EXPECT_TRUE(std::filesystem::is_fifo(file()));
    EXPECT_EQ(config.syslogPort(false), 514);
}

TEST_F(ConfigFile, AFailedWriteIsReportedAndReadingStillSucceeds) {
    test::writeText(dir / "blocker", "x");
    EXPECT_TRUE(config.readConfigFile(dir / "blocker", true, ""));
    EXPECT_TRUE(log->contains("Error writing the configuration file: " + (dir / "blocker") + "/telvo_config.ini"));
    EXPECT_EQ(test::readText(dir / "blocker"), "x");
}

TEST_F(ConfigFile, DefaultReadingUsesTheUserDataDirectory) {
    test::writeText(dir / "file", "x");
    {
        test::ScopedEnv home("HOME", (dir / "file").c_str());
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(config.readDefaultConfigFile());  // no directory: no file in the working directory
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log->contains("Could not get the user data dir."));
    }
    test::ScopedEnv home("HOME", dir.path().c_str());
    ASSERT_TRUE(read(""));
    EXPECT_TRUE(config.readDefaultConfigFile());  // start-up already read a file
    EXPECT_TRUE(log->contains("Reading Config file from " + dir.path() + "/.telvo ignored - already read: " + file()));
}

}  // namespace
}  // namespace telvo
