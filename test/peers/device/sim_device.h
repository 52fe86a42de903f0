#pragma once

// The simulated device on one UDP socket: the handshake role, the data phase over UDP and over
// the relay the device opens to its gateway after each handshake. The program and in-process
// fixtures add their services to the data phase's handlers.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_handshake.h"
#include "peers/device/device_options.h"
#include "peers/device/device_relay.h"

namespace telvo::peers {

class SimDevice {
public:
    // Binds options.address:options.port. Without an address for hole punching the device
    // announces its socket. Throws std::runtime_error as DeviceHandshake does. `onLibraryThreads`:
    // its socket is served by the library's io threads, as the library's own UDP path is (a
    // datagram's framing, streams and acknowledgements are handled on the thread that received
    // it), instead of a thread of its own.
    explicit SimDevice(DeviceOptions options, bool onLibraryThreads = false);
    // Stops the loop first: the data phase's framings still send through it while they close.
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    uint16_t port() const { return loop_.port(); }
    DeviceHandshake& handshake() { return *handshake_; }
    DeviceDataPhase& data() { return *data_; }
    DeviceRelay& relay() { return *relay_; }

    // Serves until stop(): on a thread of its own (or the library's), or on the calling thread
    // (which, with the library's threads serving, waits until stop()).
    void start() { loop_.start(); }
    void run();
    void stop();

private:
    const bool onLibraryThreads_;
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    UdpPeerLoop loop_;
    std::unique_ptr<DeviceHandshake> handshake_;
    std::unique_ptr<DeviceDataPhase> data_;
    std::unique_ptr<DeviceRelay> relay_;
};

}  // namespace telvo::peers
