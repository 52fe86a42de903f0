#pragma once

// UDP sockets on a loopback address and one thread that hands every datagram to a handler;
// whatever the handler returns is sent from the socket the datagram came in on. The handler runs
// on that one thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace telvo::peers {

typedef std::vector<uint8_t> Bytes;
typedef boost::asio::ip::udp::endpoint UdpEndpoint;

// "ipv4:port"; throws std::runtime_error for anything else.
UdpEndpoint endpointOf(const std::string& text);

struct Datagram {
    Bytes bytes;
    UdpEndpoint to;
};

class UdpPeerLoop {
public:
    typedef std::function<std::vector<Datagram>(const Bytes&, const UdpEndpoint&)> handler_t;

    // Binds address:port (port 0: chosen by the system) for each port; throws when it cannot.
    UdpPeerLoop(const std::string& address, uint16_t port, handler_t handler);
    UdpPeerLoop(const std::string& address, const std::vector<uint16_t>& ports, handler_t handler);
    ~UdpPeerLoop();
    UdpPeerLoop(const UdpPeerLoop&) = delete;
    UdpPeerLoop& operator=(const UdpPeerLoop&) = delete;

    uint16_t port() const { return ports_.front(); }
    const std::vector<uint16_t>& ports() const { return ports_; }
    // Sends from the first socket; callable from any thread (queued onto the loop).
    void send(Bytes bytes, const UdpEndpoint& to);
    void send(Datagram datagram);
    // Serves until stop() (on its own thread).
    void start();
    void stop();
    // Serves on the calling thread until stop().
    void run();

private:
    struct Socket {
        explicit Socket(boost::asio::io_context& io, const UdpEndpoint& at) : socket(io, at), buffer(65536) {
            // Room for a window of full datagrams (the system caps it at its maximum).
            boost::system::error_code ignored;
            socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
        }
        boost::asio::ip::udp::socket socket;
        Bytes buffer;
        UdpEndpoint from;
    };
    void receive(Socket& s);

    boost::asio::io_context io_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    handler_t handler_;
    std::vector<uint16_t> ports_;
    std::thread thread_;
};

}  // namespace telvo::peers
