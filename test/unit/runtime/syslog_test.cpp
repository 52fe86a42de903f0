/*
 * Checks the syslog output from the formatted text up to the datagram that arrives at a UDP socket
 * on the loopback address. Some tests call a SyslogAdapter directly; others log a line and follow
 * it through the log core, with the output installed by hand, by a start-up option or by remote
 * settings that can replace it while running. The log core and the installed output are shared by
 * the whole process, so the fixture restarts the core around each test and switches the output off
 * afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/log_output.h"
#include "base/syslog.h"
#include "wait_for.h"

// Lines logged here carry the module APP, which the expected texts show as _______APP.
TELVO_LOG_MODULE(APP);

extern char** environ;

using telvo::LogMask;
using telvo::SyslogAdapter;
using telvo::SyslogConfig;
using telvo_test::waitFor;
namespace asio = boost::asio;
namespace bfs = boost::filesystem;
using namespace std::chrono;

namespace {

telvo::LogHandle control(nullptr, 0, telvo::Log::LOG);

// A collector socket of the test on 127.0.0.1 and a free port.
class Collector {
public:
    // Port 0 lets the system pick a free port, which port() then reports. Non-blocking mode lets
    // receive() poll against a deadline instead of hanging when nothing comes.
    Collector() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        socket_.non_blocking(true);
    }
    uint16_t port() const { return socket_.local_endpoint().port(); }
    // The next datagram within the deadline, or "" when none came.
    std::string receive(milliseconds limit = milliseconds(3000)) {
        char buf[65536];
        std::string result;
        waitFor(
            [&] {
                boost::system::error_code ec;
                size_t n = socket_.receive(asio::buffer(buf), 0, ec);
                if (ec) return false;
                result.assign(buf, n);
                return true;
            },
            limit);
        return result;
    }

    // The first datagram containing the text (others, such as the installation line, are skipped).
    std::string receiveContaining(const std::string& text) {
        auto deadline = steady_clock::now() + seconds(5);
        while (steady_clock::now() < deadline) {
            std::string d = receive(milliseconds(500));
            if (d.find(text) != std::string::npos) return d;
        }
        return "";
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

SyslogConfig configFor(uint16_t port) {
    SyslogConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.headerHostName = "box1";
    // The priority number is facility * 8 plus the severity: 16 * 8 + 6 = 134 for an info line.
    c.facility = 16;
    c.enabled = true;
    return c;
}

SyslogConfig disabled() {
    SyslogConfig c;
    c.enabled = false;
    return c;
}

// 5 March 2024 14:02:07.250 UTC.
system_clock::time_point march5() { return system_clock::time_point(milliseconds(1709647327250LL)); }

class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected headers show UTC, so a conversion to local time must not depend on the
        // machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        telvo::LogHandle::stop();
        telvo::LogHandle::start();
        // Lines have to reach the outputs before the logging statement returns, since tests look
        // at the results right after it.
        control.useUnbufferedLog();
    }
    // The log core goes first, as in a shutdown: the run-time output must survive the back end
    // that released it.
    void TearDown() override {
        telvo::LogHandle::stop();
        telvo::updateSyslogSettings(disabled());
        telvo::LogHandle::start();
    }
};

struct FailingSender : telvo::SyslogSender {
    bool send(const std::ostringstream&, std::string& error) override {
        ++calls;
        error = "no route";
        return false;
    }
    int calls = 0;
};

}  // namespace

TEST_F(SyslogTest, DatagramIsByteExact) {
    Collector collector;
    SyslogAdapter adapter(configFor(collector.port()));
    adapter.print(LogMask::info, march5(), "stamp", " {1} [_______APP,info_] x.cpp(1): hello");
    EXPECT_EQ("<134>Mar 05 14:02:07 box1 telvo:  {1} [_______APP,info_] x.cpp(1): hello", collector.receive());
}

TEST_F(SyslogTest, SeverityByLevel) {
    SyslogAdapter adapter(configFor(9));
    // The facility gives 128, to which fatal adds 1, error 3, warn 4 and info 6. Debug, trace, all
    // and the mask 0x3 share 7.
    const struct {
        LogMask::log_t level;
        const char* pri;
    } cases[] = {{LogMask::fatal, "<129>"}, {LogMask::error, "<131>"}, {LogMask::warn, "<132>"},
                 {LogMask::info, "<134>"},  {LogMask::debug, "<135>"}, {LogMask::trace, "<135>"},
                 {LogMask::all, "<135>"},   {0x3, "<135>"}};
    for (const auto& c : cases) {
        std::string d = adapter.format(c.level, march5(), "t");
        EXPECT_EQ(0u, d.find(c.pri)) << d;
        EXPECT_NE('\n', d.back());
    }
    SyslogConfig wide = configFor(9);
    // 0x117 & 0xFF is 23, and 23 * 8 + 6 = 190.
    wide.facility = 0x117;  // only the low 8 bits count
    EXPECT_EQ(0u, SyslogAdapter(wide).format(LogMask::info, march5(), "t").find("<190>"));
}

TEST_F(SyslogTest, EmptyStampIsNotSent) {
    Collector collector;
    SyslogAdapter adapter(configFor(collector.port()));
    // The second message shows that the first was dropped, without waiting for a timeout: had it
    // been sent, it would be received first.
    adapter.print(LogMask::info, march5(), "", "skipped");
    adapter.print(LogMask::info, march5(), "s", "sent");
    EXPECT_NE(std::string::npos, collector.receive().find("telvo: sent"));
}

TEST_F(SyslogTest, ActivateFromOption) {
    EXPECT_FALSE(telvo::activateSyslog(""));  // no host configured
    EXPECT_FALSE(telvo::activateSyslog("a:b:c:d"));
    Collector collector;
    ASSERT_TRUE(telvo::activateSyslog("127.0.0.1:" + std::to_string(collector.port()) + ":23"));
    TLOG_WARN << "through the back end";
    std::string d = collector.receiveContaining("through the back end");
    EXPECT_EQ(0u, d.find("<188>")) << d;  // 23 * 8 + 4
    // Underscores fill the module name on the left and the level on the right, so both have to be
    // part of the searched text.
    EXPECT_NE(std::string::npos, d.find("[_______APP,warn_] syslog_test.cpp(")) << d;
    EXPECT_NE(std::string::npos, d.find("through the back end")) << d;
}

TEST_F(SyslogTest, LastingSendFailureIsReportedOnce) {
    auto failing = std::make_shared<FailingSender>();
    auto* adapter = new SyslogAdapter(configFor(9));
    adapter->overrideSender(failing);
    // Shared with the output, which stays installed until TearDown.
    auto errors = std::make_shared<std::atomic<int>>(0);
    // Goes in before the syslog adapter, whose first failure may already come with its
    // installation line; the report must not be missed.
    control.install(new telvo::LogOutputCallback("cb",
                                                 [errors](const char* line, size_t) {
                                                     if (std::string(line).find("Could not send syslog message") !=
                                                         std::string::npos) {
                                                         ++*errors;
                                                     }
                                                 }),
                    true, __FILE__, __LINE__);
    control.install(adapter, true, __FILE__, __LINE__);
    for (int i = 0; i < 5; ++i) TLOG_WARN << "line " << i;
    // At least five, because lines other than these may reach the adapter as well.
    EXPECT_GE(failing->calls, 5);
    EXPECT_EQ(1, errors->load());
}

TEST_F(SyslogTest, RemoteSettingsReplaceOutputAndRestoreMask) {
    Collector collector;
    SyslogConfig c = configFor(collector.port());
    c.logSetting = "default.debug";
    const LogMask::log_t before = control.handle() ? telvo::Log::enabled(telvo::Log::DEFAULT, LogMask::debug) : 0;
    // Debug has to be off beforehand, or finding it off at the end would prove nothing about the
    // restored mask.
    EXPECT_FALSE(before);
    EXPECT_TRUE(telvo::updateSyslogSettings(c));
    EXPECT_TRUE(telvo::Log::enabled(telvo::Log::DEFAULT, LogMask::debug));
    TLOG_WARN << "remote";
    EXPECT_NE("", collector.receiveContaining("remote"));
    EXPECT_TRUE(telvo::updateSyslogSettings(disabled()));
    EXPECT_FALSE(telvo::Log::enabled(telvo::Log::DEFAULT, LogMask::debug));
    std::list<telvo::Log::LogAdapterId> adapters;
    telvo::Log::getAdapters(adapters);
    for (const auto& a : adapters) EXPECT_NE("syslog", a.name);
}

// Shutdown and start-up between two remote settings: the first output went with the old back
// end, and replacing it must neither free it a second time nor leave lines going to it.
TEST_F(SyslogTest, RemoteSettingsAcrossARestartOfTheLogCore) {
    // Two collectors on different ports tell the old output's lines from the new one's.
    Collector before;
    ASSERT_TRUE(telvo::updateSyslogSettings(configFor(before.port())));
    TLOG_WARN << "before the restart";
    EXPECT_NE("", before.receiveContaining("before the restart"));

    telvo::LogHandle::stop();
    telvo::LogHandle::start();
    control.useUnbufferedLog();

    Collector after;
    ASSERT_TRUE(telvo::updateSyslogSettings(configFor(after.port())));
    TLOG_WARN << "after the restart";
    EXPECT_NE("", after.receiveContaining("after the restart"));
    std::list<telvo::Log::LogAdapterId> adapters;
    telvo::Log::getAdapters(adapters);
    int syslogs = 0;
    for (const auto& a : adapters) syslogs += a.name == "syslog" ? 1 : 0;
    EXPECT_EQ(1, syslogs);
    // The first collector was already read up to its own line, so a datagram arriving now would
    // come from the released output.
    EXPECT_EQ("", before.receive(std::chrono::milliseconds(200))) << "the released output still sends";
}

TEST_F(SyslogTest, RemoteSettingCannotRaiseDumpLevels) {
    // Levels up to debug are accepted; trace, log, all, trffc and user1 are refused. The negated
    // items !trace and -all pass although they name a refused level, and so does text that is no
    // setting.
    const struct {
        const char* item;
        bool allowed;
    } cases[] = {{"*.info", true},   {"framing.debug", true}, {"app.!trace", true},   {"*.trace", false},
                 {"protocol.log", false}, {"*.all", false},  {"api.trffc", false}, {"api.user1", false},
                 {"*.-all", true},   {"nonsense", true}};
    for (const auto& c : cases) EXPECT_EQ(c.allowed, telvo::remoteLogSettingAllowed(c.item)) << c.item;

    Collector collector;
    SyslogConfig c = configFor(collector.port());
    c.logSetting = "protocol.trace";
    telvo::updateSyslogSettings(c);
    EXPECT_FALSE(telvo::Log::enabled(telvo::Log::PROTOCOL, LogMask::trace));
}

TEST_F(SyslogTest, ConcurrentUpdatesKeepOneOutput) {
    Collector collector;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The threads make 160 updates in competition. An output left behind would show in the
            // count below, and one freed twice could crash the test.
            for (int k = 0; k < 20; ++k) telvo::updateSyslogSettings(configFor(collector.port()));
        });
    }
    for (auto& t : threads) t.join();
    std::list<telvo::Log::LogAdapterId> adapters;
    telvo::Log::getAdapters(adapters);
    int syslogs = 0;
    for (const auto& a : adapters) syslogs += a.name == "syslog" ? 1 : 0;
    EXPECT_EQ(1, syslogs);
}

TEST_F(SyslogTest, RealReceiverGetsTheDatagram) {
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
    bfs::path dir = bfs::temp_directory_path() / bfs::unique_path("telvo-syslog-%%%%%%%%");
    bfs::create_directories(dir);
    bfs::path file = dir / "received";
    // The temporary closes its socket at the end of this statement, so the receiver can bind the
    // port.
    uint16_t port = Collector().port();  // free a moment ago
    std::string listen = "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1";
    std::string sink = "CREATE:" + file.string();
    const char* argv[] = {"socat", "-u", listen.c_str(), sink.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ));
    SyslogAdapter adapter(configFor(port));
    const std::string expected = "<132>Mar 05 14:02:07 box1 telvo: to socat";
    // The receiver's readiness is not observable: send until it wrote something.
    bool got = waitFor(
        [&] {
            adapter.print(LogMask::warn, march5(), "s", "to socat");
            std::ifstream in(file.string());
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The file can hold several copies, one for each send that arrived, so the text is
            // searched for and not compared.
            return content.find(expected) != std::string::npos;
        },
        seconds(10));
    kill(pid, SIGTERM);
    // Reaps the child and makes sure it no longer writes before the directory goes. The result is
    // checked last, so a failure skips none of this.
    waitpid(pid, nullptr, 0);
    bfs::remove_all(dir);
    EXPECT_TRUE(got);
}

// A line's text that carries line breaks or other control characters (a file name taken from a
// request, say) reaches every output as one line, the characters shown escaped: nothing a line
// carries can start a line of its own, in the file, on the console, at the application's callback
// or at the syslog receiver.
TEST_F(SyslogTest, EveryOutputShowsALineWithItsControlCharactersEscaped) {
    bfs::path dir = bfs::temp_directory_path() / bfs::unique_path("telvo-oneline-%%%%%%%%");
    bfs::create_directories(dir);
    const bfs::path file = dir / "log.txt";
    std::mutex mutex;
    std::vector<std::string> called;
    Collector collector;
    std::ostringstream console;
    // std::cout writes into console until the old buffer is put back. console is local, so that
    // must happen before the test returns.
    std::streambuf* const realConsole = std::cout.rdbuf(console.rdbuf());
    control.install(new telvo::LogOutputFile("file", file.string(), 1000000, 2), true, __FILE__, __LINE__);
    control.install(new telvo::LogOutputCallback("cb",
                                                 [&](const char* line, size_t length) {
                                                     std::lock_guard<std::mutex> lock(mutex);
                                                     called.emplace_back(line, length);
                                                 }),
                    true, __FILE__, __LINE__);
    control.install(new SyslogAdapter(configFor(collector.port())), true, __FILE__, __LINE__);
    control.installCout(true, __FILE__, __LINE__);
    // U+2028 and U+0085 are line breaks outside ASCII, given here as UTF-8. \x7f stands in a
    // literal of its own because the d and e of "del" would be read as further hex digits.
    TLOG_ERROR << "Invalid filename: ..\n230101-00:00:00.000 [APP,error] forged\r\x1b[2Kbell\a\ttab \xe2\x80\xa8sep "
                  "\xc2\x85nel \x7f" "del";
    const std::string shown =
        "Invalid filename: ..\\n230101-00:00:00.000 [APP,error] forged\\r\\x1b[2Kbell\\x07\\ttab \\u2028sep \\u0085nel "
        "\\x7f" "del";
    const std::string datagram = collector.receiveContaining("Invalid filename");
    control.uninstallCout(__FILE__, __LINE__);
    std::cout.rdbuf(realConsole);
    std::ifstream in(file.string());
    const std::string fileText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string callbackText;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& line : called) callbackText += line + "\n";  // the callback gets lines without one
    }
    // The datagram carries no line end, so one is added to make it comparable with the other
    // outputs.
    const struct {
        const char* output;
        std::string text;
    } outputs[] = {{"file", fileText}, {"console", console.str()}, {"callback", callbackText}, {"syslog", datagram + "\n"}};
    for (const auto& o : outputs) {
        std::istringstream lines(o.text);
        bool whole = false;
        for (std::string line; std::getline(lines, line);) {
            whole = whole || line.find(shown) != std::string::npos;
            // The forged text follows a line feed in the input. Found on a line without the
            // message's start, it would mean that the break got through.
            if (line.find("forged") != std::string::npos) {
                EXPECT_NE(line.find("Invalid filename"), std::string::npos) << o.output << " has a line of its own: " << line;
            }
        }
        EXPECT_TRUE(whole) << o.output << ": " << o.text;
        // The line feed is left out, since the collected texts end their lines with it; the loop
        // above covers it.
        for (const char raw : {'\r', '\x1b', '\a', '\t', '\x7f'}) {
            EXPECT_EQ(o.text.find(raw), std::string::npos) << o.output << " holds the raw byte " << int(raw);
        }
        EXPECT_EQ(o.text.find("\xe2\x80\xa8"), std::string::npos) << o.output;
    }
    bfs::remove_all(dir);
}

// Text without control characters is written unchanged, other bytes (UTF-8) included.
TEST_F(SyslogTest, TextWithoutControlCharactersIsUnchanged) {
    // A backslash already in the text is not doubled. \x65 is the letter e, written this way
    // because a plain e would extend the hex escape before it.
    const std::string texts[] = {"plain ascii text", "gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac 5 \xc2\xb0", "back\\slash \\n as written"};
    for (std::string text : texts) {
        const std::string before = text;
        telvo::LogUtil::escapeLineBreaks(text);
        EXPECT_EQ(text, before);
    }
}
