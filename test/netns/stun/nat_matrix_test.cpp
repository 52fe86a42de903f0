// The NAT analysis behind real Linux NATs: a client, a router and a server namespace, Debian's
// STUN server on two addresses in the server namespace, and one router set-up per row. Every row
// is checked against the expected classification and against the STUN server package's own
// classifier run from the same place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

namespace {

using testsupport::capture;
using testsupport::run;

// "key : value" and "key=value" lines of the probe's output.
std::string field(const std::string& text, const std::string& key) {
    // The first occurrence counts. Where one key begins another, as "complete" and "complete_ms"
    // do, the shorter one has to come first in the output.
    const auto at = text.find(key);
    if (at == std::string::npos) return "";
    // The loop below skips the padding and the separator but not a newline, so a key without a
    // value gives an empty string and not the next line.
    auto start = at + key.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == ':' || text[start] == '=')) ++start;
    return text.substr(start, text.find('\n', start) - start);
}

// The package classifier's verdicts in this system's names.
std::string classifierMapping(const std::string& text) {
    // The phrases do not contain one another, "Address Dependent" being no part of "Address and
    // Port Dependent", so the order of these checks does not matter.
    if (text.find("No NAT! (Endpoint Independent Mapping)") != std::string::npos) return "NO_NAT";
    if (text.find("NAT with Endpoint Independent Mapping!") != std::string::npos) return "INDEPENDENT";
    if (text.find("NAT with Address Dependent Mapping!") != std::string::npos) return "ADDRESS_DEPENDENT";
    if (text.find("NAT with Address and Port Dependent Mapping!") != std::string::npos) return "PORT_DEPENDENT";
    // Output without a verdict counts as blocked. The tests with dropped UDP and with a single
    // server address rely on this.
    return "BLOCKED";
}

// Unlike the mapping, a missing verdict gives an empty string here, which agrees only with a probe
// that reports no filtering type either.
std::string classifierFiltering(const std::string& text) {
    if (text.find("NAT with Endpoint Independent Filtering!") != std::string::npos) return "INDEPENDENT";
    if (text.find("NAT with Address Dependent Filtering!") != std::string::npos) return "ADDRESS_DEPENDENT";
    if (text.find("NAT with Address and Port Dependent Filtering!") != std::string::npos) return "PORT_DEPENDENT";
    return "";
}

class NatMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "iptables", "conntrack", "turnserver", "turnutils_natdiscovery"}) {
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        }
        probe_ = std::getenv("TELVO_STUN_PROBE") ? std::getenv("TELVO_STUN_PROBE") : "";
        if (probe_.empty()) GTEST_SKIP() << "TELVO_STUN_PROBE does not name the probe program";
        const std::string prefix = "tst" + std::to_string(::getpid());
        server_ = prefix + "s";
        router_ = prefix + "r";
        client_ = prefix + "c";
        // Only this first namespace decides between skipping and failing. Once it can be made,
        // trouble with the other two is a test failure.
        if (run("ip netns add " + server_) != 0) {
            server_.clear();
            GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
        }
        ASSERT_EQ(0, run("ip netns add " + router_));
        ASSERT_EQ(0, run("ip netns add " + client_));
        if (run("ip netns exec " + router_ + " iptables -t nat -L") != 0)
            GTEST_SKIP() << "iptables cannot manage the NAT table in a namespace here";
        ASSERT_EQ(0, run("ip link add s0 netns " + server_ + " type veth peer name r0 netns " + router_));
        ASSERT_EQ(0, run("ip link add c0 netns " + client_ + " type veth peer name r1 netns " + router_));
        for (const auto& cmd : std::vector<std::string>{
                 "-n " + server_ + " addr add 203.0.113.1/24 dev s0", "-n " + server_ + " addr add 203.0.113.2/24 dev s0",
                 "-n " + router_ + " addr add 203.0.113.254/24 dev r0", "-n " + router_ + " addr add 10.0.0.1/24 dev r1",
                 "-n " + client_ + " addr add 10.0.0.2/24 dev c0",
                 // An IPv6 address lets the NAT64 lookup ask for IPv6 addresses at all.
                 "-n " + client_ + " addr add 2001:db8:1::2/64 dev c0 nodad", "-n " + server_ + " link set lo up",
                 "-n " + router_ + " link set lo up", "-n " + client_ + " link set lo up", "-n " + server_ + " link set s0 up",
                 "-n " + router_ + " link set r0 up", "-n " + router_ + " link set r1 up", "-n " + client_ + " link set c0 up",
                 "-n " + client_ + " route add default via 10.0.0.1"}) {
            ASSERT_EQ(0, run("ip " + cmd)) << cmd;
        }
        // Without forwarding the router would drop everything that passes between r1 and r0.
        ASSERT_EQ(0, run("ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1"));
        // Names resolve from per-namespace files; no lookup leaves the namespaces.
        for (const auto& ns : {server_, router_, client_}) {
            const std::string dir = "/etc/netns/" + ns;
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
            std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n203.0.113.1 stun.test\n"
                                             "64:ff9b::c000:aa ipv4only.arpa\n64:ff9b::c000:ab ipv4only.arpa\n";
        }
        tmp_ = capture("mktemp -d /tmp/telvo-nat-matrix-XXXXXX");
        while (!tmp_.empty() && tmp_.back() == '\n') tmp_.pop_back();
    }

    void TearDown() override {
        // The server goes first, since a namespace lives on without its name as long as a process
        // runs in it.
        stopServer();
        for (const auto& ns : {server_, router_, client_}) {
            if (ns.empty()) continue;
            run("ip netns del " + ns);
            std::filesystem::remove_all("/etc/netns/" + ns);
        }
        if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
    }

    // The number of sockets to wait for must match the addresses given: too high and the wait runs
    // into its deadline, too low and a test may start before the second address answers.
    void startServer(bool twoAddresses) {
        std::string addresses = " --listening-ip=203.0.113.1";
        if (twoAddresses) addresses += " --listening-ip=203.0.113.2";
        startServerCommand("turnserver -n --stun-only" + addresses +
                               " --listening-port=3478 --alt-listening-port=3479 --no-cli --pidfile=" + tmp_ +
                               "/coturn.pid",
                           twoAddresses ? 2 : 1);
    }

    // Starts a STUN server in the server namespace and waits until `wanted` sockets listen on 3478.
    void startServerCommand(const std::string& command, int wanted) {
        // A server still running would hold the ports, and its sockets would satisfy the readiness
        // count below in place of the new one's.
        stopServer();
        const std::string pidFile = tmp_ + "/server.pid";
        // The command sits inside single quotes for the inner shell, so it must not contain any
        // itself.
        ASSERT_EQ(0, run("sh -c 'ip netns exec " + server_ + " " + command + " > " + tmp_ + "/server.log 2>&1 & echo $! > " +
                         pidFile + "'"));
        std::ifstream(pidFile) >> serverPid_;
        ASSERT_GT(serverPid_, 0);
        // Ready once it listens on every address it was given.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string sockets = capture("ip netns exec " + server_ + " ss -Huln 'sport = :3478'");
            int listening = 0;
            for (std::size_t at = 0; (at = sockets.find(":3478", at)) != std::string::npos; ++at) ++listening;
            if (listening >= wanted) break;
            // Checked after the count, so a server that becomes ready just at the deadline still
            // passes. The log in the message tells why it did not start.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the STUN server did not start:\n"
                                                                  << capture("cat " + tmp_ + "/server.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // May be called at any time: without a server it returns at once, and the reset at the end
    // makes a second call do nothing. The guard also keeps -1 away from kill, which would signal
    // every process it may.
    void stopServer() {
        if (serverPid_ <= 0) return;
        ::kill(serverPid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Signal 0 tests only for existence. The server gets five seconds to end by itself before
        // SIGKILL.
        while (::kill(serverPid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::waitpid(serverPid_, nullptr, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::kill(serverPid_, 0) == 0) ::kill(serverPid_, SIGKILL);
        serverPid_ = -1;
    }

    // Clears the router's rules and connection table, then applies the row's rules.
    void routerRules(const std::vector<std::string>& rules) {
        // Only the nat table and the FORWARD chain are emptied. A rule placed elsewhere would stay
        // in force for the rows that follow.
        ASSERT_EQ(0, run("ip netns exec " + router_ + " iptables -t nat -F"));
        ASSERT_EQ(0, run("ip netns exec " + router_ + " iptables -F FORWARD"));
        for (const auto& rule : rules) ASSERT_EQ(0, run("ip netns exec " + router_ + " iptables " + rule)) << rule;
        // NAT rules are consulted only for the first packet of a flow, and known flows keep their
        // old translation. The table is therefore cleared after the new rules are in place.
        run("ip netns exec " + router_ + " conntrack -F");
    }

    // The time limit keeps a classifier that gets no answers from holding up the test. Its output
    // up to then is still returned.
    std::string classifier(const std::string& ns, const std::string& flags) {
        return capture("ip netns exec " + ns + " timeout 30 turnutils_natdiscovery " + flags + " 203.0.113.1");
    }
    // The mode is "client", "analyze" or "localip". For "localip" the last argument is the target
    // address and not a STUN server.
    std::string probe(const std::string& ns, const std::string& mode, const std::string& server) {
        return capture("ip netns exec " + ns + " " + probe_ + " " + mode + " " + server);
    }

    std::string probe_;
    std::string server_, router_, client_;
    std::string tmp_;
    pid_t serverPid_ = -1;
};

TEST_F(NatMatrix, RowsAgreeWithTheServerPackagesClassifier) {
    startServer(true);
    // MASQUERADE keeps the source port where it can, so every destination sees the same one. With
    // --random-fully each new flow draws its own port, which makes the mapping port dependent.
    // Only answers of known flows come back in, unless a DNAT rule on r0 passes the rest to the
    // client.
    const std::string masquerade = "-t nat -A POSTROUTING -o r0 -j MASQUERADE";
    struct Row {
        const char* name;
        // Arguments for iptables, applied in this order by routerRules.
        std::vector<std::string> rules;
        bool inRouter;  // the client sits on the server's network
        std::string mapping;
        std::string filtering;  // empty: whatever the classifier says
        int ipxType;
        // Whether a datagram sent to the client's own mapped address comes back. In the last row
        // DNAT on r1 turns it round, and the second MASQUERADE gives it the router's address as
        // source, since the client would not accept a packet from outside that bears its own.
        bool hairpin;
    } rows[] = {
        // Without NAT the hairpin probe goes to the client's own address and so comes back.
        {"no router", {}, true, "NO_NAT", "INDEPENDENT", 0, true},
        {"MASQUERADE", {masquerade}, false, "INDEPENDENT", "PORT_DEPENDENT", 0, false},
        {"MASQUERADE --random-fully", {masquerade + " --random-fully"}, false, "PORT_DEPENDENT", "", 7, false},
        {"MASQUERADE and DNAT of inbound UDP",
         {masquerade, "-t nat -A PREROUTING -i r0 -p udp -j DNAT --to-destination 10.0.0.2"}, false, "INDEPENDENT",
         "INDEPENDENT", 0, false},
        {"hairpin",
         {masquerade, "-t nat -A PREROUTING -i r1 -d 203.0.113.254 -p udp -j DNAT --to-destination 10.0.0.2",
          "-t nat -A POSTROUTING -o r1 -s 10.0.0.0/24 -d 10.0.0.2 -j MASQUERADE"},
         false, "INDEPENDENT", "PORT_DEPENDENT", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        routerRules(row.rules);
        const std::string ns = row.inRouter ? router_ : client_;
        // Told its local address, the classifier can tell "no NAT" from a NAT.
        const std::string theirs = classifier(ns, row.inRouter ? "-m -f -L 203.0.113.254" : "-m -f -L 10.0.0.2");
        // Flows left by the classifier could occupy ports or let answers through, so the probe
        // starts with an empty table as the classifier did.
        run("ip netns exec " + router_ + " conntrack -F");
        // The name resolves through the client's hosts file.
        const std::string ours = probe(ns, "client", row.inRouter ? "203.0.113.1" : "stun.test");
        EXPECT_EQ("1", field(ours, "complete")) << ours;
        EXPECT_EQ(row.mapping, field(ours, "Stun mapping type")) << ours;
        // The fixed expectation above and the classifier must both agree with the probe. A change
        // in the kernel's NAT would show as both tools differing from the row, an error in the
        // analysis as the probe alone differing.
        EXPECT_EQ(classifierMapping(theirs), field(ours, "Stun mapping type")) << theirs << ours;
        if (!row.filtering.empty()) {
            EXPECT_EQ(row.filtering, field(ours, "Stun filtering type")) << ours;
        }
        EXPECT_EQ(classifierFiltering(theirs), field(ours, "Stun filtering type")) << theirs << ours;
        EXPECT_EQ(std::to_string(row.ipxType), field(ours, "ipx_type")) << ours;
        EXPECT_EQ(row.hairpin ? "1" : "0", field(ours, "Hairpin")) << ours;
        // The same address is expected whether the server was given as a number or by name, so
        // this also shows that the name was resolved through the hosts file.
        EXPECT_EQ("203.0.113.1:3478", field(ours, "Fastest responding STUN server")) << ours;
        if (!row.inRouter) {
            EXPECT_EQ("PREDICTABLE", field(ours, "nat64_type")) << ours;
            EXPECT_EQ("10.0.0.2", field(ours, "Local address").substr(0, 8)) << ours;
        }
        // The classifier's own hairpin test confirms the row that has a hairpin rule. The row
        // without a router is left out, as no NAT takes part in it.
        if (row.hairpin && !row.inRouter) {
            run("ip netns exec " + router_ + " conntrack -F");
            EXPECT_NE(std::string::npos, classifier(ns, "-H").find("Received a request (maybe a successful hairpinning)"));
        }
    }
}

// Behind an ordinary home NAT the filtering test waits for answers the NAT drops, seconds
// longer than the mapping test: the connect must have its mapping long before that.
TEST_F(NatMatrix, MappingIsKnownLongBeforeThePortDependentFilteringResult) {
    startServer(true);
    routerRules({"-t nat -A POSTROUTING -o r0 -j MASQUERADE"});
    const std::string ours = probe(client_, "client", "203.0.113.1");
    ASSERT_EQ("1", field(ours, "complete")) << ours;
    EXPECT_EQ("INDEPENDENT", field(ours, "Stun mapping type")) << ours;
    EXPECT_EQ("PORT_DEPENDENT", field(ours, "Stun filtering type")) << ours;
    // std::stol throws on an empty string, so a missing field is replaced by a value that fails
    // the checks: -1 for the mapping and 0 for the completion.
    const long mapping = std::stol(field(ours, "mapping_ms").empty() ? "-1" : field(ours, "mapping_ms"));
    const long complete = std::stol(field(ours, "complete_ms").empty() ? "0" : field(ours, "complete_ms"));
    ASSERT_GE(mapping, 0) << ours;
    std::cout << "mapping known after " << mapping << " ms, analysis complete after " << complete << " ms\n";
    // The filtering's unanswered request gives up after 3.5 s; the mapping needs a few round trips.
    EXPECT_GE(complete, 3000) << ours;
    EXPECT_LT(mapping, 1500) << ours;
    // With a mapping after 40 ms and completion after 3600 ms, 40 is below both 1500 and 2100. The
    // second bound ties the mapping to the actual end of the analysis and not just to a fixed
    // time.
    EXPECT_LT(mapping, complete - 1500) << ours;
}

TEST_F(NatMatrix, BlockedUdpEndsWithinFiveSeconds) {
    // The server runs normally, so the silence comes from the DROP rule alone.
    startServer(true);
    routerRules({"-t nat -A POSTROUTING -o r0 -j MASQUERADE", "-A FORWARD -p udp -j DROP"});
    const std::string theirs = classifier(client_, "-m -f");
    EXPECT_EQ("BLOCKED", classifierMapping(theirs)) << theirs;
    const std::string ours = probe(client_, "analyze", "203.0.113.1");
    EXPECT_EQ("BLOCKED", field(ours, "Stun mapping type")) << ours;
    EXPECT_NE(std::string::npos, ours.find("(is UDP blocked?)\n")) << ours;
    // A missing time counts as 99999 ms and fails the bound.
    EXPECT_LT(std::stol(field(ours, "elapsed_ms").empty() ? "99999" : field(ours, "elapsed_ms")), 5000) << ours;
}

TEST_F(NatMatrix, SingleAddressServerIsNoWorkingServer) {
    // With one address the server cannot name a second one to test against. Both tools are
    // expected to treat that as no result, although the server does answer.
    startServer(false);
    routerRules({"-t nat -A POSTROUTING -o r0 -j MASQUERADE"});
    const std::string theirs = classifier(client_, "-m");
    EXPECT_EQ("BLOCKED", classifierMapping(theirs)) << theirs;
    const std::string ours = probe(client_, "analyze", "203.0.113.1");
    EXPECT_EQ("BLOCKED", field(ours, "Stun mapping type")) << ours;
    EXPECT_LT(std::stol(field(ours, "elapsed_ms").empty() ? "99999" : field(ours, "elapsed_ms")), 5000) << ours;
}

TEST_F(NatMatrix, UnresolvableNameIsBlockedAtOnce) {
    startServer(true);
    routerRules({"-t nat -A POSTROUTING -o r0 -j MASQUERADE"});
    for (const char* name : {"stun.invalid", "\"\""}) {
        const std::string ours = probe(client_, "analyze", name);
        EXPECT_EQ("BLOCKED", field(ours, "Stun mapping type")) << name << ours;
        // The tight bound shows that no STUN time-out is waited for when there is no address to
        // ask.
        EXPECT_LT(std::stol(field(ours, "elapsed_ms").empty() ? "99999" : field(ours, "elapsed_ms")), 1000) << name << ours;
    }
}

}  // namespace

namespace {

// Needs neither a server nor router rules, because the local address follows from the client's
// routes alone. Nothing holds 2001:db8:1::1, yet it lies on the network of c0 and so selects that
// interface's address.
TEST_F(NatMatrix, LocalAddressTowardsTargets) {
    struct Case {
        const char* target;
        const char* local;
    } cases[] = {
        {"203.0.113.1", "10.0.0.2"},
        {"2001:db8:1::1", "2001:db8:1::2"},
        // No IPv6 route: the connect fails; the unspecified address is not an answer.
        {"2001:db8:2::1", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        const std::string out = probe(client_, "localip", c.target);
        // The key includes the "=" so that "local" within other output does not match.
        EXPECT_EQ(c.local, field(out, "local=")) << c.target << "\n" << out;
        EXPECT_LT(std::stol(field(out, "elapsed_ms").empty() ? "99999" : field(out, "elapsed_ms")), 2500) << out;
    }
}

}  // namespace

namespace {

// The classic server answers with CHANGED-ADDRESS instead of OTHER-ADDRESS.
TEST_F(NatMatrix, ClassicServerBehindMasquerade) {
    // The second address is given by -a, and the wait for two sockets on port 3478 covers both.
    // The package classifier is not run here, so the expectations are those of the plain
    // MASQUERADE row above.
    startServerCommand("stund -h 203.0.113.1 -a 203.0.113.2", 2);
    routerRules({"-t nat -A POSTROUTING -o r0 -j MASQUERADE"});
    const std::string ours = probe(client_, "client", "203.0.113.1");
    EXPECT_EQ("1", field(ours, "complete")) << ours;
    EXPECT_EQ("INDEPENDENT", field(ours, "Stun mapping type")) << ours;
    EXPECT_EQ("PORT_DEPENDENT", field(ours, "Stun filtering type")) << ours;
}

}  // namespace
