#pragma once

// CPU time and voluntary context switches of the whole process over one stretch of a benchmark.
// Both depend far less on the load of a shared machine than elapsed time does: a figure that
// doubles its elapsed time under load keeps its CPU time and its count of thread hand-offs.

#include <sys/resource.h>

#include <cstdio>
#include <string>

namespace telvo_bench {

class Usage {
public:
    Usage() { ::getrusage(RUSAGE_SELF, &start_); }

    struct Per {
        double cpuMicros = 0;  // user + system, all threads of the process
        double switches = 0;   // voluntary context switches, all threads
    };

    // Since construction, divided by the operations done meanwhile.
    Per per(double operations) const {
        rusage now{};
        ::getrusage(RUSAGE_SELF, &now);
        Per out;
        if (operations <= 0) return out;
        out.cpuMicros = (micros(now.ru_utime) + micros(now.ru_stime) - micros(start_.ru_utime) -
                         micros(start_.ru_stime)) /
                        operations;
        out.switches = static_cast<double>(now.ru_nvcsw - start_.ru_nvcsw) / operations;
        return out;
    }

    static std::string text(const Per& per, const char* unit) {
        char line[128];
        std::snprintf(line, sizeof(line), "%.1f us CPU, %.2f vol. switches per %s", per.cpuMicros, per.switches,
                      unit);
        return line;
    }

private:
    static double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }
    rusage start_{};
};

}  // namespace telvo_bench
