/*
 * Checks how Version reads and writes version texts and compares releases, and how a program kind
 * and a TSI are printed. Tables feed the parameterized tests: one goes from text to fields, one
 * from fields to text and back, and one reads the tail alone. A null in a table stands for an
 * absent part, which opt turns into boost::none, so an absent part and an empty one stay
 * different.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/optional/optional_io.hpp>

#include "util/programversion.h"
#include "util/tsi.h"
#include "util/version.h"

namespace telvo {
namespace {

const char* const none = nullptr;

struct ParseCase {
    std::string text;
    bool ok;
    uint32_t major, minor, patch;
    const char* prerelease;  // null: absent
    const char* build;       // null: absent
};

boost::optional<std::string> opt(const char* s) {
    return s ? boost::optional<std::string>(s) : boost::none;
}

class VersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParse, FieldsAsFound) {
    const ParseCase& c = GetParam();
    const boost::optional<Version> v = Version::parseSemVer(c.text);
    ASSERT_EQ(c.ok, static_cast<bool>(v)) << c.text;
    // A rejected text ends here, because an empty optional has no fields to read.
    if (!v) return;
    EXPECT_EQ(c.major, v->getMajor());
    EXPECT_EQ(c.minor, v->getMinor());
    EXPECT_EQ(c.patch, v->getPatch());
    EXPECT_EQ(opt(c.prerelease), v->getPrerelease());
    EXPECT_EQ(opt(c.build), v->getBuild());
}

// Parsing starts at the first character but need not reach the end: "1.2.3 and more" is accepted,
// v1.2.3 is not. A number must fit 32 bits, so 4294967295 passes and 4294967296 fails the whole
// text. A part ends at the first character outside its set, so rc_1 gives rc and a+b+c gives a and
// b. When the minus has nothing usable after it, a later plus is not read either: 1.2.3-+b has no
// build.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionParse,
    ::testing::Values(
        ParseCase{"4.4.0+24823", true, 4, 4, 0, none, "24823"},
        ParseCase{"4.4.0", true, 4, 4, 0, none, none},
        ParseCase{"007.08.9", true, 7, 8, 9, none, none},
        ParseCase{"1.2.3-alpha.1+build-5", true, 1, 2, 3, "alpha.1", "build-5"},
        ParseCase{"1.2.3-a+b+c", true, 1, 2, 3, "a", "b"},
        ParseCase{"1.2.3-", true, 1, 2, 3, none, none},
        ParseCase{"1.2.3+", true, 1, 2, 3, none, none},
        ParseCase{"1.2.3--x", true, 1, 2, 3, "-x", none},
        ParseCase{"1.2.3-+b", true, 1, 2, 3, none, none},  // "-" without a class character
        ParseCase{"1.2.3 and more", true, 1, 2, 3, none, none},
        ParseCase{"1.2.3\n", true, 1, 2, 3, none, none},
        ParseCase{"1.2.3-rc_1", true, 1, 2, 3, "rc", none},
        ParseCase{"4294967295.0.0", true, 4294967295u, 0, 0, none, none},
        ParseCase{"4294967296.0.0", false, 0, 0, 0, none, none},
        ParseCase{"1.99999999999.0", false, 0, 0, 0, none, none},
        ParseCase{"1.2", false, 0, 0, 0, none, none},
        ParseCase{"v1.2.3", false, 0, 0, 0, none, none},
        ParseCase{" 1.2.3", false, 0, 0, 0, none, none},
        ParseCase{"", false, 0, 0, 0, none, none},
        ParseCase{"1..3", false, 0, 0, 0, none, none},
        ParseCase{"-1.2.3", false, 0, 0, 0, none, none},
        ParseCase{std::string("1.2\0.3", 6), false, 0, 0, 0, none, none}));

struct PrintCase {
    Version version;
    std::string text;
    std::string tail;
};

class VersionPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(VersionPrint, TextFormAndTail) {
    const PrintCase& c = GetParam();
    EXPECT_EQ(c.text, c.version.versionString());
    std::ostringstream os;
    os << c.version;
    EXPECT_EQ(c.text, os.str());
    EXPECT_EQ(c.tail, c.version.prereleaseAndBuildInfo());
    // The tail reads back to the same parts.
    const Version back(c.version.getMajor(), c.version.getMinor(), c.version.getPatch(), c.tail);
    // Equality covers prerelease and build too, so this fails if the tail loses either one.
    EXPECT_EQ(c.version, back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionPrint,
    ::testing::Values(PrintCase{Version(1, 2, 3, boost::none, boost::none), "1.2.3", ""},
                      PrintCase{Version(1, 2, 3, std::string("rc.1"), boost::none), "1.2.3-rc.1", "-rc.1"},
                      PrintCase{Version(1, 2, 3, boost::none, std::string("7")), "1.2.3+7", "+7"},
                      PrintCase{Version(0, 10, 200, std::string("a-b"), std::string("c.d")),
                                "0.10.200-a-b+c.d", "-a-b+c.d"}));

// An empty prerelease is still present, so its minus is written. Text of this shape does not read
// back: parseSemVer finds neither part in 1.2.3-+b.
TEST(VersionPrint, EmptyPrereleasePrintsLoneMinus) {
    const Version v(1, 2, 3, std::string(), std::string("9"));
    EXPECT_EQ("1.2.3-+9", v.versionString());
}

// The numbers follow the stream's flags, so 10, 11 and 12 come out as a, b and c. A caller that
// leaves std::hex set gets its versions in hex.
TEST(VersionPrint, StreamFlagsApplyToNumbers) {
    std::ostringstream os;
    os << std::hex << Version(10, 11, 12, boost::none, boost::none);
    EXPECT_EQ("a.b.c", os.str());
}

struct TailCase {
    std::string tail;
    const char* prerelease;
    const char* build;
};

class VersionTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(VersionTail, PartsFromTail) {
    const TailCase& c = GetParam();
    const Version v(1, 0, 0, c.tail);
    EXPECT_EQ(opt(c.prerelease), v.getPrerelease()) << c.tail;
    EXPECT_EQ(opt(c.build), v.getBuild()) << c.tail;
}

// The tail must begin with its minus or plus, so x-rc gives no parts. Reading stops at the first
// character that does not fit, so "-rc junk" still gives rc.
INSTANTIATE_TEST_SUITE_P(Table, VersionTail,
                         ::testing::Values(TailCase{"-rc.1+7", "rc.1", "7"}, TailCase{"+7", none, "7"},
                                           TailCase{"", none, none}, TailCase{"x-rc", none, none},
                                           TailCase{"-rc junk", "rc", none},
                                           TailCase{"-+", none, none}));

// These literals must change along with the library's version. versionPrerelease returns an empty
// text, but the default Version reports that part as absent.
TEST(Version, LibraryOwnVersion) {
    EXPECT_EQ(4u, versionMajor());
    EXPECT_EQ(4u, versionMinor());
    EXPECT_EQ(0u, versionPatch());
    EXPECT_EQ("", versionPrerelease());
    EXPECT_EQ("24823", versionBuild());
    EXPECT_STREQ("Telvo", versionDesc());
    const Version own;
    EXPECT_EQ("4.4.0+24823", own.versionString());
    EXPECT_FALSE(own.getPrerelease());
    EXPECT_EQ(own, libraryVersion());
    EXPECT_EQ(own, *Version::parseSemVer(own.versionString()));
}

// Since a and b differ only in prerelease and build, neither is older, yet they are not equal. To
// ask for the same release, use sameRelease and not ==.
TEST(Version, ReleaseOrderIgnoresPrereleaseAndBuild) {
    const Version a(1, 2, 3, std::string("rc"), std::string("1"));
    const Version b(1, 2, 3, boost::none, std::string("2"));
    EXPECT_TRUE(a.sameRelease(b));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.olderReleaseThan(b));
    EXPECT_FALSE(b.olderReleaseThan(a));

    const Version order[] = {Version(0, 9, 99, boost::none, boost::none),
                             Version(1, 0, 0, boost::none, boost::none),
                             Version(1, 0, 1, boost::none, boost::none),
                             Version(1, 1, 0, boost::none, boost::none),
                             Version(2, 0, 0, boost::none, boost::none)};
    // Stopping one short keeps order[i + 1] inside the array: five versions give four pairs. That
    // 0.9.99 comes before 1.0.0 shows the major number outweighing the others.
    for (size_t i = 0; i + 1 < sizeof(order) / sizeof(order[0]); ++i) {
        EXPECT_TRUE(order[i].olderReleaseThan(order[i + 1])) << i;
        EXPECT_FALSE(order[i + 1].olderReleaseThan(order[i])) << i;
        EXPECT_FALSE(order[i].sameRelease(order[i + 1])) << i;
    }
}

struct KindCase {
    int32_t kind;
    std::string text;
};

class ProgramVersionPrint : public ::testing::TestWithParam<KindCase> {};

TEST_P(ProgramVersionPrint, KindNameAndVersion) {
    const KindCase& c = GetParam();
    const ProgramVersion pv(static_cast<ProgramVersion::version_t>(c.kind),
                            Version(1, 2, 3, boost::none, boost::none));
    std::ostringstream os;
    os << std::hex << pv;  // the kind's decimal text ignores the stream's flags
    EXPECT_EQ(c.text + "-1.2.3", os.str());
}

// Kinds 1 to 5 have names; the other values here are written as plain decimal numbers, so 17 stays
// 17 under std::hex and does not become 11.
INSTANTIATE_TEST_SUITE_P(Table, ProgramVersionPrint,
                         ::testing::Values(KindCase{1, "CP"}, KindCase{2, "SP"}, KindCase{3, "CO"},
                                           KindCase{4, "GW"}, KindCase{5, "UD"}, KindCase{0, "0"},
                                           KindCase{6, "6"}, KindCase{-1, "-1"},
                                           KindCase{17, "17"}));

TEST(ProgramVersion, ClientPeerOfThisBuild) {
    std::ostringstream os;
    os << ProgramVersion(ProgramVersion::CLIENT_PEER, Version());
    EXPECT_EQ("CP-4.4.0+24823", os.str());
    EXPECT_EQ(ProgramVersion::UNKNOWN, ProgramVersion().type());
}

// The largest 32-bit and 64-bit values must print in full and without a sign; a narrower or signed
// field would show here.
TEST(TSI, Printed) {
    std::ostringstream os;
    os << TSI() << ' ' << TSI(1, 4294967295u, 18446744073709551615ull);
    EXPECT_EQ("(0.0.0) (1.4294967295.18446744073709551615)", os.str());
}

}  // namespace
}  // namespace telvo
