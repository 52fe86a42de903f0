#include "peers/websocket/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace telvo::peers {

bool pythonHasWebsockets() {
    const std::string command = std::string(kPythonWithWebsockets) + " -c 'import websockets' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    // Close-on-exec pipes, and nothing but them in the child: a child another thread starts
    // meanwhile must not hold these ends, nor this child the test's sockets. The arguments are
    // made before the fork, as the child of a threaded program may only make system calls.
    int toChild[2], fromChild[2];
    if (argv.empty() || ::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // (dup2 onto itself would leave the close-on-exec flag set.)
        if (toChild[0] == 0) ::fcntl(0, F_SETFD, 0); else ::dup2(toChild[0], 0);
        if (fromChild[1] == 1) ::fcntl(1, F_SETFD, 0); else ::dup2(fromChild[1], 1);
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        // Closing standard input ends it; a program that hangs is killed after a while.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(10000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) ::close(out_);
}

std::string ChildProcess::firstLine(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char c = 0;
        if (::read(out_, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

unsigned short ChildProcess::listeningPort() {
    // A python peer with TLS can take many seconds to start while the whole suite runs in parallel.
    const std::string line = firstLine(std::chrono::seconds(45));
    if (line.rfind("listening ", 0) != 0) return 0;
    return static_cast<unsigned short>(std::atoi(line.c_str() + 10));
}

}  // namespace telvo::peers
