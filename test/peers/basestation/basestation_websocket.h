#pragma once

// The basestation's handshake WebSocket: a WebSocket server channel on loopback whose messages
// go to the relay; the relay's answers go back over the client's WebSocket, and what it sends
// to devices leaves over the basestation's UDP loop, whose socket receives their answers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

class AutomataList;

namespace telvo {
class WSChannelServer;
}

namespace telvo::peers {

class BasestationRelay;
class UdpPeerLoop;

class BasestationWebsocket {
public:
    // What the basestation does with a client's first request instead of relaying it, for tests
    // of clients that must not wait on a broken WebSocket.
    enum class Fault { none, oversizedAnswer, closeConnection };

    // Listens on address:port (0: chosen by the system); throws when it cannot.
    BasestationWebsocket(BasestationRelay& relay, UdpPeerLoop& udp, const std::string& address = "127.0.0.1",
                         uint16_t port = 0, Fault fault = Fault::none);
    ~BasestationWebsocket();
    BasestationWebsocket(const BasestationWebsocket&) = delete;
    BasestationWebsocket& operator=(const BasestationWebsocket&) = delete;

    uint16_t port() const { return port_; }
    // The URL a client's handshake WebSocket opens ("ws://<address>:<port><path>").
    std::string url(const std::string& path = "/handshake") const;
    // Requests handled so far, faulty ones included.
    unsigned requests() const { return requests_; }

    static Fault faultOf(const std::string& name);

private:
    class Automata;
    class Factory;

    std::string address_;
    std::shared_ptr<AutomataList> list_;
    boost::shared_ptr<WSChannelServer> channel_;
    uint16_t port_ = 0;
    std::atomic<unsigned> requests_{0};
};

}  // namespace telvo::peers
