#pragma once

// CPU time and voluntary context switches of the whole process over one stretch of a benchmark,
// and of other processes that take part (a peer program the benchmark started), when named.
// Both depend far less on the load of a shared machine than elapsed time does: a figure that
// doubles its elapsed time under load keeps its CPU time and its count of thread hand-offs.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace telvo_bench
