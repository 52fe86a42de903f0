// The discovery page and the network probe page inside namespaces made here: a client with one
// network per device (a simulated device behind each), and a client with a STUN server (coturn,
// two addresses) on a network of its own. The probe program fetches the page in the client's
// namespace through the C interface.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

using testsupport::capture;
using testsupport::run;

// Builds a small virtual network for each test and checks the text of pages fetched inside it.
// SetUp makes the client namespace and a scratch directory; a test then adds networks, starts
// servers behind them and fetches a page, whose output is searched for expected parts. Servers
// must be listening before the fetch, or the page would miss them. Namespaces and process ids are
// recorded as they come up, and TearDown undoes what was recorded.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PagesNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run("command -v ip") != 0) GTEST_SKIP() << "the ip tool is not installed";
        const char* probe = std::getenv("TELVO_PAGES_PROBE");
        const char* device = std::getenv("TELVO_SIM_LOCAL_DEVICE");
        if (probe == nullptr || device == nullptr) GTEST_SKIP() << "TELVO_PAGES_PROBE or TELVO_SIM_LOCAL_DEVICE not set";
        probe_ = probe;
        device_ = device;
        // The process id keeps the names of test processes running at the same time apart.
        prefix_ = "tpg" + std::to_string(::getpid());
        client_ = prefix_ + "c";
        if (run("ip netns add " + client_) != 0) GTEST_SKIP() << "network namespaces are not available here";
        // Recorded only once it exists: TearDown also runs after a skip or a failure in SetUp and
        // deletes just what is listed.
        namespaces_.push_back(client_);
        tmp_ = trimmed(capture("mktemp -d /tmp/telvo-pages-netns-XXXXXX"));
        ASSERT_FALSE(tmp_.empty());
        ASSERT_EQ(0, run("ip -n " + client_ + " link set lo up"));
    }

    void TearDown() override {
        for (const std::string& pid : pids_) run("kill " + pid);
        for (const auto& ns : namespaces_) run("ip netns del " + ns);
        if (!tmp_.empty()) run("rm -rf " + tmp_);
    }

    // A namespace on a network of its own with the client: the client is <net>.1, the other
    // side <net>.2 (and <net>.3 when asked).
    std::string addNetwork(const std::string& n, const std::string& net, bool secondAddress) {
        // With n "1" the namespace ends in "n1" and the client's end of the pair is c1. The far
        // end can be e0 each time, as it sits in a namespace of its own.
        const std::string ns = prefix_ + "n" + n;
        EXPECT_EQ(0, run("ip netns add " + ns));
        namespaces_.push_back(ns);
        std::vector<std::string> commands = {
            "link add c" + n + " netns " + client_ + " type veth peer name e0 netns " + ns,
            "-n " + client_ + " addr add " + net + ".1/24 dev c" + n,
            "-n " + client_ + " link set c" + n + " up",
            "-n " + ns + " addr add " + net + ".2/24 dev e0",
            "-n " + ns + " link set e0 up",
            "-n " + ns + " link set lo up",
        };
        if (secondAddress) commands.push_back("-n " + ns + " addr add " + net + ".3/24 dev e0");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // method returns the name.
        for (const auto& command : commands) EXPECT_EQ(0, run("ip " + command)) << command;
        return ns;
    }

    // Runs the device in the background of a shell that prints its process id. The output goes to
    // the log, which leaves the id as the only captured text and gives waitForText something to
    // watch.
    void startDevice(const std::string& ns, const std::string& id) {
        const std::string log = tmp_ + "/" + id + ".log";
        const std::string pid = trimmed(capture("ip netns exec " + ns + " " + device_ + " " + id +
                                                " --bind 0.0.0.0 --port 5570 > " + log + " 2>&1 & echo $!"));
        ASSERT_FALSE(pid.empty());
        pids_.push_back(pid);
        ASSERT_TRUE(testsupport::waitForText(log, "listening")) << "the device " << id << " did not start";
    }

    // The page as the probe program prints it (status, MIME type, time, document).
    std::string page(const std::string& url, const std::string& config) {
        // The configuration is left unquoted on purpose: an empty string adds no argument, and
        // words separated by spaces become separate configuration lines. The URL is quoted against
        // the shell.
        return capture("ip netns exec " + client_ + " " + probe_ + " '" + url + "' " + config + " 2>/dev/null");
    }

    static long elapsedMs(const std::string& out) {
        // The probe prints this line ahead of the document, so the first match is the real one.
        // The label with its space is 11 characters long: "elapsed_ms 1234" gives 1234, and a
        // missing line gives -1.
        const size_t at = out.find("elapsed_ms ");
        return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 11);
    }

    std::string probe_, device_, prefix_, client_, tmp_;
    std::vector<std::string> namespaces_;
    // Kept as the text the shell printed, ready for a kill command.
    std::vector<std::string> pids_;
};

TEST_F(PagesNetns, DiscoveryPageListsTheDevicesInNameOrder) {
    // Started in the reverse of name order, so a page listing devices in the order they were
    // started would fail the comparison below.
    startDevice(addNetwork("1", "10.84.0", false), "dev-b");
    startDevice(addNetwork("2", "10.85.0", false), "dev-a");
    const std::string out = page("telvo://self/discover", "");
    EXPECT_TRUE(contains(out, "status 0\nmime text/html\n")) << out;
    const size_t a = out.find(">dev-a</a>");
    const size_t b = out.find(">dev-b</a>");
    ASSERT_NE(std::string::npos, a) << out;
    ASSERT_NE(std::string::npos, b) << out;
    EXPECT_LT(a, b) << out;
    EXPECT_TRUE(contains(out, "href=\"telvo://dev-a/\"")) << out;
    EXPECT_FALSE(contains(out, "No devices were found")) << out;

    // Without devices the same page says so.
    for (const std::string& pid : pids_) run("kill " + pid);
    // Emptied so that TearDown does not signal these ids again, when they may belong to other
    // processes.
    pids_.clear();
    // A self path with no page of its own is expected to give the discovery page too.
    const std::string none = page("telvo://self/no_such_page", "");
    EXPECT_TRUE(contains(none, "No devices were found")) << none;
}

TEST_F(PagesNetns, ProbePageWithStunServer) {
    if (run("command -v turnserver") != 0) GTEST_SKIP() << "coturn is not installed";
    // The second address, with the alternate port below, lets the server answer from somewhere
    // other than where it was asked, which STUN tests of NAT behaviour rely on.
    const std::string server = addNetwork("1", "10.86.0", true);
    const std::string pid = trimmed(capture(
        "ip netns exec " + server + " turnserver -n --stun-only --listening-ip=10.86.0.2 --listening-ip=10.86.0.3 "
        "--listening-port=3478 --alt-listening-port=3479 --no-cli --pidfile=" + tmp_ + "/coturn.pid > " + tmp_ +
        "/coturn.log 2>&1 & echo $!"));
    ASSERT_FALSE(pid.empty());
    pids_.push_back(pid);
    // Ready once both addresses listen.
    ASSERT_TRUE([&] {
        // 500 rounds with 20 ms pauses give the server at least 10 seconds to start.
        for (int i = 0; i < 500; ++i) {
            const std::string sockets = capture("ip netns exec " + server + " ss -Huln 'sport = :3478'");
            if (contains(sockets, "10.86.0.2:3478") && contains(sockets, "10.86.0.3:3478")) return true;
            ::usleep(20000);
        }
        return false;
    }()) << capture("cat " + tmp_ + "/coturn.log");

    const std::string out = page("telvo://self/probe", "stunServer=10.86.0.2");
    EXPECT_TRUE(contains(out, "status 0\nmime text/html\n")) << out;
    // The empty line closes the list, so this also checks that no further interface follows these
    // two.
    EXPECT_TRUE(contains(out, "<pre>Active interfaces:\n10.86.0.1\n127.0.0.1\n\n")) << out;
    EXPECT_TRUE(contains(out, "is P2P enabled")) << out;
    EXPECT_FALSE(contains(out, "not P2P enabled")) << out;
    // No NAT lies between client and server, so the mapped address is the client's own. The port
    // varies and is left out.
    EXPECT_TRUE(contains(out, "Mapped address                 : 10.86.0.1:")) << out;
    EXPECT_TRUE(contains(out, "event=2000011")) << out;

    // The server gone (its packets dropped, nothing answers): the page still comes, within the
    // analysis' limit and a margin for a loaded machine.
    run("kill " + pid);
    pids_.clear();
    // Without this rule the kernel would answer datagrams to the closed port with ICMP port
    // unreachable, an immediate error instead of the silence wanted here.
    ASSERT_EQ(0, run("ip netns exec " + server + " iptables -A INPUT -p udp -j DROP"));
    // Each fetch is a new probe process with a fresh home directory, so the earlier success cannot
    // carry over.
    const std::string unreachable = page("telvo://self/probe", "stunServer=10.86.0.2");
    EXPECT_TRUE(contains(unreachable, "status 0\nmime text/html\n")) << unreachable;
    EXPECT_TRUE(contains(unreachable, "The STUN server did not answer")) << unreachable;
    EXPECT_FALSE(contains(unreachable, "examined with success")) << unreachable;
    const long ms = elapsedMs(unreachable);
    // Catches the -1 that elapsedMs gives when the line is missing, which would pass the upper
    // limit of 20 seconds.
    EXPECT_GE(ms, 0) << unreachable;
    EXPECT_LT(ms, 20000) << unreachable;
}

}  // namespace
