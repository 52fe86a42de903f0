/*
 * Checks how log masks decide which statements are written, how setting strings such as
 * "framing.trace" change those masks, and what a written line looks like. Statements go through
 * the handle of module FRAMING declared below, pass that module's mask and end up in a capture
 * that the tests read back. The masks are shared by the whole process, so the fixture sets them to
 * known values before each of its tests and restores them afterwards. Output is unbuffered, which
 * lets a test look at the capture directly after a statement.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/log.h"
#include "base/log_output.h"
#include "support/log_capture.h"

// Declares the handle that TLOG uses in this file. The prefix tests expect this module's name in
// the line, and the gating tests rely on its default level, warn.
TELVO_LOG_MODULE(FRAMING);

namespace telvo {
namespace {

using L = LogMask;

// Every test starts from the default masks, writes synchronously and sees its own lines only.
class LogTest : public ::testing::Test {
protected:
    // Also called by hand from a table test, to put masks and capture back between rows.
    void SetUp() override {
        LogHandle h(nullptr, 0, Log::LOG);
        h.useUnbufferedLog();
        saved_ = std::make_unique<LogSetting>(true);
        for (int m = 0; m < Log::MODULE_COUNT; ++m) {
            // Enabling a value of several bits only adds them, so the old mask is cleared first.
            // Then CONFIG and LOG get 0x10F, which reaches to info, and the other modules 0x107,
            // which reaches to warn.
            Log::disableEnum(static_cast<Log::module_t>(m), L::all, __FILE__, __LINE__);
            Log::enableEnum(static_cast<Log::module_t>(m), m <= Log::LOG ? 0x10F : 0x107, __FILE__, __LINE__);
        }
        // Comes last because changing masks can itself write log lines, which would spoil the
        // counts in the tests.
        capture_->clear();
    }
    // Members are destroyed in reverse order, so capture_ would go before saved_. Resetting saved_
    // here restores the masks while the capture is still in place.
    void TearDown() override { saved_.reset(); }

    static L::log_t maskOf(Log::module_t m) {
        LogHandle h(nullptr, 0, m);
        return h.handle()->get();
    }
    // Sets the exact mask when the value has several bits. A single level such as L::warn would be
    // taken as a threshold instead, as the table below shows.
    static void setMask(Log::module_t m, L::log_t value) {
        Log::disableEnum(m, L::all, __FILE__, __LINE__);
        Log::enableEnum(m, value, __FILE__, __LINE__);
    }

    std::unique_ptr<LogSetting> saved_;
    test::ScopedCapture capture_;
};

struct MaskCase {
    L::log_t before;
    L::log_t level;
    bool enable;
    L::log_t after;
};

// The low seven bits form a threshold. Enabling a level sets it and all lower bits and clears the
// higher ones: warn turns 0x11F into 0x107. Disabling a level leaves those below it: info turns
// 0x11F into 0x107. Enabling trace or log also sets thrd (0x800), so 0x107 becomes 0x93F, and
// disabling trace leaves thrd on (0x91F). User bits, and values of several bits, are simply added
// or removed: 0x107 without 0x3 is 0x104.
TEST_F(LogTest, EnableAndDisableFollowTheThresholdTable) {
    const MaskCase cases[] = {
        {0x107, L::fatal, true, 0x101},   {0x107, L::error, true, 0x103},  {0x107, L::warn, true, 0x107},
        {0x107, L::info, true, 0x10F},    {0x107, L::debug, true, 0x11F},  {0x107, L::trace, true, 0x93F},
        {0x107, L::log, true, 0x97F},     {0x11F, L::warn, true, 0x107},   {0x11F, L::fatal, false, 0x100},
        {0x11F, L::error, false, 0x101},  {0x11F, L::info, false, 0x107},  {0x93F, L::trace, false, 0x91F},
        {0x97F, L::log, false, 0x93F},    {0x107, L::user1, true, 0x10107}, {0x10107, L::user1, false, 0x107},
        {0x107, 0, true, 0x107},          {0x107, 0x3, true, 0x107},       {0x107, 0x3, false, 0x104},
        // thrd already on: enabling trace must not carry into the next bit (0x800 + 0x800 = 0x1000).
        {0x907, L::trace, true, 0x93F},   {0x907, L::log, true, 0x97F},
    };
    for (const MaskCase& c : cases) {
        setMask(Log::STUN, c.before);
        // Makes sure that the starting mask was really reached; otherwise a wrong result would be
        // blamed on the step under test.
        ASSERT_EQ(maskOf(Log::STUN), c.before);
        if (c.enable) {
            Log::enableEnum(Log::STUN, c.level, __FILE__, __LINE__);
        } else {
            Log::disableEnum(Log::STUN, c.level, __FILE__, __LINE__);
        }
        EXPECT_EQ(maskOf(Log::STUN), c.after) << std::hex << "before 0x" << c.before << " level 0x" << c.level
                                                 << (c.enable ? " enable" : " disable");
    }
}

TEST_F(LogTest, EnableAnswersWhetherTheLevelWasAlreadyOn) {
    LogHandle h(nullptr, 0, Log::STUN);
    // The calls build on each other: warn is on by default, user2 is off until the second call
    // turns it on, and so the third finds it on.
    EXPECT_TRUE(h.enable(L::warn, __FILE__, __LINE__));
    EXPECT_FALSE(h.enable(L::user2, __FILE__, __LINE__));
    EXPECT_TRUE(h.disable(L::user2, __FILE__, __LINE__));
}

struct SettingCase {
    const char* item;
    Log::module_t module;
    L::log_t expected;
    const char* message;  // expected log line text, or "" for none
};

// An item is a module and a level joined by '.' or '-', in any case, with '!' or '~' before the
// level to negate it. Negation sets the threshold just below the level even if the mask was lower
// before: "framing.!debug" starts at warn (0x107) and ends at info (0x10F).
TEST_F(LogTest, SettingItemsSelectModulesAndLevels) {
    const SettingCase cases[] = {
        {"framing.trace", Log::FRAMING, 0x93F, "Log level in module FRAMING set to: trace"},
        {"FRAMING.INFO", Log::FRAMING, 0x10F, "Log level in module FRAMING set to: info"},
        {"Framing.Warning", Log::FRAMING, 0x107, ""},  // already at warn: nothing changes, nothing said
        {"framing-debug", Log::FRAMING, 0x11F, "Log level in module FRAMING set to: debug"},
        {"framing.!debug", Log::FRAMING, 0x10F, "Log level in module FRAMING set to: info"},
        {"app.info", Log::APP, 0x10F, "Log level in module APP set to: info"},
        {"APP_TEST.info", Log::APP_TEST, 0x10F, "Log level in module APP_TEST set to: info"},
        {"automatlst.info", Log::AUTOMATLST, 0x10F, "Log level in module AUTOMATLST set to: info"},
        {"streams.debug", Log::STREAM, 0x11F, "Log level in module STREAM set to: debug"},
        {"api.user1", Log::API, 0x10107, "Log in module API enabled for type: user1"},
        {"api.~user1", Log::API, 0x107, ""},
    };
    for (const SettingCase& c : cases) {
        // Each row starts again from the default masks and an empty capture, so the order of the
        // rows does not matter.
        SetUp();
        Log::enableString(c.item, __FILE__, __LINE__);
        EXPECT_EQ(maskOf(c.module), c.expected) << c.item;
        if (*c.message) {
            EXPECT_EQ(capture_->count(c.message), 1u) << c.item;
        }
    }
}

TEST_F(LogTest, NegatedItemLowersTheThreshold) {
    Log::enableString("framing.trace", __FILE__, __LINE__);
    capture_->clear();
    Log::enableString("framing.!info", __FILE__, __LINE__);
    // Compares the threshold bits only, since thrd, switched on by trace, is not touched by
    // lowering the level.
    EXPECT_EQ(maskOf(Log::FRAMING) & 0x7F, 0x07u);
    EXPECT_TRUE(capture_->contains("Log level in module FRAMING set to: warn"));
    Log::disableString("framing.!info", __FILE__, __LINE__);  // double inversion enables
    EXPECT_EQ(maskOf(Log::FRAMING) & 0x7F, 0x0Fu);
}

TEST_F(LogTest, StarCoversAllButConfigAndLogWithOneMessage) {
    Log::enableString("*.debug", __FILE__, __LINE__);
    // The loop starts at DEFAULT because CONFIG and LOG are exempt from the star; their masks are
    // checked separately below.
    for (int m = Log::DEFAULT; m < Log::MODULE_COUNT; ++m) {
        EXPECT_EQ(maskOf(static_cast<Log::module_t>(m)), 0x11Fu) << m;
    }
    EXPECT_EQ(maskOf(Log::CONFIG), 0x10Fu);
    EXPECT_EQ(maskOf(Log::LOG), 0x10Fu);
    EXPECT_EQ(capture_->count("Log level in all modules set to: debug"), 1u);
    // This text begins the message for a single module, so a count of 0 shows that the one summary
    // line replaces them all.
    EXPECT_EQ(capture_->count("Log level in module"), 0u);
    capture_->clear();
    Log::enableString("*.!debug", __FILE__, __LINE__);
    EXPECT_EQ(capture_->count("Log level in all modules set to: info"), 1u);
    // Here '-' stands after the dot and negates. Removing all clears the whole mask to 0, not just
    // the threshold bits, and still passes over LOG.
    Log::enableString("*.-all", __FILE__, __LINE__);
    EXPECT_EQ(maskOf(Log::API), 0u);
    EXPECT_EQ(maskOf(Log::LOG), 0x10Fu);
}

// There are two messages. The one with "parameter" quotes the item whole when no level follows the
// module; the one with "parameters" quotes both halves when either is not recognised. For ".info"
// the module half is empty, hence the two spaces. The names forcd and none exist for display but
// are refused as settings.
TEST_F(LogTest, InvalidItemsAreReportedAndChangeNothing) {
    const struct {
        const char* item;
        const char* message;
    } cases[] = {
        {"framing", "Log enable parameter invalid: framing"},
        {"framing.", "Log enable parameter invalid: framing."},
        {"framing.!", "Log enable parameter invalid: framing.!"},
        {"framing.verbose", "Log enable parameters invalid: framing verbose"},
        {"foo.info", "Log enable parameters invalid: foo info"},
        {".info", "Log enable parameters invalid:  info"},
        {"framing.forcd", "Log enable parameters invalid: framing forcd"},
        {"framing.none", "Log enable parameters invalid: framing none"},
    };
    for (const auto& c : cases) {
        capture_->clear();
        Log::enableString(c.item, __FILE__, __LINE__);
        EXPECT_EQ(maskOf(Log::FRAMING), 0x107u) << c.item;
        EXPECT_EQ(capture_->count(c.message), 1u) << c.item;
    }
}

TEST_F(LogTest, LevelNames) {
    const struct {
        L::log_t v;
        const char* name;
    } names[] = {{0, "none"},          {L::fatal, "fatal"}, {L::warn, "warn"},   {L::log, "log"},
                 {0x80, "????"},       {0x3, "????"},       {L::thrd, "thrd"},   {L::forcd, "forcd"},
                 {L::trffc, "trffc"},  {L::all, "all"},     {L::user4, "user4"}, {L::queue, "queue"}};
    for (const auto& n : names) EXPECT_STREQ(L::name(n.v), n.name) << n.v;
    L::log_t v = 0;
    EXPECT_TRUE(Log::convert("WARNING", &v));
    EXPECT_EQ(v, L::warn);
    EXPECT_FALSE(Log::convert("forcd", &v));
    // This form of convert returns its second argument when the name is unknown, where the other
    // one reports failure through its result.
    EXPECT_EQ(Log::convert("bogus", L::debug), L::debug);
}

// The first statement is dropped for good: raising the level later affects only statements made
// after it.
TEST_F(LogTest, DefaultMasksGateStatementsByModule) {
    TLOG(L::info) << "framing info";  // FRAMING is at warn by default
    TLOG(L::warn) << "framing warn";
    EXPECT_FALSE(capture_->contains("framing info"));
    EXPECT_TRUE(capture_->contains("framing warn"));
    Log::enableString("*.info", __FILE__, __LINE__);
    TLOG(L::info) << "framing info now";
    EXPECT_TRUE(capture_->contains("framing info now"));
}

// A statement unbraced under an if, alone (the form gcc warned about while the statement was
// itself an if with an else) and followed by the caller's own else. This file is built with
// -Werror=dangling-else, so a statement that brings its own else no longer builds here.
TEST_F(LogTest, StatementStandsUnbracedUnderAnIf) {
    struct Case {
        bool condition;
        L::log_t level;
        bool written;
    };
    const Case cases[] = {
        {true, L::warn, true},
        {true, L::info, false},  // FRAMING is at warn: the statement is off
        {false, L::warn, false},
        {false, L::info, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "condition " << c.condition << " level 0x" << std::hex << c.level);
        capture_->clear();
        if (c.condition)
            TLOG(c.level) << "alone";
        // Shows whose else it is. With the condition true and the level off, as in the second row,
        // an else claimed by the macro would run and set this to true.
        bool elseTaken = false;
        if (c.condition)
            TLOG(c.level) << "with an else";
        else
            elseTaken = true;
        EXPECT_EQ(elseTaken, !c.condition);
        EXPECT_EQ(capture_->count("alone"), c.written ? 1u : 0u);
        EXPECT_EQ(capture_->count("with an else"), c.written ? 1u : 0u);
        // The two statements must account for all the lines, so nothing else was written along the
        // way.
        EXPECT_EQ(capture_->lines().size(), c.written ? 2u : 0u);
    }
}

TEST_F(LogTest, LinePrefixHasTimeThreadModuleLevelFileAndLine) {
    // Has to stay directly above the statement, because the line number in the prefix is compared
    // with this value.
    int line = __LINE__ + 1;
    TLOG(L::warn) << "MESSAGE";
    auto lines = capture_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    std::smatch m;
    // Module and level are padded with underscores to a fixed width, FRAMING to ten characters and
    // warn to five. The group captures the line number for the check below.
    ASSERT_TRUE(std::regex_match(l, m, std::regex(R"(\d{6}-\d\d:\d\d:\d\d\.\d{3} \{[0-9a-f]{8,}\} \[___FRAMING,warn_\] log_test\.cpp\((\d+)\): +MESSAGE)")))
        << l;
    EXPECT_EQ(std::stoi(m[1]), line);
    // With a short file name the spaces after the colon fill the prefix up, so that messages begin
    // in the same column.
    EXPECT_EQ(l.find("MESSAGE"), static_cast<size_t>(Log::widthFixed())) << l;
}

TEST_F(LogTest, LongPrefixIsFollowedDirectlyByTheMessage) {
    LogHandle h(nullptr, 0, Log::CONNECTION);
    // With 80 letters the file name is longer than the fixed width allows. It is neither cut nor
    // padded, and only the directory is dropped.
    std::string file = "/src/" + std::string(80, 'f') + ".cpp";
    { Log(file.c_str(), 7, L::error, h.handle()) << "MSG"; }
    auto lines = capture_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[CONNECTION,error] " + std::string(80, 'f') + ".cpp(7): MSG"), std::string::npos)
        << lines[0];
}

TEST_F(LogTest, TrailingNewlinesAreDroppedAndRawEntriesHaveNoPrefix) {
    TLOG(L::error) << "text\n\n\n";
    { Log() << "raw echo"; }
    auto lines = capture_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "text");
    // Even a raw entry begins with the time stamp, and 19 is the length of one such as
    // 240131-14:05:09.123.
    EXPECT_EQ(lines[1].substr(19), "raw echo");
}

TEST_F(LogTest, FiltersSelectLevels) {
    test::CapturingOutput out;
    EXPECT_TRUE(out.included(L::trace));
    // Both arguments name what is to be left out: info and user1 are refused afterwards, while
    // warn and user2 still pass.
    EXPECT_TRUE(out.setFilter(L::info, L::user1));
    EXPECT_TRUE(out.included(L::warn));
    EXPECT_FALSE(out.included(L::info));
    EXPECT_FALSE(out.included(L::user1));
    EXPECT_TRUE(out.included(L::user2));
    EXPECT_FALSE(out.setFilter(L::user2, 0));
}

TEST_F(LogTest, DuplicateInstallIsIgnoredAndReported) {
    LogHandle h(nullptr, 0, Log::LOG);
    test::CapturingOutput* extra = new test::CapturingOutput("extra");
    EXPECT_TRUE(h.install(extra, true, __FILE__, __LINE__));
    // Raises the level of module LOG before the second install, so that the mask does not hold
    // back the report about the duplicate.
    Log::enableString("log.trace", __FILE__, __LINE__);
    // Installing the same output again still answers true, but adds no second entry to the list of
    // adapters.
    EXPECT_TRUE(h.install(extra, true, __FILE__, __LINE__));
    EXPECT_TRUE(capture_->contains("Log Adapter installation ignored (duplicate): extra"));
    std::list<Log::LogAdapterId> adapters;
    Log::getAdapters(adapters);
    EXPECT_EQ(std::count_if(adapters.begin(), adapters.end(), [](auto& a) { return a.name == "extra"; }), 1);
    // Must come before the delete, or the log core would keep a pointer to a dead object. The
    // second call answers false because the output is no longer installed.
    EXPECT_TRUE(h.uninstall(extra, __FILE__, __LINE__));
    EXPECT_FALSE(h.uninstall(extra, __FILE__, __LINE__));
    delete extra;
}

// Module LOG is silenced completely first, yet all four lines come out, each with the file and
// line handed to logStack.
TEST_F(LogTest, StackBannerIsWrittenWhateverTheMasks) {
    Log::enableString("log.-all", __FILE__, __LINE__);
    EXPECT_EQ(logStack(-1, "/x/y.cpp", 12, nullptr, "extra "), 0);
    auto lines = capture_->lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string rule(73, '=');
    const std::string expected[] = {"STACK DUMP", rule, "extra No stack trace on this platform yet", rule};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(lines[i].find("y.cpp(12): "), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - expected[i].size()), expected[i]) << lines[i];
    }
}

TEST_F(LogTest, FatalReachesTheConsoleBeforeTheStatementEnds) {
    testing::internal::CaptureStdout();
    TLOG(L::fatal) << "the end is near";
    // Read straight after the statement with no flush in between, so the text must already be on
    // standard output by then.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[___FRAMING,fatal] log_test.cpp("), std::string::npos) << out;
    EXPECT_NE(out.find("the end is near\n"), std::string::npos);
    EXPECT_TRUE(capture_->contains("the end is near"));
    LogHandle h(nullptr, 0, Log::LOG);
    // The fatal statement left a console output installed. It is removed again here, so later
    // tests do not write to the console.
    EXPECT_NE(h.getCout(), nullptr);
    EXPECT_TRUE(h.uninstallCout(__FILE__, __LINE__));
}

TEST_F(LogTest, SavedMasksAreRestored) {
    {
        LogSetting s(true);
        Log::enableString("*.trace", __FILE__, __LINE__);
        EXPECT_EQ(maskOf(Log::API) & 0x7F, 0x3Fu);
    }
    // The inner object restored the masks when its scope ended. The whole mask is compared this
    // time, so thrd, which trace had switched on, must be gone as well.
    EXPECT_EQ(maskOf(Log::API), 0x107u);
    EXPECT_TRUE(capture_->contains("Complete Logmask restored"));
}

TEST(LogTimeStamp, CutsToMillisecondsWithoutRounding) {
    struct tm t = {};
    // Years count from 1900 and months from 0, so this is 31 January 2024.
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    // Leaves it to mktime to find out whether daylight saving time applies; the fields are local
    // time, as is the stamp.
    t.tm_isdst = -1;
    // With 123999 microseconds rounding would give .124, while cutting gives .123.
    auto tp = std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::microseconds(123999);
    EXPECT_EQ(LogUtil::makeStampString(tp), "240131-14:05:09.123");
}

}  // namespace
}  // namespace telvo
