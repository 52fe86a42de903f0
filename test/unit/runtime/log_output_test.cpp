/*
 * Sends log lines through the back end and checks what its outputs receive, in which order and on
 * which thread. Lines normally travel over a queue to the log thread, so tests of that path poll
 * with waitFor. After useUnbufferedLog the logging thread writes the line itself, and a test may
 * look for it right after the statement, unless another thread is writing at that moment. The
 * fixture restarts the core around each test, and the control handle is used across those restarts
 * to install, remove and configure outputs.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <thread>

#include <boost/filesystem.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/log_output.h"
#include "wait_for.h"

// The module name shows up in the line prefix, padded with underscores, which the format test
// below compares.
TELVO_LOG_MODULE(APP);

using telvo::LogHandle;
using telvo::LogMask;
using telvo_test::Gate;
using telvo_test::waitFor;
namespace bfs = boost::filesystem;

namespace {

// Shared by all tests and by their helper threads. Its handle() turns null once the core has been
// stopped, which one test uses to see that the stop is complete.
LogHandle control(nullptr, 0, telvo::Log::LOG);

// Collects what a callback output receives, with the name of the thread that delivered it.
struct Collected {
    // Guards the three vectors, which grow together: index i means the same line in each. Code
    // that reads them directly must call find or count before taking this lock, since both take it
    // themselves and the mutex is not recursive.
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    std::vector<size_t> lengths;

    void add(const char* line, size_t len) {
        std::lock_guard<std::mutex> l(m);
        // Built from the terminated text and not from len, so that comparing the size with the
        // recorded length checks one against the other.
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
        dir_ = bfs::temp_directory_path() / bfs::unique_path("telvo-log-%%%%%%%%");
        bfs::create_directories(dir_);
    }
    void TearDown() override {
        // Stopping comes before the directory is removed, since a file output may still be writing
        // there.
        LogHandle::stop();
        LogHandle::start();
        bfs::remove_all(dir_);
    }
    // Returns a raw pointer meant for install, which takes it over until it is uninstalled. The
    // callback keeps a reference to c, so c has to outlive the installed output.
    telvo::LogOutputCallback* callbackOutput(Collected& c, const char* name = "cb") {
        return new telvo::LogOutputCallback(name, [&c](const char* l, size_t n) { c.add(l, n); });
    }
    bfs::path dir_;
    // Outputs call into these until TearDown stops the back end, so they live in the fixture.
    Collected c;
    telvo_test::Gate gate;
    // Set by the first print that arrives, so that only this one waits at the gate.
    std::atomic<bool> blocked{false};
};

// Reads in binary mode to keep line ends as written. A file that cannot be opened gives an empty
// string, which then fails the caller's search for its text.
std::string readFile(const bfs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(LogOutputTest, EntriesBeforeActivationAreWrittenInOrderByTheLogThread) {
    TLOG_WARN << "early one";
    TLOG_WARN << "early two";
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    // The lines were logged with no output installed; installing one is what gets them delivered.
    ASSERT_TRUE(waitFor([&] { return c.find("early two") >= 0; }));
    EXPECT_LT(c.find("early one"), c.find("early two"));
    std::lock_guard<std::mutex> l(c.m);
    EXPECT_NE(std::this_thread::get_id(), c.threads[0]);  // written by the log thread
}

// Lines that follow one another from several threads, with quiet spells in between, are all
// written by the log thread, each thread's in the order it logged them.
TEST_F(LogOutputTest, LinesOfSeveralThreadsAreAllWrittenInTheirOrderByTheLogThread) {
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    constexpr int kThreads = 4;
    constexpr int kLines = 60;
    std::vector<std::thread> loggers;
    std::vector<std::thread::id> ids;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                TLOG_WARN << "<gather " << t << ":" << i << ">";
                if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        // Taken before the join, because a joined std::thread no longer reports the id it had.
        ids.push_back(loggers.back().get_id());
    }
    for (auto& l : loggers) l.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::string last = "<gather " + std::to_string(t) + ":" + std::to_string(kLines - 1) + ">";
        ASSERT_TRUE(waitFor([&] { return c.find(last) >= 0; })) << last;
    }
    for (int t = 0; t < kThreads; ++t) {
        // Starting at -1 makes a missing line fail as well: find then returns -1, which is not
        // greater than any previous value.
        int previous = -1;
        for (int i = 0; i < kLines; ++i) {
            const int at = c.find("<gather " + std::to_string(t) + ":" + std::to_string(i) + ">");
            ASSERT_GT(at, previous) << t << ":" << i;
            previous = at;
        }
    }
    std::lock_guard<std::mutex> l(c.m);
    for (const auto& id : c.threads) {
        // Neither a logging thread nor the test thread may have delivered a line.
        EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(LogOutputTest, CallbackGetsLineWithoutNewlinesAndItsLength) {
    // Chosen before the install, so the line is delivered on this thread and needs no polling.
    control.useUnbufferedLog();
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    TLOG_WARN << "ends in newlines\n\n\n";
    int i = c.find("ends in newlines");
    ASSERT_GE(i, 0);  // synchronous: present when the statement returned
    std::lock_guard<std::mutex> l(c.m);
    const std::string& line = c.lines[i];
    EXPECT_EQ(line.size(), c.lengths[i]);
    // The last letter of "newlines" ends the line, so all three newline characters are gone.
    EXPECT_EQ('s', line.back());
    // 19-character time stamp, then the prefix padded to column 87.
    EXPECT_EQ(' ', line[19]);
    EXPECT_EQ("ends in newlines", line.substr(87));
    // The text stops at the parenthesis because the source line number follows, and that changes
    // with each edit.
    EXPECT_NE(std::string::npos, line.find("[_______APP,warn_] log_output_test.cpp("));
    EXPECT_EQ(std::this_thread::get_id(), c.threads[i]);
}

TEST_F(LogOutputTest, DuplicateInstallKeepsOneCopy) {
    control.useUnbufferedLog();
    // The notice about the ignored install is looked for in the output itself, so trace is enabled
    // before the second install.
    control.enable(LogMask::trace, __FILE__, __LINE__);
    auto* out = callbackOutput(c, "twice");
    control.install(out, true, __FILE__, __LINE__);
    control.install(out, true, __FILE__, __LINE__);
    EXPECT_GE(c.find("Log Adapter installation ignored (duplicate): twice"), 0);
    std::list<telvo::Log::LogAdapterId> adapters;
    telvo::Log::getAdapters(adapters);
    // The core is new for this test, so the list holds this output and nothing left by an earlier
    // one.
    ASSERT_EQ(1u, adapters.size());
    EXPECT_EQ("twice", adapters.front().name);
}

TEST_F(LogOutputTest, UnbufferedWritesOnTheCallingThreadAndStopsTheLogThread) {
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    TLOG_WARN << "threaded";
    // Shows the log thread at work before the switch, so the next line really tests a change of
    // mode.
    ASSERT_TRUE(waitFor([&] { return c.find("threaded") >= 0; }));
    control.useUnbufferedLog();
    TLOG_WARN << "synchronous";
    int i = c.find("synchronous");
    ASSERT_GE(i, 0);
    std::lock_guard<std::mutex> l(c.m);
    EXPECT_EQ(std::this_thread::get_id(), c.threads[i]);
}

TEST_F(LogOutputTest, MemoryBeforeActivationKeepsTheNewestEntries) {
    // With 50 lines more than the bound, at least numbers 0 to 49 have to go.
    const int total = static_cast<int>(telvo::LogOutputIf::maxQueued) + 50;
    // The full stop ends the number, so "pre 0." is not found in "pre 10." with its digit in
    // front, nor "pre 60." in "pre 600.".
    for (int i = 0; i < total; ++i) TLOG_WARN << "pre " << i << ".";
    control.useUnbufferedLog();
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    // The oldest went; the newest are there, up to the bound.
    EXPECT_LT(c.find("pre 0."), 0);
    EXPECT_LT(c.find("pre 49."), 0);
    // Ten lines of slack above the exact cut at 50, as entries of the back end itself may take up
    // places in the memory.
    EXPECT_GE(c.find("pre 60."), 0);
    EXPECT_GE(c.find("pre " + std::to_string(total - 1) + "."), 0);
    // Allows five lines beyond the bound for what the back end adds while the output is installed.
    EXPECT_LE(c.count(), telvo::LogOutputIf::maxQueued + 5);
}

TEST_F(LogOutputTest, LogThreadDropsABacklogAboveTheLimit) {
    control.install(new telvo::LogOutputCallback("blocking",
                                                 [&](const char* l, size_t n) {
                                                     // exchange returns false just once, so the first
                                                     // line holds the log thread inside the callback and
                                                     // later lines pile up behind it.
                                                     if (!blocked.exchange(true)) gate.wait();
                                                     c.add(l, n);
                                                 }),
                    true, __FILE__, __LINE__);
    TLOG_WARN << "first";
    // The backlog must build up while the log thread is held; without this wait it could already
    // be taking lines off the queue.
    ASSERT_TRUE(waitFor([&] { return blocked.load(); }));
    // Five above the limit, so the log thread finds too many entries once it is released.
    const int backlog = static_cast<int>(telvo::LogOutputIf::maxQueued) + 5;
    for (int i = 0; i < backlog; ++i) TLOG_WARN << "backlog " << i;
    gate.open();
    ASSERT_TRUE(waitFor([&] {
        return c.find("Log queue cleared since it was larger than maximum allowed queue size 10000 the size was") >= 0;
    }));
    // Far fewer than the thousands logged: the backlog was discarded and not written out late.
    EXPECT_LT(c.count(), 100u);
}

TEST_F(LogOutputTest, QueueTraceOfTheLogModuleDoesNotFeedTheDrain) {
    control.enable(LogMask::queue, __FILE__, __LINE__);
    control.useUnbufferedLog();
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    // Counted after the install, so that lines logged by the install itself are left out of the
    // difference.
    size_t before = c.count();
    TLOG_WARN << "one line";
    EXPECT_GE(c.find("one line"), 0);
    // The line itself and at most two trace lines. If tracing the queue fed the queue, each
    // written line would bring forth another.
    EXPECT_LE(c.count() - before, 3u);
}

TEST_F(LogOutputTest, FileOutputAndFilter) {
    bfs::path file = dir_ / "out.txt";
    auto* out = new telvo::LogOutputFile("out", file.string(), 1000000, 5);
    EXPECT_EQ(file.string(), out->persistentName());
    // The filter belongs to this output alone. Warnings reach unfiltered outputs in the other
    // tests, so the absence of one below is due to this call.
    ASSERT_TRUE(out->setFilter(LogMask::warn, 0));  // fatal and error only
    control.useUnbufferedLog();
    control.install(out, true, __FILE__, __LINE__);
    TLOG_ERROR << "kept error";
    TLOG_WARN << "filtered warning";
    // Read while the output is still installed, so the line must have reached the file when the
    // logging statement returned.
    std::string content = readFile(file);
    EXPECT_NE(std::string::npos, content.find("kept error\n"));
    EXPECT_EQ(std::string::npos, content.find("filtered warning"));
    // A mask that cannot serve as a filter is refused with false.
    EXPECT_FALSE(out->setFilter(LogMask::admin, 0));
}

TEST_F(LogOutputTest, FileThatCannotBeOpenedGoesToStandardError) {
    bfs::path blocker = dir_ / "file";
    // A regular file takes the place of the directory, so nothing below it can be opened.
    std::ofstream(blocker.string()) << "x";
    auto* out = new telvo::LogOutputFile("bad", (blocker / "log.txt").string(), 1000, 2);
    control.useUnbufferedLog();
    control.install(out, true, __FILE__, __LINE__);
    // Capturing starts after the install, so the message found belongs to the attempt to write
    // this line.
    testing::internal::CaptureStderr();
    TLOG_ERROR << "nowhere";
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Could not open logfile.\n"));
}

TEST_F(LogOutputTest, FatalIsWrittenSynchronouslyBeforeTheProcessEnds) {
    bfs::path file = dir_ / "fatal.txt";
    // The statement runs in a child process that must exit with code 1. The output is installed
    // only there, and the file is how this process learns what was logged. The reason and the
    // trace must be written before the exit, as no log thread is left afterwards to do it.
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
    // The stamp is in local time, so the zone is fixed and tzset makes the C library take it up.
    // The setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-01-31 14:05:09.123456 UTC
    auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1706709909123456LL));
    // Six date digits, a hyphen, eight characters of time, a point and three digits make 19.
    EXPECT_EQ("240131-14:05:09.123", telvo::LogUtil::makeStampString(t));
    EXPECT_FALSE(telvo::LogUtil::startupTime().empty());
}

TEST_F(LogOutputTest, StoppingTheCoreFromTheLogThreadIsSafe) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    control.install(new telvo::LogOutputCallback("stopper",
                                                 [seen](const char* line, size_t) {
                                                     ++*seen;
                                                     if (std::string(line).find("stop now") != std::string::npos) {
                                                         // A thread cannot join itself, so a stop from here
                                                         // has to end the log thread without waiting for it.
                                                         LogHandle::stop();  // on the log thread
                                                     }
                                                 }),
                    true, __FILE__, __LINE__);
    TLOG_WARN << "stop now";
    // The stop happens on the other thread; without this wait the next line could still reach the
    // old core.
    ASSERT_TRUE(waitFor([] { return control.handle() == nullptr; }));
    // Logged with no core running. It must be dropped and not kept for the next core, which the
    // last check verifies.
    TLOG_WARN << "not logged";
    LogHandle::start();
    Collected& fresh = c;
    control.useUnbufferedLog();
    control.install(callbackOutput(fresh), true, __FILE__, __LINE__);
    TLOG_WARN << "after restart";
    EXPECT_GE(fresh.find("after restart"), 0);
    EXPECT_LT(fresh.find("not logged"), 0);
}

// The log thread is created while another thread switches to synchronous writing: the switch
// must not read the thread object that activation is still writing (a data race under tsan).
TEST_F(LogOutputTest, ActivationRacingTheSwitchToSynchronousWriting) {
    // A race may go either way, so it is repeated, each round with a new core whose log thread is
    // yet to be created.
    for (int i = 0; i < 40; ++i) {
        LogHandle::stop();
        LogHandle::start();
        // Both threads wait here and are let go together, which brings the two calls close in
        // time.
        Gate go;
        std::thread activate([&] {
            go.wait();
            control.install(callbackOutput(c), true, __FILE__, __LINE__);
        });
        std::thread unbuffer([&] {
            go.wait();
            control.useUnbufferedLog();
        });
        go.open();
        activate.join();
        unbuffer.join();
        TLOG_WARN << "after the switch " << i << ".";
        // Polled because the line may be written by either path, depending on who won. The round
        // number with its full stop keeps earlier rounds from matching, as c collects them all.
        ASSERT_TRUE(waitFor([&] { return c.find("after the switch " + std::to_string(i) + ".") >= 0; }));
    }
}

namespace {

// An output whose print waits at a gate the first time, so a test can act while it runs.
class BlockingOutput : public telvo::LogOutput {
public:
    BlockingOutput(Gate& gate, std::atomic<bool>& inside, std::atomic<int>& lines)
        : LogOutput("blocking", true), gate_(gate), inside_(inside), lines_(lines) {}
    void print(LogMask::log_t, std::chrono::system_clock::time_point, const std::string&, const std::string&) override {
        // The flag is set before the wait, so a test that sees it knows the print has begun and
        // cannot return until the gate opens.
        if (!inside_.exchange(true)) gate_.wait();
        // Counted after the gate, so the held line is included only once its print goes on.
        ++lines_;
    }

private:
    Gate& gate_;
    std::atomic<bool>& inside_;
    std::atomic<int>& lines_;
};

}  // namespace

// Uninstalling an output while the log thread runs its print: a shared output is let go at
// once (the print keeps it alive), a raw one is handed back only after the print returned. The
// back end never holds the list's lock while an output runs, so the first does not wait.
TEST_F(LogOutputTest, UninstallWhileTheOutputPrints) {
    const struct {
        const char* name;
        bool shared;
    } cases[] = {{"shared output", true}, {"raw output", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LogHandle::stop();
        LogHandle::start();
        Gate gate;
        std::atomic<bool> inside{false};
        std::atomic<int> lines{0};
        std::shared_ptr<BlockingOutput> shared;
        BlockingOutput* raw = nullptr;
        if (k.shared) {
            shared = std::make_shared<BlockingOutput>(gate, inside, lines);
            control.install(shared, true, __FILE__, __LINE__);
        } else {
            raw = new BlockingOutput(gate, inside, lines);
            control.install(raw, true, __FILE__, __LINE__);
        }
        TLOG_WARN << "held in print";
        ASSERT_TRUE(waitFor([&] { return inside.load(); }));
        const telvo::LogOutput* output = k.shared ? static_cast<telvo::LogOutput*>(shared.get()) : raw;
        // Runs on its own thread because removing the raw output blocks until the gate opens, and
        // this thread is the one that opens it.
        std::future<bool> uninstalled =
            std::async(std::launch::async, [output] { return control.uninstall(output, __FILE__, __LINE__); });
        // Five seconds is a generous limit for a call that should not wait at all; for the raw
        // output, still pending after 100 ms shows that it does.
        if (k.shared) {
            ASSERT_EQ(std::future_status::ready, uninstalled.wait_for(std::chrono::seconds(5)))
                << "uninstall waited for the output's print";
            shared.reset();  // the print still running keeps the output alive
        } else {
            EXPECT_EQ(std::future_status::timeout, uninstalled.wait_for(std::chrono::milliseconds(100)))
                << "a raw output was handed back while it still printed";
        }
        gate.open();
        EXPECT_TRUE(uninstalled.get());
        // Allowed only after the uninstall has returned, when no print uses the object any more.
        // In the shared case the pointer is null and nothing happens.
        delete raw;  // handed back: the caller's again
        TLOG_WARN << "after the uninstall";
        LogHandle::stop();  // writes what is queued
        // The stop has written the queue, so the count is final: just the held line, not the one
        // after the uninstall.
        EXPECT_EQ(1, lines.load()) << "the uninstalled output got later lines";
        LogHandle::start();
    }
}

// A callback output that, while it prints, uninstalls the output after it and installs a new
// one: the line in progress finishes over the outputs it started with, later lines go to the
// new set.
TEST_F(LogOutputTest, OutputChangingTheListWhileALineIsWritten) {
    control.useUnbufferedLog();
    auto later = std::make_shared<telvo::LogOutputCallback>("later", [&](const char* l, size_t n) { c.add(l, n); });
    Collected fresh;
    auto replacement =
        std::make_shared<telvo::LogOutputCallback>("replacement", [&](const char* l, size_t n) { fresh.add(l, n); });
    std::atomic<bool> changed{false};
    control.install(std::make_shared<telvo::LogOutputCallback>("changer",
                                                               [&](const char* line, size_t) {
                                                                   // Called for every line, including any that the
                                                                   // install and uninstall below may log. The text is
                                                                   // tested first, so changed is set only by the
                                                                   // awaited line, and the exchange keeps the change
                                                                   // from being made twice.
                                                                   if (std::string(line).find("change now") ==
                                                                           std::string::npos ||
                                                                       changed.exchange(true)) {
                                                                       return;
                                                                   }
                                                                   control.uninstall(later.get(), __FILE__, __LINE__);
                                                                   // Drops the test's own reference, so the line in
                                                                   // progress must itself keep the removed output alive
                                                                   // to finish.
                                                                   later.reset();
                                                                   control.install(replacement, true, __FILE__,
                                                                                   __LINE__);
                                                               }),
                    true, __FILE__, __LINE__);
    control.install(later, true, __FILE__, __LINE__);
    TLOG_WARN << "change now";
    TLOG_WARN << "after the change";
    EXPECT_TRUE(changed.load());
    // The changer was installed first and removed this output before its turn, yet the line still
    // arrives here, since the set of outputs was fixed when writing began.
    EXPECT_GE(c.find("change now"), 0);
    EXPECT_LT(c.find("after the change"), 0);
    EXPECT_GE(fresh.find("after the change"), 0);
    LogHandle::stop();  // the fixture's restart must not find outputs pointing at this test's state
    LogHandle::start();
}

// With synchronous writing, a line logged while another thread writes is left to that thread:
// the statement returns before the line is out. Asking for unbuffered logging again waits for it.
TEST_F(LogOutputTest, UnbufferedAgainWaitsForALineLeftToTheThreadThatIsWriting) {
    control.useUnbufferedLog();
    Gate gate;
    std::atomic<bool> inside{false};
    // Installed ahead of the collecting output, so while this one is held nothing of the line has
    // reached c.
    control.install(std::make_shared<telvo::LogOutputCallback>("holding",
                                                               [&](const char* line, size_t) {
                                                                   if (std::string(line).find("hold here") ==
                                                                       std::string::npos)
                                                                       return;
                                                                   inside = true;
                                                                   gate.wait();
                                                               }),
                    true, __FILE__, __LINE__);
    control.install(callbackOutput(c), true, __FILE__, __LINE__);
    std::thread writer([] { TLOG_WARN << "hold here"; });
    // From here the writer thread is inside an output, which is the state the next statement
    // needs.
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    TLOG_WARN << "left to the writer";
    EXPECT_LT(c.find("left to the writer"), 0) << "written although another thread held the outputs";
    // Opened from another thread, because the call below waits for the writer and the writer waits
    // at the gate.
    std::thread opener([&] { gate.open(); });
    control.useUnbufferedLog();
    // Checked without polling: the line has to be out by the time useUnbufferedLog returns.
    EXPECT_GE(c.find("left to the writer"), 0);
    opener.join();
    writer.join();
    LogHandle::stop();  // the fixture's restart must not find outputs pointing at this test's state
    LogHandle::start();
}
