// Tunnels to real servers (nginx, sshd) on the device's side of an impaired link. Two namespaces
// joined by the TUN bridge (loss, delay, jitter, reordering each way): this process runs the
// library, the basestation relay and the real clients in namespace A; the device program and the
// servers run in namespace B, on B's loopback, which nothing in A can reach except through the
// tunnel. The tunnel goes over the remote path: the handshake through the relay, the data across
// the bridge.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/tunnel_api/tunnel_test_tcp.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/tunbridge/impaired_link.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "support/shell.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using tunbridge::ImpairedLink;

// The device id is the address of its basestation, which the relay (in A, on A's end of the
// bridge) answers.
constexpr const char* kDeviceId = ImpairedLink::addressA;
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr uint16_t kSshPort = 2222;
constexpr uint16_t kHttpPort = 8080;
// The namespace is the test's own: fixed ports cannot collide.
const std::string kDevice = ImpairedLink::addressB;
const std::string kDevicePort = "41000";
// A simulated local device in B (on all of B's addresses), found by the client's discovery
// broadcast across the bridge. Its id names no basestation: only the local path reaches it.
constexpr const char* kLocalId = "10.77.0.9";
constexpr uint16_t kLocalPort = 41001;
// 20 Mbit/s, 5 ms each way with 1 ms jitter, 1 % loss, 2 % reordered by 3 ms.
constexpr const char* kImpairment = "rate=20000,queue=60000,delay=5,jitter=1,loss=1,reorder=2,reorder-delay=3";

void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

int quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program started in a namespace, ended (SIGTERM) and reaped at the end.
class Background {
public:
    Background(const std::string& ns, const std::vector<std::string>& command, const std::string& log) {
        std::vector<std::string> all = {kIp, "netns", "exec", ns};
        all.insert(all.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execv(kIp, argv.data());
            ::_exit(127);
        }
        if (fd >= 0) ::close(fd);
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

class TunnelOverBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (::access(kNginx, X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
            GTEST_SKIP() << "nginx-light and curl are not installed (scripts/install-deps installs them)";
        }
        std::string whyNot;
        link_ = ImpairedLink::create(kImpairment, kImpairment, 20261217, whyNot);
        if (!link_) GTEST_SKIP() << "impaired link unavailable: " << whyNot;
        home_ = std::make_unique<test::TempDir>();
        pki_ = std::make_unique<test::HandshakePki>(home_->path(), kDeviceId);
        startNginx();
        device_ = std::make_unique<peers::PeerProcess>(
            kIp, std::vector<std::string>{"netns", "exec", link_->name(false), SIM_DEVICE, "--cert=" + pki_->deviceCert,
                                          "--key=" + pki_->deviceKey, "--roots=" + pki_->caCert,
                                          "--gateway=127.0.0.1:9", "--address=" + kDevice, "--port=" + kDevicePort,
                                          "--ipx-private=" + kDevice + ":" + kDevicePort,
                                          "--ipx-global=" + kDevice + ":" + kDevicePort, "--streams=tunnel"});
        local_ = std::make_unique<Background>(
            link_->name(false),
            std::vector<std::string>{SIM_LOCAL_DEVICE, kLocalId, "--bind", "0.0.0.0", "--port",
                                     std::to_string(kLocalPort), "--tunnels"},
            home_->path() + "/local_device.log");
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (readText(home_->path() + "/local_device.log").find("listening") == std::string::npos &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        // From here on this thread, and every thread the library starts, is in namespace A.
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_, 0);
        ASSERT_TRUE(link_->enter(true));
        relay_ = std::make_unique<peers::BasestationRelay>(peers::BasestationRelay::devices_t{
            {kDeviceId, peers::UdpEndpoint(boost::asio::ip::make_address(ImpairedLink::addressB), device_->port())}});
        basestation_ = std::make_unique<peers::UdpPeerLoop>(
            kDeviceId, 0, [this](const peers::Bytes& b, const peers::UdpEndpoint& from) { return relay_->handle(b, from); });
        basestation_->start();
        const std::string data = home_->path() + "/home";
        test::writeUserProfile(*pki_, data, kPassword);
        test::writeText(data + "/configuration/telvo_config.ini",
                        "controllerUDPPorts=" + std::to_string(basestation_->port()) +
                            "\nuDevicePort=" + std::to_string(kLocalPort) +
                            "\nlocalDiscoveryTimeout=1000\ndisableWebsocketHandshake=true\nstunServerDNS=\n"
                            "microKeepAliveInterval=1000\nmicroKeepAliveTimeOut=10000\n" +
                            (std::getenv("TELVO_TEST_LOG") != nullptr ? "logSetting=*.all\n" : ""));
        ASSERT_EQ(TELVO_OK, telvoStartup(data.c_str()));
        started_ = true;
        if (std::getenv("TELVO_TEST_LOG") != nullptr) telvoRegisterLogCallback(&printLine);
        test::resolveOnlyLiterals();
        ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    }

    void TearDown() override {
        if (tunnel_ != nullptr) telvoTunnelClose(tunnel_);
        if (session_ != nullptr) telvoCloseSession(session_);
        if (started_) telvoShutdown();
        if (basestation_) basestation_->stop();
        basestation_.reset();
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        device_.reset();
        local_.reset();
        nginx_.reset();
        link_.reset();
    }

    // nginx in B on B's loopback, serving a file of random bytes; waits until it answers there.
    void startNginx() {
        const std::string dir = home_->path() + "/nginx";
        std::filesystem::create_directories(dir + "/www");
        page_ = randomBytes(1024 * 1024 + 7, 77);
        test::writeText(dir + "/www/page.bin", std::string(page_.begin(), page_.end()));
        test::writeText(dir + "/nginx.conf",
                        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n"
                        "error_log " + dir + "/error.log;\nevents { worker_connections 32; }\n"
                        "http {\n  access_log off;\n  client_body_temp_path " + dir + "/body;\n"
                        "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n"
                        "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n"
                        "  server { listen 127.0.0.1:" + std::to_string(kHttpPort) + "; root " + dir + "/www; }\n}\n");
        nginx_ = std::make_unique<Background>(link_->name(false),
                                              std::vector<std::string>{kNginx, "-c", dir + "/nginx.conf", "-p", dir},
                                              dir + "/output.log");
        const std::string probe = std::string(kIp) + " netns exec " + link_->name(false) +
                                  " curl -s -f -o /dev/null --max-time 2 http://127.0.0.1:" + std::to_string(kHttpPort) +
                                  "/page.bin";
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (quiet(probe) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // A tunnel to B's loopback; its local port, 0 when it does not listen within the limit.
    uint16_t openTunnel(uint16_t remotePort, const char* device = kDeviceId) {
        EXPECT_EQ(TELVO_OK, telvoTunnelOpenTcp(&tunnel_, session_, 0, device, "127.0.0.1", remotePort));
        if (tunnel_ == nullptr) return 0;
        const auto deadline = Clock::now() + std::chrono::seconds(40);
        while (Clock::now() < deadline) {
            int32_t state = 0;
            uint16_t port = 0;
            telvoTunnelInfo(tunnel_, TELVO_TUNNEL_INFO_STATE, sizeof state, &state);
            telvoTunnelInfo(tunnel_, TELVO_TUNNEL_INFO_PORT, sizeof port, &port);
            if (state == TELVO_TUNNEL_STATE_CLOSED) return 0;
            if (state != TELVO_TUNNEL_STATE_CONNECTING && port != 0) return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    int32_t lastError() {
        int32_t value = 0;
        if (tunnel_ != nullptr) telvoTunnelInfo(tunnel_, TELVO_TUNNEL_INFO_LAST_ERROR, sizeof value, &value);
        return value;
    }

    std::unique_ptr<ImpairedLink> link_;
    std::unique_ptr<test::TempDir> home_;
    std::unique_ptr<test::HandshakePki> pki_;
    std::unique_ptr<Background> nginx_;
    std::unique_ptr<peers::PeerProcess> device_;
    std::unique_ptr<Background> local_;
    std::unique_ptr<peers::BasestationRelay> relay_;
    std::unique_ptr<peers::UdpPeerLoop> basestation_;
    std::vector<uint8_t> page_;
    int original_ = -1;
    bool started_ = false;
    telvo_opaque_handle* session_ = nullptr;
    telvo_opaque_tunnel* tunnel_ = nullptr;
};

TEST_F(TunnelOverBridge, CurlFetchesFromNginxInTheDeviceNamespaceIntact) {
    // The server is not reachable from here other than through the tunnel.
    EXPECT_LT(test::connectTo(kHttpPort, std::chrono::seconds(2)).get(), 0);
    const uint16_t local = openTunnel(kHttpPort);
    ASSERT_NE(0, local) << "last error " << lastError();
    // Two fetches at once, each checked byte for byte.
    std::vector<std::string> outputs;
    std::vector<std::thread> fetches;
    std::vector<int> results(2, -1);
    for (int i = 0; i < 2; ++i) outputs.push_back(home_->path() + "/fetched" + std::to_string(i) + ".bin");
    for (int i = 0; i < 2; ++i) {
        fetches.emplace_back([&, i] {
            results[i] = quiet("curl -s -f --max-time 90 -o " + outputs[i] + " http://127.0.0.1:" + std::to_string(local) +
                               "/page.bin");
        });
    }
    for (auto& t : fetches) t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, results[i]) << "fetch " << i;
        EXPECT_TRUE(readFile(outputs[i]) == page_) << "fetch " << i << " differs";
    }
    // A page that is not there: nginx's own answer comes back through the tunnel.
    EXPECT_EQ("404", testsupport::capture("curl -s --max-time 60 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                          std::to_string(local) + "/none"));
    int32_t state = 0;
    telvoTunnelInfo(tunnel_, TELVO_TUNNEL_INFO_STATE, sizeof state, &state);
    EXPECT_TRUE(state == TELVO_TUNNEL_STATE_PEER_TO_PEER || state == TELVO_TUNNEL_STATE_RELAY) << state;
}

// The local path across the bridge: the client's discovery finds the local device in B, and the
// tunnel's data crosses the bridge on the local connection.
TEST_F(TunnelOverBridge, TheLocalPathCarriesCurlToNginxAcrossTheBridge) {
    const uint16_t local = openTunnel(kHttpPort, kLocalId);
    ASSERT_NE(0, local) << "last error " << lastError();
    const std::string out = home_->path() + "/local.bin";
    EXPECT_EQ(0, quiet("curl -s -f --max-time 90 -o " + out + " http://127.0.0.1:" + std::to_string(local) + "/page.bin"));
    EXPECT_TRUE(readFile(out) == page_) << "the fetch differs";
    int32_t state = 0;
    telvoTunnelInfo(tunnel_, TELVO_TUNNEL_INFO_STATE, sizeof state, &state);
    EXPECT_EQ(TELVO_TUNNEL_STATE_LOCAL, state);
}

// A real SSH server on the device's side: sshd with a host key and a user key made here, key
// authentication only, reached with the ssh client through the tunnel.
TEST_F(TunnelOverBridge, SshRunsCommandsInTheDeviceNamespaceThroughTheTunnel) {
    if (::access(kSshd, X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0) {
        GTEST_SKIP() << "openssh-server and openssh-client are not installed (scripts/install-deps installs them)";
    }
    const std::string dir = home_->path() + "/ssh";
    std::filesystem::create_directories(dir);
    // sshd's privilege separation directory.
    std::filesystem::create_directories("/run/sshd");
    ASSERT_EQ(0, quiet("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key"));
    ASSERT_EQ(0, quiet("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user_key"));
    std::filesystem::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
    test::writeText(dir + "/sshd_config",
                    "Port " + std::to_string(kSshPort) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                        "/host_key\nAuthorizedKeysFile " + dir +
                        "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                        "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\n"
                        "PidFile " + dir + "/sshd.pid\n");
    Background sshd(link_->name(false), {kSshd, "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.log");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (readText(dir + "/sshd.log").find("Server listening") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(std::string::npos, readText(dir + "/sshd.log").find("Server listening")) << readText(dir + "/sshd.log");
    EXPECT_LT(test::connectTo(kSshPort, std::chrono::seconds(2)).get(), 0);
    const uint16_t local = openTunnel(kSshPort);
    ASSERT_NE(0, local) << "last error " << lastError();
    const std::string ssh = "ssh -F /dev/null -p " + std::to_string(local) + " -i " + dir +
                            "/user_key -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                            "-o ConnectTimeout=60 -o LogLevel=ERROR root@127.0.0.1";
    // The command runs where the device is: its end of the bridge is there, ours is not.
    const std::string links = testsupport::capture(ssh + " 'ip -o link show' < /dev/null");
    EXPECT_NE(std::string::npos, links.find("tbb")) << links;
    EXPECT_EQ(std::string::npos, links.find("tba")) << links;
    // Bytes both ways: a file sent through ssh's standard input comes back as its digest.
    const std::vector<uint8_t> data = randomBytes(1024 * 1024, 99);
    test::writeText(dir + "/data.bin", std::string(data.begin(), data.end()));
    const std::string local_digest = testsupport::capture("sha256sum < " + dir + "/data.bin");
    const std::string remote_digest = testsupport::capture(ssh + " sha256sum < " + dir + "/data.bin");
    EXPECT_EQ(local_digest.substr(0, 64), remote_digest.substr(0, 64)) << remote_digest;
    EXPECT_EQ(64u, local_digest.find(' '));
}

}  // namespace
}  // namespace telvo
