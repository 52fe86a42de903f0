#include "peers/common/peer_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace telvo::peers {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    std::string line;
    readLine(std::chrono::steady_clock::now() + std::chrono::seconds(10), line);
    const auto at = line.find(" port ");
    if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 6)));
    if (port_ == 0) {
        stop(SIGTERM);
        throw std::runtime_error(program + " reported no port: " + line);
    }
}

PeerProcess::~PeerProcess() { stop(SIGTERM); }

bool PeerProcess::readLine(std::chrono::steady_clock::time_point deadline, std::string& line) {
    line.clear();
    char c = 0;
    while (out_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(out_, &c, 1) != 1) break;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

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
    if (pid_ > 0) {
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

}  // namespace telvo::peers
