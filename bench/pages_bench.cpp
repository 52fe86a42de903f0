// telvoFetchUrl of a self page rendered from the default skin, from 1 and from 8 threads, beside
// rendering the same template alone through the template wrapper in the same run (the
// reference). Prints p50 and p99 per call, their ratios to the reference, and voluntary context
// switches and CPU time per call (getrusage), which a loaded machine disturbs less.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/client/impl/tpt/tpt_template.h"
#include "telvo_client_api.h"
#include "tpt/symbols.h"

namespace {

using Clock = std::chrono::steady_clock;
// Per thread: a run with 8 threads collects 16000 samples.
constexpr int kCalls = 2000;

struct Usage {
    double cpuSeconds;
    long voluntarySwitches;
};

Usage usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6, r.ru_nvcsw};
}

struct Result {
    double p50us;
    double p99us;
    double cpuUsPerCall;
    double switchesPerCall;
};

// Runs call kCalls times on each thread and pools the samples. Being process-wide, the CPU time
// and switches also include starting the threads and whatever other threads of the process do
// meanwhile.
template <class F>
Result measure(int threads, F call) {
    // One vector per thread, so recording a sample needs no lock that would disturb the timing.
    std::vector<std::vector<double>> times(threads);
    const Usage before = usage();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        workers.emplace_back([&, t] {
            times[t].reserve(kCalls);
            for (int i = 0; i < kCalls; ++i) {
                const auto start = Clock::now();
                call();
                times[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    // The samples may be read only after this, and the second usage reading must cover all calls.
    for (auto& w : workers) w.join();
    const Usage after = usage();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    const double n = static_cast<double>(all.size());
    // With 2000 samples these are the elements at index 1000 and 1980.
    return {all[all.size() / 2], all[static_cast<size_t>(n * 0.99)], (after.cpuSeconds - before.cpuSeconds) * 1e6 / n,
            (after.voluntarySwitches - before.voluntarySwitches) / n};
}

}  // namespace

int main() {
    char pattern[] = "/tmp/telvo-pages-bench-XXXXXX";
    const std::string home = mkdtemp(pattern);
    if (telvoStartup(home.c_str()) != 0) return 1;
    telvo_opaque_handle* session = nullptr;
    if (telvoOpenSessionBare(&session) != 0) return 1;
    const char* url = "telvo://self/show_template?name=about.tpt&a=1&b=two";
    // The document and the type are handed over to the caller, so both are freed on each call, and
    // that is part of the time measured. The one session is shared by all threads.
    auto fetch = [&] {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        if (telvoFetchUrl(session, url, &document, &length, &mime) != 0) std::abort();
        telvoFree(document);
        telvoFree(mime);
    };
    // Has to come before any render, which reads the template from the unpacked directory.
    fetch();  // unpacks the skin
    const std::string path = home + "/skins/telvo/templates/about.tpt";
    const std::string include = home + "/skins/telvo/templates";
    // The reference: symbols, template object and output are built afresh in each call, with a
    // placeholder for every value, and no session or URL is involved.
    auto render = [&] {
        TPT::Symbols symbols(true);
        for (const char* name : {"a", "b", "name", "_self", "_self_noquery", "_host", "_email", "_portal_url",
                                 "_version_major", "_version_minor", "_version_patch", "_version_prerelease",
                                 "_version_build", "_version_description", "_scheme", "_user_lang", "_lang"}) {
            symbols.set(name, "x");
        }
        std::string out;
        telvo::TptTemplate(path).render(symbols, out, include);
        // An empty result would mean the reference measured no rendering at all.
        if (out.empty()) std::abort();
    };
    std::printf("%-22s %8s %8s %8s %8s %10s %10s\n", "case", "p50 us", "p99 us", "p50 x", "p99 x", "cpu us/op",
                "vcsw/op");
    // Each page figure is divided by the reference taken just before it with the same number of
    // threads.
    for (int threads : {1, 8}) {
        const Result ref = measure(threads, render);
        const Result page = measure(threads, fetch);
        std::printf("render, %d thread(s)%*s %8.1f %8.1f %8s %8s %10.1f %10.3f\n", threads, threads == 1 ? 2 : 3, "",
                    ref.p50us, ref.p99us, "1.00", "1.00", ref.cpuUsPerCall, ref.switchesPerCall);
        std::printf("fetch,  %d thread(s)%*s %8.1f %8.1f %8.2f %8.2f %10.1f %10.3f\n", threads, threads == 1 ? 2 : 3, "",
                    page.p50us, page.p99us, page.p50us / ref.p50us, page.p99us / ref.p99us, page.cpuUsPerCall,
                    page.switchesPerCall);
    }
    // The session goes before the library, and the home directory only once the library has shut
    // down. The error code keeps a failed removal from throwing.
    telvoCloseSession(session);
    telvoShutdown();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
