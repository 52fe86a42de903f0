// The rewritten configuration file, byte for byte, against a reviewed copy.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/configuration.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

// The input holds what a rewrite can change: a comment, an unknown key, a list with a space as
// separator and a value too long for its column.
TEST(ConfigGolden, RewrittenFileMatchesTheReviewedText) {
    test::TempDir dir;
    test::writeText(dir / "telvo_config.ini",
                    "# a user's comment is not kept\n"
                    "syslogPort=515\n"
                    "urlSupport=/help\n"
                    "controllerUDPPorts=5566 5567\n"
                    "logSetting=*.info\n"
                    "deviceDriverInstallation=never\n"
                    "websocketHandshakePath=/a-rather-long-handshake-path/that/does/not/fit/the/column\n"
                    "unknownKey=1\n");
    // This call also rewrites the file in place, so the same path is read again below.
    ASSERT_TRUE(Configuration::instance->readConfigFile(dir.path(), true, ""));
    const char* source = std::getenv("TELVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string goldenPath = std::string(source) + "/test/unit/config/golden_config.ini";
    // With this variable set the copy is overwritten first, so the comparison below then matches
    // by construction.
    if (std::getenv("TELVO_UPDATE_GOLDEN") != nullptr) {  // after a reviewed change of the format
        test::writeText(goldenPath, test::readText(dir / "telvo_config.ini"));
    }
    const std::string golden = test::readText(goldenPath);
    // readText gives an empty string for a file it can't open, so a missing copy stops here.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(test::readText(dir / "telvo_config.ini"), golden);
}

}  // namespace
}  // namespace telvo
