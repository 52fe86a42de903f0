#pragma once

// A simulated peer executable run as a child process for a test: started with its arguments,
// its first output line ("<name> port <n>") read within a deadline, killed at the end.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace telvo::peers {

class PeerProcess {
public:
    // How long a program may take to report its port. A sanitizer build on a loaded machine
    // takes seconds to start; a program that fails ends at once and is reported then.
    static constexpr std::chrono::seconds kStartLimit{60};

    // Throws std::runtime_error when the program ends, or does not report its port within the
    // limit; the message says which.
    PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds startLimit = kStartLimit);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The next output line (without its end) that starts with `prefix`, read within the limit;
    // empty when none came. Earlier lines are skipped.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds limit);
    // Ends the program at once, as a crash would.
    void kill();

private:
    void stop(int signal);
    // One line within the deadline; false when none came.
    bool readLine(std::chrono::steady_clock::time_point deadline, std::string& line);

    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;  // the output reached its end: the program has gone
    uint16_t port_ = 0;
};

}  // namespace telvo::peers
