/*
 * Starts a program as a child process, learns its port from the first line it prints and makes its
 * later output available line by line. A reader thread splits the output into lines_ under mutex_,
 * and readLine(), on the caller's thread, takes them out, woken by changed_. The wake_ pipe lets
 * stop() end the reader even while the output is still open. Ending goes in a fixed order: signal,
 * reap, wake and join the reader, close the descriptors.
 */
#include "peers/common/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace telvo::peers {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds startLimit) {
    // Close-on-exec: a child that another thread of the test starts meanwhile must not keep the
    // write end open, or the end of this program's output would never be seen.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, so the child needs no memory allocation between fork and exec.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // (dup2 onto itself would leave the close-on-exec flag set.)
        if (fds[1] == 1) ::fcntl(1, F_SETFD, 0); else ::dup2(fds[1], 1);
        // Only standard input, output and error go with it: the test's sockets (a simulated
        // basestation, the library's) would otherwise stay bound while the program runs.
        ::close_range(3, ~0U, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { readOutput(); });
    const auto started = std::chrono::steady_clock::now();
    std::string line;
    const bool whole = readLine(started + startLimit, line);
    const auto at = line.find(" port ");
    // " port " is 6 characters long, so for "basestation port 4242 websocket 81" atoi starts at
    // the 4 and stops at the next space, giving 4242.
    if (whole && at != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + at + 6));
    if (port_ == 0) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Read before stop(), which makes the reader set ended_ in every case and would hide a
        // mere timeout.
        const bool ended = this->ended();
        int status = 0;
        // Reaped here to get the exit status; clearing pid_ keeps stop() from signalling a process
        // id that is no longer ours.
        if (ended && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        stop(SIGTERM);
        std::string why;
        if (whole) {
            why = "printed no port in its first line";
        } else if (!ended) {
            why = "did not report its port within " + std::to_string(waited.count()) + " ms";
        } else if (WIFEXITED(status)) {
            why = "ended with status " + std::to_string(WEXITSTATUS(status)) + " before reporting its port";
        } else if (WIFSIGNALED(status)) {
            why = "ended by signal " + std::to_string(WTERMSIG(status)) + " before reporting its port";
        } else {
            why = "ended before reporting its port";
        }
        throw std::runtime_error(program + " " + why + " (its output: \"" + line + "\")");
    }
}

PeerProcess::~PeerProcess() { stop(SIGTERM); }

void PeerProcess::readOutput() {
    char buffer[4096];
    for (;;) {
        pollfd p[2] = {{out_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        ssize_t n = -1;
        // A wake-up takes precedence over pending output: n stays -1 and the reader ends below.
        if (ready > 0 && p[1].revents == 0) {
            n = ::read(out_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            // The end of the output, or the runner's own end.
            ended_ = true;
            changed_.notify_all();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                // A line may arrive over several reads, so its beginning waits in partial_ until
                // the newline comes.
                partial_ += buffer[i];
                continue;
            }
            keptBytes_ += partial_.size() + 1;
            lines_.push_back(std::move(partial_));
            partial_.clear();
        }
        // The oldest lines are dropped beyond the limit, so the pipe keeps being drained and
        // memory stays bounded even if nobody reads the lines. The 1 stands for the newline, as
        // when the line was added.
        while (keptBytes_ > kKeptBytes && !lines_.empty()) {
            keptBytes_ -= lines_.front().size() + 1;
            lines_.pop_front();
        }
        changed_.notify_all();
    }
}

// Lines still queued are delivered even after the output has ended. On false, line holds the
// unfinished rest, which stays in partial_.
bool PeerProcess::readLine(std::chrono::steady_clock::time_point deadline, std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) {
        line = partial_;
        return false;
    }
    line = std::move(lines_.front());
    lines_.pop_front();
    keptBytes_ -= line.size() + 1;
    return true;
}

bool PeerProcess::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

// Lines that don't match are consumed and lost to later calls. One deadline covers the whole
// search, and an empty string means it failed.
std::string PeerProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (readLine(deadline, line)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::string();
}

void PeerProcess::kill() { stop(SIGKILL); }

void PeerProcess::stop(int signal) {
    // The check matters: kill() with -1 would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) {
        // The child's exit alone may not end the output, as a process it started can still hold
        // the write end.
        const char wake = 1;
        while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
        }
        reader_.join();
    }
    // Closed only after the join, because the reader polls these descriptors.
    for (int* fd : {&out_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace telvo::peers
