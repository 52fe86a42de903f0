#pragma once

// CPU time and voluntary context switches of the whole process over one stretch of a benchmark,
// and of other processes that take part (a peer program the benchmark started), when named.
// Both depend far less on the load of a shared machine than elapsed time does: a figure that
// doubles its elapsed time under load keeps its CPU time and its count of thread hand-offs.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace telvo_bench {

class Usage {
public:
    // This process, and the processes in `others` (their CPU time and the voluntary switches of
    // all their threads, from /proc).
    explicit Usage(std::vector<pid_t> others = {}) : others_(std::move(others)) {
        ::getrusage(RUSAGE_SELF, &start_);
        for (pid_t pid : others_) startOthers_.push_back(sample(pid));
    }

    struct Per {
        double cpuMicros = 0;  // user + system, all threads of the processes
        double switches = 0;   // voluntary context switches, all threads
    };

    // Since construction, divided by the operations done meanwhile.
    Per per(double operations) const {
        rusage now{};
        ::getrusage(RUSAGE_SELF, &now);
        Per out;
        if (operations <= 0) return out;
        double cpu = micros(now.ru_utime) + micros(now.ru_stime) - micros(start_.ru_utime) - micros(start_.ru_stime);
        double switches = static_cast<double>(now.ru_nvcsw - start_.ru_nvcsw);
        for (std::size_t i = 0; i < others_.size(); ++i) {
            const Sample later = sample(others_[i]);
            cpu += later.cpuMicros - startOthers_[i].cpuMicros;
            switches += later.switches - startOthers_[i].switches;
        }
        out.cpuMicros = cpu / operations;
        out.switches = switches / operations;
        return out;
    }

    static std::string text(const Per& per, const char* unit) {
        char line[128];
        std::snprintf(line, sizeof(line), "%.1f us CPU, %.2f vol. switches per %s", per.cpuMicros, per.switches,
                      unit);
        return line;
    }

private:
    struct Sample {
        double cpuMicros = 0;
        double switches = 0;
    };

    // The CPU time of the whole process, ended threads included; the switches of its living
    // threads (a peer's threads live as long as the peer).
    static Sample sample(pid_t pid) {
        Sample out;
        const std::string dir = "/proc/" + std::to_string(pid);
        std::ifstream stat(dir + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // After the command name in parentheses: fields 3 onwards; utime and stime are 14 and 15.
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            double ticks = 0;
            for (int n = 3; n <= 15 && (fields >> field); ++n) {
                if (n >= 14) ticks += std::stod(field);
            }
            out.cpuMicros = ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(dir + "/task", error)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.switches += std::stod(line.substr(24));
            }
        }
        return out;
    }

    static double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }
    rusage start_{};
    std::vector<pid_t> others_;
    std::vector<Sample> startOthers_;
};

// Datagrams the kernel dropped on arrival at the UDP sockets the processes hold (this one and
// `others`): a full receive buffer. Sockets closed meanwhile are not counted; a row that keeps its
// connection open for its whole length counts all its drops.
class UdpDrops {
public:
    explicit UdpDrops(std::vector<pid_t> others = {}) : others_(std::move(others)) { start_ = now(); }
    unsigned long long since() const {
        const auto later = now();
        return later >= start_ ? later - start_ : 0;
    }

private:
    unsigned long long now() const {
        std::set<unsigned long> inodes = socketInodes(::getpid());
        for (pid_t pid : others_) {
            const auto more = socketInodes(pid);
            inodes.insert(more.begin(), more.end());
        }
        unsigned long long drops = 0;
        for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // the heading
            while (std::getline(in, line)) {
                // sl local rem st queues tr retrnsmt uid timeout inode ref pointer drops
                std::istringstream fields(line);
                std::vector<std::string> f;
                for (std::string one; fields >> one;) f.push_back(one);
                if (f.size() < 13) continue;
                if (inodes.count(std::stoul(f[9]))) drops += std::stoull(f[12]);
            }
        }
        return drops;
    }
    static std::set<unsigned long> socketInodes(pid_t pid) {
        std::set<unsigned long> out;
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            std::error_code ignored;
            const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
            if (target.rfind("socket:[", 0) == 0) out.insert(std::stoul(target.substr(8)));
        }
        return out;
    }
    std::vector<pid_t> others_;
    unsigned long long start_ = 0;
};

// The threads that were busiest over a stretch (this process and `others`): each one's CPU time as
// a share of the elapsed time, and beside it the share in which it ran or waited for a core (from
// the scheduler's own counters): a thread near 100 % there never waited for work, so on a loaded
// machine it is what bounds a pipeline even when its CPU share is well below 100 %.
class BusiestThreads {
public:
    explicit BusiestThreads(std::vector<pid_t> others = {}) : pids_(std::move(others)) {
        pids_.insert(pids_.begin(), ::getpid());
        start_ = sample();
        startTime_ = std::chrono::steady_clock::now();
    }
    // The `count` busiest, as "name 97 %, name 60 %, ...".
    std::string text(std::size_t count = 4) const {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count();
        const auto later = sample();
        std::vector<std::pair<double, std::string>> busy;
        for (const auto& [tid, t] : later) {
            const auto before = start_.find(tid);
            const double ticks = t.ticks - (before == start_.end() ? 0.0 : before->second.ticks);
            const double wanting = t.wantingNs - (before == start_.end() ? 0.0 : before->second.wantingNs);
            char name[64];
            std::snprintf(name, sizeof name, "%s (running or runnable %.0f %%)", t.name.c_str(), wanting / 1e9 / elapsed * 100);
            busy.emplace_back(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed * 100, name);
        }
        std::sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::string out;
        for (std::size_t i = 0; i < busy.size() && i < count; ++i) {
            char one[160];
            std::snprintf(one, sizeof one, "%s%s %.0f %%", i ? ", " : "", busy[i].second.c_str(), busy[i].first);
            out += one;
        }
        return out;
    }

private:
    struct Thread {
        std::string name;
        double ticks = 0;      // CPU time
        double wantingNs = 0;  // on a core or waiting in a run queue
    };
    // By "pid/tid".
    std::map<std::string, Thread> sample() const {
        std::map<std::string, Thread> out;
        for (pid_t pid : pids_) {
            std::error_code error;
            const std::string dir = "/proc/" + std::to_string(pid) + "/task";
            for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
                std::ifstream stat(task.path() / "stat");
                const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const std::size_t open = text.find('('), close = text.rfind(')');
                if (open == std::string::npos || close == std::string::npos) continue;
                std::istringstream fields(text.substr(close + 2));
                std::string field;
                double ticks = 0;
                for (int n = 3; n <= 15 && (fields >> field); ++n) {
                    if (n >= 14) ticks += std::stod(field);
                }
                Thread& thread = out[std::to_string(pid) + "/" + task.path().filename().string()];
                thread.name = text.substr(open + 1, close - open - 1);
                thread.ticks = ticks;
                std::ifstream schedstat(task.path() / "schedstat");
                double running = 0, waiting = 0;
                if (schedstat >> running >> waiting) thread.wantingNs = running + waiting;
            }
        }
        return out;
    }
    std::vector<pid_t> pids_;
    std::map<std::string, Thread> start_;
    std::chrono::steady_clock::time_point startTime_;
};

}  // namespace telvo_bench
