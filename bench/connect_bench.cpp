// bench_connect [connects]: time to connect through a client peer on loopback, p50 over the
// connects (default 50) of each path, beside the round trip of a raw UDP echo measured in the
// same run:
// - local: discovery on loopback, then the pre-shared-key connect to the simulated local device;
// - remote: the handshake through the simulated basestation to the simulated device over UDP,
//   with a STUN server (coturn's `turnserver`, two loopback addresses) answering the NAT analysis.
//   Without turnserver the remote figure is skipped: the analysis would only wait out its limit.
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/clientpeer/client_peer.h"
#include "base/configuration.h"
#include "comm/local_connection/discovery_utility.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_handshake.h"
#include "peers/local_device/sim_local_device.h"
#include "support/handshake_pki.h"
#include "util/address_util.h"
#include "support/loopback_only.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace telvo;

namespace {

constexpr const char* DEVICE_ID = "127.0.0.1";

void configure(const std::filesystem::path& dir, const std::string& lines) {
    std::filesystem::create_directories(dir / "cfg");
    std::ofstream(dir / "cfg" / "telvo_config.ini") << lines;
    Configuration::instance->readConfigFile((dir / "cfg").string(), true, "");
}

double p50(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Round trips of one datagram to an echo socket on loopback.
double udpEchoP50(int rounds) {
    peers::UdpPeerLoop echo("127.0.0.1", 0, [](const peers::Bytes& b, const peers::UdpEndpoint& from) {
        return std::vector<peers::Datagram>{peers::Datagram{b, from}};
    });
    echo.start();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), echo.port());
    std::array<uint8_t, 64> out{}, in{};
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        s.send_to(boost::asio::buffer(out), to);
        boost::asio::ip::udp::endpoint from;
        s.receive_from(boost::asio::buffer(in), from);
        times.push_back(ms(Clock::now() - start));
    }
    echo.stop();
    return p50(times);
}

// A STUN server on two loopback addresses of their own (the analysis's port is the standard one),
// started for the run and stopped at its end.
class LoopbackStunServer {
public:
    explicit LoopbackStunServer(const std::string& logFile) {
        const std::string net = "127." + std::to_string(100 + ::getpid() % 100) + "." + std::to_string(::getpid() / 100 % 250);
        primary_ = net + ".1";
        const std::vector<std::string> args{"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                            "--listening-ip=" + primary_, "--listening-ip=" + net + ".2",
                                            "--listening-port=3478", "--alt-listening-port=3479",
                                            "--pidfile=" + logFile + ".pid", "--log-file=" + logFile};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && !(answers(primary_) && answers(net + ".2"))) stop();
    }
    ~LoopbackStunServer() { stop(); }
    bool running() const { return pid_ > 0; }
    const std::string& address() const { return primary_; }
    void stop();

private:
    // Whether a binding request to the address is answered within a few seconds (the server
    // may still be starting).
    static bool answers(const std::string& address) {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
        const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address(address), 3478);
        std::array<uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
        for (std::size_t i = 8; i < request.size(); ++i) request[i] = uint8_t(i * 7);
        std::array<uint8_t, 512> in{};
        const timeval wait{0, 50000};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            boost::system::error_code ec;
            s.send_to(boost::asio::buffer(request), to, 0, ec);
            // The plain call, so that the receive time-out applies.
            const ssize_t got = ::recv(s.native_handle(), in.data(), in.size(), 0);
            if (got >= 20 && in[0] == 0x01 && in[1] == 0x01) return true;
        }
        return false;
    }
    pid_t pid_ = 0;
    std::string primary_;
};

void LoopbackStunServer::stop() {
    if (pid_ <= 0) return;
    // Ours, started above: ended by its own id.
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

// Answers no name: the NAT64 lookup of the analysis stays off the network.
class NoNames : public ControllerResolver {
public:
    bool resolve(const std::string&, std::set<Endpoint>&) override { return false; }
};

std::shared_ptr<ClientPeer> runningPeer(const test::HandshakePki& pki, const CertificatePtr& user) {
    auto peer = ClientPeer::create("clientpeer-bench", nullptr, boost::make_shared<NoNames>(), 0);
    peer->rootStore().insert(Certificate::createFromFile(pki.caCert, true));
    int reason = 0;
    if (!peer->setCertificate(user) || !peer->initialise(reason) || !peer->run()) {
        std::fprintf(stderr, "client peer does not start (%d)\n", reason);
        std::exit(1);
    }
    return peer;
}

// Connect times in ms of `n` connects; exits when one fails.
std::vector<double> connects(ClientPeer& peer, int n, const char* path) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        auto data = std::make_shared<ClientPeerConnectData>(nullptr, std::make_shared<ConnectionHandle>());
        const auto start = Clock::now();
        const auto result = peer.connectTo(DEVICE_ID, data);
        times.push_back(ms(Clock::now() - start));
        if (result == ConnectionData::FAILURE) {
            std::fprintf(stderr, "%s connect %d failed: event code %d\n", path, i, data->eventCode());
            std::exit(1);
        }
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    char pattern[] = "/tmp/telvo-bench-connect-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return 1;
    const std::filesystem::path dir(made);
    test::HandshakePki pki(dir.string(), DEVICE_ID);
    auto user = Certificate::createFromFileWithKey(pki.userCert, pki.userKey, "", true);

    const double echo = udpEchoP50(1000);

    // Local: the device answers discovery on loopback and takes the pre-shared key.
    telvo::test::confineDiscoveryToLoopback();
    LocalConnectionPsk psk;
    psk.keyId.fill(0xA0);
    psk.key.fill(0x42);
    double local = 0;
    {
        sim::LocalDeviceOptions options;
        options.id = DEVICE_ID;
        options.psk = psk;
        options.items[MicroInfo::LOCAL_CONNECTION_PSK] = "1";
        sim::LocalDevice device(options);
        configure(dir, "disableUDPHandshake=true\ndisableWebsocketHandshake=true\nuDevicePort=" +
                           std::to_string(device.endpoint().port()) + "\n");
        auto peer = runningPeer(pki, user);
        peer->setSharedKey(DEVICE_ID, psk);
        local = p50(connects(*peer, n, "local"));
        peer->stop(false);
    }
    DiscoveryUtility::setInterfaceSource({});

    // Remote: the basestation relays to the device; local discovery is off.
    double remote = 0;
    LoopbackStunServer stun((dir / "coturn.log").string());
    if (!stun.running()) {
        std::fprintf(stderr, "turnserver (coturn) does not start or answer on loopback: remote connect not measured\n");
    } else {
        std::string error;
        auto options = peers::DeviceOptions::parse(
            {"--cert=" + pki.deviceCert, "--key=" + pki.deviceKey, "--roots=" + pki.caCert, "--gateway=127.0.0.1:9"}, error);
        if (!options) return 1;
        peers::DeviceHandshake device(*options);
        peers::UdpPeerLoop deviceLoop("127.0.0.1", 0,
                                      [&](const peers::Bytes& b, const peers::UdpEndpoint& f) { return device.handle(b, f); });
        peers::BasestationRelay relay(
            {{DEVICE_ID, peers::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), deviceLoop.port())}});
        peers::UdpPeerLoop coLoop("127.0.0.1", 0,
                                  [&](const peers::Bytes& b, const peers::UdpEndpoint& f) { return relay.handle(b, f); });
        deviceLoop.start();
        coLoop.start();
        configure(dir, "controllerUDPPorts=" + std::to_string(coLoop.port()) +
                           "\ndisableLocalDiscovery=true\ndisableUDPHandshake=false\ndisableWebsocketHandshake=true"
                           "\nstunServerDNS=" + stun.address() + "\n");
        auto peer = runningPeer(pki, user);
        remote = p50(connects(*peer, n, "remote"));
        peer->stop(false);
        coLoop.stop();
        deviceLoop.stop();
    }
    stun.stop();
    std::filesystem::remove_all(dir);

    std::printf("UDP echo round trip p50: %.3f ms\n", echo);
    std::printf("local connect (pre-shared key) p50 over %d: %.3f ms = %.1f x UDP echo\n", n, local, local / echo);
    if (remote > 0)
        std::printf("remote connect (basestation, UDP, STUN answering) p50 over %d: %.3f ms = %.1f x UDP echo\n", n, remote,
                    remote / echo);
    return 0;
}
