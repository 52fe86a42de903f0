// The problem report page inside a network namespace: against Debian's STUN server (coturn) on
// documentation addresses of the namespace, and with the configured STUN server silent, where the
// page must still answer within the analysis' bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/shell.h"

namespace {

using testsupport::capture;
using testsupport::run;

// Returns the rest of the line after the first "key=" in the text, or an empty string when the key
// is absent. For "status=0\n" and the key "status", start is 7 and the newline is at 8, so the
// result is "0".
std::string field(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 1;
    // On a last line without a newline, find returns npos, and substr cuts the huge length down to
    // the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// Gives each test a namespace with a single network. A missing tool or permission skips the test,
// while a failure after the namespace exists fails it. GoogleTest runs TearDown in both cases, so
// an empty or negative member has to mean that there is nothing to undo.
class ReportNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "turnserver", "ss"}) {
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        }
        fetcher_ = std::getenv("TELVO_PAGE_FETCH") ? std::getenv("TELVO_PAGE_FETCH") : "";
        if (fetcher_.empty()) GTEST_SKIP() << "TELVO_PAGE_FETCH does not name the fetch program";
        ns_ = "tpr" + std::to_string(::getpid());
        // The name is cleared on failure so that TearDown does not delete a namespace this test
        // did not make.
        if (run("ip netns add " + ns_) != 0) {
            ns_.clear();
            GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
        }
        ASSERT_EQ(0, run("ip -n " + ns_ + " link set lo up"));
        if (run("ip -n " + ns_ + " link add d0 type dummy") != 0) {
            ASSERT_EQ(0, run("ip -n " + ns_ + " link add d0 type veth peer name d1"));
        }
        // The STUN server listens on .1 and .2. The address .99 must stay unassigned, because the
        // silent server test sends its requests there.
        for (const char* address : {"203.0.113.1/24", "203.0.113.2/24", "203.0.113.10/24"}) {
            ASSERT_EQ(0, run("ip -n " + ns_ + " addr add " + address + " dev d0"));
        }
        ASSERT_EQ(0, run("ip -n " + ns_ + " link set d0 up"));
        // Names resolve from the namespace's own files; no lookup leaves it.
        const std::string etc = "/etc/netns/" + ns_;
        // ip netns exec mounts the files of this directory over those in /etc for the program it
        // starts, so the names must match the namespace exactly.
        std::filesystem::create_directories(etc);
        std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\n";
        std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n";
        tmp_ = capture("mktemp -d /tmp/telvo-report-XXXXXX");
        while (!tmp_.empty() && tmp_.back() == '\n') tmp_.pop_back();
        ASSERT_FALSE(tmp_.empty());
    }

    void TearDown() override {
        if (serverPid_ > 0) {
            ::kill(serverPid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Signal 0 only asks whether the process exists. An ended child that has not been
            // reaped still counts as existing, hence the waitpid in the loop.
            while (::kill(serverPid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
                ::waitpid(serverPid_, nullptr, WNOHANG);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (::kill(serverPid_, 0) == 0) ::kill(serverPid_, SIGKILL);
        }
        if (!ns_.empty()) {
            run("ip netns del " + ns_);
            std::filesystem::remove_all("/etc/netns/" + ns_);
        }
        if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
    }

    void startStunServer() {
        const std::string pidFile = tmp_ + "/server.pid";
        // The inner shell puts the server in the background and writes its process id to a file,
        // so run can return while the server lives on. ip netns exec replaces itself with
        // turnserver, which makes $! the id of the server itself.
        ASSERT_EQ(0, run("sh -c 'ip netns exec " + ns_ +
                         " turnserver -n --stun-only --listening-ip=203.0.113.1 --listening-ip=203.0.113.2"
                         " --listening-port=3478 --alt-listening-port=3479 --no-cli --pidfile=" +
                         tmp_ + "/coturn.pid > " + tmp_ + "/server.log 2>&1 & echo $! > " + pidFile + "'"));
        std::ifstream(pidFile) >> serverPid_;
        ASSERT_GT(serverPid_, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string sockets = capture("ip netns exec " + ns_ + " ss -Huln 'sport = :3478'");
            int listening = 0;
            // Each listening socket shows its local port once, so the hits count the sockets. Two
            // are needed, one for each address.
            for (std::size_t at = 0; (at = sockets.find(":3478", at)) != std::string::npos; ++at) ++listening;
            if (listening >= 2) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the STUN server did not start:\n"
                                                                  << capture("cat " + tmp_ + "/server.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The report page fetched by a library whose configured STUN server is `stun`.
    std::string report(const std::string& stun) {
        const std::string home = tmp_ + "/home-" + stun;
        std::filesystem::create_directories(home + "/configuration");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the fetch program starts.
        std::ofstream(home + "/configuration/telvo_config.ini") << "stunServer=" << stun << "\nstunServerDNS=\n";
        return capture("ip netns exec " + ns_ + " " + fetcher_ + " " + home + " telvo://self/prompt_submit_report");
    }

    std::string fetcher_;
    std::string ns_;
    std::string tmp_;
    // Must be positive before it is passed to kill, since kill takes -1 as every process it may
    // signal.
    pid_t serverPid_ = -1;
};

TEST_F(ReportNetns, StunResultsFromTheServer) {
    startStunServer();
    const std::string page = report("203.0.113.1");
    ASSERT_EQ(field(page, "status"), "0") << page;
    EXPECT_EQ(field(page, "mime"), "text/html");
    EXPECT_NE(page.find("STUN client was examined with success and is P2P enabled"), std::string::npos) << page;
    // No NAT lies between the page and the server, so the mapped address is one of the namespace's
    // own. Only the network part is compared, as the source may be any of them.
    EXPECT_NE(page.find("Mapped address                 : 203.0.113."), std::string::npos) << page;
    EXPECT_LE(std::stoll(field(page, "elapsed_ms")), 5500) << page;
}

TEST_F(ReportNetns, SilentStunServerIsWaitedForAtMostFiveSeconds) {
    // Nothing holds this address of the namespace's network: requests to it vanish.
    const std::string page = report("203.0.113.99");
    // A silent server still has to yield a page, so the status is 0 here too and the failure shows
    // only in the text.
    ASSERT_EQ(field(page, "status"), "0") << page;
    EXPECT_NE(page.find("The STUN server did not answer"), std::string::npos) << page;
    EXPECT_EQ(page.find("examined with success"), std::string::npos) << page;
    const long long elapsed = std::stoll(field(page, "elapsed_ms"));
    // The analysis' own bound, plus rendering on a loaded machine.
    EXPECT_LE(elapsed, 7000) << page;
}

}  // namespace
