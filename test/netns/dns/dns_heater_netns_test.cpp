// The DNS pre-resolver against a real resolver. The parent test makes a namespace whose
// /etc/netns/<name>/resolv.conf names 127.0.0.1, and runs this executable again inside it
// (ip netns exec), where the child starts dnsmasq on the namespace's loopback, logging every
// query, and runs the pre-resolver. Nothing leaves the namespace.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/client/api/dns_heater.h"
#include "app/client/impl/magic/magic_history.h"
#include "telvo_client_api.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Returns the shell's wait status, which is 0 only when the command exits with 0. The output is
// thrown away, so callers go by the status alone.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A file that cannot be opened reads as an empty string, so the log can be polled before dnsmasq
// has made it.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- inside the namespace ----

TEST(DnsHeaterChild, Run) {
    // runChild sets both variables. Without them the test skips, so an ordinary run of the whole
    // executable starts no dnsmasq outside the namespace.
    const char* dir = std::getenv("TELVO_DNS_CHILD_DIR");
    const char* mode = std::getenv("TELVO_DNS_CHILD_MODE");
    if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "runs inside the test's namespace only";
    const std::string log = std::string(dir) + "/queries.log";
    // The loopback of a new namespace is down, and until it is up nothing can reach 127.0.0.1.
    ASSERT_EQ(0, run("ip link set lo up"));
    const pid_t dnsmasq = ::fork();
    ASSERT_GE(dnsmasq, 0);
    // The forked process becomes dnsmasq, or exits with 127 if that fails, so it does not go on
    // running the test a second time. With --no-resolv and --no-hosts the answers depend on no
    // upstream server or hosts file; --address answers example.test and the names below it with
    // 192.0.2.1.
    if (dnsmasq == 0) {
        ::execl(kDnsmasq, kDnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                "--bind-interfaces", "--port=53", "--log-queries", ("--log-facility=" + log).c_str(),
                "--address=/example.test/192.0.2.1", "--user=root", "--pid-file=", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed ASSERT returns from the test at once. The destructor still ends dnsmasq then, and
    // waits for it so that no zombie is left.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reap{dnsmasq};
    // A lookup made before dnsmasq listens would be missing from the log, so wait for its start
    // message first.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (readFile(log).find("started") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(std::string::npos, readFile(log).find("started")) << "dnsmasq did not start";

    const std::vector<std::string> names = {"a.example.test", "b.example.test", "c.example.test", "d.example.test",
                                            "e.example.test"};
    if (std::string(mode) == "hints") {
        // Separated in turn by a blank, a comma, two semicolons (an empty piece) and a colon.
        const auto heater = DnsHeater::create("a.example.test b.example.test,c.example.test;;d.example.test:e.example.test");
        EXPECT_EQ(names, heater->hosts());
        const auto started = Clock::now();
        heater->run();
        // When each name is first asked for.
        std::map<std::string, Clock::time_point> seen;
        deadline = Clock::now() + std::chrono::seconds(30);
        while (seen.size() < names.size() && Clock::now() < deadline) {
            const std::string text = readFile(log);
            for (const auto& n : names) {
                // The pattern "] a.example.test from" fits the log line of a query, not that of
                // its answer, and its two ends make the name match whole. A name can be asked for
                // more than once, for IPv4 and IPv6 for example, so only the first sighting
                // counts.
                if (seen.count(n) == 0 && text.find("] " + n + " from") != std::string::npos) seen[n] = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        heater->stop();
        // Stop here if a name is missing: seen[...] below would insert it with a zero time and the
        // gaps would mean nothing.
        ASSERT_EQ(names.size(), seen.size()) << readFile(log);
        // One name a second, in order, the first a second after run (a loaded machine may be
        // slower, never faster; the polling above blurs each time by a few milliseconds).
        EXPECT_GE(seen[names[0]] - started, std::chrono::milliseconds(900));
        for (size_t i = 1; i < names.size(); ++i) {
            // A late sighting shortens the next gap: a name asked for at 1000 ms but seen at 1015
            // ms, followed by one seen at 2000 ms, gives 985 ms, which still passes.
            EXPECT_GE(seen[names[i]] - seen[names[i - 1]], std::chrono::milliseconds(800)) << names[i];
        }
    } else if (std::string(mode) == "history") {
        // Through the C interface: the hint first, then the ten hosts visited last, newest first.
        const std::string home = std::string(dir) + "/home";
        std::filesystem::create_directories(home);
        ASSERT_EQ(TELVO_OK, telvoStartup(home.c_str()));
        std::vector<std::string> visited;
        for (int i = 1; i <= 12; ++i) visited.push_back("h" + std::to_string(i) + ".example.test");
        // The list runs from the oldest visit, h1, to the newest, h12. It has to be in place
        // before the option is set below, which starts the lookups.
        MagicHistory::accessInstance()->writeHosts(visited);
        std::vector<std::string> expected = {"a.example.test"};
        // Counts down from h12 to h3. With the hint in front that makes 11 names, about 11 seconds
        // of lookups; h1 and h2 are left out.
        for (int i = 12; i >= 3; --i) expected.push_back("h" + std::to_string(i) + ".example.test");
        ASSERT_EQ(TELVO_OK, telvoSetOption("dnsHints", "a.example.test"));
        // A vector keeps the order of the first sightings, which a map sorted by name would lose.
        std::vector<std::pair<std::string, Clock::time_point>> seen;
        deadline = Clock::now() + std::chrono::seconds(40);
        while (seen.size() < expected.size() && Clock::now() < deadline) {
            const std::string text = readFile(log);
            for (const auto& n : expected) {
                const bool known = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == n; }) !=
                                   seen.end();
                if (!known && text.find("] " + n + " from") != std::string::npos) seen.emplace_back(n, Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One more pace: the older hosts are never asked.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::string text = readFile(log);
        telvoShutdown();
        // The loop below indexes seen by the positions of expected, so the sizes must agree first.
        ASSERT_EQ(expected.size(), seen.size()) << text;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(expected[i], seen[i].first) << "lookup " << i;
            if (i > 0) {
                EXPECT_GE(seen[i].second - seen[i - 1].second, std::chrono::milliseconds(800)) << seen[i].first;
            }
        }
        // The full stop after h1 matters: h10, h11 and h12 are expected in the log and must not
        // match.
        EXPECT_EQ(std::string::npos, text.find("] h1.example.test from")) << text;
        EXPECT_EQ(std::string::npos, text.find("] h2.example.test from")) << text;
    } else if (std::string(mode) == "replaced") {
        // Set K times through the C interface: only the last setting's pre-resolver runs. Its two
        // names go a second apart, so by the second one every earlier setting would have asked
        // for its own name a second after it was made.
        const std::string home = std::string(dir) + "/home";
        std::filesystem::create_directories(home);
        ASSERT_EQ(TELVO_OK, telvoStartup(home.c_str()));
        constexpr int kSettings = 10;
        // k1 to k9 are set without a pause, so that each is replaced while still waiting out the
        // second before its first lookup.
        for (int i = 1; i < kSettings; ++i) {
            ASSERT_EQ(TELVO_OK, telvoSetOption("dnsHints", ("k" + std::to_string(i) + ".example.test").c_str()));
        }
        ASSERT_EQ(TELVO_OK, telvoSetOption("dnsHints", "last.example.test after.example.test"));
        deadline = Clock::now() + std::chrono::seconds(30);
        while (readFile(log).find("] after.example.test from") == std::string::npos && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string text = readFile(log);
        telvoShutdown();
        EXPECT_NE(std::string::npos, text.find("] last.example.test from")) << text;
        // Without this second lookup too little time may have passed for the absence of k1 to k9
        // to prove anything.
        ASSERT_NE(std::string::npos, text.find("] after.example.test from")) << text;
        for (int i = 1; i < kSettings; ++i) {
            const std::string name = "k" + std::to_string(i) + ".example.test";
            EXPECT_EQ(std::string::npos, text.find("] " + name + " from")) << name << " was looked up:\n" << text;
        }
    } else {
        // Stopped before its first lookup, or never started: nothing is asked.
        const auto heater = DnsHeater::create("a.example.test");
        // Any other mode, such as idle, creates the pre-resolver but does not run it.
        if (std::string(mode) == "stopped") {
            heater->run();
            heater->stop();
        }
        // A first lookup would come one second after run, so 2.5 s is well past it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(std::string::npos, readFile(log).find("query[")) << readFile(log);
    }
    // Reached only if no ASSERT or skip returned earlier. A skipped test also exits with 0, so the
    // parent needs this file to know that the child did its work.
    std::ofstream(std::string(dir) + "/ran") << "1";
}

// ---- the parent ----

class DnsHeaterNetns : public ::testing::Test {
protected:
    // A skip or a failed ASSERT returns from here, yet googletest still calls TearDown, which goes
    // by name_ and dir_ to see what was made.
    void SetUp() override {
        if (std::getenv("TELVO_DNS_CHILD_DIR") != nullptr) GTEST_SKIP() << "the child runs only its own test";
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run("command -v ip") != 0) GTEST_SKIP() << "the ip tool is not installed";
        if (::access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps installs it)";
        name_ = "telvo-dns-" + std::to_string(::getpid());
        if (run("ip netns add " + name_) != 0) {
            // Nothing was made, so TearDown must not try to delete it.
            name_.clear();
            GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
        }
        const std::string etc = "/etc/netns/" + name_;
        std::filesystem::create_directories(etc);
        // ip netns exec mounts this file over /etc/resolv.conf for the child. One attempt of one
        // second keeps the resolver from repeating a query.
        std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
        char pattern[] = "/tmp/telvo-dns-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        // Deleting the namespace leaves its folder under /etc/netns, which is therefore removed
        // separately.
        if (!name_.empty()) {
            run("ip netns del " + name_);
            std::error_code ignored;
            std::filesystem::remove_all("/etc/netns/" + name_, ignored);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    void runChild(const std::string& mode) {
        // Resolved here, because /proc/self/exe inside the command would name the program that
        // reads it there, not this test.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string command = "ip netns exec " + name_ + " env TELVO_DNS_CHILD_DIR=" + dir_ +
                                    " TELVO_DNS_CHILD_MODE=" + mode + " " + self +
                                    " --gtest_filter=DnsHeaterChild.Run 1>&2";
        EXPECT_EQ(0, std::system(command.c_str()));
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/ran")) << "the child did not run";
    }

    std::string name_;
    std::string dir_;
};

TEST_F(DnsHeaterNetns, HintsAreLookedUpInOrderOneASecond) { runChild("hints"); }

TEST_F(DnsHeaterNetns, TheHostsVisitedLastFollowTheHints) { runChild("history"); }

TEST_F(DnsHeaterNetns, ANewSettingReplacesTheRunningPreResolver) { runChild("replaced"); }

TEST_F(DnsHeaterNetns, AStoppedOrUnstartedPreResolverSendsNothing) {
    runChild("stopped");
    // Both runs share dir_. An old marker would vouch for a second child that did not run, and the
    // old log already holds the start message the child waits for.
    std::filesystem::remove(dir_ + "/ran");
    std::filesystem::remove(dir_ + "/queries.log");
    runChild("idle");
}

}  // namespace
}  // namespace telvo
