#pragma once

// UDP sockets on a loopback address and one thread that hands every datagram to a handler;
// whatever the handler returns is sent from the socket the datagram came in on. The handler runs
// on that one thread only. Waiting datagrams are taken in batches and the answers to a batch leave
// together, so a stream of datagrams costs a few system calls per batch rather than per datagram.
// A loop may instead be served by the threads of an io context it is given (the library's own):
// the handler then runs on those threads, one batch at a time, and what it hands to the library
// (a framing, a stream) is worked on right there rather than passed to another thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    // Served by the threads that run `servedBy` (which outlives the loop) from start() on, instead
    // of a thread of its own. Batches are still handed over one at a time, in order; send() then
    // sends from the calling thread, at the end of the send batch open on it if there is one.
    UdpPeerLoop(const std::string& address, uint16_t port, handler_t handler, boost::asio::io_context& servedBy);
    ~UdpPeerLoop();
    UdpPeerLoop(const UdpPeerLoop&) = delete;
    UdpPeerLoop& operator=(const UdpPeerLoop&) = delete;

    uint16_t port() const { return ports_.front(); }
    const std::vector<uint16_t>& ports() const { return ports_; }
    // Sends from the first socket; callable from any thread (queued onto the loop).
    void send(Bytes bytes, const UdpEndpoint& to);
    void send(Datagram datagram);
    // Serves until stop() (on its own thread, or on the threads of the context it was given).
    void start();
    // Once it returns, no handler runs and none will.
    void stop();
    // Serves on the calling thread until stop() (a loop with a thread of its own only).
    void run();

private:
    // How many datagrams one wake-up takes at most before the loop serves its other work.
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kSlot = 65536;

    struct Socket {
        explicit Socket(boost::asio::io_context& io, const UdpEndpoint& at)
            : socket(io, at), slots(new uint8_t[kBatch * kSlot]), senders(kBatch), sizes(kBatch) {
            datagram.reserve(kSlot);
            // Room for a window of full datagrams (the system caps it at its maximum).
            boost::system::error_code ignored;
            socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
        }
        boost::asio::ip::udp::socket socket;
        // kBatch slots of kSlot bytes, not zeroed: only the pages datagrams land on are touched.
        std::unique_ptr<uint8_t[]> slots;
        std::vector<UdpEndpoint> senders;
        std::vector<std::size_t> sizes;
        // What the handler is given and what it answers, kept from batch to batch so that
        // handing a datagram over allocates nothing.
        Bytes datagram;
        std::vector<Datagram> answers;
    };
    // Shared with the waits in flight: a wait that completes after stop() sees `stopped` and
    // touches nothing of the loop. `serving` is held while a batch is handed over.
    struct State {
        std::mutex serving;
        bool stopped = false;
    };
    class Flusher;
    UdpPeerLoop(const std::string& address, const std::vector<uint16_t>& ports, handler_t handler,
                boost::asio::io_context* servedBy);
    void receive(Socket& s);
    // Takes what waits (at most kBatch) and hands it on in order; returns how many.
    std::size_t serveWaiting(Socket& s);
    // In order; what the system has no room for now is sent waiting, as a single send would.
    static void sendAll(Socket& s, const std::vector<Datagram>& datagrams);
    void flushQueued();

    std::mutex queuedLock_;
    // From send(), for the first socket. With a thread of its own: a flush is posted while it is
    // non-empty. Served by a given context: sent by the sender's thread (the end of its batch).
    std::vector<Datagram> queued_;
    std::mutex flushLock_;  // one flush at a time, so that the queue leaves in order
    std::vector<Datagram> flushing_;
    boost::asio::io_context io_;
    boost::asio::io_context* const servedBy_;
    boost::asio::io_context& context_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Flusher> flusher_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    handler_t handler_;
    std::vector<uint16_t> ports_;
    std::thread thread_;
};

}  // namespace telvo::peers
