// Tunnel goodput and set-up time through the C interface, on loopback, against references
// measured in the same run:
//  - goodput: one and four TCP clients move 256 MiB in all to a TCP endpoint (upload: the
//    endpoint reads to the end; download: the endpoint sends), through a tunnel to the simulated
//    device (which connects to the endpoint on its side), beside the same clients talking to the
//    same endpoint directly and beside the stream's own goodput (streams opened through the C
//    interface that name the endpoint as a tunnel does and move the bytes themselves); over the
//    local path (a simulated local device in this process) and
//    the remote path (the device program reached through the in-process basestation relay);
//  - set-up: from telvoTunnelOpenTcp to the first byte a client reads from the endpoint through
//    the tunnel, beside telvoStreamOpen to the same device (the device connection is made once,
//    by the first open of the session: that one is shown on its own);
//  - "bridge": over the impaired TUN bridge of the stream benchmark (10 Mbit/s, 20 ms one way,
//    2 % reordered, 0 and 1 % loss; root only): one client moves 4 MiB each way through a tunnel
//    to the device in the other namespace (the device program over the remote path, the local
//    device program over the local path), whose endpoint is on that namespace's loopback, beside
//    the same client talking to the same endpoint by kernel TCP across the bridge.
// Figures are medians where repeated; CPU time and voluntary context switches are those of both
// ends: this process's (the library, the simulated device of the local path, the clients and the
// endpoint) and, where the device or the endpoint is a program of its own (the remote path's
// device, the bridge's device programs and endpoint), that program's too.

#include "bench_home.h"
#include "bench_usage.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "comm/framing/packet_framing.h"
#include "comm/local_connection/discovery_utility.h"
#include "integration/tunnel_api/tunnel_test_tcp.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_streams.h"
#include "peers/local_device/local_data_phase.h"
#include "peers/tunbridge/impaired_link.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace telvo;
using test::Fd;
using test::TcpServer;

namespace {

typedef std::chrono::steady_clock Clock;
constexpr const char* kDeviceId = "127.0.0.1";
constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";
constexpr uint64_t kTotalBytes = 256ull << 20;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A simulated local device in this process whose connections serve tunnels.
struct LocalTunnels {
    LocalTunnels() : device(sim::LocalDataDevice::keyed(kLocalId, "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", true)) {
        device::StreamServiceOptions options;
        options.config = device::defaultStreamConfig();
        options.service = device::StreamService::tunnel;
        device.dataPhase().onFraming([this, options](const std::shared_ptr<PacketFraming>& framing) {
            auto streams = device::DeviceStreams::serve(framing, options);
            std::lock_guard<std::mutex> lock(mutex);
            if (streams) served.push_back(streams);
        });
    }
    sim::LocalDataDevice device;
    std::mutex mutex;
    std::vector<std::shared_ptr<device::DeviceStreams>> served;
};

// The endpoints on the device's side: a sink that reads each connection to its end (then ends
// its own side), a source that sends `perConnection` bytes and ends, a greeter that sends one
// byte and waits for the client's end.
struct Endpoints {
    std::atomic<uint64_t> sunk{0};
    std::atomic<uint64_t> perConnection{0};
    TcpServer sink{[this](int fd) {
        ::pthread_setname_np(::pthread_self(), "endpoint");
        std::vector<uint8_t> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            sunk += static_cast<uint64_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    }};
    TcpServer source{[this](int fd) {
        ::pthread_setname_np(::pthread_self(), "endpoint");
        const std::vector<uint8_t> chunk(256 * 1024, 0x3c);
        for (uint64_t left = perConnection; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            if (!test::sendAll(fd, chunk.data(), n)) break;
            left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        uint8_t c;
        (void)!::recv(fd, &c, 1, 0);
    }};
    TcpServer greeter{[](int fd) {
        const uint8_t hello = '!';
        test::sendAll(fd, &hello, 1);
        uint8_t c;
        (void)!::recv(fd, &c, 1, 0);
    }};
};

// `clients` clients at once, each moving its share of kTotalBytes to (upload) or from the port;
// Mbit/s until every client saw the endpoint's end, 0 when a client lost bytes.
double transfer(uint16_t port, int clients, bool upload, Endpoints& endpoints) {
    const uint64_t share = kTotalBytes / static_cast<uint64_t>(clients);
    endpoints.perConnection = share;
    endpoints.sunk = 0;
    const auto start = Clock::now();
    std::vector<std::future<bool>> running;
    for (int i = 0; i < clients; ++i) {
        running.push_back(std::async(std::launch::async, [port, share, upload] {
            ::pthread_setname_np(::pthread_self(), "client");
            Fd fd = test::connectTo(port, std::chrono::seconds(30));
            if (fd.get() < 0) return false;
            std::vector<uint8_t> buffer(256 * 1024, 0x5a);
            if (upload) {
                for (uint64_t left = share; left > 0;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                    if (!test::sendAll(fd.get(), buffer.data(), n)) return false;
                    left -= n;
                }
                ::shutdown(fd.get(), SHUT_WR);
            }
            uint64_t got = 0;
            for (;;) {
                const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
                if (n == 0) break;
                if (n < 0) return false;
                got += static_cast<uint64_t>(n);
            }
            return upload ? got == 0 : got == share;
        }));
    }
    bool intact = true;
    for (auto& r : running) intact = r.get() && intact;
    const double elapsed = seconds(start);
    if (upload && endpoints.sunk != share * static_cast<uint64_t>(clients)) intact = false;
    if (!intact) return 0;
    return static_cast<double>(share * static_cast<uint64_t>(clients)) * 8 / elapsed / 1e6;
}

// The stream's own goodput on the same path and to the same endpoint: `clients` streams at once to
// the device, each sending the tunnel's command line as a tunnel would and then moving its share
// itself through the C interface (no local TCP connection, no tunnel worker). Mbit/s until the
// endpoint had every byte (upload) or every stream its share (download); 0 when bytes were lost.
double streamTransfer(telvo_opaque_handle* session, const char* device, uint16_t endpointPort, int clients,
                      bool upload, Endpoints& endpoints) {
    const uint64_t share = kTotalBytes / static_cast<uint64_t>(clients);
    const uint64_t total = share * static_cast<uint64_t>(clients);
    endpoints.perConnection = share;
    endpoints.sunk = 0;
    const std::string line = LocalProxyWorker::commandLine("127.0.0.1", endpointPort);
    const auto start = Clock::now();
    std::vector<std::future<bool>> running;
    for (int i = 0; i < clients; ++i) {
        running.push_back(std::async(std::launch::async, [&, share, upload] {
            ::pthread_setname_np(::pthread_self(), "stream-client");
            telvo_opaque_stream* stream = nullptr;
            if (telvoStreamOpen(&stream, session, device) != TELVO_OK) return false;
            const int32_t limit = 30000;
            telvoStreamSetOption(stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &limit, sizeof limit);
            bool ok = telvoStreamWrite(stream, line.data(), line.size()) == TELVO_OK;
            std::vector<char> buffer(256 * 1024, 0x5a);
            if (upload) {
                for (uint64_t left = share; ok && left > 0;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                    ok = telvoStreamWrite(stream, buffer.data(), n) == TELVO_OK;
                    left -= n;
                }
                // The stream is closed only once the endpoint has everything: a close ends it.
                for (auto deadline = Clock::now() + std::chrono::seconds(60);
                     ok && endpoints.sunk < total && Clock::now() < deadline;) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ok = ok && endpoints.sunk == total;
            } else {
                uint64_t got = 0;
                while (ok && got < share) {
                    size_t n = 0;
                    ok = telvoStreamReadIntoBuf(stream, buffer.data(), buffer.size(), &n) == TELVO_OK;
                    got += n;
                }
                ok = ok && got == share;
            }
            telvoStreamClose(stream);
            return ok;
        }));
    }
    bool intact = true;
    for (auto& r : running) intact = r.get() && intact;
    const double elapsed = seconds(start);
    if (!intact) return 0;
    return static_cast<double>(total) * 8 / elapsed / 1e6;
}

int32_t tunnelState(telvo_opaque_tunnel* tunnel) {
    int32_t value = -100;
    telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_STATE, sizeof value, &value);
    return value;
}

// Waits until the tunnel listens: its port, 0 when it failed or took longer than 30 s.
uint16_t listeningPort(telvo_opaque_tunnel* tunnel) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const int32_t state = tunnelState(tunnel);
        if (state == TELVO_TUNNEL_STATE_CLOSED) return 0;
        uint16_t port = 0;
        telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_PORT, sizeof port, &port);
        if (state != TELVO_TUNNEL_STATE_CONNECTING && port != 0) return port;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}

// Seconds from the open to the greeter's byte read through the tunnel; negative on failure.
double tunnelSetUp(telvo_opaque_handle* session, const char* device, uint16_t greeterPort) {
    const auto start = Clock::now();
    telvo_opaque_tunnel* tunnel = nullptr;
    if (telvoTunnelOpenTcp(&tunnel, session, 0, device, "127.0.0.1", greeterPort) != TELVO_OK) return -1;
    double result = -1;
    const uint16_t port = listeningPort(tunnel);
    if (port != 0) {
        Fd client = test::connectTo(port, std::chrono::seconds(30));
        uint8_t c = 0;
        if (client.get() >= 0 && ::recv(client.get(), &c, 1, 0) == 1) result = seconds(start);
    }
    telvoTunnelClose(tunnel);
    return result;
}

double streamOpen(telvo_opaque_handle* session, const char* device) {
    const auto start = Clock::now();
    telvo_opaque_stream* stream = nullptr;
    if (telvoStreamOpen(&stream, session, device) != TELVO_OK) return -1;
    const double result = seconds(start);
    telvoStreamClose(stream);
    return result;
}

// `peers`: the processes besides this one that do the device's work.
void setUpRows(const char* path, const char* device, uint16_t greeterPort, const std::vector<pid_t>& peers) {
    constexpr int kRepeats = 10;
    telvo_opaque_handle* session = nullptr;
    if (telvoOpenSession(&session, kProfile, kPassword) != TELVO_OK) {
        std::printf("%s: no session\n", path);
        return;
    }
    // The first open of a fresh session makes the device connection.
    const double firstTunnel = tunnelSetUp(session, device, greeterPort);
    std::vector<double> tunnels, streams;
    const telvo_bench::Usage tunnelUsage(peers);
    for (int i = 0; i < kRepeats; ++i) tunnels.push_back(tunnelSetUp(session, device, greeterPort));
    const auto tunnelPer = tunnelUsage.per(kRepeats);
    const telvo_bench::Usage streamUsage(peers);
    for (int i = 0; i < kRepeats; ++i) streams.push_back(streamOpen(session, device));
    const auto streamPer = streamUsage.per(kRepeats);
    telvoCloseSession(session);
    telvo_opaque_handle* fresh = nullptr;
    double firstStream = -1;
    if (telvoOpenSession(&fresh, kProfile, kPassword) == TELVO_OK) {
        firstStream = streamOpen(fresh, device);
        telvoCloseSession(fresh);
    }
    const double tunnel = median(tunnels), stream = median(streams);
    std::printf("%-12s first open (with the device connection): tunnel %.1f ms, stream %.1f ms\n", path,
                firstTunnel * 1e3, firstStream * 1e3);
    std::printf("%-12s later opens, median of %d: tunnel open to first byte %.2f ms, stream open %.2f ms, ratio %.2f\n",
                path, kRepeats, tunnel * 1e3, stream * 1e3, stream > 0 ? tunnel / stream : 0.0);
    std::printf("             tunnel: %s (open, listen, connect, first byte, close); stream: %s (open, close)\n",
                telvo_bench::Usage::text(tunnelPer, "open").c_str(), telvo_bench::Usage::text(streamPer, "open").c_str());
    std::fflush(stdout);
}

// `direction`: "upload", "download" or empty for both.
void goodputRows(const char* path, const char* device, Endpoints& endpoints, const std::vector<pid_t>& peers,
                 const std::string& direction) {
    telvo_opaque_handle* session = nullptr;
    if (telvoOpenSession(&session, kProfile, kPassword) != TELVO_OK) {
        std::printf("%s: no session\n", path);
        return;
    }
    telvo_opaque_tunnel* toSink = nullptr;
    telvo_opaque_tunnel* toSource = nullptr;
    telvoTunnelOpenTcp(&toSink, session, 0, device, "127.0.0.1", endpoints.sink.port());
    telvoTunnelOpenTcp(&toSource, session, 0, device, "127.0.0.1", endpoints.source.port());
    const uint16_t sinkPort = toSink ? listeningPort(toSink) : 0;
    const uint16_t sourcePort = toSource ? listeningPort(toSource) : 0;
    if (sinkPort == 0 || sourcePort == 0) {
        std::printf("%s: the tunnels do not listen\n", path);
    } else {
        const double mebibytes = static_cast<double>(kTotalBytes >> 20);
        for (bool upload : {true, false}) {
            if (!direction.empty() && direction != (upload ? "upload" : "download")) continue;
            for (int clients : {1, 4}) {
                const telvo_bench::Usage directUsage;
                const double direct =
                    transfer(upload ? endpoints.sink.port() : endpoints.source.port(), clients, upload, endpoints);
                const auto directPer = directUsage.per(mebibytes);
                const telvo_bench::Usage streamUsage(peers);
                const telvo_bench::UdpDrops streamDrops(peers);
                const telvo_bench::BusiestThreads streamThreads(peers);
                const double stream = streamTransfer(session, device,
                                                     upload ? endpoints.sink.port() : endpoints.source.port(),
                                                     clients, upload, endpoints);
                const auto streamPer = streamUsage.per(mebibytes);
                const auto streamDropped = streamDrops.since();
                const std::string streamBusiest = streamThreads.text();
                const telvo_bench::Usage tunnelUsage(peers);
                const telvo_bench::UdpDrops tunnelDrops(peers);
                const telvo_bench::BusiestThreads tunnelThreads(peers);
                const double tunnel = transfer(upload ? sinkPort : sourcePort, clients, upload, endpoints);
                const auto tunnelPer = tunnelUsage.per(mebibytes);
                const auto tunnelDropped = tunnelDrops.since();
                const std::string tunnelBusiest = tunnelThreads.text();
                std::printf("%-12s %-8s %d client%s: direct %8.0f Mbit/s, stream %7.0f Mbit/s%s, tunnel %7.0f Mbit/s%s, "
                            "ratio to direct %.3f, to the stream %.3f\n",
                            path, upload ? "upload" : "download", clients, clients == 1 ? " " : "s", direct, stream,
                            stream > 0 ? "" : " (not intact)", tunnel, tunnel > 0 ? "" : " (not intact)",
                            direct > 0 ? tunnel / direct : 0.0, stream > 0 ? tunnel / stream : 0.0);
                std::printf("             direct: %s\n             stream: %s, %llu datagrams dropped by full receive buffers\n"
                            "             tunnel: %s, %llu datagrams dropped by full receive buffers\n",
                            telvo_bench::Usage::text(directPer, "MiB").c_str(),
                            telvo_bench::Usage::text(streamPer, "MiB").c_str(), streamDropped,
                            telvo_bench::Usage::text(tunnelPer, "MiB").c_str(), tunnelDropped);
                std::printf("             busiest threads: stream %s; tunnel %s\n", streamBusiest.c_str(),
                            tunnelBusiest.c_str());
                std::fflush(stdout);
            }
        }
    }
    if (toSink) telvoTunnelClose(toSink);
    if (toSource) telvoTunnelClose(toSource);
    telvoCloseSession(session);
}

// ---- over the impaired bridge ----

using tunbridge::ImpairedLink;
constexpr uint16_t kEndpointPort = 5201;
constexpr uint64_t kBridgeBytes = 4 << 20;

// The endpoint of the bridge rows, run in the device's namespace on every address: a client's
// first byte asks for an upload ('U': read to the end, then end) or a download ('D': send
// kBridgeBytes, then end).
int serveEndpoint() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = test::loopbackAddress(kEndpointPort, "0.0.0.0");
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 16) != 0)
        return 1;
    std::printf("endpoint port %u\n", kEndpointPort);
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener.get(), nullptr, nullptr);
        if (fd < 0) return 0;
        std::thread([fd] {
            Fd connection(fd);
            uint8_t kind = 0;
            if (::recv(fd, &kind, 1, MSG_WAITALL) != 1) return;
            std::vector<uint8_t> buffer(256 * 1024, 0x42);
            if (kind == 'U') {
                while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
                }
            } else {
                for (uint64_t left = kBridgeBytes; left > 0;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                    if (!test::sendAll(fd, buffer.data(), n)) break;
                    left -= n;
                }
            }
            ::shutdown(fd, SHUT_WR);
            uint8_t c;
            (void)!::recv(fd, &c, 1, 0);
        }).detach();
    }
}

// One client's transfer to the endpoint at address:port; Mbit/s until it saw the endpoint's end,
// 0 when bytes were missing.
double bridgeTransfer(const char* address, uint16_t port, bool upload) {
    const auto start = Clock::now();
    Fd fd = test::connectTo(port, std::chrono::seconds(60), address);
    if (fd.get() < 0) return 0;
    const uint8_t kind = upload ? 'U' : 'D';
    if (!test::sendAll(fd.get(), &kind, 1)) return 0;
    std::vector<uint8_t> buffer(256 * 1024, 0x5a);
    if (upload) {
        for (uint64_t left = kBridgeBytes; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            if (!test::sendAll(fd.get(), buffer.data(), n)) return 0;
            left -= n;
        }
        ::shutdown(fd.get(), SHUT_WR);
    }
    uint64_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n == 0) break;
        if (n < 0) return 0;
        got += static_cast<uint64_t>(n);
    }
    if (got != (upload ? 0 : kBridgeBytes)) return 0;
    return static_cast<double>(kBridgeBytes) * 8 / seconds(start) / 1e6;
}

// The rows of one loss rate; runs in a process of its own, which the library's threads leave
// only at its end (they stay in the namespace they were started in).
// A program started in the device's namespace with its output in a file, ended at the end.
class InNamespace {
public:
    InNamespace(const std::string& ns, std::vector<std::string> command, const std::string& log) : log_(log) {
        command.insert(command.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (fd >= 0) ::dup2(fd, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (fd >= 0) ::close(fd);
    }
    ~InNamespace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Whether the program wrote `text` within 20 s.
    bool waitFor(const std::string& text) {
        for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
            std::ifstream in(log_);
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (all.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// The rows of one loss rate; runs in a process of its own, which the library's threads leave
// only at its end (they stay in the namespace they were started in). The remote path: the device
// program behind the relay; the local path: the local device program, which the client's
// discovery finds across the bridge (its id names no basestation).
int bridgeRows(int loss, int runs) {
    const std::string impairment =
        "rate=10000,queue=100000,delay=20,reorder=2,reorder-delay=3,loss=" + std::to_string(loss);
    std::string whyNot;
    auto link = ImpairedLink::create(impairment, impairment, 3000 + loss, whyNot);
    if (!link) {
        std::printf("bridge rows skipped: %s\n", whyNot.c_str());
        return 0;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    test::TempDir home;
    const std::string deviceId = ImpairedLink::addressA;  // the relay's address: the device's basestation
    const std::string localId = "10.77.0.9";
    constexpr uint16_t localPort = 41001;
    test::HandshakePki pki(home.path(), deviceId);
    const std::string device = std::string(ImpairedLink::addressB) + ":41000";
    peers::PeerProcess endpoint("/usr/sbin/ip", {"netns", "exec", link->name(false), self, "endpoint"});
    peers::PeerProcess deviceProgram(
        "/usr/sbin/ip", {"netns", "exec", link->name(false), SIM_DEVICE, "--cert=" + pki.deviceCert,
                         "--key=" + pki.deviceKey, "--roots=" + pki.caCert, "--gateway=127.0.0.1:9",
                         std::string("--address=") + ImpairedLink::addressB, "--port=41000", "--ipx-private=" + device,
                         "--ipx-global=" + device, "--streams=tunnel"});
    InNamespace localDevice(link->name(false),
                            {SIM_LOCAL_DEVICE, localId, "--bind", "0.0.0.0", "--port", std::to_string(localPort),
                             "--tunnels"},
                            home.path() + "/local_device.log");
    if (!localDevice.waitFor("listening")) std::printf("the local device did not start\n");
    // This thread, and every thread started from here on, is in the client's namespace.
    if (!link->enter(true)) return 1;
    peers::BasestationRelay relay(
        {{deviceId, peers::UdpEndpoint(boost::asio::ip::make_address(ImpairedLink::addressB), deviceProgram.port())}});
    peers::UdpPeerLoop basestation(deviceId, 0, [&](const peers::Bytes& b, const peers::UdpEndpoint& from) {
        return relay.handle(b, from);
    });
    basestation.start();
    const std::string data = home.path() + "/home";
    test::writeUserProfile(pki, data, kPassword);
    test::writeText(data + "/configuration/telvo_config.ini",
                    "controllerUDPPorts=" + std::to_string(basestation.port()) + "\nuDevicePort=" +
                        std::to_string(localPort) +
                        "\nlocalDiscoveryTimeout=1000\ndisableWebsocketHandshake=true\nstunServerDNS=\n");
    if (telvoStartup(data.c_str()) != TELVO_OK) return 1;
    test::resolveOnlyLiterals();
    telvo_opaque_handle* session = nullptr;
    if (telvoOpenSession(&session, kProfile, kPassword) != TELVO_OK) return 1;
    const double mebibytes = static_cast<double>(kBridgeBytes >> 20);
    for (const bool remote : {true, false}) {
        const char* path = remote ? "remote" : "local";
        telvo_opaque_tunnel* tunnel = nullptr;
        uint16_t port = 0;
        if (telvoTunnelOpenTcp(&tunnel, session, 0, remote ? deviceId.c_str() : localId.c_str(), "127.0.0.1",
                               kEndpointPort) == TELVO_OK) {
            port = listeningPort(tunnel);
        }
        if (port == 0) {
            std::printf("bridge, %d %% loss, %s path: the tunnel does not listen\n", loss, path);
        }
        for (int run = 0; port != 0 && run < runs; ++run) {
            for (bool upload : {true, false}) {
                // "ip netns exec" runs the program in its own place: the pids are the programs'.
                const telvo_bench::Usage directUsage({endpoint.pid()});
                const double direct = bridgeTransfer(ImpairedLink::addressB, kEndpointPort, upload);
                const auto directPer = directUsage.per(mebibytes);
                const telvo_bench::Usage tunnelUsage(
                    {endpoint.pid(), remote ? deviceProgram.pid() : localDevice.pid()});
                const double through = bridgeTransfer("127.0.0.1", port, upload);
                const auto tunnelPer = tunnelUsage.per(mebibytes);
                int32_t state = 0;
                telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_STATE, sizeof state, &state);
                std::printf("%d %% loss %-6s %-8s kernel TCP %6.2f Mbit/s, tunnel %6.2f Mbit/s%s, ratio %.2f (tunnel state %d)\n",
                            loss, path, upload ? "upload" : "download", direct, through,
                            through > 0 ? "" : " (not intact)", direct > 0 ? through / direct : 0.0, state);
                std::printf("             kernel TCP: %s; tunnel: %s\n",
                            telvo_bench::Usage::text(directPer, "MiB").c_str(),
                            telvo_bench::Usage::text(tunnelPer, "MiB").c_str());
                std::fflush(stdout);
            }
        }
        if (tunnel) telvoTunnelClose(tunnel);
    }
    telvoCloseSession(session);
    telvoShutdown();
    basestation.stop();
    return 0;
}

}  // namespace

// No argument: the loopback rows. "set-up" or "goodput [local|remote [upload|download]]": those
// rows only. "bridge [runs]": the
// rows over the impaired bridge (root), each loss rate in a process of its own.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "endpoint") return serveEndpoint();
    if (mode == "bridge-loss" && argc > 3) return bridgeRows(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])));
    if (mode == "bridge") {
        const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::printf("tunnels over the impaired bridge: 10 Mbit/s, 20 ms one way, queue 100000 bytes, 2 %% reordered\n"
                    "(+3 ms); one client, 4 MiB each way, until it saw the endpoint's end\n");
        std::fflush(stdout);
        for (int loss : {0, 1}) {
            const std::string command = self + " bridge-loss " + std::to_string(loss) + " " + std::to_string(runs);
            if (std::system(command.c_str()) != 0) std::printf("%d %% loss: the rows failed\n", loss);
        }
        return 0;
    }
    test::TempDir home;
    test::HandshakePki pki(home.path(), kDeviceId);
    const auto deviceArguments = [&](uint16_t port) {
        return std::vector<std::string>{"--cert=" + pki.deviceCert, "--key=" + pki.deviceKey, "--roots=" + pki.caCert,
                                        "--gateway=127.0.0.1:9", "--port=" + std::to_string(port),
                                        "--streams=tunnel"};
    };
    peers::PeerProcess deviceProgram(SIM_DEVICE, deviceArguments(0));
    const uint16_t devicePort = deviceProgram.port();
    peers::BasestationRelay relay(
        {{kDeviceId, peers::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), devicePort)}});
    peers::UdpPeerLoop basestation("127.0.0.1", 0,
                                   [&](const peers::Bytes& b, const peers::UdpEndpoint& from) { return relay.handle(b, from); });
    basestation.start();
    auto local = std::make_unique<LocalTunnels>();
    const std::string data = home.path() + "/home";
    if (!bench::startOnLoopbackPeers(data, pki, kPassword, basestation.port(),
                                     local->device.device().endpoint().port()))
        return 1;
    Endpoints endpoints;
    std::printf("tunnels on loopback through the simulated device (local path: %s in this process; remote path: %s,\n"
                "the device program behind the in-process basestation relay)\n",
                kLocalId, kDeviceId);
    if (mode != "goodput") {
        setUpRows("local path", kLocalId, endpoints.greeter.port(), {});
        setUpRows("remote path", kDeviceId, endpoints.greeter.port(), {deviceProgram.pid()});
    }
    if (mode != "set-up") {
        std::printf("goodput, %llu MiB in all, until every client saw the endpoint's end\n",
                    static_cast<unsigned long long>(kTotalBytes >> 20));
        const std::string onlyPath = mode == "goodput" && argc > 2 ? argv[2] : "";
        const std::string direction = mode == "goodput" && argc > 3 ? argv[3] : "";
        if (onlyPath.empty() || onlyPath == "local") goodputRows("local path", kLocalId, endpoints, {}, direction);
        if (onlyPath.empty() || onlyPath == "remote")
            goodputRows("remote path", kDeviceId, endpoints, {deviceProgram.pid()}, direction);
    }
    telvoShutdown();
    basestation.stop();
    local.reset();
    DiscoveryUtility::setInterfaceSource(nullptr);
    return 0;
}
