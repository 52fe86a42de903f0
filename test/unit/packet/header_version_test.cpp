// Protocol version checks against the configuration (own process: the store is process-wide).

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "comm/packet/header.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

// Writes a configuration text to a temporary directory, loads it into the process-wide
// Configuration and checks which protocol versions Header then accepts. The directory belongs to
// one test, but the loaded values stay in the shared instance, so each test calls read() before it
// asks Header anything.
class HeaderVersion : public ::testing::Test {
protected:
    void read(const std::string& text) {
        test::writeText(dir / "telvo_config.ini", text);
        ASSERT_TRUE(Configuration::instance->readConfigFile(dir.path(), true, ""));
    }
    test::TempDir dir;
};

TEST_F(HeaderVersion, ZeroMeansTheBuiltInVersion) {
    read("protocolInitiatorVersion=0\nprotocolResponderVersion=0\n");
    for (int v : {0, 1, 3, 258}) {
        EXPECT_FALSE(Header::isVersionValidInitiator(v)) << v;
        EXPECT_FALSE(Header::isVersionValidResponder(v)) << v;
        EXPECT_FALSE(Header::isVersionCurrent(v)) << v;
    }
    EXPECT_TRUE(Header::isVersionValidInitiator(2));
    EXPECT_TRUE(Header::isVersionValidResponder(2));
    EXPECT_TRUE(Header::isVersionCurrent(2));
}

TEST_F(HeaderVersion, AConfiguredVersionIsTheOnlyValidOne) {
    read("protocolInitiatorVersion=3\nprotocolResponderVersion=3\n");
    const int initiator = Configuration::instance->protocolInitiatorVersion(false);
    const int responder = Configuration::instance->protocolResponderVersion(false);
    ASSERT_NE(0, initiator);
    // Runs past the accepted version on both sides, so 0, which selects the built-in version in
    // the file, is itself refused as a version number.
    for (int v = 0; v < 8; ++v) {
        EXPECT_EQ(v == initiator, Header::isVersionValidInitiator(v)) << v;
        EXPECT_EQ(v == responder, Header::isVersionValidResponder(v)) << v;
    }
    // Puts zeros back because the shared instance outlives this fixture.
    read("protocolInitiatorVersion=0\nprotocolResponderVersion=0\n");
}

}  // namespace
}  // namespace telvo
