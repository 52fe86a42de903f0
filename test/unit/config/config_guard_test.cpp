// The store before start-up has read the configuration file, and its life cycle. This program
// never reads a configuration file: every test sees the store as it is at load time.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/configuration.h"

namespace telvo {
namespace {

// The log's console output is stdout; death tests match what the child wrote to stderr.
#define TO_STDERR(STATEMENT) \
    {                        \
        dup2(2, 1);          \
        STATEMENT;           \
    }

class ConfigBeforeReading : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    Configuration& config = *Configuration::instance;
};

TEST_F(ConfigBeforeReading, DefaultsAndKeysTheFileCannotSetAreReadable) {
    ASSERT_FALSE(Configuration::valid());
    EXPECT_EQ(config.minimumPasswordLength(false), 6);
    EXPECT_EQ(config.clientPeerWorkers(true), 8);
    EXPECT_EQ(config.timerWorkers(false), 1);
    EXPECT_EQ(config.magicHostName(false), "self");
    EXPECT_EQ(config.caBundleDir(false), "roots");
    EXPECT_EQ(config.caBundleFile(false), "cacert.pem");
    EXPECT_EQ(config.deviceDummyPassword(false), "");  // no password is built in
    EXPECT_EQ(config.controllerUDPPorts(true), std::vector<int>{5566});
    EXPECT_EQ(config.controllerPort(true), 5566);
    EXPECT_EQ(config.protocolInitiatorVersion(true), 0);
    EXPECT_EQ(config.urlSupport(true), "https:///service/support/submit");
    EXPECT_EQ(config.dataDir(true), "Telvo");
    EXPECT_EQ(&config.dataDir(true), &config.dataDir(false));
    EXPECT_EQ(config.defaultConfigFileName(), "telvo_config.ini");
    EXPECT_FALSE(Configuration::readFromFile());
}

// The built-in deployment values reach no one: host names under the reserved top-level
// domain ".invalid" and no STUN address, until a deployment sets its own.
TEST_F(ConfigBeforeReading, DeploymentDefaultsNameNoRealHost) {
    const std::string hosts[] = {
        config.stunServerDNS(true),
        config.urlPortalDomain(true),
        config.deviceProbeName(true),
        config.urlPortalHost(false),  // derived from the defaults
    };
    const std::string tld = ".invalid";
    for (const std::string& host : hosts) {
        ASSERT_GE(host.size(), tld.size()) << host;
        EXPECT_EQ(host.compare(host.size() - tld.size(), tld.size(), tld), 0) << host;
    }
    EXPECT_EQ(config.stunServer(true), "");
    EXPECT_EQ(config.controllerHostName(true).find('.'), std::string::npos);  // a single label
}

TEST_F(ConfigBeforeReading, PortalHostIsDerivedFromTheDefaults) {
    EXPECT_EQ(config.urlPortalHost(true), "");
    EXPECT_EQ(config.urlPortalHost(false), config.urlPortalHostName(true) + "." + config.urlPortalDomain(true));
}

TEST_F(ConfigBeforeReading, ReadingAFileSettableKeyStopsTheProcess) {
    const auto exit1 = ::testing::ExitedWithCode(1);
    EXPECT_EXIT(TO_STDERR(config.clientPeerWorkers(false)), exit1, "The configuration file has not yet been read");
    EXPECT_EXIT(TO_STDERR(config.urlWww(false)), exit1, "not yet been read");
    EXPECT_EXIT(TO_STDERR(config.protocolPrefix()), exit1, "not yet been read");
    // Changing a key reads the old value to report it: the same stop.
    EXPECT_EXIT(TO_STDERR(config.updateItem(1, "syslogPort=515")), exit1, "not yet been read");
    EXPECT_EXIT(TO_STDERR(config.setUrlPortalDomain("example.org")), exit1, "not yet been read");
}

TEST_F(ConfigBeforeReading, WritingBeforeReadingFails) { EXPECT_FALSE(config.writeConfigFile()); }

// The cleaner deletes the store: that runs in a child process, so the other cases of this
// program keep theirs whatever order they run in.
TEST(ConfigLifecycle, GuardsKeepTheStoreAndTheCleanerDeletesIt) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            Configuration* before = Configuration::instance;
            {
                ConfigurationInit second;
                if (Configuration::instance != before) _exit(2);
            }
            if (Configuration::instance != before) _exit(3);
            { ConfigurationCleaner cleaner; }
            if (Configuration::instance != nullptr) _exit(4);
            if (Configuration::valid() || Configuration::readFromFile()) _exit(5);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
