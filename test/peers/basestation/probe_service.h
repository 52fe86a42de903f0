#pragma once

// The basestation's reachability service: a TCP listener that greets every connection with a
// short line and closes it. A client that can read the greeting knows the basestation's host can
// be reached at all.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace telvo::peers {

class ProbeService {
public:
    // Listens on address:port (port 0: chosen by the system) and serves on its own thread;
    // throws when it cannot listen.
    ProbeService(const std::string& address, uint16_t port);
    ~ProbeService();
    ProbeService(const ProbeService&) = delete;
    ProbeService& operator=(const ProbeService&) = delete;

    uint16_t port() const { return port_; }
    // Connections accepted (and being or having been greeted) so far.
    unsigned served() const { return served_; }

    static const std::string greeting;

private:
    void accept();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_;
    std::atomic<unsigned> served_{0};
    std::thread thread_;
};

}  // namespace telvo::peers
