// A device page through the C interface beside the RPC call of the same query, in the same run:
// telvoFetchUrl of a device URL whose query answers JSON (classification, the driver from the
// session's driver cache, the device request, the JSON answer) against telvoRpcInvoke of that
// query, both over one connected local pre-shared-key path to the simulated local device on
// loopback. The driver bundle is installed before the run (driver installation "never": the
// manager loads it once and serves it from its cache). The two are measured in alternating
// rounds, so that a change of the machine's load touches both alike. Prints p50 and p99 per call,
// the ratio of the page to the RPC call, and CPU time and voluntary context switches per call.
// Usage: bench_device_pages [seconds per round]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "bench_home.h"
#include "bench_usage.h"
#include "comm/local_connection/discovery_utility.h"
#include "peers/device/device_rpc.h"
#include "peers/local_device/local_data_phase.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace {

// TELVO_BENCH_LOG=1 prints the library's log lines (with every level on) to standard error.
void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

using Clock = std::chrono::steady_clock;
double secondsPerRound = 1.0;
constexpr int kRounds = 4;

const char* const kQueries =
    "<utelvo_queries><query id=\"258\" name=\"status.json\"><request><parameter name=\"id\" type=\"uint16\"/>"
    "</request><response format=\"json\"><parameter name=\"id\" type=\"uint16\"/>"
    "<parameter name=\"level\" type=\"int32\"/><parameter name=\"name\" type=\"raw\"/></response></query>"
    "</utelvo_queries>";
const char* const kAnswers = "status.json {\"id\": 3, \"level\": -20, \"name\": \"6b69746368656e\"}\n";
const char* const kDevice = "127.0.0.2";
const char* const kUrl = "telvo://127.0.0.2/status.json?id=3";

struct Samples {
    std::vector<int64_t> nanos;
    double cpuMicros = 0;
    double switches = 0;
    size_t calls = 0;

    void round(const std::function<bool()>& call) {
        const telvo_bench::Usage usage;
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsPerRound));
        size_t done = 0;
        while (Clock::now() < end) {
            const Clock::time_point start = Clock::now();
            if (!call()) {
                std::fprintf(stderr, "a call failed\n");
                std::exit(1);
            }
            nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            ++done;
        }
        const telvo_bench::Usage::Per per = usage.per(static_cast<double>(done));
        cpuMicros += per.cpuMicros * static_cast<double>(done);
        switches += per.switches * static_cast<double>(done);
        calls += done;
    }
    double percentile(double p) {
        std::sort(nanos.begin(), nanos.end());
        if (nanos.empty()) return 0;
        return nanos[std::min(nanos.size() - 1, static_cast<size_t>(static_cast<double>(nanos.size()) * p))] / 1000.0;
    }
};

struct Run {
    Run() : pki(home.path()) {
        using namespace telvo;
        std::string error;
        std::shared_ptr<const peers::DeviceRpc> rpc = peers::DeviceRpc::parse(kQueries, kAnswers, error);
        if (!rpc) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        device = std::make_unique<sim::LocalDataDevice>(sim::LocalDataDevice::keyed(kDevice, kKeyId, kKey, false));
        device->handlers().add(0, peers::DeviceRpc::handler(rpc));
        test::confineDiscoveryToLoopback();
        const std::string data = home.path() + "/home";
        if (!bench::writeBenchHome(data, pki, device->device().endpoint().port(),
                                   std::string("deviceDriverInstallation=never\n") +
                                       (std::getenv("TELVO_BENCH_LOG") != nullptr ? "logSetting=*.all\n" : ""))) {
            return;
        }
        ok = telvoStartup(data.c_str()) == TELVO_OK && (test::resolveOnlyLiterals(), true);
        if (std::getenv("TELVO_BENCH_LOG") != nullptr) telvoRegisterLogCallback(&printLine);
        // The device's driver, installed as a download would have left it (after start-up, which
        // clears installed drivers of an earlier library version).
        test::writeText(data + "/html_dd/" + kDevice + "/telvo/utelvo_queries.xml", kQueries);
        ok = ok &&
             telvoOpenSession(&session, "user1@example.com", bench::kBenchPassword) == TELVO_OK &&
             telvoRpcSetDefaultInterface(session, kQueries, nullptr) == TELVO_OK &&
             telvoSetLocalConnectionPsk(session, kDevice, kKeyId, kKey) == TELVO_OK;
        if (ok && !rpcCall()) {
            std::fprintf(stderr, "the first RPC call failed\n");
            ok = false;
        }
        if (ok && !pageCall()) {
            std::fprintf(stderr, "the first device page failed: %s\n", lastPage.c_str());
            ok = false;
        }
    }
    ~Run() {
        if (session != nullptr) telvoCloseSession(session);
        // The device's framings run on the library's io service: they go before it does.
        device.reset();
        telvoShutdown();
        telvo::DiscoveryUtility::setInterfaceSource(nullptr);
    }
    bool rpcCall() {
        char* json = nullptr;
        const int status = telvoRpcInvoke(session, kUrl, &json);
        const bool answered = status == TELVO_OK && json != nullptr && std::string(json).find("-20") != std::string::npos;
        telvoFree(json);
        return answered;
    }
    bool pageCall() {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoFetchUrl(session, kUrl, &document, &length, &mime);
        lastPage = document != nullptr ? std::string(document, length) : std::string();
        const bool answered = status == TELVO_OK && lastPage.find("-20") != std::string::npos;
        telvoFree(document);
        telvoFree(mime);
        return answered;
    }

    static constexpr const char* kKeyId = "bench-key-id-001";
    static constexpr const char* kKey = "bench-shared-key";
    telvo::test::TempDir home;
    telvo::test::HandshakePki pki;
    std::unique_ptr<telvo::sim::LocalDataDevice> device;
    telvo_opaque_handle* session = nullptr;
    std::string lastPage;
    bool ok = false;
};

void print(const char* name, Samples& s, double referenceP50, double referenceP99) {
    const double p50 = s.percentile(0.5);
    const double p99 = s.percentile(0.99);
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us  ratio to RPC: p50 %.2f  p99 %.2f  (%zu calls)\n", name, p50, p99,
                referenceP50 > 0 ? p50 / referenceP50 : 0.0, referenceP99 > 0 ? p99 / referenceP99 : 0.0, s.calls);
    telvo_bench::Usage::Per per;
    per.cpuMicros = s.calls ? s.cpuMicros / static_cast<double>(s.calls) : 0;
    per.switches = s.calls ? s.switches / static_cast<double>(s.calls) : 0;
    std::printf("%-28s %s\n", "", telvo_bench::Usage::text(per, "call").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) secondsPerRound = std::atof(argv[1]);
    if (secondsPerRound <= 0) secondsPerRound = 1.0;
    Run run;
    if (!run.ok) {
        std::fprintf(stderr, "the session, its first RPC call or its first device page failed\n");
        return 1;
    }
    Samples rpc;
    Samples page;
    for (int i = 0; i < kRounds; ++i) {
        rpc.round([&run] { return run.rpcCall(); });
        page.round([&run] { return run.pageCall(); });
    }
    const double rpcP50 = rpc.percentile(0.5);
    const double rpcP99 = rpc.percentile(0.99);
    print("telvoRpcInvoke (reference)", rpc, rpcP50, rpcP99);
    print("telvoFetchUrl device page", page, rpcP50, rpcP99);
    return 0;
}
