// Connects end to end across a small internet built from network namespaces, one row per network
// condition. The "internet" namespace holds the simulated basestation and a STUN server (Debian's
// coturn on two addresses); a client LAN and a device LAN each sit behind a Linux NAT router. The
// client peer runs in the client LAN (connect_probe), connects, makes the framing from the
// connect's record and sends a device request over it, which the simulated device answers.
//
//   inet   198.51.100.1, .2 (basestation, STUN) on a bridge
//   natc   wan 198.51.100.10, lan 192.0.2.1     cli  192.0.2.2
//   natd   wan 198.51.100.20, lan 203.0.113.1   dev  203.0.113.2 (the device, UDP port 4000)
//
// Only documentation address ranges; no namespace has a route out of this set of namespaces.
// Names (the device id, the STUN server) resolve from per-namespace hosts files to the inet
// addresses.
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
#include <vector>

#include "support/handshake_pki.h"
#include "support/shell.h"

namespace {

using testsupport::capture;
using testsupport::run;
using testsupport::waitForText;

const char* const kDeviceId = "dev1.test";
const char* const kBasestation = "198.51.100.1";
const char* const kNatcWan = "198.51.100.10";
const char* const kNatdWan = "198.51.100.20";
const char* const kDevice = "203.0.113.2";
constexpr int kBasestationPort = 5566;
constexpr int kDevicePort = 4000;
constexpr int kWebsocketPort = 8080;
constexpr int kGatewayPort = 4443;

const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status.json\"><request><parameter name=\"id\" type=\"uint16\"/>"
    "<parameter name=\"name\" type=\"raw\"/></request>"
    "<response><parameter name=\"id\" type=\"uint16\"/><parameter name=\"name\" type=\"raw\"/></response></query>"
    "</utelvo_queries>";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A program started in a namespace, its output in a file; ended with SIGTERM, then SIGKILL.
struct Background {
    pid_t pid = -1;
    std::string log;

    void start(const std::string& ns, const std::string& command, const std::string& logFile) {
        log = logFile;
        const std::string pidFile = logFile + ".pid";
        run("sh -c 'ip netns exec " + ns + " " + command + " > " + logFile + " 2>&1 & echo $! > " + pidFile + "'");
        std::ifstream(pidFile) >> pid;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::waitpid(pid, nullptr, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
        pid = -1;
    }
    std::string output() const { return capture("cat " + log); }
    // Whether it ended within the limit.
    bool waitForEnd(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::kill(pid, 0) != 0 || ::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

class ConnectMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "iptables", "conntrack", "turnserver", "openssl"}) {
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        }
        probe_ = env("TELVO_CONNECT_PROBE");
        basestation_ = env("TELVO_SIM_BASESTATION");
        device_ = env("TELVO_SIM_DEVICE");
        gateway_ = env("TELVO_SIM_GATEWAY");
        if (probe_.empty() || basestation_.empty() || device_.empty() || gateway_.empty())
            GTEST_SKIP() << "TELVO_CONNECT_PROBE, TELVO_SIM_BASESTATION, TELVO_SIM_DEVICE and TELVO_SIM_GATEWAY name the programs";
        const std::string prefix = "tcm" + std::to_string(::getpid());
        inet_ = prefix + "i";
        if (run("ip netns add " + inet_) != 0) {
            inet_.clear();
            GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
        }
        natc_ = prefix + "rc";
        natd_ = prefix + "rd";
        cli_ = prefix + "c";
        dev_ = prefix + "d";
        for (const auto& ns : {natc_, natd_, cli_, dev_}) ASSERT_EQ(0, run("ip netns add " + ns)) << ns;
        if (run("ip netns exec " + natc_ + " iptables -t nat -L") != 0)
            GTEST_SKIP() << "iptables cannot manage the NAT table in a namespace here";
        tmp_ = capture("mktemp -d /tmp/telvo-connect-matrix-XXXXXX");
        while (!tmp_.empty() && tmp_.back() == '\n') tmp_.pop_back();
        ASSERT_FALSE(tmp_.empty());
        buildNetwork();
        pki_ = std::make_unique<telvo::test::HandshakePki>(tmp_, kDeviceId);
        std::ofstream(tmp_ + "/queries.xml") << kQueries;
        std::ofstream(tmp_ + "/answers.txt") << "status.json echo\n";
        startServers();
    }

    void TearDown() override {
        client.stop();
        device.stop();
        gatewayInput_.close();
        gateway.stop();
        basestation.stop();
        stun.stop();
        for (const auto& ns : {inet_, natc_, natd_, cli_, dev_}) {
            if (ns.empty()) continue;
            run("ip netns del " + ns);
            std::filesystem::remove_all("/etc/netns/" + ns);
        }
        if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
    }

    void ip(const std::string& ns, const std::string& command) {
        ASSERT_EQ(0, run("ip -n " + ns + " " + command)) << ns << ": ip " << command;
    }

    // A router with its WAN on the internet's bridge and a LAN with one host.
    void router(const std::string& ns, const std::string& lanHost, const std::string& wan, const std::string& net) {
        const std::string bridgePort = "v" + ns.substr(ns.size() - 2);
        ASSERT_EQ(0, run("ip link add wan0 netns " + ns + " type veth peer name " + bridgePort + " netns " + inet_));
        ip(inet_, "link set " + bridgePort + " master br0");
        ip(inet_, "link set " + bridgePort + " up");
        ASSERT_EQ(0, run("ip link add lan0 netns " + ns + " type veth peer name eth0 netns " + lanHost));
        ip(ns, "addr add " + wan + "/24 dev wan0");
        ip(ns, "addr add " + net + ".1/24 dev lan0");
        ip(lanHost, "addr add " + net + ".2/24 dev eth0");
        for (const auto& dev : {"lo", "wan0", "lan0"}) ip(ns, std::string("link set ") + dev + " up");
        ip(lanHost, "link set lo up");
        ip(lanHost, "link set eth0 up");
        ip(lanHost, "route add default via " + net + ".1");
        ASSERT_EQ(0, run("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_forward=1"));
    }

    void buildNetwork() {
        ip(inet_, "link add br0 type bridge");
        ip(inet_, "addr add 198.51.100.1/24 dev br0");
        ip(inet_, "addr add 198.51.100.2/24 dev br0");
        ip(inet_, "link set lo up");
        ip(inet_, "link set br0 up");
        router(natc_, cli_, kNatcWan, "192.0.2");
        router(natd_, dev_, kNatdWan, "203.0.113");
        // Names resolve from per-namespace files; no lookup leaves the namespaces.
        for (const auto& ns : {inet_, natc_, natd_, cli_, dev_}) {
            const std::string dir = "/etc/netns/" + ns;
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
            std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n" << kBasestation << " " << kDeviceId << " stun.test\n";
        }
    }

    void startServers() {
        stun.start(inet_,
                   "turnserver -n --stun-only --listening-ip=198.51.100.1 --listening-ip=198.51.100.2"
                   " --listening-port=3478 --alt-listening-port=3479 --no-cli --pidfile=" +
                       tmp_ + "/coturn.pid",
                   tmp_ + "/coturn.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string sockets = capture("ip netns exec " + inet_ + " ss -Huln 'sport = :3478'");
            int listening = 0;
            for (std::size_t at = 0; (at = sockets.find(":3478", at)) != std::string::npos; ++at) ++listening;
            if (listening >= 2) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the STUN server did not start:\n" << stun.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        basestation.start(inet_,
                          basestation_ + " --address=" + kBasestation + " --port=" + std::to_string(kBasestationPort) +
                              " --ws-port=" + std::to_string(kWebsocketPort) + " --device=" + kDeviceId + "=" + kNatdWan + ":" +
                              std::to_string(kDevicePort),
                          tmp_ + "/basestation.log");
        ASSERT_TRUE(waitForText(basestation.log, "basestation port")) << basestation.output();
        // The relay gateway runs until its standard input closes: the test holds the writing end.
        ASSERT_EQ(0, run("mkfifo " + tmp_ + "/gateway.in"));
        gateway.start(inet_,
                      gateway_ + " --address " + kBasestation + " --port " + std::to_string(kGatewayPort) + " --cert " +
                          pki_->deviceCert + " --key " + pki_->deviceKey + " < " + tmp_ + "/gateway.in",
                      tmp_ + "/gateway.log");
        gatewayInput_.open(tmp_ + "/gateway.in");
        ASSERT_TRUE(waitForText(gateway.log, "listening")) << gateway.output();
        const std::string endpoint = std::string(kDevice) + ":" + std::to_string(kDevicePort);
        device.start(dev_,
                     device_ + " --address=" + kDevice + " --port=" + std::to_string(kDevicePort) +
                         " --cert=" + pki_->deviceCert + " --key=" + pki_->deviceKey + " --roots=" + pki_->caCert +
                         " --ipx-private=" + endpoint + " --ipx-global=" + kNatdWan + ":" + std::to_string(kDevicePort) +
                         " --gateway=" + kBasestation + ":" + std::to_string(kGatewayPort) + " --queries=" + tmp_ + "/queries.xml --answers=" + tmp_ +
                         "/answers.txt",
                     tmp_ + "/device.log");
        ASSERT_TRUE(waitForText(device.log, "device port")) << device.output();
    }

    // The rows' rules on top of the device router's forwarding of the device port (the device
    // takes part in the rendezvous by answering only). Between two port-restricted Linux NATs
    // the first probe of either side leaves an unreplied entry in the other router's connection
    // table, which makes that router map the answer's direction to another port: without the
    // forwarding no rendezvous could succeed.
    void routerRules(const std::vector<std::string>& natcRules, const std::vector<std::string>& natdRules) {
        for (const auto& ns : {natc_, natd_}) {
            ASSERT_EQ(0, run("ip netns exec " + ns + " iptables -t nat -F"));
            ASSERT_EQ(0, run("ip netns exec " + ns + " iptables -F FORWARD"));
        }
        const std::string toDevice = "-t nat -A PREROUTING -i wan0 -p udp --dport " + std::to_string(kDevicePort) +
                                     " -j DNAT --to-destination " + kDevice + ":" + std::to_string(kDevicePort);
        ASSERT_EQ(0, run("ip netns exec " + natd_ + " iptables " + toDevice));
        for (const auto& rule : natcRules) ASSERT_EQ(0, run("ip netns exec " + natc_ + " iptables " + rule)) << rule;
        for (const auto& rule : natdRules) ASSERT_EQ(0, run("ip netns exec " + natd_ + " iptables " + rule)) << rule;
        for (const auto& ns : {natc_, natd_}) run("ip netns exec " + ns + " conntrack -F");
    }

    // The probe's command line for `connects` calls with the lines of `config` after the common
    // ones, ended after `limitSeconds`.
    std::string probeCommand(int connects, const std::vector<std::string>& config, int limitSeconds = 50) {
        std::string command = "timeout " + std::to_string(limitSeconds) + " " + probe_ + " " + tmp_ + " " + kDeviceId +
                              " " + std::to_string(connects);
        std::vector<std::string> lines{"controllerUDPPorts=" + std::to_string(kBasestationPort),
                                       "stunServerDNS=stun.test",
                                       "stunServer=198.51.100.1",
                                       "disableLocalDiscovery=true",
                                       "disableWebsocketHandshake=true",
                                       "maxConnectTimeCP=20000"};
        lines.insert(lines.end(), config.begin(), config.end());
        // TELVO_CONNECT_PROBE_LOG=<log setting> shows the probe's log in a failure's output.
        if (!env("TELVO_CONNECT_PROBE_LOG").empty()) lines.push_back("logSetting=" + env("TELVO_CONNECT_PROBE_LOG"));
        for (const auto& line : lines) command += " '" + line + "'";
        return command;
    }

    // One probe run in the client's LAN, its output once it ended.
    std::string connect(int connects, const std::vector<std::string>& config) {
        return capture("ip netns exec " + cli_ + " " + probeCommand(connects, config) + " < /dev/null");
    }

    std::string logs() {
        std::string out = "\n--- device\n" + device.output() + "\n--- basestation\n" + basestation.output();
        for (const auto& ns : {natc_, natd_}) {
            out += "\n--- " + ns + "\n" + capture("ip netns exec " + ns + " conntrack -L -p udp") +
                   capture("ip netns exec " + ns + " iptables -v -n -L FORWARD");
        }
        return out;
    }

    static constexpr const char* kMasquerade = "-t nat -A POSTROUTING -o wan0 -j MASQUERADE";

    std::string probe_, basestation_, device_, gateway_;
    std::string inet_, natc_, natd_, cli_, dev_;
    std::string tmp_;
    std::unique_ptr<telvo::test::HandshakePki> pki_;
    Background stun, basestation, gateway, device, client;
    std::ofstream gatewayInput_;
};

// The number after `key` in the probe's output; empty when the output has none.
std::string number(const std::string& out, const std::string& key) {
    const auto at = out.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return out.substr(start, out.find_first_not_of("0123456789", start) - start);
}

// The answer of the call numbered n: the device mirrors the request's values.
std::string answerOf(int n) { return "\"id\":" + std::to_string(40 + n); }

// The rows that end in a direct UDP path through the rendezvous, by the client router's rules;
// the device's router always masquerades.
TEST_F(ConnectMatrix, UdpThroughTheRendezvous) {
    struct Row {
        const char* name;
        std::string clientRouter;
        int rendezvousType;  // 1: symmetric-NAT traversal switched on
    } rows[] = {
        // Neither side is behind a symmetric NAT: a plain rendezvous.
        {"both routers MASQUERADE", kMasquerade, 0},
        // A new port for every destination: the analysis finds the client symmetric and the
        // rendezvous is ready to spray. The device's forwarded port answers the first probe, so
        // no extra socket is needed before the rendezvous concludes.
        {"client router MASQUERADE --random-fully", std::string(kMasquerade) + " --random-fully", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        routerRules({row.clientRouter}, {kMasquerade});
        const auto started = std::chrono::steady_clock::now();
        const std::string out = connect(1, {});
        EXPECT_NE(std::string::npos, out.find("connect result UDP event 0")) << out << logs();
        EXPECT_NE(std::string::npos, out.find("call 0 type UDP ok 1 error 0")) << out << logs();
        EXPECT_NE(std::string::npos, out.find("\"response\":{" + answerOf(0))) << out << logs();
        EXPECT_EQ(std::to_string(row.rendezvousType), number(out, "rendezvous type ")) << out;
        EXPECT_EQ("0", number(out, "Ports opened ")) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    }
}

// A second host on the client's LAN: the client's namespace becomes the LAN's switch (a bridge
// that holds its link to the router, the client keeping its address on the bridge) and the new
// host hangs off that bridge. The program started there and the namespace go with the object.
struct ClientLanHost {
    std::string ns;
    Background program;

    // False when a step fails; `failed` names it.
    bool build(const std::string& cli, const std::string& name, const std::string& address, std::string& failed) {
        const std::vector<std::string> steps{
            "ip -n " + cli + " link add br0 type bridge",
            "ip -n " + cli + " link set eth0 master br0",
            "ip -n " + cli + " addr del 192.0.2.2/24 dev eth0",
            "ip -n " + cli + " addr add 192.0.2.2/24 dev br0",
            "ip -n " + cli + " link set br0 up",
            "ip -n " + cli + " route replace default via 192.0.2.1",
            "ip netns add " + name,
            "ip link add lan1 netns " + cli + " type veth peer name eth0 netns " + name,
            "ip -n " + cli + " link set lan1 master br0",
            "ip -n " + cli + " link set lan1 up",
            "ip -n " + name + " addr add " + address + "/24 dev eth0",
            "ip -n " + name + " link set lo up",
            "ip -n " + name + " link set eth0 up",
            "ip -n " + name + " route add default via 192.0.2.1",
        };
        for (const auto& step : steps) {
            if (run(step) != 0) {
                failed = step;
                return false;
            }
            if (step == "ip netns add " + name) ns = name;
        }
        return true;
    }
    ~ClientLanHost() {
        program.stop();
        if (!ns.empty()) run("ip netns del " + ns);
    }
};

// The device sits on the client's LAN (and stays reachable through the basestation too): its
// discovery answer and local connect win the race, the connect is direct to the device's own
// address under the unencrypted local suite, and a device request crosses it.
TEST_F(ConnectMatrix, DeviceOnTheClientsLanIsReachedOnTheLocalPath) {
    const std::string localDevice = env("TELVO_SIM_LOCAL_DEVICE");
    if (localDevice.empty()) GTEST_SKIP() << "TELVO_SIM_LOCAL_DEVICE names the local device program";
    routerRules({kMasquerade}, {kMasquerade});
    ClientLanHost lan;
    std::string failed;
    ASSERT_TRUE(lan.build(cli_, cli_.substr(0, cli_.size() - 1) + "l", "192.0.2.3", failed)) << failed;
    // Bound to every address, so that the LAN's broadcasts reach it; the port is the one the
    // client asks by default.
    lan.program.start(lan.ns,
                      localDevice + " " + kDeviceId + " --bind 0.0.0.0 --port 5570 --queries " + tmp_ +
                          "/queries.xml --answers " + tmp_ + "/answers.txt",
                      tmp_ + "/local_device.log");
    ASSERT_TRUE(waitForText(lan.program.log, "listening")) << lan.program.output();
    const auto started = std::chrono::steady_clock::now();
    const std::string out = connect(1, {"disableLocalDiscovery=false"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(std::string::npos, out.find("connect result UDP event 0")) << out << logs();
    EXPECT_NE(std::string::npos, out.find("connect path state 3 null crypto 1 peer 192.0.2.3:5570")) << out;
    EXPECT_NE(std::string::npos, out.find("call 0 type UDP ok 1 error 0")) << out << lan.program.output();
    EXPECT_NE(std::string::npos, out.find("\"response\":{" + answerOf(0))) << out;
    RecordProperty("probe_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Well before the remote attempt's NAT analysis and handshake through both routers could end.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// With every packet dropped after a call, the framing's keep-alive finds the device gone and
// closes the framing; once the network is back, the next call connects anew.
TEST_F(ConnectMatrix, KeepAliveClosesADeadFramingAndTheNextCallReconnects) {
    routerRules({kMasquerade}, {kMasquerade});
    const std::string fifo = tmp_ + "/commands";
    ASSERT_EQ(0, run("mkfifo " + fifo));
    client.start(cli_, probeCommand(2, {"microKeepAliveInterval=300", "microKeepAliveTimeOut=1500"}) + " < " + fifo,
                 tmp_ + "/client.log");
    std::ofstream commands(fifo);
    ASSERT_TRUE(waitForText(client.log, "call 0 ", std::chrono::seconds(40))) << client.output() << logs();
    ASSERT_NE(std::string::npos, client.output().find("call 0 type UDP ok 1 error 0")) << client.output() << logs();
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_EQ(0, run("ip netns exec " + natc_ + " iptables -I FORWARD -j DROP"));
    commands << "wait-closed" << std::endl;
    ASSERT_TRUE(waitForText(client.log, "framing ", std::chrono::seconds(25))) << client.output();
    const auto silentFor = std::chrono::steady_clock::now() - dropped;
    const std::string closed = client.output();
    EXPECT_NE(std::string::npos, closed.find("framing closed after")) << closed;
    // Closed by the keep-alive's time-out (1.5 s after the last packet heard, at most a keep-alive
    // interval before the drop), not at once. Timed here from the drop: the program times from
    // reading its command, which a loaded host can deliver late.
    EXPECT_GE(silentFor, std::chrono::milliseconds(1000)) << closed;
    routerRules({kMasquerade}, {kMasquerade});
    commands << "next" << std::endl;
    ASSERT_TRUE(waitForText(client.log, "call 1 ", std::chrono::seconds(40))) << client.output() << logs();
    commands.close();
    EXPECT_TRUE(client.waitForEnd(std::chrono::seconds(15)));
    const std::string out = client.output();
    EXPECT_NE(std::string::npos, out.find("call 1 type UDP ok 1 error 0")) << out << logs();
    EXPECT_NE(std::string::npos, out.find("\"response\":{" + answerOf(1))) << out;
    std::size_t connects = 0;
    for (std::size_t at = 0; (at = out.find("connect result UDP event 0", at)) != std::string::npos; ++at) ++connects;
    EXPECT_EQ(2u, connects) << out;
}

// A device request that crossed the relay: the connect offered the punched UDP path (the device
// offers UDP and the NAT analysis's socket exists), the framing's rendezvous failed and it settled
// on the relay through the gateway, which the device opened after its handshake; the session
// reports the path the framing uses.
void expectCallOverTheRelay(const std::string& out, const std::string& context) {
    EXPECT_NE(std::string::npos, out.find("connect result UDP event 0")) << out << context;
    EXPECT_NE(std::string::npos, out.find("call 0 type UDP ok 1 error 0")) << out << context;
    EXPECT_NE(std::string::npos, out.find("\"response\":{" + answerOf(0))) << out << context;
    EXPECT_NE(std::string::npos, out.find("connection 0 TCP")) << out << context;
}

// UDP dropped only between the two routers' WAN addresses (both directions, at the client's
// router): the handshake and the NAT analysis work as usual, the rendezvous times out, and the
// relay carries the request.
TEST_F(ConnectMatrix, RelayAfterTheRendezvousTimesOutBetweenTheRouters) {
    routerRules({kMasquerade, std::string("-A FORWARD -p udp -d ") + kNatdWan + " -j DROP",
                 std::string("-A FORWARD -p udp -s ") + kNatdWan + " -j DROP"},
                {kMasquerade});
    const auto started = std::chrono::steady_clock::now();
    const std::string out = connect(1, {});
    expectCallOverTheRelay(out, logs());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    // The rendezvous did try: its probes toward the device's router hit the rule.
    const std::string rules = capture("ip netns exec " + natc_ + " iptables -v -S FORWARD");
    const auto rule = rules.find(std::string("-d ") + kNatdWan + "/32");
    ASSERT_NE(std::string::npos, rule) << rules;
    EXPECT_GT(std::atoi(number(rules.substr(rule), "-c ").c_str()), 0) << rules;
}

// UDP blocked at the client's router: only the basestation's WebSocket carries the handshake,
// and the connect succeeds through it; the relay carries the request.
TEST_F(ConnectMatrix, BlockedUdpHandshakesOverTheBasestationsWebsocket) {
    routerRules({kMasquerade, "-A FORWARD -p udp -j DROP"}, {kMasquerade});
    const auto started = std::chrono::steady_clock::now();
    const std::string out =
        connect(1, {"disableWebsocketHandshake=false", "websocketHandshakePort=" + std::to_string(kWebsocketPort)});
    expectCallOverTheRelay(out, logs());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    // The client did try UDP (its handshake and STUN datagrams hit the rule).
    const std::string counters = capture("ip netns exec " + natc_ + " iptables -x -v -n -L FORWARD");
    const auto rule = counters.find("DROP");
    ASSERT_NE(std::string::npos, rule) << counters;
    const auto line = counters.rfind('\n', rule) + 1;
    EXPECT_GT(std::atoi(counters.substr(line).c_str()), 0) << counters;
}

}  // namespace
