// 100 asynchronous fetches of a self page in flight at once (telvoAsyncFetch, answer copied out
// inside the data-ready callback, every resource closed at the end) beside the same 100 fetches
// made with telvoFetchUrl from 8 threads (the reference), in the same run. Prints the total time
// of each (median of the rounds), their ratio, and CPU time and voluntary context switches per
// fetch (getrusage), which a loaded machine disturbs less. For context, the same for 100 empty
// threads started at once and joined (each asynchronous fetch has a thread of its own).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "telvo_client_api.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFetches = 100;
constexpr int kThreads = 8;
constexpr int kRounds = 15;
const char kUrl[] = "telvo://self/show_template?name=about.tpt";

telvo_opaque_handle* session = nullptr;

struct Fetch {
    telvo_opaque_async_resource* resource = nullptr;
    size_t bytes = 0;
    std::atomic<int>* ended = nullptr;
    std::mutex* mutex = nullptr;
    std::condition_variable* done = nullptr;
};

void callback(telvo_async_status status, void*, void* userData) {
    Fetch& f = *static_cast<Fetch*>(userData);
    if (status == TELVO_ASYNC_DATA_READY) {
        char buffer[4096];
        size_t count = 0;
        while (telvoGetAsyncData(f.resource, buffer, sizeof buffer, &count) == TELVO_OK && count > 0) f.bytes += count;
    } else if (status == TELVO_ASYNC_ENDED) {
        std::lock_guard<std::mutex> lock(*f.mutex);
        if (++*f.ended == kFetches) f.done->notify_all();
    }
}

// Seconds for 100 asynchronous fetches, from the first init to the last close.
double asyncRound(size_t expected) {
    std::vector<Fetch> fetches(kFetches);
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::condition_variable done;
    const auto start = Clock::now();
    for (Fetch& f : fetches) {
        f.ended = &ended;
        f.mutex = &mutex;
        f.done = &done;
        if (telvoAsyncInit(session, &f.resource, kUrl) != TELVO_OK) std::abort();
        if (telvoAsyncFetch(f.resource, &callback, &f) != TELVO_OK) std::abort();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return ended == kFetches; });
    }
    for (Fetch& f : fetches) telvoAsyncClose(f.resource);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const Fetch& f : fetches) {
        if (f.bytes != expected) {
            std::fprintf(stderr, "asynchronous fetch gave %zu bytes, expected %zu\n", f.bytes, expected);
            std::abort();
        }
    }
    return seconds;
}

size_t blockingFetch() {
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    if (telvoFetchUrl(session, kUrl, &document, &length, &mime) != TELVO_OK) std::abort();
    telvoFree(document);
    telvoFree(mime);
    return length;
}

// Seconds for 100 blocking fetches shared by 8 threads.
double blockingRound() {
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (next++ < kFetches) blockingFetch();
        });
    }
    for (std::thread& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to start 100 threads at once that do nothing and join them: the floor of a design
// with one thread per fetch, on this machine.
double threadsRound() {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kFetches; ++i) threads.emplace_back([] {});
    for (std::thread& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char pattern[] = "/tmp/telvo-async-bench-XXXXXX";
    const std::string home = mkdtemp(pattern);
    if (telvoStartup(home.c_str()) != TELVO_OK) return 1;
    if (telvoOpenSessionBare(&session) != TELVO_OK) return 1;
    const size_t expected = blockingFetch();  // also unpacks the skin before the timing
    asyncRound(expected);                     // warm-up

    // Alternating rounds, so that both meet the same load.
    std::vector<double> asyncTimes, blockingTimes, threadTimes;
    telvo_bench::Usage::Per asyncUsage{}, blockingUsage{}, threadUsage{};
    for (int round = 0; round < kRounds; ++round) {
        {
            telvo_bench::Usage u;
            asyncTimes.push_back(asyncRound(expected));
            const auto per = u.per(kFetches);
            asyncUsage.cpuMicros += per.cpuMicros / kRounds;
            asyncUsage.switches += per.switches / kRounds;
        }
        {
            telvo_bench::Usage u;
            blockingTimes.push_back(blockingRound());
            const auto per = u.per(kFetches);
            blockingUsage.cpuMicros += per.cpuMicros / kRounds;
            blockingUsage.switches += per.switches / kRounds;
        }
        {
            telvo_bench::Usage u;
            threadTimes.push_back(threadsRound());
            const auto per = u.per(kFetches);
            threadUsage.cpuMicros += per.cpuMicros / kRounds;
            threadUsage.switches += per.switches / kRounds;
        }
    }
    const double a = median(asyncTimes);
    const double b = median(blockingTimes);
    std::printf("page %s, %zu bytes; %d fetches per round, median of %d rounds\n", kUrl, expected, kFetches, kRounds);
    std::printf("reference: %d blocking telvoFetchUrl from %d threads: %.2f ms total; %s\n", kFetches, kThreads,
                b * 1e3, telvo_bench::Usage::text(blockingUsage, "fetch").c_str());
    std::printf("asynchronous: %d telvoAsyncFetch in flight at once:  %.2f ms total; %s\n", kFetches, a * 1e3,
                telvo_bench::Usage::text(asyncUsage, "fetch").c_str());
    std::printf("ratio asynchronous / blocking: %.2f\n", a / b);
    std::printf("context: %d empty threads started at once and joined: %.2f ms total (ratio to blocking %.2f); %s\n",
                kFetches, median(threadTimes) * 1e3, median(threadTimes) / b,
                telvo_bench::Usage::text(threadUsage, "thread").c_str());

    telvoCloseSession(session);
    telvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
