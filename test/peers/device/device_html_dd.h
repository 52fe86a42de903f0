#pragma once

// The simulated device's web server for its HTML device driver: plain HTTP/1.1 GET of the files
// of one directory (the query is ignored, as a device does), with Last-Modified from the file's
// time, 304 for an If-Modified-Since that is not older, 404 for anything else. One connection at a
// time, closed after each answer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace telvo::peers {

class DriverBundleServer {
public:
    // Binds address:port (0: any free port). Throws std::runtime_error when it cannot.
    DriverBundleServer(const std::string& directory, const std::string& address, uint16_t port);
    ~DriverBundleServer();
    DriverBundleServer(const DriverBundleServer&) = delete;
    DriverBundleServer& operator=(const DriverBundleServer&) = delete;

    uint16_t port() const { return port_; }
    // Requests answered so far, and those answered 200 with a body.
    unsigned requests() const { return requests_.load(); }
    unsigned downloads() const { return downloads_.load(); }

    // The answer for one request text (for the server's own tests).
    static std::string answer(const std::string& directory, const std::string& request, bool* download = nullptr);

private:
    void serve();

    std::string directory_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> requests_{0};
    std::atomic<unsigned> downloads_{0};
    std::thread thread_;
};

}  // namespace telvo::peers
