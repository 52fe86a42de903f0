#pragma once

// A simulated peer executable run as a child process for a test: started with its arguments,
// its first output line ("<name> port <n>") read within a deadline, killed at the end. Its output
// is read all the time, by a thread of the runner, and kept until the test asks for it: a program
// that prints as it works (a line per finished stream) must never wait for the test to read.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvo::peers {

class PeerProcess {
public:
    // How long a program may take to report its port. A sanitizer build on a loaded machine
    // takes seconds to start; a program that fails ends at once and is reported then.
    static constexpr std::chrono::seconds kStartLimit{60};
    // Output lines kept for the test at most (bytes); the oldest go first beyond it.
    static constexpr std::size_t kKeptBytes = 16 * 1024 * 1024;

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
    // empty when none came. Earlier lines are skipped (each line is handed out once).
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds limit);
    // Ends the program at once, as a crash would.
    void kill();

private:
    void stop(int signal);
    // Reads the program's output into lines_ until its end or until woken through wake_.
    void readOutput();
    // The next whole line within the deadline; false when none came (`line` is then what came
    // of an unfinished one).
    bool readLine(std::chrono::steady_clock::time_point deadline, std::string& line);
    bool ended();

    pid_t pid_ = -1;
    int out_ = -1;
    // Written once to end the reader, which may otherwise wait for ever on output that a child
    // of the program keeps open.
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;  // whole lines not handed out yet
    std::size_t keptBytes_ = 0;
    std::string partial_;  // the line being written
    bool ended_ = false;   // the output reached its end: the program has gone
    uint16_t port_ = 0;
};

}  // namespace telvo::peers
