#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "telvo_client_api.h"

namespace telvo {

class SimpleProxy;

// The registry of open tunnels: each handle names one tunnel. Handles are never 0 and never
// issued twice in a process (the counter starts at a pseudo-random point and is kept across
// shutdown), so a stale handle never names a later tunnel.
class TunnelContainer {
public:
    std::shared_ptr<SimpleProxy> lookup(telvo_opaque_tunnel* handle);
    telvo_opaque_tunnel* add(const std::shared_ptr<SimpleProxy>& proxy);
    void erase(telvo_opaque_tunnel* handle);
    // Stops every tunnel in handle order and forgets them.
    void clear();

private:
    std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<SimpleProxy>> tunnels_;
    static uintptr_t lastHandle_;
};

// The API object behind the tunnel functions of the C interface.
class TelvoClientTunnel {
public:
    TelvoClientTunnel();
    ~TelvoClientTunnel();
    TelvoClientTunnel(const TelvoClientTunnel&) = delete;
    TelvoClientTunnel& operator=(const TelvoClientTunnel&) = delete;

    // remoteHost may be null (an empty remote host). Ports outside 0-65535 and a remote host with
    // a blank or control character answer TELVO_ILLEGAL_PARAMETER.
    int tunnelOpenTcp(telvo_opaque_tunnel** tunnel, telvo_opaque_handle* session, int localPort,
                      const char* deviceHost, const char* remoteHost, int remotePort);
    int tunnelInfo(telvo_opaque_tunnel* tunnel, telvo_tunnel_info_selector selector, size_t size, void* buffer);
    // Windows outside 0-65535 answer TELVO_ILLEGAL_PARAMETER.
    int tunnelSetRecvWindowSize(telvo_opaque_tunnel* tunnel, int windowSize);
    int tunnelSetSendWindowSize(telvo_opaque_tunnel* tunnel, int windowSize);
    int tunnelClose(telvo_opaque_tunnel* tunnel);
    // Shutdown: stop every tunnel and forget its handle.
    void clear();

private:
    int setWindow(telvo_opaque_tunnel* tunnel, int windowSize, bool receive);

    TunnelContainer tunnels_;
};

}  // namespace telvo
