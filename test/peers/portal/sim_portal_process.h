#pragma once

// Runs the simulated portal (sim_portal.py) as a child process on a loopback port for the time
// of a test: its own test CA and server certificate in `stateDir`, what it received, and the
// answers it is scripted to give.
//
//   telvo::test::SimPortal portal(dir.path());
//   portal.script(R"({"/service/signup": {"body": "3\nAddress in use\n"}})");
//   ... request https://portal.localhost:<portal.port()>/service/signup ...
//   EXPECT_EQ(1u, portal.requests().size());

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace telvo::test {

class SimPortal {
public:
    struct Options {
        std::string host = "portal.localhost";  // the name in the server certificate
        std::string password = "portal-pass";   // the portal password of every account
        bool plain = false;                     // plain HTTP instead of HTTPS
    };
    struct Request {
        std::string method, path, body;
    };

    // Starts the portal and waits (with a deadline) until it listens; throws std::runtime_error
    // when it does not come up.
    explicit SimPortal(const std::string& stateDir);
    SimPortal(const std::string& stateDir, const Options& options);
    ~SimPortal();
    SimPortal(const SimPortal&) = delete;
    SimPortal& operator=(const SimPortal&) = delete;

    uint16_t port() const { return port_; }
    // "portal.localhost:<port>": what the library is given as the portal host.
    std::string hostAndPort() const;
    std::string url(const std::string& path) const;
    // The test CA that signed the server certificate and every signed request.
    std::string caFile() const { return stateDir_ + "/ca.crt"; }
    std::string caKeyFile() const { return stateDir_ + "/ca.key"; }

    // Replaces the answers: a JSON object of path -> action (see sim_portal.py); "{}" restores
    // the default answers.
    void script(const std::string& json) const;
    std::vector<Request> requests() const;
    void clearRequests() const;

    // The path of sim_portal.py in the source tree.
    static std::string scriptPath();

private:
    std::string stateDir_;
    Options options_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A form body's fields, values decoded ('+' as a blank, %XX as the byte).
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body);

}  // namespace telvo::test
