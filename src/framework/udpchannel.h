#pragma once

// The channel over one UDP socket of its own, with its own io service ("udpchannel") and receive
// loop: every received datagram goes through the application's NetworkMessageFactory into the
// AutomataList; messages, packets and raw bytes go out to UDP endpoints.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_array.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/networkchannel.h"

class AutomataList;
class UDPSocket;
namespace telvo {
class TelvoIoService;
namespace udp {
class SocketOpener;
}
}  // namespace telvo

class UDPChannel : public NetworkChannel, public boost::enable_shared_from_this<UDPChannel> {
public:
    UDPChannel(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory);
    ~UDPChannel() override;

    // Port for the next initialise(); 0 lets the system choose.
    void setLocalPort(int port) { localPort_ = static_cast<uint16_t>(port); }
    // The system calls that open the socket; for hosts (and tests) where they must differ.
    void setSocketOpener(std::shared_ptr<telvo::udp::SocketOpener> opener) { opener_ = std::move(opener); }

    bool initialise(int& reason) override;
    bool run() override;
    void close() override;
    void stop() override;
    std::string getName() const override;
    bool runsOnThisThread() const override;

    bool canSendMessage(const telvo::Endpoint& endpoint) override;
    bool sendMessage(const telvo::Endpoint& endpoint, const boost::shared_ptr<Message>& message) override;
    bool sendMessage(const telvo::Endpoint& endpoint, const std::shared_ptr<telvo::Packet>& packet) override;
    bool sendMessage(const telvo::Endpoint& endpoint, const uint8_t* bytes, uint32_t length) override;

    // IPv4-mapped and IPv4-compatible senders become plain IPv4 endpoints.
    static telvo::UdpEndpoint convertToIPv4EpIfPossible(const telvo::UdpEndpoint& endpoint);
    // The receive path, on the channel's io thread.
    void handleNewUDPMessage(const uint8_t* bytes, std::size_t length, const telvo::UdpEndpoint& sender);

    bool iSendMessage(const telvo::Endpoint& endpoint, const uint8_t* bytes, uint32_t length);
    bool iSendMessage(const telvo::Endpoint& endpoint, const boost::shared_array<uint8_t>& bytes, uint32_t length);

    // The bound address and port; 0.0.0.0:0 before initialise().
    telvo::UdpEndpoint localEndpoint() const;

private:
    // The socket, or empty (with the error line) once the channel is stopped.
    std::shared_ptr<UDPSocket> sendingSocket();

    std::shared_ptr<NetworkMessageFactory> factory_;
    std::shared_ptr<AutomataList> automataList_;
    uint16_t localPort_ = 0;
    // Declared before the socket: the socket is released first, and operations still queued in
    // the io service are destroyed with it.
    std::shared_ptr<telvo::TelvoIoService> ioService_;
    std::shared_ptr<UDPSocket> socket_;
    mutable std::mutex mutex_;
    std::shared_ptr<telvo::udp::SocketOpener> opener_;
    // Set by stop(): the io service no longer runs, so a send would never complete.
    bool stopped_ = false;
};
