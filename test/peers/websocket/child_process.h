#pragma once

// A helper program run as a child for the time of a test: its standard input stays open until
// the object goes (closing it tells the program to end), and the first line it prints is read
// with a deadline.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace telvo::peers {

// The Debian python with python3-websockets (scripts/install-deps installs it).
constexpr const char* kPythonWithWebsockets = "/usr/bin/python3";
bool pythonHasWebsockets();

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line of standard output, empty when none came within the limit (a sanitizer
    // build of a program started beside a whole parallel suite can take tens of seconds).
    std::string firstLine(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The port of a "listening <port>" line, 0 when none came.
    unsigned short listeningPort();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace telvo::peers
