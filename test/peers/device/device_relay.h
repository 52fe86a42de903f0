#pragma once

// The device's side of the relay: once a handshake has connected, the device opens its own
// connections to the gateway its answer named, with the exchange's TSI and gateway connection id,
// so that the gateway pairs them with the client's. Each is the library's fallback connection in
// the server role under the library's fallback transceiver; the data phase serves the client's
// connection over it as it does over UDP.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

namespace telvo {
class FacadeContextSP_CP;
class FallbackConnection;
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

    // Opens the relay of a connected exchange with its TSI and gateway connection id: over the
    // TCP gateway its answer named, and over the WebSocket gateway too when the device announced
    // the unencrypted gateway handshake (clients use WebSocket only then). A client may open both
    // and keeps the first that connects; the gateway pairs each of its connections with one of
    // the device's, and the pair the client lets go ends for the device as well. The device asks
    // with the unencrypted handshake in the Server role, flags RELIABLE and KEEPALIVE. Returns the
    // number of connections opened (0: no gateway, or none could be made).
    std::size_t open(const std::shared_ptr<FacadeContextSP_CP>& context);
    // Relay connections opened so far.
    std::size_t opened() const;

private:
    bool serve(const FacadeContextSP_CP& context, const boost::shared_ptr<FallbackConnection>& connection);

    DeviceDataPhase& data_;
    std::unique_ptr<FallbackManager> manager_;
    mutable std::mutex mutex_;
    std::size_t opened_ = 0;
};

}  // namespace telvo::peers
