#include <gtest/gtest.h>
#include <thread>

#include <boost/filesystem.hpp>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/log_output.h"
#include "wait_for.h"

TELVO_LOG_MODULE(APP);

using telvo::LogHandle;
using telvo::LogMask;
using telvo_test::waitFor;
namespace fs = boost::filesystem;

namespace {

LogHandle control(nullptr, 0, telvo::Log::LOG);

// Collects what a callback output receives, with the name of the thread that delivered it.
struct Collected {
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    std::vector<size_t> lengths;

    void add(const char* line, size_t len) {
        std::lock_guard<std::mutex> l(m);
        lines.emplace_back(line);
        lengths.push_back(len);
        threads.push_back(std::this_thread::get_id());
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return lines.size();
    }
    // Index of the first line containing the text, or -1.
    int find(const std::string& text) {
        std::lock_guard<std::mutex> l(m);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
};

class LogOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh core and back end per test.
        LogHandle::stop();
        LogHandle::start();
        dir_ = fs::temp_directory_path() / fs::unique_path("telvo-log-%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        LogHandle::stop();
        LogHandle::start();
        fs::remove_all(dir_);
    }
    telvo::LogOutputCallback* callbackOutput(Collected& c, const char* name = "cb") {
        return new telvo::LogOutputCallback(name, [&c](const char* l, size_t n) { c.add(l, n); });
    }
    fs::path dir_;
    // Outputs call into these until TearDown stops the back end, so they live in the fixture.
    Collected c;
    telvo_test::Gate gate;
    std::atomic<bool> blocked{false};
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(LogOutputTest, EntriesBeforeActivationAreWrittenInOrderByTheLogThread) {
    TLOG_WARN << "early one";
    TLOG_WARN << "early two";
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    ASSERT_TRUE(waitFor([&] { return c.find("early two") >= 0; }));
    EXPECT_LT(c.find("early one"), c.find("early two"));
    std::lock_guard<std::mutex> l(c.m);
    EXPECT_NE(std::this_thread::get_id(), c.threads[0]);  // written by the log thread
}

TEST_F(LogOutputTest, CallbackGetsLineWithoutNewlinesAndItsLength) {
    control.useUnbufferedLog();
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    TLOG_WARN << "ends in newlines\n\n\n";
    int i = c.find("ends in newlines");
    ASSERT_GE(i, 0);  // synchronous: present when the statement returned
    std::lock_guard<std::mutex> l(c.m);
    const std::string& line = c.lines[i];
    EXPECT_EQ(line.size(), c.lengths[i]);
    EXPECT_EQ('s', line.back());
    // 19-character time stamp, then the prefix padded to column 87.
    EXPECT_EQ(' ', line[19]);
    EXPECT_EQ("ends in newlines", line.substr(87));
    EXPECT_NE(std::string::npos, line.find("[_______APP,warn_] log_output_test.cpp("));
    EXPECT_EQ(std::this_thread::get_id(), c.threads[i]);
}

TEST_F(LogOutputTest, DuplicateInstallKeepsOneCopy) {
    control.useUnbufferedLog();
    control.enable(LogMask::trace, __FILE__, __LINE__);
    auto* out = callbackOutput(c, "twice");
    control.install(out, true, __FILE__, __LINE__);
    control.install(out, true, __FILE__, __LINE__);
    EXPECT_GE(c.find("Log Adapter installation ignored (duplicate): twice"), 0);
    std::list<telvo::Log::LogAdapterId> adapters;
    telvo::Log::getAdapters(adapters);
    ASSERT_EQ(1u, adapters.size());
    EXPECT_EQ("twice", adapters.front().name);
}

TEST_F(LogOutputTest, UnbufferedWritesOnTheCallingThreadAndStopsTheLogThread) {
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    TLOG_WARN << "threaded";
    ASSERT_TRUE(waitFor([&] { return c.find("threaded") >= 0; }));
    control.useUnbufferedLog();
    TLOG_WARN << "synchronous";
    int i = c.find("synchronous");
    ASSERT_GE(i, 0);
    std::lock_guard<std::mutex> l(c.m);
    EXPECT_EQ(std::this_thread::get_id(), c.threads[i]);
}

TEST_F(LogOutputTest, MemoryBeforeActivationKeepsTheNewestEntries) {
    const int total = static_cast<int>(telvo::LogOutputIf::maxQueued) + 50;
    for (int i = 0; i < total; ++i) TLOG_WARN << "pre " << i << ".";
    control.useUnbufferedLog();
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    // The oldest went; the newest are there, up to the bound.
    EXPECT_LT(c.find("pre 0."), 0);
    EXPECT_LT(c.find("pre 49."), 0);
    EXPECT_GE(c.find("pre 60."), 0);
    EXPECT_GE(c.find("pre " + std::to_string(total - 1) + "."), 0);
    EXPECT_LE(c.count(), telvo::LogOutputIf::maxQueued + 5);
}

TEST_F(LogOutputTest, LogThreadDropsABacklogAboveTheLimit) {
    control.install(new telvo::LogOutputCallback("blocking",
                                                 [&](const char* l, size_t n) {
                                                     if (!blocked.exchange(true)) gate.wait();
                                                     c.add(l, n);
                                                 }),
                    true, __FILE__, __LINE__);
    TLOG_WARN << "first";
    ASSERT_TRUE(waitFor([&] { return blocked.load(); }));
    const int backlog = static_cast<int>(telvo::LogOutputIf::maxQueued) + 5;
    for (int i = 0; i < backlog; ++i) TLOG_WARN << "backlog " << i;
    gate.open();
    ASSERT_TRUE(waitFor([&] {
        return c.find("Log queue cleared since it was larger than maximum allowed queue size 10000 the size was") >= 0;
    }));
    EXPECT_LT(c.count(), 100u);
}

TEST_F(LogOutputTest, QueueTraceOfTheLogModuleDoesNotFeedTheDrain) {
    control.enable(LogMask::queue, __FILE__, __LINE__);
    control.useUnbufferedLog();
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    size_t before = c.count();
    TLOG_WARN << "one line";
    EXPECT_GE(c.find("one line"), 0);
    EXPECT_LE(c.count() - before, 3u);
}

TEST_F(LogOutputTest, FileOutputAndFilter) {
    fs::path file = dir_ / "out.txt";
    auto* out = new telvo::LogOutputFile("out", file.string(), 1000000, 5);
    EXPECT_EQ(file.string(), out->persistentName());
    ASSERT_TRUE(out->setFilter(LogMask::warn, 0));  // fatal and error only
    control.useUnbufferedLog();
    control.install(out, true, __FILE__, __LINE__);
    TLOG_ERROR << "kept error";
    TLOG_WARN << "filtered warning";
    std::string content = readFile(file);
    EXPECT_NE(std::string::npos, content.find("kept error\n"));
    EXPECT_EQ(std::string::npos, content.find("filtered warning"));
    EXPECT_FALSE(out->setFilter(LogMask::admin, 0));
}

TEST_F(LogOutputTest, FileThatCannotBeOpenedGoesToStandardError) {
    fs::path blocker = dir_ / "file";
    std::ofstream(blocker.string()) << "x";
    auto* out = new telvo::LogOutputFile("bad", (blocker / "log.txt").string(), 1000, 2);
    control.useUnbufferedLog();
    control.install(out, true, __FILE__, __LINE__);
    testing::internal::CaptureStderr();
    TLOG_ERROR << "nowhere";
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Could not open logfile.\n"));
}

TEST_F(LogOutputTest, FatalIsWrittenSynchronouslyBeforeTheProcessEnds) {
    fs::path file = dir_ / "fatal.txt";
    EXPECT_EXIT(
        {
            control.install(new telvo::LogOutputFile("fatal", file.string(), 1000000, 2), true, __FILE__, __LINE__);
            TELVO_FATAL_STOP("fatal reason");
        },
        ::testing::ExitedWithCode(1), "");
    std::string content = readFile(file);
    EXPECT_NE(std::string::npos, content.find("[_______APP,fatal] log_output_test.cpp")) << content;
    EXPECT_NE(std::string::npos, content.find("fatal reason")) << content;
    EXPECT_NE(std::string::npos, content.find("No stack trace on this platform yet")) << content;
}

TEST(LogUtil, StampIsNineteenCharactersCutToMilliseconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-01-31 14:05:09.123456 UTC
    auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1706709909123456LL));
    EXPECT_EQ("240131-14:05:09.123", telvo::LogUtil::makeStampString(t));
    EXPECT_FALSE(telvo::LogUtil::startupTime().empty());
}

TEST_F(LogOutputTest, StoppingTheCoreFromTheLogThreadIsSafe) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    control.install(new telvo::LogOutputCallback("stopper",
                                                 [seen](const char* line, size_t) {
                                                     ++*seen;
                                                     if (std::string(line).find("stop now") != std::string::npos) {
                                                         LogHandle::stop();  // on the log thread
                                                     }
                                                 }),
                    true, __FILE__, __LINE__);
    TLOG_WARN << "stop now";
    ASSERT_TRUE(waitFor([] { return control.handle() == nullptr; }));
    TLOG_WARN << "not logged";
    LogHandle::start();
    Collected& fresh = c;
    control.useUnbufferedLog();
    control.install(callbackOutput(fresh), true, __FILE__, __LINE__);
    TLOG_WARN << "after restart";
    EXPECT_GE(fresh.find("after restart"), 0);
    EXPECT_LT(fresh.find("not logged"), 0);
}
