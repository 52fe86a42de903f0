#pragma once

// The device's side of the relay: once a handshake has connected, the device opens its own
// connection to the gateway its answer named, with the exchange's TSI and gateway connection id,
// so that the gateway pairs it with the client's. The connection is the library's fallback
// connection in the server role under the library's fallback transceiver; the data phase serves
// the connection over it as it does over UDP.

#include <cstddef>
#include <memory>
#include <mutex>

namespace telvo {
class FacadeContextSP_CP;
class FallbackManager;
}  // namespace telvo

namespace telvo::peers {

class DeviceDataPhase;

class DeviceRelay {
public:
    explicit DeviceRelay(DeviceDataPhase& data);
    // Closes the relay connections; the data phase's framings over them see them closed.
    ~DeviceRelay();
    DeviceRelay(const DeviceRelay&) = delete;
    DeviceRelay& operator=(const DeviceRelay&) = delete;

    // Opens the relay of a connected exchange: over the TCP gateway when its answer named one,
    // else over the WebSocket gateway. The device asks with the unencrypted handshake (its role is
    // Server), flags RELIABLE and KEEPALIVE. One connection per exchange: a second one would be
    // paired by the gateway with the first. False when the answer named no gateway or the
    // connection cannot be made.
    bool open(const std::shared_ptr<FacadeContextSP_CP>& context);
    // Relay connections opened so far.
    std::size_t opened() const;

private:
    DeviceDataPhase& data_;
    std::unique_ptr<FallbackManager> manager_;
    mutable std::mutex mutex_;
    std::size_t opened_ = 0;
};

}  // namespace telvo::peers
