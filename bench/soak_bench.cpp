// bench_soak: the library under a mixed load for a given time, with the process's resident memory
// sampled all along. Worker threads, each looping on one kind of work through the C interface:
//   stream  opens a stream to the simulated device program (remote path, through the in-process
//           basestation relay; the device echoes), 64 (--stream-rounds) echo round trips of 4 KiB,
//           closes;
//   rpc     telvoRpcInvoke of a JSON query on the simulated local device (local path, in this
//           process);
//   tunnel  a TCP tunnel to an echo endpoint through the simulated local device: connects to the
//           tunnel, 16 echo round trips of 4 KiB, ends the connection; a new tunnel every 32
//           connections;
//   page    telvoFetchUrl of a self page rendered from the default skin.
// Every `--every` seconds a line with the resident memory (VmRSS of /proc/self/status) and the
// operations so far; at the end the peak, the last sample, and the growth after the warm-up.
//
// Usage: bench_soak [--seconds=N] [--every=S] [--threads=stream,stream,rpc,tunnel,tunnel,page]
//                   [--warm-up=S] [--max-rss-mb=M] [--max-growth-mb=G] [--stream-rounds=N] [--malloc-stats]
//                   [--watch-idle=S] (the heap in use while idle after the session closed, up to S s)
//                   [--local-streams] (the stream threads to the local device, which then serves
//                   echo streams instead of tunnels: no tunnel threads with it)
// Exit status 1 when an operation failed, a worker made no progress, or a given limit was passed.
// Loopback only.

#include "bench_home.h"
#include "bench_usage.h"
#include "comm/local_connection/discovery_utility.h"
#include "integration/tunnel_api/tunnel_test_tcp.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_rpc.h"
#include "support/handshake_pki.h"
#include "support/local_stream_device.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace telvo;

namespace {

typedef std::chrono::steady_clock Clock;
constexpr const char* kDeviceId = "127.0.0.1";
constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";
constexpr size_t kChunk = 4096;

const char* const kQueries =
    "<utelvo_queries><query id=\"258\" name=\"status.json\"><request><parameter name=\"id\" type=\"uint16\"/>"
    "</request><response><parameter name=\"id\" type=\"uint16\"/><parameter name=\"level\" type=\"int32\"/>"
    "<parameter name=\"name\" type=\"raw\"/></response></query></utelvo_queries>";
const char* const kAnswers = "status.json {\"id\": 3, \"level\": -20, \"name\": \"6b69746368656e\"}\n";

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;  // kB
    }
    return 0;
}

// What the program's heap has handed out and not had back (all arenas).
double inUseMegabytes() { return static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd) / (1 << 20); }

// A TCP echo endpoint on 127.0.0.1 whose connections are served on detached threads, so that a
// long run keeps no stack of an ended connection (the tests' endpoint joins its threads only at
// its end).
class EchoEndpoint {
public:
    EchoEndpoint() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = test::loopbackAddress(0);
        socklen_t length = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 64) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            std::fprintf(stderr, "no echo endpoint\n");
            std::exit(2);
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard<std::mutex> lock(mutex_);
                ++serving_;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        });
    }
    ~EchoEndpoint() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait_for(lock, std::chrono::seconds(30), [this] { return serving_ == 0; });
    }
    uint16_t port() const { return port_; }

private:
    void serve(int fd) {
        {
            test::Fd connection(fd);
            test::setTimeouts(fd, std::chrono::seconds(30));
            std::vector<uint8_t> buffer(64 * 1024);
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !test::sendAll(fd, buffer.data(), static_cast<size_t>(n))) break;
            }
            ::shutdown(fd, SHUT_WR);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --serving_;
        idle_.notify_all();
    }

    test::Fd listener_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable idle_;
    int serving_ = 0;
    std::thread acceptor_;
};

struct Counters {
    std::atomic<uint64_t> operations{0};
    std::atomic<uint64_t> failures{0};
};

class Soak {
public:
    Soak(telvo_opaque_handle* session, uint16_t echoPort, int streamRounds, const char* streamDevice)
        : session_(session), echoPort_(echoPort), streamRounds_(streamRounds), streamDevice_(streamDevice) {}

    void run(const std::vector<std::string>& kinds) {
        for (const auto& kind : kinds) counters_[kind];
        for (const auto& kind : kinds) {
            Counters* c = &counters_[kind];
            workers_.emplace_back([this, kind, c] {
                while (!stop_) {
                    const bool ok = kind == "stream" ? streamRound(*c)
                                    : kind == "rpc"  ? rpcCall(*c)
                                    : kind == "tunnel" ? tunnelRound(*c)
                                                       : pageFetch(*c);
                    if (!ok) {
                        if (++c->failures <= 5) std::fprintf(stderr, "%s: an operation failed\n", kind.c_str());
                        // A failing kind must not spin; the others go on.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
            });
        }
    }
    void stop() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }
    std::string totals() {
        std::ostringstream out;
        for (auto& [kind, c] : counters_) {
            out << " " << kind << " " << c.operations.load();
            if (c.failures != 0) out << " (" << c.failures.load() << " failed)";
        }
        return out.str();
    }
    bool healthy() {
        for (auto& [kind, c] : counters_) {
            if (c.failures != 0 || c.operations == 0) return false;
        }
        return true;
    }

private:
    static std::vector<char> pattern(uint64_t seed) {
        std::vector<char> bytes(kChunk);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((seed * 131 + i) % 251);
        return bytes;
    }

    bool streamRound(Counters& c) {
        telvo_opaque_stream* stream = nullptr;
        if (telvoStreamOpen(&stream, session_, streamDevice_) != TELVO_OK) return false;
        const int32_t limit = 20000;
        telvoStreamSetOption(stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &limit, sizeof limit);
        bool ok = true;
        std::vector<char> back(kChunk);
        for (int round = 0; ok && round < streamRounds_ && !stop_; ++round) {
            const auto sent = pattern(c.operations.load() + static_cast<uint64_t>(round));
            ok = telvoStreamWrite(stream, sent.data(), sent.size()) == TELVO_OK;
            for (size_t got = 0; ok && got < back.size();) {
                size_t n = 0;
                ok = telvoStreamReadIntoBuf(stream, back.data() + got, back.size() - got, &n) == TELVO_OK && n > 0;
                got += n;
            }
            ok = ok && back == sent;
            if (ok) ++c.operations;
        }
        telvoStreamClose(stream);
        return ok;
    }

    bool rpcCall(Counters& c) {
        char* json = nullptr;
        const int status = telvoRpcInvoke(session_, "telvo://127.0.0.2/status.json?id=3", &json);
        const bool ok = status == TELVO_OK && json != nullptr && std::strstr(json, "\"level\"") != nullptr;
        telvoFree(json);
        if (ok) ++c.operations;
        return ok;
    }

    bool tunnelRound(Counters& c) {
        telvo_opaque_tunnel* tunnel = nullptr;
        if (telvoTunnelOpenTcp(&tunnel, session_, 0, kLocalId, "127.0.0.1", echoPort_) != TELVO_OK) return false;
        uint16_t port = 0;
        for (auto deadline = Clock::now() + std::chrono::seconds(20); port == 0 && Clock::now() < deadline;) {
            int32_t state = 0;
            telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_STATE, sizeof state, &state);
            if (state == TELVO_TUNNEL_STATE_CLOSED) break;
            if (state != TELVO_TUNNEL_STATE_CONNECTING) telvoTunnelInfo(tunnel, TELVO_TUNNEL_INFO_PORT, sizeof port, &port);
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool ok = port != 0;
        for (int connection = 0; ok && connection < 32 && !stop_; ++connection) {
            test::Fd fd = test::connectTo(port, std::chrono::seconds(20));
            ok = fd.get() >= 0;
            std::vector<char> back(kChunk);
            for (int round = 0; ok && round < 16; ++round) {
                const auto sent = pattern(c.operations.load());
                ok = test::sendAll(fd.get(), reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
                for (size_t got = 0; ok && got < back.size();) {
                    const ssize_t n = ::recv(fd.get(), back.data() + got, back.size() - got, 0);
                    ok = n > 0;
                    if (ok) got += static_cast<size_t>(n);
                }
                ok = ok && back == sent;
                if (ok) ++c.operations;
            }
            if (ok) {
                // The tunnel ends the connection after the endpoint's end: read to it.
                ::shutdown(fd.get(), SHUT_WR);
                char byte;
                ok = ::recv(fd.get(), &byte, 1, 0) == 0;
            }
        }
        telvoTunnelClose(tunnel);
        return ok;
    }

    bool pageFetch(Counters& c) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status =
            telvoFetchUrl(session_, "telvo://self/show_template?name=about.tpt&a=1&b=two", &document, &length, &mime);
        const bool ok = status == TELVO_OK && length > 0;
        telvoFree(document);
        telvoFree(mime);
        if (ok) ++c.operations;
        return ok;
    }

    telvo_opaque_handle* session_;
    uint16_t echoPort_;
    int streamRounds_;
    const char* streamDevice_;
    std::atomic<bool> stop_{false};
    std::map<std::string, Counters> counters_;
    std::vector<std::thread> workers_;
};

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    }
    return fallback;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const double runSeconds = std::atof(option(argc, argv, "seconds", "180").c_str());
    const double every = std::max(0.1, std::atof(option(argc, argv, "every", "5").c_str()));
    const double warmUp = std::atof(option(argc, argv, "warm-up", "10").c_str());
    const double maxRss = std::atof(option(argc, argv, "max-rss-mb", "0").c_str());
    const double maxGrowth = std::atof(option(argc, argv, "max-growth-mb", "0").c_str());
    const int streamRounds = std::max(1, std::atoi(option(argc, argv, "stream-rounds", "64").c_str()));
    // The local device serves echo streams instead of tunnels, and the stream threads go to it.
    const bool localStreams = flag(argc, argv, "--local-streams");
    std::vector<std::string> kinds;
    {
        std::istringstream list(option(argc, argv, "threads", "stream,stream,rpc,tunnel,tunnel,page"));
        for (std::string kind; std::getline(list, kind, ',');) {
            if (kind != "stream" && kind != "rpc" && kind != "tunnel" && kind != "page") {
                std::fprintf(stderr, "unknown kind of work: %s\n", kind.c_str());
                return 2;
            }
            kinds.push_back(kind);
        }
    }
    const double atStart = residentMegabytes();

    test::TempDir home;
    test::HandshakePki pki(home.path(), kDeviceId);
    peers::PeerProcess deviceProgram(SIM_DEVICE, {"--cert=" + pki.deviceCert, "--key=" + pki.deviceKey,
                                                  "--roots=" + pki.caCert, "--gateway=127.0.0.1:9", "--port=0",
                                                  "--streams=echo"});
    peers::BasestationRelay relay(
        {{kDeviceId, peers::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), deviceProgram.port())}});
    peers::UdpPeerLoop basestation("127.0.0.1", 0,
                                   [&](const peers::Bytes& b, const peers::UdpEndpoint& from) { return relay.handle(b, from); });
    basestation.start();
    auto local = std::make_unique<test::LocalStreamDevice>(
        kLocalId, localStreams ? device::StreamService::echo : device::StreamService::tunnel);
    {
        std::string error;
        std::shared_ptr<const peers::DeviceRpc> application = peers::DeviceRpc::parse(kQueries, kAnswers, error);
        if (!application) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        local->device.handlers().add(0, peers::DeviceRpc::handler(application));
    }
    auto echo = std::make_unique<EchoEndpoint>();
    const std::string data = home.path() + "/home";
    if (!bench::startOnLoopbackPeers(data, pki, kPassword, basestation.port(),
                                     local->device.device().endpoint().port()))
        return 1;
    telvo_opaque_handle* session = nullptr;
    if (telvoOpenSession(&session, kProfile, kPassword) != TELVO_OK ||
        telvoRpcSetDefaultInterface(session, kQueries, nullptr) != TELVO_OK) {
        std::printf("no session\n");
        return 1;
    }

    std::printf("soak: %zu threads (", kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) std::printf("%s%s", i ? "," : "", kinds[i].c_str());
    std::printf(") for %.0f s; resident %.1f MB at start, %.1f MB with the peers and the library started\n",
                runSeconds, atStart, residentMegabytes());
    std::fflush(stdout);

    const telvo_bench::Usage usage({deviceProgram.pid()});
    Soak soak(session, echo->port(), streamRounds, localStreams ? kLocalId : kDeviceId);
    const auto start = Clock::now();
    soak.run(kinds);
    double peak = 0, last = 0, afterWarmUp = -1, peakAfterWarmUp = 0;
    for (int sample = 1;; ++sample) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sample * every));
        std::this_thread::sleep_until(std::min(due, start + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(runSeconds))));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        last = residentMegabytes();
        peak = std::max(peak, last);
        if (elapsed >= warmUp) {
            if (afterWarmUp < 0) afterWarmUp = last;
            peakAfterWarmUp = std::max(peakAfterWarmUp, last);
        }
        std::printf("%7.1f s  resident %7.1f MB  ops:%s\n", elapsed, last, soak.totals().c_str());
        std::fflush(stdout);
        if (elapsed >= runSeconds) break;
    }
    soak.stop();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string totals = soak.totals();
    const bool healthy = soak.healthy();
    telvoCloseSession(session);
    const auto per = usage.per(1);

    const double growth = afterWarmUp < 0 ? 0 : peakAfterWarmUp - afterWarmUp;
    std::printf("end after %.1f s:%s\n", elapsed, totals.c_str());
    std::printf("resident: peak %.1f MB, last %.1f MB; after the %.0f s warm-up %.1f MB, growth since %.1f MB\n", peak,
                last, warmUp, afterWarmUp, growth);
    std::printf("CPU %.1f s (this process and the device program), %.0f voluntary switches\n", per.cpuMicros / 1e6,
                per.switches);
    if (flag(argc, argv, "--malloc-stats")) malloc_stats();
    std::fflush(stdout);

    // Who holds what is still allocated: the heap in use after each part goes.
    // The local device's framings run on the library's io service: they go before it does.
    const double inUseAfterSession = inUseMegabytes();
    // Whether what is held after the session goes back with time: the heap in use while idle.
    const double watchIdle = std::atof(option(argc, argv, "watch-idle", "0").c_str());
    for (const double at : {1.0, 5.0, 15.0, 30.0, 60.0, 120.0}) {
        if (at > watchIdle) break;
        std::this_thread::sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(at < 2 ? at : at / 2)));
        std::printf("idle after the session closed: heap in use %.1f MB, resident %.1f MB\n", inUseMegabytes(),
                    residentMegabytes());
        std::fflush(stdout);
    }
    local.reset();
    const double inUseAfterDevice = inUseMegabytes();
    telvoShutdown();
    basestation.stop();
    echo.reset();
    DiscoveryUtility::setInterfaceSource(nullptr);
    std::printf("heap in use: %.1f MB after the session closed, %.1f MB after the local device went, %.1f MB after "
                "the library's shutdown\n",
                inUseAfterSession, inUseAfterDevice, inUseMegabytes());

    bool pass = healthy;
    if (!healthy) std::printf("FAILED: an operation failed or a kind made no progress\n");
    if (maxRss > 0 && peak > maxRss) {
        std::printf("FAILED: peak resident %.1f MB above %.1f MB\n", peak, maxRss);
        pass = false;
    }
    if (maxGrowth > 0 && growth > maxGrowth) {
        std::printf("FAILED: growth after the warm-up %.1f MB above %.1f MB\n", growth, maxGrowth);
        pass = false;
    }
    return pass ? 0 : 1;
}
