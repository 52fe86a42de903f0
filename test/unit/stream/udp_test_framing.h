#pragma once

// A framing over one UDP socket for stream tests and benchmarks: every packet is a DATA packet
// sealed with suite 8970 under a pre-shared key both ends know, as a data-phase framing sends
// them. Received stream packets go to the framing's stream manager. One receive thread per
// framing.

#include "comm/framing/framing.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace telvo {

class CryptoContext;

class UdpTestFraming : public Framing, public std::enable_shared_from_this<UdpTestFraming> {
public:
    typedef std::array<uint8_t, 96> Key;

    // Bound to address:port (port 0: any); sends nothing until connectTo.
    static std::shared_ptr<UdpTestFraming> create(const std::string& name, bool clientRole, const Key& key,
                                                  const std::string& address = "127.0.0.1", uint16_t port = 0);
    // Two framings on loopback, each the other's peer.
    static std::pair<std::shared_ptr<UdpTestFraming>, std::shared_ptr<UdpTestFraming>> loopbackPair();
    static Key testKey();

    ~UdpTestFraming() override;

    void connectTo(const std::string& address, uint16_t port);
    uint16_t localPort() const;

    int framingType() const override { return 5; }
    bool isTagSupported() const override { return true; }
    int framingState() const override { return closed_ ? 1 : 0; }
    // Closes the socket and tells the stream manager, as a data-phase framing does.
    result_t framingClose() override;
    using Framing::send;
    result_t send(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads) override;

    // Sends the next packets only when `pass` allows (index counts from 0 over every sent packet).
    void setSendFilter(std::function<bool(uint64_t index)> pass);
    uint64_t packetsSent() const { return sent_.load(); }

private:
    struct Socket;
    UdpTestFraming(const std::string& name, bool clientRole);
    void startReceiving();
    void received(const uint8_t* bytes, std::size_t count);

    // Shared with the receive thread, which may outlive the framing when the framing goes on it.
    std::shared_ptr<Socket> socket_;
    boost::shared_ptr<CryptoContext> crypto_;
    std::atomic<bool> closed_{false};
    std::mutex sendMutex_;
    uint16_t sequence_ = 0;
    std::function<bool(uint64_t)> filter_;
    std::atomic<uint64_t> sent_{0};
};

}  // namespace telvo
