/*
 * Records the progress an update reports and runs a TFTP server for it to talk to. A test hands
 * the recorder to the code under test as its progress reporter and blocks in waitFor until a
 * wanted state arrives; one mutex guards the list that both sides use. The server object makes its
 * directory when constructed, start launches the process and returns once the port is taken, and
 * the destructor ends the process before deleting the directory.
 */
#pragma once
// Helpers of the firmware update tests in private network namespaces: the real TFTP server from
// Debian, and a progress recorder.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/client/impl/magic/firmware/progress_reporter.h"

namespace fwtest {

// State, progress and total, in the order reportProgress takes them.
typedef std::tuple<int32_t, int32_t, int32_t> Report;

class Recorder : public IProgressReporter {
public:
    void reportProgress(int32_t state, int32_t progress, int32_t total) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.emplace_back(state, progress, total);
        }
        changed_.notify_all();
    }
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    // Waits for a report of one of the states; that report, or (-2, -2, -2) at the deadline.
    Report waitFor(std::initializer_list<int32_t> states, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        Report found{-2, -2, -2};
        // The predicate runs before the first wait and searches from the oldest report, so a state
        // that came before the call counts too. After (1, 0, 0) and (5, 8, 8), waiting for 5
        // returns (5, 8, 8) at once.
        changed_.wait_for(lock, limit, [&] {
            for (const auto& r : reports_) {
                for (int32_t s : states) {
                    if (std::get<0>(r) == s) {
                        found = r;
                        return true;
                    }
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// in.tftpd of tftpd-hpa on 127.0.0.1 (port 69 unless given), serving and taking files in a
// fresh directory. Start it from inside the namespace.
class Tftpd {
public:
    explicit Tftpd(uint16_t port = 69) : port_(port) {
        // mkdtemp gives access to the owner only, while in.tftpd serves as an unprivileged user,
        // hence the wider mode below.
        char dir[] = "/tmp/telvo-tftpd-XXXXXX";
        if (::mkdtemp(dir) != nullptr) dir_ = dir;
        ::chmod(dir_.c_str(), 0777);
    }
    ~Tftpd() {
        // The check matters: kill with -1 would signal all processes the caller may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    static bool installed() { return ::access("/usr/sbin/in.tftpd", X_OK) == 0; }
    const std::string& dir() const { return dir_; }

    bool start(std::string& why) {
        const std::string address = "127.0.0.1:" + std::to_string(port_);
        // -L keeps the server in the foreground, so pid_ stays its process; -s makes dir_ its root
        // and -c lets clients create files.
        std::vector<std::string> args = {"/usr/sbin/in.tftpd", "-L", "-s", dir_, "-c", "-a", address};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            why = "in.tftpd could not be started";
            pid_ = -1;
            return false;
        }
        // Ready once the port is taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            // The exited process is reaped here, so pid_ is cleared to keep the destructor from
            // signalling a number that may be in use again.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why = "in.tftpd exited at start";
                return false;
            }
            const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
            ::close(s);
            if (taken) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The process still runs here and pid_ is kept, so the destructor ends it.
        why = "in.tftpd did not bind its port";
        return false;
    }

private:
    uint16_t port_;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace fwtest
