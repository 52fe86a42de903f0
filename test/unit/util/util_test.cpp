/*
 * Tests the free text helpers and the matching of names against group patterns. Much of it is
 * tables of cases run in a loop, with the input added to the failure message so that the failing
 * row can be told. Rows that hold NUL bytes give std::string an explicit length, because a plain
 * literal would end at the first NUL. The tests share no changing state.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "util/groupname.h"
#include "util/util.h"

namespace telvo {
namespace {

const std::string whitespace = " \t\r\n";

// The text must be strictly longer than the suffix: abc with abc is false, while abc with an empty
// suffix is true. Case matters.
TEST(StringHelpers, EndsWith) {
    struct Case {
        std::string text, suffix;
        bool expected;
    } cases[] = {
        {"abc", "abc", false}, {"abc", "", true},     {"", "", false},
        {"ab", "abc", false},  {"x.tpt", ".tpt", true}, {"x.tpt", ".TPT", false},
        {"abc", "ab", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, endsWith(c.text, c.suffix)) << c.text << " / " << c.suffix;
    }
}

// The second argument is a set of characters, not a string to match, so ba strips aab to nothing.
// Characters of the set that stand inside the text stay.
TEST(StringHelpers, Strip) {
    struct Case {
        std::string text, set, expected;
    } cases[] = {
        {" a ", whitespace, "a"},
        {"\t x y \n", whitespace, "x y"},
        {" \r\n\t ", whitespace, ""},
        {"", whitespace, ""},
        {"abc", "", "abc"},
        {"xxaxbxx", "x", "axb"},
        {"aab", "ba", ""},
        {std::string("\0a\0", 3), std::string("\0", 1), "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, strip(c.text, c.set)) << "[" << c.text << "]";
    }
}

// The text is changed in place, from left to right, and the result says whether anything was
// replaced. Matches do not overlap, so aaaa with aa to b gives bb. An empty search text counts as
// not found.
TEST(StringHelpers, Replace) {
    struct Case {
        std::string text, search, replacement;
        bool replaced;
        std::string expected;
    } cases[] = {
        {"abc", "x", "y", false, "abc"},
        {"a-b-c", "-", "--", true, "a--b--c"},
        {"aaa", "a", "aa", true, "aaaaaa"},  // inserted text is not searched again
        {"abab", "ab", "", true, ""},
        {"aaaa", "aa", "b", true, "bb"},
        {"", "a", "b", false, ""},
        {"abc", "", "x", false, "abc"},  // empty search text
        {"", "", "x", false, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(c.replaced, replace(text, c.search, c.replacement)) << c.text << " / " << c.search;
        EXPECT_EQ(c.expected, text);
    }
}

TEST(StringHelpers, CaseFoldingTouchesOnlyAsciiLetters) {
    // "Zé9-ä!" in UTF-8 plus the bytes 0x80 and 0xFF.
    const std::string mixed = "Z\xC3\xA9" "9-\xC3\xA4!\x80\xFF" "aB";
    // The literals are split before the 9 and before the last two letters because a hex escape
    // takes every hex digit that follows it.
    EXPECT_EQ("Z\xC3\xA9" "9-\xC3\xA4!\x80\xFF" "AB", to_uppercase(mixed));
    EXPECT_EQ("z\xC3\xA9" "9-\xC3\xA4!\x80\xFF" "ab", to_lowercase(mixed));
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string upper = to_uppercase(all);
    const std::string lower = to_lowercase(all);
    for (int c = 0; c < 256; ++c) {
        const bool isLower = c >= 'a' && c <= 'z';
        const bool isUpper = c >= 'A' && c <= 'Z';
        // Where char is signed, byte 0x80 would read as -128 without the cast and never equal 128.
        EXPECT_EQ(isLower ? c - 32 : c, static_cast<unsigned char>(upper[c])) << c;
        EXPECT_EQ(isUpper ? c + 32 : c, static_cast<unsigned char>(lower[c])) << c;
    }
}

// The separators form a set and empty tokens are dropped, so ",a,,b," gives a and b. With no
// separators the whole text is one token.
TEST(StringHelpers, Tokenize) {
    struct Case {
        std::string text, separators;
        std::vector<std::string> expected;
    } cases[] = {
        {",a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {"1.2.3", ".", {"1", "2", "3"}},
        {"h1, h2;h3:h4", " ,;:", {"h1", "h2", "h3", "h4"}},
        {"a:b,c", std::string(":\0,", 3), {"a", "b,c"}},
        {"a,b", std::string("\0,", 2), {"a,b"}},  // the set ends at its first NUL
        {",,,", ",", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens;
        tokenize(c.text, c.separators, tokens, 0);
        EXPECT_EQ(c.expected, tokens) << "[" << c.text << "]";
    }
}

// Tokens go after what the vector already holds, so a caller that reuses one must clear it first.
// The last argument sets no limit: 3 is passed and four tokens come.
TEST(StringHelpers, TokenizeAppendsAndIgnoresCount) {
    std::vector<std::string> tokens{"kept"};
    tokenize("a\nb\nc\nd", "\n", tokens, 3);
    EXPECT_EQ((std::vector<std::string>{"kept", "a", "b", "c", "d"}), tokens);
}

// Only a dot after the last slash counts, and the extension is what follows the last such dot. So
// .profile gives profile, while a.b/c gives nothing.
TEST(StringHelpers, ExtractExtension) {
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"archive.tar.gz", "gz"}, {"dir.d/file", ""}, {".profile", "profile"}, {"name.", ""},
        {"dir/", ""},             {"..", ""},         {".", ""},               {"a.b/c", ""},
        {"a.b/c.d", "d"},         {"", ""},           {"/x/y.html", "html"},   {"a/..", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, extractExtension(c.path)) << c.path;
    }
}

// Control bytes and 0x7F become a backslash, x and two hex digits. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text whole.
TEST(StringHelpers, PrintableEscapesControlBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("n\0l", 3), "n\\x00l"},
        {"\x1F\x7F", "\\x1F\\x7F"},
        {"back\\x0A", "back\\\\x0A"},  // a written escape stays distinguishable
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, printable(c.first)) << c.first;
    // An inner quote gets an ampersand in front, and the whole text is put in quotes.
    EXPECT_EQ("\"a\\x0Ab&\"\"", quotedPath("a\nb\""));
}

// The result points into path, so it lives only as long as the argument does. The upper bound
// allows the terminating NUL, which is where dir/ ends up.
TEST(StringHelpers, NameOnlyPointsIntoArgument) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/x/y/z.cpp", "z.cpp"}, {"c:\\src\\a\\b.cpp", "b.cpp"}, {"dir/", ""},
        {"plain.cpp", "plain.cpp"}, {"", ""}, {"a\\b/c", "c"},
    };
    for (const Case& c : cases) {
        const char* name = nameOnly(c.path);
        EXPECT_STREQ(c.expected, name) << c.path;
        EXPECT_GE(name, c.path);
        EXPECT_LE(name, c.path + std::char_traits<char>::length(c.path));
    }
    EXPECT_EQ(nullptr, nameOnly(nullptr));
}

std::string currentThreadName() {
    char buffer[64] = {0};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    return buffer;
}

// Linux keeps 15 characters plus the NUL, so the long name is cut after ConnectionWorke. A
// separate thread leaves the test runner's own name alone, and join must come before the strings
// are read.
TEST(StringHelpers, ThreadNameCutToSystemLimit) {
    std::string shortName, longName;
    std::thread([&] {
        setThreadName("worker", __FILE__, __LINE__);
        shortName = currentThreadName();
        setThreadName("ConnectionWorkerThread-12", __FILE__, __LINE__);
        longName = currentThreadName();
    }).join();
    EXPECT_EQ("worker", shortName);
    EXPECT_EQ("ConnectionWorke", longName);
}

// A group starts with * and the rest is the suffix that a longer name must end in. Unlike
// endsWith, hasSuffix refuses an empty suffix, so a bare * is a group but does not match d1.grp.
TEST(GroupName, SuffixGroupAndMatch) {
    EXPECT_TRUE(GroupName::match("d1.grp", "*.grp"));
    EXPECT_FALSE(GroupName::match(".grp", "*.grp"));  // not strictly longer
    EXPECT_FALSE(GroupName::match("d1.grp", "d1.grp"));  // not a group
    EXPECT_FALSE(GroupName::match("d1.grp", "*"));       // empty suffix
    EXPECT_FALSE(GroupName::match("d1.grx", "*.grp"));
    EXPECT_FALSE(GroupName::match(nullptr, "*.grp"));
    EXPECT_FALSE(GroupName::match("d1.grp", nullptr));

    EXPECT_TRUE(GroupName::isGroup("*x"));
    EXPECT_TRUE(GroupName::isGroup("*"));
    EXPECT_FALSE(GroupName::isGroup("x*"));
    EXPECT_FALSE(GroupName::isGroup(""));
    EXPECT_FALSE(GroupName::isGroup(nullptr));

    EXPECT_FALSE(GroupName::hasSuffix("abc", ""));
    EXPECT_FALSE(GroupName::hasSuffix("abc", "abc"));
    EXPECT_TRUE(GroupName::hasSuffix("abc", "bc"));
    EXPECT_FALSE(GroupName::hasSuffix("abc", "Bc"));
}

TEST(GroupName, NoDomainGoesUnencrypted) {
    EXPECT_FALSE(GroupName::isUnencryptedDevice("device.example"));
    EXPECT_FALSE(GroupName::isUnencryptedDevice(""));
    EXPECT_FALSE(GroupName::isUnencryptedDevice(nullptr));
}

}  // namespace
}  // namespace telvo
