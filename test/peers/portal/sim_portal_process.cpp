/*
 * Starts a Python script as a child process, learns its port from the child's standard output and
 * ends it again in the destructor. Once it is up, the object and the child exchange data through
 * files in the state directory: script() replaces script.json, requests() parses requests.log line
 * by line and clearRequests() deletes that log. formFields() needs no process and splits a form
 * body, such as the body of a logged request.
 */
#include "peers/portal/sim_portal_process.h"

#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telvo::test {

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(60);  // key generation on a loaded machine

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A malformed escape is kept as it stands, for example "%zz" or a "%4" at the end. "%2B" gives 2 *
// 16 + 11 = 43, a '+', which stays a plus because decoded bytes are not looked at again.
std::string formDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string SimPortal::scriptPath() {
    const char* source = std::getenv("TELVO_SOURCE_DIR");
    if (source == nullptr) throw std::runtime_error("TELVO_SOURCE_DIR is not set");
    return std::string(source) + "/test/peers/portal/sim_portal.py";
}

SimPortal::SimPortal(const std::string& stateDir) : SimPortal(stateDir, Options()) {}

SimPortal::SimPortal(const std::string& stateDir, const Options& options) : stateDir_(stateDir), options_(options) {
    const std::string script = scriptPath();
    std::vector<std::string> args = {"python3", script, "--dir", stateDir_, "--host", options_.host, "--password",
                                     options_.password};
    if (options_.plain) args.push_back("--plain");
    // These pointers refer to the strings in args, so args must stay unchanged until the exec. The
    // array is built before the fork because the child of a threaded process should make little
    // more than async-signal-safe calls.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // One read may return part of the line, so pieces are collected until the newline. The parent
    // has closed its write end by now; otherwise a child that exits early would not show as end of
    // file here.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[64];
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    unsigned port = 0;
    // A throwing constructor skips the destructor, so the child is killed and reaped here. The
    // range check comes before the cast to 16 bits, which would turn 65536 into 0.
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the simulated portal did not start: '" + line + "'");
    }
    port_ = static_cast<uint16_t>(port);
}

SimPortal::~SimPortal() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string SimPortal::hostAndPort() const { return options_.host + ":" + std::to_string(port_); }

std::string SimPortal::url(const std::string& path) const {
    return (options_.plain ? "http://" : "https://") + hostAndPort() + path;
}

void SimPortal::script(const std::string& json) const {
    const std::string path = stateDir_ + "/script.json";
    // The new text goes to a second file that is closed before the rename, so a reader of
    // script.json finds either the old answers or the complete new ones.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json;
    }
    std::rename(temporary.c_str(), path.c_str());
}

std::vector<SimPortal::Request> SimPortal::requests() const {
    std::vector<Request> out;
    std::ifstream in(stateDir_ + "/requests.log");
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        Json::Value value;
        std::istringstream text(line);
        std::string errors;
        // A line that does not parse is skipped, and a missing log gives an empty list.
        if (!Json::parseFromStream(builder, text, &value, &errors)) continue;
        out.push_back({value["method"].asString(), value["path"].asString(), value["body"].asString()});
    }
    return out;
}

void SimPortal::clearRequests() const { std::remove((stateDir_ + "/requests.log").c_str()); }

// Splitting comes before decoding, so an encoded "%26" stays inside its value. "a=x+y&b&c=1=2"
// gives a: "x y", b: "" and c: "1=2", since the first '=' separates name and value.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(body);
    std::string field;
    while (std::getline(in, field, '&')) {
        const size_t eq = field.find('=');
        out.emplace_back(formDecode(field.substr(0, eq)), eq == std::string::npos ? "" : formDecode(field.substr(eq + 1)));
    }
    return out;
}

}  // namespace telvo::test
