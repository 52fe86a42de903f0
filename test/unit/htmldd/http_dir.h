#pragma once

// A real HTTP server on loopback serving the files of a directory (Python's http.server: it
// sends Last-Modified and answers If-Modified-Since with 304), for the download road.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace htmlddtest {

class HttpDir {
public:
    // With `script` true, `dir` is a Python script that prints "port <n>" and serves itself.
    explicit HttpDir(const std::string& dir, const std::string& log, bool script = false) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (script) ::execl("/usr/bin/python3", "python3", "-u", dir.c_str(), static_cast<char*>(nullptr));
            ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                     dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Generous: the machine may be busy.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        const std::regex served("port ([0-9]+)");
        while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            std::smatch m;
            const std::string content = text.str();
            if (std::regex_search(content, m, served)) port_ = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~HttpDir() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HttpDir(const HttpDir&) = delete;
    HttpDir& operator=(const HttpDir&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace htmlddtest
