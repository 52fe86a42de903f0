#pragma once

// A client packet framing and the simulated device's data phase over real UDP, for the stream
// tests, the netns test and the benchmark: the device end (its UDP loop and the server-role
// framing it makes per connection) and the client end (a packet framing over the UDP
// transceiver) are made separately, so that each can be made in a network namespace of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace telvo {

class PacketFraming;

namespace peers {
class DeviceDataPhase;
class UdpPeerLoop;
}  // namespace peers

namespace streamtest {

class PacketFramingLink {
public:
    typedef std::function<void(const std::shared_ptr<PacketFraming>&)> framing_hook_t;

    // The device end, bound to address:0 in the calling thread's network namespace; `onFraming`
    // gets the device's framing as it is made (e.g. to serve streams on it).
    explicit PacketFramingLink(framing_hook_t onFraming = {}, const std::string& address = "127.0.0.1");
    ~PacketFramingLink();
    PacketFramingLink(const PacketFramingLink&) = delete;
    PacketFramingLink& operator=(const PacketFramingLink&) = delete;

    // The client end (its socket in the calling thread's namespace), towards the device end at
    // `address`; true once both ends have their connection, within limitMs.
    bool connect(unsigned limitMs, const std::string& address = "127.0.0.1");

    const std::shared_ptr<PacketFraming>& client() const { return client_; }
    std::shared_ptr<PacketFraming> device() const;

    // The device sends its next stream packets only when `pass` allows (index counts from 0 over
    // its stream packets); stream packets it has sent.
    void setDeviceStreamFilter(std::function<bool(uint64_t index)> pass);
    uint64_t deviceStreamPacketsSent() const { return streamSent_.load(); }

    // A client framing with no peer: what it sends goes nowhere, nothing arrives.
    static std::shared_ptr<PacketFraming> lone();

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::unique_ptr<peers::UdpPeerLoop> loop_;
    std::unique_ptr<peers::DeviceDataPhase> data_;
    std::shared_ptr<PacketFraming> client_;
    std::mutex filterMutex_;
    std::function<bool(uint64_t)> filter_;
    uint64_t streamIndex_ = 0;
    std::atomic<uint64_t> streamSent_{0};
};

}  // namespace streamtest
}  // namespace telvo
