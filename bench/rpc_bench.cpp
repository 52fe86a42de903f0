// The RPC road against the raw socket figures of this machine, measured in the same run:
//   1. raw UDP ping-pong on loopback (40-byte datagrams): p50, p99, round trips per second;
//   2. one RPC call (URL parsed, request encoded, cached connection, the framing's dialogue,
//      reply decoded, JSON answer) to a device application that answers inside the framing,
//      from 1 thread and from 8 threads on one device: p50, p99, calls per second. No network:
//      the library's own share of a call;
//   3. the same call over a connected local UDP path: the client's packet framing (encrypted
//      data packets) to the simulated device's data phase on loopback, from 1 and 8 threads.
//   4. telvoRpcInvoke through the C interface over a connected local pre-shared-key path: a
//      session with a profile made for the run, its query definitions and key, against the
//      simulated local device's data phase on loopback (discovery from the loopback interface
//      only), from 1 and 8 threads.
// The connect itself is not measured. Only the ratios mean something on a shared machine.
// Besides the process's CPU time and voluntary switches per call, the switches are split by who
// made them: the calling threads, and the others (the library's io threads, the simulated
// device's loop, the main thread), in all and of the busiest of them, so that a hand-off added or
// removed shows where it is.
// Usage: bench_rpc [seconds per figure] [rows: comma-separated of mem1,mem8,udp1,udp8,api1,api8]
// With BENCH_RPC_IO_WORKERS=n in the environment the shared io service runs n workers instead of
// the configured default, to show what its size costs a call.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "base/configuration.h"
#include "bench_home.h"
#include "bench_usage.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/local_connection/discovery_utility.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_rpc.h"
#include "peers/local_device/local_data_phase.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"
#include "unit/rpc/fake_link.h"
#include "unit/framing/framing_fakes.h"
#include "unit/rpc/framing_link.h"
#include "unit/rpc/scripted_framing.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsPerFigure = 2.0;

// The configuration lines the run adds (the io service's size when asked for).
std::string extraConfig() {
    const char* workers = std::getenv("BENCH_RPC_IO_WORKERS");
    return workers != nullptr && *workers != '\0' ? std::string("ioServiceSingletonWorkers=") + workers + "\n"
                                                   : std::string();
}

// Voluntary switches per call: of the calling threads, and of the other threads (io workers,
// the simulated device's loop, the main thread), in all and of the busiest one among them.
struct SwitchSplit {
    double callers = 0;
    double other = 0;
    double busiestOther = 0;
    int othersSwitching = 0;
};

struct Figure {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
    // Calls that took at least as long as the dialogue's retransmission interval: their request
    // or answer was lost, or their caller was not woken by the answer.
    std::size_t overRetransmission = 0;
    telvo_bench::Usage::Per per;
    SwitchSplit split;
};

// This process's living threads and their voluntary switches.
std::map<pid_t, double> threadSwitches() {
    std::map<pid_t, double> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[tid] = std::stod(line.substr(24));
        }
    }
    return out;
}

// The calling threads have ended by now and are counted by themselves.
SwitchSplit splitSince(const std::map<pid_t, double>& before, double callerSwitches, double calls) {
    SwitchSplit out;
    if (calls <= 0) return out;
    for (const auto& [tid, now] : threadSwitches()) {
        const auto was = before.find(tid);
        const double made = (now - (was == before.end() ? 0.0 : was->second)) / calls;
        out.other += made;
        out.busiestOther = std::max(out.busiestOther, made);
        if (made > 0) ++out.othersSwitching;
    }
    out.callers = callerSwitches / calls;
    return out;
}

Figure summarise(std::vector<int64_t>& nanos, double seconds) {
    Figure f;
    if (nanos.empty()) return f;
    std::sort(nanos.begin(), nanos.end());
    f.p50us = nanos[nanos.size() / 2] / 1000.0;
    f.p99us = nanos[std::min(nanos.size() - 1, nanos.size() * 99 / 100)] / 1000.0;
    f.perSecond = nanos.size() / seconds;
    const int64_t retransmission = int64_t(telvo::Configuration::instance->timeoutRemoteMicroXmit(false)) * 1000000;
    f.overRetransmission = static_cast<std::size_t>(
        nanos.end() - std::lower_bound(nanos.begin(), nanos.end(), retransmission));
    return f;
}

int udpSocket(sockaddr_in& bound) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) std::exit(2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(2);
    socklen_t length = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
    timeval timeout{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return s;
}

Figure rawPingPong() {
    sockaddr_in echoAddress{};
    sockaddr_in clientAddress{};
    const int echo = udpSocket(echoAddress);
    const int client = udpSocket(clientAddress);
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        char buffer[64];
        while (!stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) ::sendto(echo, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    });
    char payload[40] = {};
    char reply[64];
    std::vector<int64_t> nanos;
    const telvo_bench::Usage usage;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsPerFigure));
    while (Clock::now() < end) {
        const Clock::time_point start = Clock::now();
        ::sendto(client, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&echoAddress), sizeof echoAddress);
        if (::recv(client, reply, sizeof reply, 0) <= 0) continue;
        nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto per = usage.per(static_cast<double>(nanos.size()));
    stop = true;
    ::sendto(client, payload, 1, 0, reinterpret_cast<sockaddr*>(&echoAddress), sizeof echoAddress);
    echoer.join();
    ::close(echo);
    ::close(client);
    Figure f = summarise(nanos, seconds);
    f.per = per;
    return f;
}

const char* const kQueries =
    "<utelvo_queries><query id=\"258\" name=\"status.json\"><request><parameter name=\"id\" type=\"uint16\"/>"
    "</request><response><parameter name=\"id\" type=\"uint16\"/><parameter name=\"level\" type=\"int32\"/>"
    "<parameter name=\"name\" type=\"raw\"/></response></query></utelvo_queries>";
const char* const kAnswers = "status.json {\"id\": 3, \"level\": -20, \"name\": \"6b69746368656e\"}\n";

// Calls from `threads` threads, all to one device; `call` is one call, true when answered.
Figure timeCalls(const std::function<bool()>& call, int threads) {
    std::mutex merge;
    std::vector<int64_t> all;
    std::atomic<int> failures{0};
    double callerSwitches = 0;
    const auto threadsBefore = threadSwitches();
    const telvo_bench::Usage usage;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsPerFigure));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<int64_t> nanos;
            while (Clock::now() < end) {
                const Clock::time_point start = Clock::now();
                if (!call()) {
                    ++failures;
                    continue;
                }
                nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            }
            rusage mine{};
            ::getrusage(RUSAGE_THREAD, &mine);
            std::lock_guard<std::mutex> guard(merge);
            all.insert(all.end(), nanos.begin(), nanos.end());
            callerSwitches += static_cast<double>(mine.ru_nvcsw);
        });
    }
    for (auto& w : workers) w.join();
    if (failures != 0) std::fprintf(stderr, "%d calls failed\n", failures.load());
    const double calls = static_cast<double>(all.size() + failures.load());
    const auto per = usage.per(calls);
    Figure f = summarise(all, std::chrono::duration<double>(Clock::now() - begin).count());
    f.per = per;
    f.split = splitSince(threadsBefore, callerSwitches, calls);
    return f;
}

Figure timeCalls(telvo::RpcManager& rpc, int threads) {
    return timeCalls(
        [&rpc] {
            std::string json;
            std::string message;
            int code = 0;
            return rpc.invoke("telvo://device1/status.json?id=3", json, code, message);
        },
        threads);
}

std::shared_ptr<const telvo::peers::DeviceRpc> deviceApplication() {
    std::string error;
    std::shared_ptr<const telvo::peers::DeviceRpc> device = telvo::peers::DeviceRpc::parse(kQueries, kAnswers, error);
    if (!device) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    return device;
}

telvo::RpcSessionAccess sessionWith(
    std::function<bool(const std::string&, std::shared_ptr<telvo::UTelvoLink>&, int&)> connect) {
    telvo::RpcSessionAccess access;
    auto cache = std::make_shared<telvo::UTelvoConnectionManager>();
    access.connections = [cache] { return cache; };
    access.connect = std::move(connect);
    return access;
}

Figure inMemoryCalls(int threads) {
    using namespace telvo;
    const auto device = deviceApplication();
    RpcManager rpc(sessionWith([&](const std::string&, std::shared_ptr<UTelvoLink>& link, int&) {
        auto framing = std::make_shared<test::ScriptedFraming>(
            [&](const std::vector<uint8_t>& request) {
                test::ScriptedFraming::DeviceReply reply;
                reply.kind = test::ScriptedFraming::DeviceReply::Answer;
                reply.bytes = device->answer(request.data(), request.size()).bytes;
                return reply;
            },
            5);
        link = std::make_shared<test::FakeLink>(UTelvoFramingView::of(framing));
        return true;
    }));
    std::string error;
    if (!rpc.setDefaultInterface(kQueries, error)) std::exit(2);
    return timeCalls(rpc, threads);
}

Figure udpCalls(int threads) {
    using namespace telvo;
    using peers::Bytes;
    using peers::UdpEndpoint;
    const TSI tsi(11, 22, 33);
    auto keys = std::make_shared<test::CryptoPair>();
    std::unique_ptr<peers::DeviceDataPhase> data;
    peers::UdpPeerLoop loop("127.0.0.1", 0, [&](const Bytes& b, const UdpEndpoint& from) {
        data->handle(b, from);
        return std::vector<peers::Datagram>();
    });
    data = std::make_unique<peers::DeviceDataPhase>([&](const TSI& t) { return t.cp == tsi.cp ? keys->device : nullptr; },
                                                    [&](const Bytes& b, const UdpEndpoint& to) { loop.send(b, to); });
    data->handlers().add(0, peers::DeviceRpc::handler(deviceApplication()));
    // Answers from the device's receive loop, as the raw echo does.
    data->answerOnReceivingThread(true);
    loop.start();
    Figure f;
    {
        RpcManager rpc(sessionWith([&](const std::string&, std::shared_ptr<UTelvoLink>& link, int&) {
            const UdpEndpoint device(boost::asio::ip::make_address("127.0.0.1"), loop.port());
            auto framing = PacketFraming::create("client", true, keys->client,
                                                 TransceiverUDP::create("client", true, device), nullptr, nullptr);
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
            while (framing->connectionState() != 2 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            link = std::make_shared<test::FramingLink>(framing);
            return framing->connectionState() == 2;
        }));
        std::string error;
        if (!rpc.setDefaultInterface(kQueries, error)) std::exit(2);
        f = timeCalls(rpc, threads);
    }
    loop.stop();
    data.reset();
    return f;
}

// The library started with a home made for the run, a profile in it and a session with the local
// device's key; the device itself. Torn down in reverse.
struct ApiRun {
    ApiRun() : pki(home.path()) {
        using namespace telvo;
        device = std::make_unique<sim::LocalDataDevice>(sim::LocalDataDevice::keyed("127.0.0.2", kKeyId, kKey, false));
        device->handlers().add(0, peers::DeviceRpc::handler(deviceApplication()));
        device->dataPhase().answerOnReceivingThread(true);
        telvo::test::confineDiscoveryToLoopback();
        const std::string data = home.path() + "/home";
        if (!bench::writeBenchHome(data, pki, device->device().endpoint().port(), extraConfig())) return;
        ok = telvoStartup(data.c_str()) == TELVO_OK && (telvo::test::resolveOnlyLiterals(), true) && telvoOpenSession(&session, "user1@example.com", bench::kBenchPassword) == TELVO_OK &&
             telvoRpcSetDefaultInterface(session, kQueries, nullptr) == TELVO_OK &&
             telvoSetLocalConnectionPsk(session, "127.0.0.2", kKeyId, kKey) == TELVO_OK && call();
    }
    ~ApiRun() {
        if (session != nullptr) telvoCloseSession(session);
        // The device's framings run on the library's io service: they go before it does.
        device.reset();
        telvoShutdown();
        telvo::DiscoveryUtility::setInterfaceSource(nullptr);
    }
    bool call() {
        char* json = nullptr;
        const int status = telvoRpcInvoke(session, "telvo://127.0.0.2/status.json?id=3", &json);
        telvoFree(json);
        return status == TELVO_OK;
    }

    static constexpr const char* kKeyId = "bench-key-id-001";
    static constexpr const char* kKey = "bench-shared-key";
    telvo::test::TempDir home;
    telvo::test::HandshakePki pki;
    std::unique_ptr<telvo::sim::LocalDataDevice> device;
    telvo_opaque_handle* session = nullptr;
    bool ok = false;
};

void print(const char* name, const Figure& f, const Figure& reference) {
    std::printf("%-34s p50 %8.1f us  p99 %8.1f us  %10.0f /s   p50 ratio to raw %.2f\n", name, f.p50us, f.p99us,
                f.perSecond, reference.p50us > 0 ? f.p50us / reference.p50us : 0.0);
    std::printf("%-34s %s\n", "", telvo_bench::Usage::text(f.per, "call").c_str());
    if (f.overRetransmission > 0) {
        std::printf("%-34s %zu calls took a retransmission interval or longer\n", "", f.overRetransmission);
    }
    if (f.split.callers + f.split.other > 0) {
        std::printf("%-34s vol. switches per call: callers %.2f, other threads %.2f (%d of them; the busiest %.2f)\n",
                    "", f.split.callers, f.split.other, f.split.othersSwitching, f.split.busiestOther);
    }
}

// Rows named on the command line (all when none).
bool wanted(const std::set<std::string>& rows, const char* row) { return rows.empty() || rows.count(row) != 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) secondsPerFigure = std::atof(argv[1]);
    if (secondsPerFigure <= 0) secondsPerFigure = 2.0;
    std::set<std::string> rows;
    if (argc > 2) {
        std::string list = argv[2];
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            if (comma > at) rows.insert(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    // Built-in values only (no configuration file is read), but for what the run adds.
    const telvo::test::TempDir configDir;
    if (!extraConfig().empty()) telvo::test::writeText(configDir.path() + "/telvo_config.ini", extraConfig());
    telvo::Configuration::instance->readConfigFile(extraConfig().empty() ? "/nonexistent" : configDir.path(), true,
                                                   "");
    const Figure raw = rawPingPong();
    print("raw UDP ping-pong (loopback)", raw, raw);
    if (wanted(rows, "mem1")) print("RPC call, 1 thread (no network)", inMemoryCalls(1), raw);
    if (wanted(rows, "mem8")) print("RPC call, 8 threads (no network)", inMemoryCalls(8), raw);
    if (wanted(rows, "udp1")) print("RPC call over local UDP, 1 thread", udpCalls(1), raw);
    if (wanted(rows, "udp8")) print("RPC call over local UDP, 8 threads", udpCalls(8), raw);
    if (!wanted(rows, "api1") && !wanted(rows, "api8")) return 0;
    ApiRun api;
    if (!api.ok) {
        std::fprintf(stderr, "the session or its first call through the C interface failed\n");
        return 1;
    }
    if (wanted(rows, "api1")) {
        print("telvoRpcInvoke local PSK, 1 thread", timeCalls([&api] { return api.call(); }, 1), raw);
    }
    if (wanted(rows, "api8")) {
        print("telvoRpcInvoke local PSK, 8 threads", timeCalls([&api] { return api.call(); }, 8), raw);
    }
    return 0;
}
