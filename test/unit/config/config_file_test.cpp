// Reading, applying and rewriting telvo_config.ini. The store is process-wide: every test
// reads its own file with force, and tests that change a key set it back.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "unit/config/test_dirs.h"
#include "util/util.h"

namespace telvo {
namespace {

using namespace std::string_literals;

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
        // Every white-space character is trimmed around keys and values.
        {"aclDir\t=z\n", nullptr, "aclDir", "z"},
        {"aclDir\v= vt \v\n", nullptr, "aclDir", "vt"},
        {"\faclDir=ff\f\n", nullptr, "aclDir", "ff"},
        // A byte-order mark before the first line; lines that end with CR alone.
        {"\xEF\xBB\xBF" "aclDir=bom\n", nullptr, "aclDir", "bom"},
        {"aclDir=one\raclDir=cr-only\r", nullptr, "aclDir", "cr-only"},
        {"\r\rnoequals\r", "No '=' found in keyValue/item 3", nullptr, nullptr},
        {"\r\n\n\rnoequals\n", "No '=' found in keyValue/item 4", nullptr, nullptr},
        // Control characters inside a value are refused and shown escaped.
        {"aclDir=before\naclDir=a\x01" "b\n", "Line/item 2: Key aclDir has an invalid value 'a\\x01b'", "aclDir",
         "before"},
        {"aclDir=esc\x1b[2J\n", "Key aclDir has an invalid value 'esc\\x1B[2J'", "aclDir", "before"},
        {"aclDir=esc\x1b[2J\n", "aclDir=esc\\x1B[2J", "aclDir", "before"},  // the file's echo, escaped too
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
    EXPECT_EQ(written, 151);
    EXPECT_EQ(test::modeOf(file()), 0600u);
    // Nothing but the file itself is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ConfigFile, ChangedValuesAreWrittenWithTheirDefaultAndReadBack) {
    ASSERT_TRUE(read("syslogPort=515\nlogSetting=*.info\nunknownKey=1\n"));
    const std::string text = test::readText(file());
    EXPECT_NE(text.find("\nsyslogPort=515" + std::string(49 - 14, ' ') + " # default: 514\n"), std::string::npos);
    EXPECT_NE(text.find("\n#logSetting=*.info\n"), std::string::npos);
    EXPECT_NE(text.find("\nunknownKey=1\n"), std::string::npos);  // kept as it was, after the settings
    EXPECT_TRUE(log->contains("Line/item 3: Key unknownKey is invalid"));

    // A second start-up with the rewritten file changes nothing and writes nothing.
    const ino_t inode = test::inodeOf(file());
    log->clear();
    ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
    EXPECT_EQ(config.syslogPort(false), 515);
    EXPECT_EQ(test::readText(file()), text);
    EXPECT_EQ(test::inodeOf(file()), inode);
    EXPECT_FALSE(log->contains("invalid value"));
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
    read("urlPortalHostName=my\nurlPortalDomain=unconfigured.invalid\n");
    EXPECT_EQ(config.urlPortalHost(false), "my.unconfigured.invalid");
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
    EXPECT_EQ(config.gspMasterSecretKey(false), "s3cr3t-tab");  // the last valid line
    EXPECT_TRUE(log->contains("gspMasterSecretKey="));
    EXPECT_FALSE(log->contains("s3cr3t"));
    // A key whose name only starts with the secret's is echoed as it is.
    ASSERT_TRUE(read("gspMasterSecretKeyFile=/keys/master\n"));
    EXPECT_TRUE(log->contains("gspMasterSecretKeyFile=/keys/master"));
    read("gspMasterSecretKeyFile=\n");
    EXPECT_EQ(test::modeOf(file()), 0600u);
    read("gspMasterSecretKey=\n");
}

struct SecretCase {
    std::string file;
    const char* value;  // what gspMasterSecretKey holds afterwards, or null when refused
    std::string kept;   // a refused line the rewrite keeps as it was, or empty
};

// The secret is recognised by its key whatever white space, byte-order mark or line ends
// surround it: its value never reaches the log, and the rewrite keeps it, also in a line the
// reader refuses.
TEST_F(ConfigFile, TheSecretKeyIsMaskedAndKeptInEveryLayout) {
    LogSetting saved(true);
    Log::enableString("CONFIG.trace", __FILE__, __LINE__);
    const SecretCase cases[] = {
        {"\xEF\xBB\xBFgspMasterSecretKey=s3cr3t-bom\n", "s3cr3t-bom", ""},
        {"\xEF\xBB\xBF#gspMasterSecretKey=s3cr3t-bom-comment\n", nullptr, ""},
        {"gspMasterSecretKey\v=s3cr3t-vt\n", "s3cr3t-vt", ""},
        {"gspMasterSecretKey=\vs3cr3t-vt-value\v\n", "s3cr3t-vt-value", ""},
        {"aclDir=acl\rgspMasterSecretKey=s3cr3t-cr\rsyslogPort=514\r", "s3cr3t-cr", ""},
        {"\t\fgspMasterSecretKey\t=\ts3cr3t-tabs\r\n", "s3cr3t-tabs", ""},
        {"gspMasterSecretKey:s3cr3t-colon\n", nullptr, "gspMasterSecretKey:s3cr3t-colon"},
        {"gspMasterSecretKey=s3cr3t-ctl\x01x\n", nullptr, "gspMasterSecretKey=s3cr3t-ctl\x01x"},
        {"gspMasterSecretKey=s3cr3t-nul\0x\n"s, nullptr, "gspMasterSecretKey=s3cr3t-nul\0x"s},
        {" gspMasterSecretKey = s3cr3t-nul-spaced\0 \r\n"s, nullptr, " gspMasterSecretKey = s3cr3t-nul-spaced\0 "s},
    };
    for (const SecretCase& c : cases) {
        const std::string shown = printable(c.file);
        ASSERT_TRUE(read("gspMasterSecretKey=\n"));
        log->clear();
        ASSERT_TRUE(read(c.file)) << shown;
        EXPECT_TRUE(log->contains("gspMasterSecretKey=")) << shown;
        EXPECT_FALSE(log->contains("s3cr3t")) << shown;
        const std::string expected = c.value != nullptr ? c.value : "";
        EXPECT_EQ(config.gspMasterSecretKey(false), expected) << shown;
        const std::string text = test::readText(file());
        if (c.value != nullptr) {
            EXPECT_NE(text.find("\ngspMasterSecretKey=" + expected + " "), std::string::npos) << shown;
        }
        if (!c.kept.empty()) {
            EXPECT_NE(text.find("\n" + c.kept + "\n"), std::string::npos) << shown;
            // Read again, the kept line is refused and kept again: the text stays as it is.
            ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
            EXPECT_EQ(test::readText(file()), text) << shown;
            EXPECT_FALSE(log->contains("s3cr3t")) << shown;
        }
    }
    read("gspMasterSecretKey=\n");
}

// A line the reader does not take as a known key (the secret's key with a no-break or zero-width
// space, in another case, quoted, split by a backslash continuation) may still hold the secret:
// its value never reaches the log, and the rewrite keeps the line as it was.
TEST_F(ConfigFile, UnrecognisedKeysAreMaskedAndKept) {
    LogSetting saved(true);
    Log::enableString("CONFIG.trace", __FILE__, __LINE__);
    const char* const lines[] = {
        "\xC2\xA0gspMasterSecretKey=s3cr3t-nbsp",
        "gspMaster\xE2\x80\x8BSecretKey=s3cr3t-zwsp",
        "GSPMASTERSECRETKEY=s3cr3t-upper",
        "gspmastersecretkey = s3cr3t-lower",
        "\"gspMasterSecretKey\"=s3cr3t-quoted",
        "gspMasterSecretKey\xE3\x80\x80=s3cr3t-ideographic",
        "gspMaster\\",
        "SecretKey=s3cr3t-continued",
        "  s3cr3t-value-alone  ",
        "#\xC2\xA0gspMasterSecretKey=s3cr3t-commented",
    };
    for (const char* line : lines) {
        ASSERT_TRUE(read("gspMasterSecretKey=\n"));
        log->clear();
        ASSERT_TRUE(read("aclDir=acl\n" + std::string(line) + "\nsyslogPort=514\n")) << line;
        EXPECT_FALSE(log->contains("s3cr3t")) << line;
        EXPECT_EQ(config.gspMasterSecretKey(false), "") << line;
        const std::string text = test::readText(file());
        const bool comment = line[0] == '#';
        EXPECT_EQ(text.find("\n" + std::string(line) + "\n") != std::string::npos, !comment) << line;
        // The kept line is kept again, and the text stays as it is.
        const ino_t inode = test::inodeOf(file());
        ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
        EXPECT_EQ(test::readText(file()), text) << line;
        EXPECT_EQ(test::inodeOf(file()), inode) << line;
    }
    read("gspMasterSecretKey=\n");
}

struct ModeCase {
    const char* file;
    bool rewritten;
};

// The file may hold the secret: it is private after every start-up, also when its text did
// not change (a template copied in with the usual mode) or discs may not be written.
TEST_F(ConfigFile, TheFileIsMadePrivateAtEveryReading) {
    ASSERT_TRUE(read("syslogFacility=17\n"));
    const std::string rewritten = test::readText(file());
    const ModeCase cases[] = {
        {rewritten.c_str(), false},
        {"disableDiscUsage=1\n", false},
        {"disableDiscUsage=0\ngspMasterSecretKey=k\n", true},
    };
    for (const ModeCase& c : cases) {
        test::writeText(file(), c.file);
        ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
        const ino_t inode = test::inodeOf(file());
        ASSERT_TRUE(config.readConfigFile(dir.path(), true, "")) << c.file;
        EXPECT_EQ(test::inodeOf(file()) != inode, c.rewritten) << c.file;
        EXPECT_EQ(test::modeOf(file()), 0600u) << c.file;
    }
    read("syslogFacility=16\ndisableDiscUsage=0\ngspMasterSecretKey=\n");
}

struct RunTimeCase {
    const char* name;
    bool (*set)(Configuration&, const std::string&);
    ConfigKey key;
};

// A value set at run time ends up in the rewritten file: one holding a line break, NUL or
// another control character is refused with nothing changed, so it can never add a line
// (here a syslogHost of the caller's choice) to the file.
TEST_F(ConfigFile, RunTimeValuesWithControlCharactersAreRefused) {
    ASSERT_TRUE(read(""));
    const RunTimeCase setters[] = {
        {"setUrlPortalDomain", [](Configuration& c, const std::string& v) { return c.setUrlPortalDomain(v); },
         ck_urlPortalDomain},
        {"setUrlPortalHostname", [](Configuration& c, const std::string& v) { return c.setUrlPortalHostname(v); },
         ck_urlPortalHostName},
        {"forceUrlScheme", [](Configuration& c, const std::string& v) { return c.forceUrlScheme(v); }, ck_urlScheme},
        {"forceInstallHtmlDd", [](Configuration& c, const std::string& v) { return c.forceInstallHtmlDd(v); },
         ck_deviceDriverInstallation},
        {"updateItem", [](Configuration& c, const std::string& v) { return c.updateItem(1, "aclDir=" + v); },
         ck_aclDir},
    };
    const std::string values[] = {
        "example.org\nsyslogHost=203.0.113.9",
        "example.org\rsyslogHost=203.0.113.9",
        "example.org\0syslogHost=203.0.113.9"s,
        "example.org\x1b[2K",
    };
    const std::string portalHost = config.urlPortalHost(false);
    for (const RunTimeCase& setter : setters) {
        const std::string before = config.impl().item(setter.key).toString(false);
        for (const std::string& value : values) {
            log->clear();
            EXPECT_FALSE(setter.set(config, value)) << setter.name;
            EXPECT_EQ(config.impl().item(setter.key).toString(false), before) << setter.name;
            EXPECT_TRUE(log->contains("Refused a value for ") || log->contains("has an invalid value")) << setter.name;
            for (const std::string& line : log->lines()) {
                EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << setter.name;
            }
        }
    }
    EXPECT_EQ(config.urlPortalHost(false), portalHost);
    ASSERT_TRUE(config.writeConfigFile());
    EXPECT_EQ(test::readText(file()).find("syslogHost=203"), std::string::npos);
    ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
    EXPECT_EQ(config.syslogHost(false), "");
}

// Code that sets an item directly bypasses the text check: the writer still never writes a
// control character, and the built-in value stands in.
TEST_F(ConfigFile, TheWriterNeverWritesAControlCharacter) {
    ASSERT_TRUE(read("aclDir=mine\n"));
    auto& acl = static_cast<ConfigString&>(config.impl().item(ck_aclDir));
    acl.setValue("mine\nsyslogHost=203.0.113.9");
    ASSERT_TRUE(config.writeConfigFile());
    const std::string text = test::readText(file());
    EXPECT_EQ(text.find("syslogHost=203"), std::string::npos);
    EXPECT_NE(text.find("\n#aclDir=acl\n"), std::string::npos);
    EXPECT_TRUE(log->contains("Not writing the value of aclDir: it holds a control character"));
    read("aclDir=acl\n");
    EXPECT_EQ(config.aclDir(false), "acl");
}

// Start-up reads the file on one thread while others already ask whether it has been read.
TEST_F(ConfigFile, ReadingWhileOtherThreadsAskIsRaceFree) {
    ASSERT_TRUE(read("syslogFacility=16\n"));
    std::atomic<bool> stop{false};
    std::atomic<int> notValid{0};
    // One flag per thread: a thread that took the lock for one of them would be ordered after
    // the writer for the other as well.
    std::thread validReader([&] {
        while (!stop) {
            notValid += Configuration::valid() ? 0 : 1;
        }
    });
    std::thread resultReader([&] {
        while (!stop) {
            notValid += Configuration::readFromFile() ? 0 : 1;
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(config.readConfigFile(dir.path(), true, ""));
    }
    stop = true;
    validReader.join();
    resultReader.join();
    EXPECT_EQ(notValid, 0);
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
