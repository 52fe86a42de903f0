// Tunnels through the C interface, end to end: start-up with a temporary home, a profile made at
// test time, a session, and tunnels to the simulated device, whose tunnel service connects by TCP
// to the endpoint named on the tunnel command line. The endpoints are TCP servers of this test on
// 127.0.0.1 (the device's side and the application's side share the loopback here). The remote
// path: the device program behind the in-process simulated basestation (device id 127.0.0.1);
// the local path: a simulated local device in this process (id 127.0.0.2).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/framing/packet_framing.h"
#include "comm/local_connection/discovery_utility.h"
#include "integration/tunnel_api/tunnel_test_tcp.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_streams.h"
#include "peers/local_device/local_data_phase.h"
#include "support/handshake_pki.h"
#include "support/local_stream_device.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using peers::Bytes;
using peers::PeerProcess;
using peers::UdpEndpoint;
using test::Fd;
using test::TcpServer;

constexpr const char* kDeviceId = "127.0.0.1";
constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// TELVO_TEST_LOG sends the library's log to standard error: every line, or with a value other
// than "1" the log setting it names (e.g. "*.warn STREAM.info").
std::string logSetting() {
    const char* value = std::getenv("TELVO_TEST_LOG");
    if (value == nullptr) return "";
    return std::string("logSetting=") + (std::string(value) == "1" ? "*.all" : value) + "\n";
}

class TunnelApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test::TempDir();
        pki_ = new test::HandshakePki(home_->path(), kDeviceId);
        // Until a test starts the device program, the device id leads to the discard port, where
        // nothing answers. Each program binds a port of its own: a port given up by one program
        // and bound again by the next could be taken meanwhile by any other program on the machine.
        relay_ = new peers::BasestationRelay({{kDeviceId, loopback(9)}});
        basestation_ = new peers::UdpPeerLoop(
            "127.0.0.1", 0, [](const Bytes& b, const UdpEndpoint& from) {
                ++basestationPackets_;
                return relay_->handle(b, from);
            });
        basestation_->start();
        local_ = new test::LocalStreamDevice(kLocalId, device::StreamService::tunnel);
        test::confineDiscoveryToLoopback();

        const std::string data = home_->path() + "/home";
        dataDir_ = new std::string(data);
        test::writeUserProfile(*pki_, data, kPassword);
        test::writeText(data + "/configuration/telvo_config.ini",
                        "controllerUDPPorts=" + std::to_string(basestation_->port()) +
                            "\nuDevicePort=" + std::to_string(local_->device.device().endpoint().port()) +
                            "\nlocalDiscoveryTimeout=300\ndisableWebsocketHandshake=true\nstunServerDNS=\n"
                            "microKeepAliveInterval=1000\nmicroKeepAliveTimeOut=6000\n"
                            "streamDefaultTimeoutMsec=250\n" +
                            logSetting());
        ASSERT_EQ(TELVO_OK, telvoStartup(data.c_str()));
        test::resolveOnlyLiterals();
        if (std::getenv("TELVO_TEST_LOG") != nullptr) telvoRegisterLogCallback(&printLine);
    }
    static void TearDownTestSuite() {
        basestation_->stop();
        delete local_;
        telvoShutdown();
        DiscoveryUtility::setInterfaceSource(nullptr);
        delete basestation_;
        delete relay_;
        delete pki_;
        delete home_;
        delete dataDir_;
    }

    void TearDown() override {
        for (telvo_opaque_tunnel* t : tunnels_) telvoTunnelClose(t);
        if (session_ != nullptr) {
            EXPECT_EQ(TELVO_OK, telvoCloseSession(session_));
        }
        device_.reset();
        if (relay_ != nullptr) relay_->setDevice(kDeviceId, loopback(9));
    }

    static std::vector<std::string> deviceArguments() {
        return {"--cert=" + pki_->deviceCert, "--key=" + pki_->deviceKey, "--roots=" + pki_->caCert,
                "--gateway=127.0.0.1:9", "--streams=tunnel"};
    }

    // The device program and a session.
    void start() {
        device_ = std::make_unique<PeerProcess>(SIM_DEVICE, deviceArguments());
        relay_->setDevice(kDeviceId, loopback(device_->port()));
        ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    }

    // A tunnel on a port the system chooses, to the endpoint; closed by TearDown.
    telvo_opaque_tunnel* open(const char* device, uint16_t remotePort, const char* remoteHost = "127.0.0.1") {
        telvo_opaque_tunnel* tunnel = nullptr;
        EXPECT_EQ(TELVO_OK, telvoTunnelOpenTcp(&tunnel, session_, 0, device, remoteHost, remotePort));
        EXPECT_NE(nullptr, tunnel);
        if (tunnel != nullptr) tunnels_.push_back(tunnel);
        return tunnel;
    }

    static int32_t state(telvo_opaque_tunnel* tunnel) {
        int32_t value = -100;
        EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_STATE, sizeof value, &value));
        return value;
    }
    static int32_t lastError(telvo_opaque_tunnel* tunnel) {
        int32_t value = 0;
        EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_LAST_ERROR, sizeof value, &value));
        return value;
    }
    static uint16_t port(telvo_opaque_tunnel* tunnel) {
        uint16_t value = 0;
        EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_PORT, sizeof value, &value));
        return value;
    }

    // Waits until the tunnel listens or has failed: its port, 0 on failure.
    static uint16_t listeningPort(telvo_opaque_tunnel* tunnel, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const int32_t s = state(tunnel);
            if (s == TELVO_TUNNEL_STATE_CLOSED) return 0;
            if (s != TELVO_TUNNEL_STATE_CONNECTING && port(tunnel) != 0) return port(tunnel);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // One client through the tunnel: sends the bytes, ends its side, reads the answer to its end.
    static std::vector<uint8_t> roundTrip(uint16_t tunnelPort, const std::vector<uint8_t>& sent, bool* ended = nullptr) {
        Fd client = test::connectTo(tunnelPort);
        std::vector<uint8_t> got;
        if (client.get() < 0) return got;
        // The echo comes back while the rest still goes out.
        auto reader = std::async(std::launch::async, [&] { return test::readToEnd(client.get(), got); });
        const bool wrote = test::sendAll(client.get(), sent.data(), sent.size());
        ::shutdown(client.get(), SHUT_WR);
        const bool end = reader.get();
        if (ended != nullptr) *ended = wrote && end;
        return got;
    }

    std::unique_ptr<PeerProcess> device_;
    telvo_opaque_handle* session_ = nullptr;
    std::vector<telvo_opaque_tunnel*> tunnels_;

    static test::TempDir* home_;
    static std::string* dataDir_;
    static test::HandshakePki* pki_;
    static peers::BasestationRelay* relay_;
    static peers::UdpPeerLoop* basestation_;
    static test::LocalStreamDevice* local_;
    // Packets the basestation has had: a connect to the remote device is under way once it grows.
    static std::atomic<unsigned> basestationPackets_;
};

test::TempDir* TunnelApi::home_ = nullptr;
std::string* TunnelApi::dataDir_ = nullptr;
test::HandshakePki* TunnelApi::pki_ = nullptr;
peers::BasestationRelay* TunnelApi::relay_ = nullptr;
peers::UdpPeerLoop* TunnelApi::basestation_ = nullptr;
test::LocalStreamDevice* TunnelApi::local_ = nullptr;
std::atomic<unsigned> TunnelApi::basestationPackets_{0};

TEST_F(TunnelApi, TheLocalPathCarriesAClientBothWaysAndTheCloseEndsTheListener) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    ASSERT_NE(nullptr, tunnel);
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local) << "state " << state(tunnel) << " last error " << lastError(tunnel);

    const std::vector<uint8_t> sent = randomBytes(3 * 1024 * 1024 + 17, 1);
    bool ended = false;
    EXPECT_EQ(sent, roundTrip(local, sent, &ended));
    EXPECT_TRUE(ended);
    EXPECT_EQ(TELVO_TUNNEL_STATE_LOCAL, state(tunnel));
    // The stream's connection is the tunnel's: one pool, one connection per device.
    telvo_connection_type type = TELVO_CONNECTION_TYPE_UNKNOWN;
    EXPECT_EQ(TELVO_OK, telvoConnectionType(session_, kLocalId, &type));
    EXPECT_EQ(TELVO_CONNECTION_TYPE_LOCAL, type);

    EXPECT_EQ(TELVO_OK, telvoTunnelClose(tunnel));
    tunnels_.clear();
    EXPECT_LT(test::connectTo(local, std::chrono::seconds(5)).get(), 0) << "the port still listens after the close";
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelClose(tunnel));
}

TEST_F(TunnelApi, TheRemotePathCarriesSeveralClientsAtOnceByteForByte) {
    start();
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kDeviceId, echo.port());
    ASSERT_NE(nullptr, tunnel);
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local) << "state " << state(tunnel) << " last error " << lastError(tunnel);
    constexpr int kClients = 4;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kClients; ++i) sent.push_back(randomBytes(512 * 1024 + 1000 * i, 10 + i));
    std::vector<std::future<std::vector<uint8_t>>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::async(std::launch::async, [&, i] { return roundTrip(local, sent[i]); }));
    }
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(sent[i], clients[i].get()) << "client " << i;
    EXPECT_EQ(static_cast<unsigned>(kClients), echo.accepted());
    const int32_t s = state(tunnel);
    EXPECT_TRUE(s == TELVO_TUNNEL_STATE_PEER_TO_PEER || s == TELVO_TUNNEL_STATE_RELAY) << s;
}

TEST_F(TunnelApi, EachDirectionEndsOnItsOwn) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    // The endpoint speaks first and ends its side, then reads the client to its end.
    const std::string greeting = "220 ready\n";
    std::atomic<size_t> heard{0};
    std::atomic<bool> heardEnd{false};
    TcpServer server([&](int fd) {
        test::sendAll(fd, reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size());
        ::shutdown(fd, SHUT_WR);
        std::vector<uint8_t> got;
        heardEnd = test::readToEnd(fd, got);
        heard = got.size();
    });
    telvo_opaque_tunnel* tunnel = open(kLocalId, server.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    Fd client = test::connectTo(local);
    ASSERT_GE(client.get(), 0);
    // The device's end reaches the client while the client's side stays open ...
    std::vector<uint8_t> got;
    ASSERT_TRUE(test::readToEnd(client.get(), got));
    EXPECT_EQ(greeting, std::string(got.begin(), got.end()));
    // ... which still carries data the other way, up to its own end.
    const std::vector<uint8_t> after = randomBytes(200 * 1024, 3);
    ASSERT_TRUE(test::sendAll(client.get(), after.data(), after.size()));
    ::shutdown(client.get(), SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!heardEnd && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(heardEnd.load());
    EXPECT_EQ(after.size(), heard.load());
}

TEST_F(TunnelApi, AnEndpointThatRefusesEndsTheClientWithoutData) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    telvo_opaque_tunnel* tunnel = open(kLocalId, test::closedPort());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    for (int i = 0; i < 2; ++i) {
        Fd client = test::connectTo(local);
        ASSERT_GE(client.get(), 0);
        std::vector<uint8_t> got;
        const auto start = Clock::now();
        // The end, or a reset: never a hang and never a byte.
        test::readToEnd(client.get(), got);
        EXPECT_TRUE(got.empty());
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    }
    // The tunnel itself goes on.
    EXPECT_EQ(TELVO_TUNNEL_STATE_LOCAL, state(tunnel));
}

TEST_F(TunnelApi, ClosingWithClientsConnectedEndsThemAndReturns) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(test::connectTo(local));
        ASSERT_GE(clients.back().get(), 0);
        const uint8_t ping[] = {'p', 'i', 'n', 'g'};
        ASSERT_TRUE(test::sendAll(clients.back().get(), ping, sizeof ping));
        std::vector<uint8_t> got;
        test::readToEnd(clients.back().get(), got, 4);
        ASSERT_EQ(4u, got.size());
    }
    const auto start = Clock::now();
    EXPECT_EQ(TELVO_OK, telvoTunnelClose(tunnel));
    tunnels_.clear();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    for (auto& c : clients) {
        std::vector<uint8_t> rest;
        test::readToEnd(c.get(), rest);
        EXPECT_TRUE(rest.empty());
    }
}

TEST_F(TunnelApi, ADeviceThatGoesAwayEndsItsClientsWithinBoundedTime) {
    start();
    // An endpoint that never stops talking.
    std::atomic<bool> stop{false};
    TcpServer source([&](int fd) {
        std::vector<uint8_t> chunk(16 * 1024, 'x');
        while (!stop && test::sendAll(fd, chunk.data(), chunk.size())) {
        }
    });
    telvo_opaque_tunnel* tunnel = open(kDeviceId, source.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    Fd client = test::connectTo(local, std::chrono::seconds(30));
    ASSERT_GE(client.get(), 0);
    std::vector<uint8_t> first;
    test::readToEnd(client.get(), first, 100 * 1024);
    ASSERT_GE(first.size(), 100u * 1024);
    device_->kill();
    const auto start = Clock::now();
    std::vector<uint8_t> rest;
    // The end (or a reset) within the connection's keep-alive time-out, not the socket's 30 s.
    test::readToEnd(client.get(), rest);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
    stop = true;
    ::shutdown(client.get(), SHUT_RDWR);
}

TEST_F(TunnelApi, InformationFollowsItsBufferRules) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    EXPECT_EQ(1, lastError(tunnel));

    uint8_t buffer[8];
    const auto fill = [&] { std::memset(buffer, 0xAA, sizeof buffer); };
    // Version: exact size, too small, larger (zeros after the value).
    fill();
    EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_VERSION, 4, buffer));
    int32_t v = 0;
    std::memcpy(&v, buffer, 4);
    EXPECT_EQ(1, v);
    EXPECT_EQ(0xAA, buffer[4]);
    fill();
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_VERSION, 3, buffer));
    EXPECT_EQ(0xAA, buffer[0]);
    fill();
    EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_VERSION, 8, buffer));
    std::memcpy(&v, buffer, 4);
    EXPECT_EQ(1, v);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(0, buffer[i]);
    // Port: two bytes.
    fill();
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_PORT, 1, buffer));
    fill();
    EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_PORT, 4, buffer));
    uint16_t p = 0;
    std::memcpy(&p, buffer, 2);
    EXPECT_EQ(local, p);
    EXPECT_EQ(0, buffer[2]);
    EXPECT_EQ(0, buffer[3]);
    // A null buffer or no room: nothing written, success; an unknown selector: 20.
    EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_STATE, 4, nullptr));
    fill();
    EXPECT_EQ(TELVO_OK, telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_STATE, 0, buffer));
    EXPECT_EQ(0xAA, buffer[0]);
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER,
              telvoTunnelInfo(tunnel, static_cast<telvo_tunnel_info_selector>(4), sizeof buffer, buffer));
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER,
              telvoTunnelInfo(tunnel, static_cast<telvo_tunnel_info_selector>(-1), sizeof buffer, buffer));
}

TEST_F(TunnelApi, BadArgumentsAndUnknownHandlesAreRefused) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    struct Case {
        const char* name;
        int localPort;
        const char* remoteHost;
        int remotePort;
    };
    const std::vector<Case> cases = {
        {"local port -1", -1, "127.0.0.1", 80},        {"local port 70000", 70000, "127.0.0.1", 80},
        {"remote port -1", 0, "127.0.0.1", -1},         {"remote port 65536", 0, "127.0.0.1", 65536},
        {"blank in host", 0, "127.0.0.1 port=1", 80},   {"line feed in host", 0, "a\nb", 80},
        {"carriage return in host", 0, "a\r", 80},      {"tab in host", 0, "a\tb", 80},
    };
    for (const Case& c : cases) {
        telvo_opaque_tunnel* tunnel = nullptr;
        EXPECT_EQ(TELVO_ILLEGAL_PARAMETER,
                  telvoTunnelOpenTcp(&tunnel, session_, c.localPort, kLocalId, c.remoteHost, c.remotePort))
            << c.name;
        EXPECT_EQ(nullptr, tunnel) << c.name;
    }
    telvo_opaque_tunnel* none = nullptr;
    EXPECT_EQ(TELVO_INVALID_SESSION, telvoTunnelOpenTcp(&none, reinterpret_cast<telvo_opaque_handle*>(0x10), 0,
                                                        kLocalId, "127.0.0.1", 80));

    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    ASSERT_NE(nullptr, tunnel);
    for (const int window : {-1, 65536, 70000}) {
        EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoTunnelSetRecvWindowSize(tunnel, window)) << window;
        EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoTunnelSetSendWindowSize(tunnel, window)) << window;
    }
    telvo_opaque_tunnel* const unknown = reinterpret_cast<telvo_opaque_tunnel*>(0x1);
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelSetRecvWindowSize(unknown, 64));
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelSetSendWindowSize(unknown, 64));
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelInfo(unknown, TELVO_TUNNEL_INFO_VERSION, 0, nullptr));
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelClose(unknown));
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelClose(nullptr));
}

TEST_F(TunnelApi, WindowsChangeForLaterClientsAndHandlesAreNeverReused) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    // Small windows still carry the data, only slower.
    EXPECT_EQ(TELVO_OK, telvoTunnelSetRecvWindowSize(tunnel, 16));
    EXPECT_EQ(TELVO_OK, telvoTunnelSetSendWindowSize(tunnel, 16));
    const std::vector<uint8_t> sent = randomBytes(100 * 1024, 5);
    EXPECT_EQ(sent, roundTrip(local, sent));

    telvo_opaque_tunnel* second = open(kLocalId, echo.port());
    ASSERT_NE(nullptr, second);
    EXPECT_NE(tunnel, second);
    EXPECT_EQ(TELVO_OK, telvoTunnelClose(second));
    telvo_opaque_tunnel* third = open(kLocalId, echo.port());
    EXPECT_NE(second, third);
    EXPECT_NE(tunnel, third);
    // A port in use: the open succeeds, the tunnel says why it does not listen.
    telvo_opaque_tunnel* clash = nullptr;
    ASSERT_EQ(TELVO_OK, telvoTunnelOpenTcp(&clash, session_, local, kLocalId, "127.0.0.1", echo.port()));
    tunnels_.push_back(clash);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (state(clash) != TELVO_TUNNEL_STATE_CLOSED && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(TELVO_TUNNEL_STATE_CLOSED, state(clash));
    EXPECT_EQ(2000018, lastError(clash));
}

TEST_F(TunnelApi, ATunnelListensOnLoopbackOnly) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    // Another loopback address of this machine is not where the tunnel listens.
    EXPECT_LT(test::connectTo(local, std::chrono::seconds(5), "127.0.0.3").get(), 0);
}

// A real HTTP server on the device's side: Debian's nginx serves a file, and curl fetches it
// through the tunnel.
TEST_F(TunnelApi, ARealHttpServerIsReachedWithCurlThroughTheTunnel) {
    const char* const nginx = "/usr/sbin/nginx";
    if (::access(nginx, X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "nginx-light and curl are not installed (scripts/install-deps installs them)";
    }
    start();
    const std::string dir = home_->path() + "/nginx";
    std::filesystem::create_directories(dir + "/www");
    const std::vector<uint8_t> page = randomBytes(2 * 1024 * 1024 + 5, 42);
    test::writeText(dir + "/www/page.bin", std::string(page.begin(), page.end()));
    const uint16_t httpPort = test::closedPort();
    test::writeText(dir + "/nginx.conf",
                    "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n"
                    "error_log " + dir + "/error.log;\nevents { worker_connections 32; }\n"
                    "http {\n  access_log off;\n  client_body_temp_path " + dir + "/body;\n"
                    "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n"
                    "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n"
                    "  server { listen 127.0.0.1:" + std::to_string(httpPort) + "; root " + dir + "/www; }\n}\n");
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::execl(nginx, nginx, "-c", (dir + "/nginx.conf").c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reap{server};
    // Serving once its port answers.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (test::connectTo(httpPort, std::chrono::seconds(1)).get() < 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    telvo_opaque_tunnel* tunnel = open(kDeviceId, httpPort, nullptr);
    ASSERT_NE(nullptr, tunnel);
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    const std::string out = dir + "/fetched.bin";
    const std::string command = "curl -s -f --max-time 60 -o " + out + " http://127.0.0.1:" + std::to_string(local) +
                                "/page.bin";
    ASSERT_EQ(0, std::system(command.c_str()));
    std::ifstream fetched(out, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(fetched)), std::istreambuf_iterator<char>());
    EXPECT_EQ(page, got);
}

TEST_F(TunnelApi, ShutdownStopsTheTunnelsLeftOpen) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kLocalId, echo.port());
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    Fd client = test::connectTo(local);
    ASSERT_GE(client.get(), 0);
    const uint8_t ping[] = {'p'};
    ASSERT_TRUE(test::sendAll(client.get(), ping, 1));
    std::vector<uint8_t> got;
    test::readToEnd(client.get(), got, 1);
    ASSERT_EQ(1u, got.size());
    // A tunnel that still connects in the background is stopped too.
    telvo_opaque_tunnel* pending = nullptr;
    ASSERT_EQ(TELVO_OK, telvoTunnelOpenTcp(&pending, session_, 0, "127.0.0.9", "127.0.0.1", echo.port()));
    const auto start = Clock::now();
    ASSERT_EQ(TELVO_OK, telvoShutdown());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    session_ = nullptr;
    tunnels_.clear();
    EXPECT_LT(test::connectTo(local, std::chrono::seconds(5)).get(), 0);
    std::vector<uint8_t> rest;
    test::readToEnd(client.get(), rest);
    EXPECT_EQ(TELVO_NOT_STARTED, telvoTunnelClose(tunnel));
    ASSERT_EQ(TELVO_OK, telvoStartup(dataDir_->c_str()));
    // Handles from before the shutdown name no tunnel afterwards.
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelClose(tunnel));
    EXPECT_EQ(TELVO_INVALID_TUNNEL, telvoTunnelClose(pending));
}


// Threads of this process now.
size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(TunnelApi, ManyClientsAtOnceAreServedWithinABoundOfThreads) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    // The endpoint answers each connection's byte on one thread of its own, so that the threads
    // counted are the library's (and the two of this test).
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = test::loopbackAddress(0);
    ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener.get(), 1024));
    socklen_t length = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length);
    test::setTimeouts(listener.get(), std::chrono::seconds(60));
    constexpr int kClients = 500;
    // Threads of this test end with it, also when an assertion returns early (a thread still
    // joinable when it is destroyed ends the whole program).
    struct Joined {
        std::function<void()> stop;
        std::thread thread;
        ~Joined() {
            stop();
            if (thread.joinable()) thread.join();
        }
    };
    Joined endpoint{[&listener] { ::shutdown(listener.get(), SHUT_RDWR); }, std::thread([&] {
        std::vector<Fd> served;
        for (int i = 0; i < kClients; ++i) {
            Fd fd(::accept(listener.get(), nullptr, nullptr));
            if (fd.get() < 0) return;
            test::setTimeouts(fd.get(), std::chrono::seconds(60));
            // A client whose stream failed meanwhile sends nothing: its connection ends.
            uint8_t byte = 0;
            if (::recv(fd.get(), &byte, 1, 0) == 1 && test::sendAll(fd.get(), &byte, 1)) served.push_back(std::move(fd));
        }
    })};
    telvo_opaque_tunnel* tunnel = open(kLocalId, ntohs(a.sin_port));
    const uint16_t local = listeningPort(tunnel);
    ASSERT_NE(0, local);
    // Warm: a first client through, so that what the first use starts once is counted as before.
    {
        Fd client = test::connectTo(local);
        ASSERT_GE(client.get(), 0);
        const uint8_t ping = 'w';
        ASSERT_TRUE(test::sendAll(client.get(), &ping, 1));
        std::vector<uint8_t> got;
        test::readToEnd(client.get(), got, 1);
        ASSERT_EQ(1u, got.size());
    }
    const size_t before = threadCount();
    std::atomic<bool> sampling{true};
    std::atomic<size_t> peak{before};
    Joined sampler{[&sampling] { sampling = false; }, std::thread([&] {
        while (sampling) {
            const size_t now = threadCount();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    })};
    std::vector<Fd> clients;
    for (int i = 0; i < kClients - 1; ++i) {
        clients.push_back(test::connectTo(local, std::chrono::seconds(60)));
        ASSERT_GE(clients.back().get(), 0) << "client " << i;
        const uint8_t ping = static_cast<uint8_t>(i);
        ASSERT_TRUE(test::sendAll(clients.back().get(), &ping, 1)) << "client " << i;
    }
    // Each is served (its byte comes back) or refused cleanly (its end comes): none hangs.
    int served = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        std::vector<uint8_t> got;
        EXPECT_TRUE(test::readToEnd(clients[i].get(), got, 1)) << "client " << i << " neither served nor ended";
        if (got.size() == 1) {
            EXPECT_EQ(static_cast<uint8_t>(i), got[0]);
            ++served;
        }
    }
    sampling = false;
    sampler.thread.join();
    // The burst's stream opens take turns on the one connection, a few handshakes at a time; on
    // a slow build or a loaded machine the later ones may reach their open limit while they wait,
    // and those clients are ended. The first ones always get through: a burst that opens nothing
    // is the fault of a link flooded by the repeated SYNs of every open at once.
    EXPECT_GT(served, 0);
    std::printf("%d of %d clients served, threads before %zu, at most %zu\n", served, kClients - 1, before,
                peak.load());
    // The sampler itself is one; a thread per client would have shown hundreds.
    EXPECT_LE(peak.load(), before + 8) << "threads before " << before << ", at most " << peak.load();
    clients.clear();
}

TEST_F(TunnelApi, ClosingATunnelLeavesAStreamOpenToTheSameDeviceInFlight) {
    // The device program is there but stopped: it answers nothing, so every connect to it waits,
    // and the stream open below is still in flight when the tunnel to the same device closes.
    // (Stopped rather than started later: its port, which the basestation names, is then its own
    // from the start.)
    device_ = std::make_unique<PeerProcess>(SIM_DEVICE, deviceArguments());
    relay_->setDevice(kDeviceId, loopback(device_->port()));
    ASSERT_EQ(0, ::kill(device_->pid(), SIGSTOP));
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{device_->pid()};
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    const unsigned packetsBefore = basestationPackets_.load();
    telvo_opaque_stream* stream = nullptr;
    auto opening = std::async(std::launch::async, [&] { return telvoStreamOpen(&stream, session_, kDeviceId); });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (basestationPackets_.load() == packetsBefore && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(packetsBefore, basestationPackets_.load()) << "the stream open never began its connect";
    TcpServer echo(&TcpServer::echo);
    telvo_opaque_tunnel* tunnel = open(kDeviceId, echo.port());
    ASSERT_NE(nullptr, tunnel);
    EXPECT_EQ(TELVO_TUNNEL_STATE_CONNECTING, state(tunnel));
    EXPECT_EQ(TELVO_OK, telvoTunnelClose(tunnel));
    tunnels_.clear();
    // Now the device answers, and the open that waited for it gets its stream.
    ASSERT_EQ(0, ::kill(device_->pid(), SIGCONT));
    ASSERT_EQ(TELVO_OK, opening.get());
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
}

}  // namespace
}  // namespace telvo
