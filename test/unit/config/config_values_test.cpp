// The item kinds: text forms, parsing rules and the update results the file reader relies on.

#include <gtest/gtest.h>

#include "base/config_values.h"
#include "base/configuration.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

struct ParseCase {
    const char* text;
    bool valid;
    long long value;  // for valid texts
};

// Calls fromString directly with a fresh out for each case, so no case sees the result of another.
// The number is compared only when the item accepted a text that is meant to be valid; a wrong
// verdict is already reported by the line before.
template <class Item>
void checkParses(const std::vector<ParseCase>& cases) {
    Item item(typename Item::value_type(), false);
    for (const ParseCase& c : cases) {
        typename Item::value_type out{};
        const bool ok = item.fromString(c.text, out);
        EXPECT_EQ(ok, c.valid) << "'" << c.text << "'";
        if (ok && c.valid) {
            EXPECT_EQ(static_cast<long long>(out), c.value) << "'" << c.text << "'";
        }
    }
}

// Words match in any letter case. Other texts are read as numbers, where zero is false and the
// rest true: "2" gives 1 and "00" gives 0. 4294967296 is 2^32; it is refused, not cut down to 32
// bits, which would make it 0.
TEST(ConfigValues, BoolWordsAndNumbers) {
    checkParses<ConfigBool>({{"Yes", true, 1}, {"ON", true, 1}, {"TRUE", true, 1}, {"No", true, 0},
                             {"off", true, 0}, {"2", true, 1}, {"00", true, 0}, {"+1", true, 1},
                             {"-1", false, 0}, {"y", false, 0}, {"enabled", false, 0}, {"", false, 0},
                             {"1 ", false, 0}, {"4294967296", false, 0}});
}

// Each type is tried at its largest value or close to it, and just past its range: 255 and 256,
// 65535 and 65536, and 2^64 for a 64-bit size. "-0" is refused although its value would fit, so
// the minus sign itself is what counts. A leading zero doesn't mean octal: "010" is 10, not 8.
TEST(ConfigValues, UnsignedRanges) {
    checkParses<ConfigByte>({{"255", true, 255}, {"256", false, 0}, {"-1", false, 0}, {"+7", true, 7},
                             {"0x10", false, 0}});
    checkParses<ConfigWord>({{"65535", true, 65535}, {"65536", false, 0}, {"-0", false, 0}, {"010", true, 10}});
    checkParses<ConfigSize>({{"10000", true, 10000}, {"18446744073709551616", false, 0}, {"-5", false, 0}});
}

// Whitespace is accepted in front but not behind: "\t5" is 5, "5\t" is refused. Both ends of the
// 32-bit range parse, and one above the upper end fails.
TEST(ConfigValues, SignedInt) {
    checkParses<ConfigInt>({{"+7", true, 7}, {"-7", true, -7}, {"2147483647", true, 2147483647},
                            {"2147483648", false, 0}, {"-2147483648", true, -2147483648LL}, {"7x", false, 0},
                            {"010", true, 10}, {"\t5", true, 5}, {"5\t", false, 0}, {"", false, 0},
                            {"0x10", false, 0}});
}

TEST(ConfigValues, PrintsDecimal) {
    EXPECT_EQ(ConfigBool(true, false).toString(false), "1");
    EXPECT_EQ(ConfigBool(false, false).toString(false), "0");
    // A byte has to print as a number; streamed as a character type, 200 would come out as a
    // single character.
    EXPECT_EQ(ConfigByte(200, false).toString(false), "200");
    EXPECT_EQ(ConfigInt(-42, false).toString(false), "-42");
    EXPECT_EQ(ConfigSize(10000, false).toString(true), "10000");
}

// The result is 0 for a refused text, 1 for an unchanged value and 2 for a change. Only on 2 is
// the argument overwritten, with the text of the old value: "8" goes in and "7" comes out. Values
// are compared, not texts, so "07" counts as unchanged for 7.
TEST(ConfigValues, UpdateWithStringReportsOldValue) {
    ConfigInt item(7, false);
    std::string same = "07";
    EXPECT_EQ(item.updateWithString(same), 1);
    EXPECT_EQ(same, "07");
    std::string changed = "8";
    EXPECT_EQ(item.updateWithString(changed), 2);
    EXPECT_EQ(changed, "7");
    EXPECT_EQ(item.getValue(false), 8);
    // getValue(true) gives the default, which stays 7 whatever is set.
    EXPECT_EQ(item.getValue(true), 7);
    std::string bad = "x";
    EXPECT_EQ(item.updateWithString(bad), 0);
    EXPECT_EQ(bad, "x");
    EXPECT_EQ(item.getValue(false), 8);
    EXPECT_FALSE(item.isDefault());
    EXPECT_FALSE(item.setFromString("nope"));
    // isDefault compares the current value with the default, so setting 7 again makes it true even
    // after a change.
    EXPECT_TRUE(item.setFromString("7"));
    EXPECT_TRUE(item.isDefault());
}

TEST(ConfigValues, StringDefaultIsCaseSensitive) {
    ConfigString item("automatic", false);
    ASSERT_TRUE(item.setFromString("Automatic"));
    EXPECT_FALSE(item.isDefault());
    // Spaces at the ends and the equals sign belong to the value and aren't trimmed or split off.
    ASSERT_TRUE(item.setFromString(" a = b "));
    EXPECT_EQ(item.getValue(false), " a = b ");
}

// The text is a std::string and not a const char*, so the case with a NUL in the middle keeps all
// three of its bytes.
struct TextCase {
    std::string text;
    bool valid;
};

// A text value becomes a line of the configuration file: a line break in it would add lines
// of its own, and NUL or another control character has no business in a setting. The tab is
// kept (it cannot end a line).
TEST(ConfigValues, TextItemsRefuseControlCharacters) {
    const TextCase cases[] = {
        {"example.org\nsyslogHost=203.0.113.9", false},
        {"a\rb", false},
        {"a\r\n", false},
        {std::string("a\0b", 3), false},
        {"\x1b[31mred", false},
        {"\x01", false},
        {"a\vb", false},
        {"a\fb", false},
        {"del\x7f", false},
        {"tab\tkept", true},
        {" a = b ", true},
        {"gr\xc3\xbc\xc3\x9f", true},  // UTF-8 stays
        {"", true},
    };
    for (const TextCase& c : cases) {
        // New items for each case, so a refused text must leave "before" or "/before" in place. No
        // case uses either text, which is why the comparisons with c.text below tell a refusal
        // from an accepted value.
        ConfigString text("before", false);
        ConfigUrlStr url("/before", false, false);
        EXPECT_EQ(text.setFromString(c.text), c.valid) << c.text;
        EXPECT_EQ(url.setFromString(c.text), c.valid) << c.text;
        // Works on a copy because updateWithString replaces its argument with the old value when
        // the item changes.
        std::string update = c.text;
        ConfigString updated("before", false);
        EXPECT_EQ(updated.updateWithString(update) != 0, c.valid) << c.text;
        EXPECT_EQ(text.getValue(true), "before");
        EXPECT_EQ(text.asSaveString(false) == c.text, c.valid) << c.text;
        // asSaveString gives the path as it was set. getValue would put scheme and host in front
        // and never equal c.text.
        EXPECT_EQ(url.asSaveString(false) == c.text, c.valid) << c.text;
        EXPECT_EQ(holdsControlCharacter(c.text), !c.valid) << c.text;
    }
}

struct ListCase {
    const char* text;
    bool valid;
    std::vector<int> values;
};

// Space, comma, semicolon and full stop all separate entries, and empty entries are dropped. So
// "1.5" is the two ports 1 and 5, and a text of separators alone is a valid empty list.
TEST(ConfigValues, PortLists) {
    const std::vector<ListCase> cases = {
        {"5566, 5567", true, {5566, 5567}},
        {"5566;5567", true, {5566, 5567}},
        {"", true, {}},
        {" ,;. ", true, {}},
        {"1.5", true, {1, 5}},
        {"007", true, {7}},
        {"65535", true, {65535}},
        {"65536", false, {}},        // not a port
        {"99999999999", false, {}},  // would overflow
        {"-5", false, {}},           // a sign is not a separator
        {"+5", false, {}},
        {"5566,abc", false, {}},
        {"5566x", false, {}},
    };
    for (const ListCase& c : cases) {
        ConfigListInt item("1,2", false);
        // The 42 shows what fromString does with its output: a refused text leaves it untouched,
        // and an accepted one replaces the list instead of adding to it, so "" ends with an empty
        // list.
        std::vector<int> out = {42};
        const bool ok = item.fromString(c.text, out);
        EXPECT_EQ(ok, c.valid) << "'" << c.text << "'";
        EXPECT_EQ(out, c.valid ? c.values : std::vector<int>{42}) << "'" << c.text << "'";
    }
}

TEST(ConfigValues, ListDefaultAndPrinting) {
    ConfigListInt item("5566", false);
    EXPECT_EQ(item.getValue(true), std::vector<int>{5566});
    ASSERT_TRUE(item.setFromString("5566 5567"));
    EXPECT_EQ(item.toString(false), "5566,5567");
    // setValue takes numbers that the parser would refuse as text, and a negative entry prints
    // with its sign.
    item.setValue({-3, 4});
    EXPECT_EQ(item.toString(false), "-3,4");
    ASSERT_TRUE(item.setFromString(""));
    EXPECT_EQ(item.toString(false), "");
    // Differs from the stored list only in its separator, so it parses to the same ports and the
    // update reports 1, unchanged.
    std::string unchanged = "5566, 5567";
    ASSERT_TRUE(item.setFromString("5566,5567"));
    EXPECT_EQ(item.updateWithString(unchanged), 1);
}

// Composing a URL reads keys that a configuration file can set, and reading those stops the
// process until a file has been read. The suite therefore reads once, from a new directory without
// a file, which leaves the defaults in force.
class ConfigUrl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        ASSERT_TRUE(Configuration::instance->readConfigFile(dir_->path(), true, ""));
    }
    static void TearDownTestSuite() { delete dir_; }
    // Static because the suite's set-up and tear-down run without a test object.
    static test::TempDir* dir_;
};
test::TempDir* ConfigUrl::dir_ = nullptr;

TEST_F(ConfigUrl, ComposesSchemeHostAndPath) {
    Configuration& config = *Configuration::instance;
    const std::string base = config.portalUrlScheme(false) + config.urlPortalHost(false);
    EXPECT_EQ(base, "https://my.unconfigured.invalid");
    EXPECT_EQ(config.urlWww(false), base);
    EXPECT_EQ(config.urlSupport(false), base + "/service/support/submit");

    ConfigUrlStr slash("/x", false, false);
    EXPECT_EQ(slash.getValue(false), base + "/x");
    EXPECT_EQ(slash.asSaveString(false), "/x");
    // An empty path adds nothing, not even a slash.
    ConfigUrlStr empty("", false, false);
    EXPECT_EQ(empty.getValue(false), base);
    // The default URL is built from the other keys' defaults: urlPortalHost's is empty.
    EXPECT_EQ(slash.getValue(true), "https:///x");
}

}  // namespace
}  // namespace telvo
