#pragma once

#include <cstddef>

#include "telvo_client_api.h"

namespace telvo {

// The API object behind the tunnel functions of the C interface; owns the tunnel handles.
// Operations whose machinery is not part of the library yet answer TELVO_NOT_STARTED and write
// none of their out-parameters.
class TelvoClientTunnel {
public:
    TelvoClientTunnel();
    ~TelvoClientTunnel();
    TelvoClientTunnel(const TelvoClientTunnel&) = delete;
    TelvoClientTunnel& operator=(const TelvoClientTunnel&) = delete;

    // remoteHost may be null (an empty remote host).
    int tunnelOpenTcp(telvo_opaque_tunnel** tunnel, telvo_opaque_handle* session, int localPort,
                      const char* deviceHost, const char* remoteHost, int remotePort);
    int tunnelInfo(telvo_opaque_tunnel* tunnel, telvo_tunnel_info_selector selector, size_t size, void* buffer);
    int tunnelSetRecvWindowSize(telvo_opaque_tunnel* tunnel, int windowSize);
    int tunnelSetSendWindowSize(telvo_opaque_tunnel* tunnel, int windowSize);
    int tunnelClose(telvo_opaque_tunnel* tunnel);
    // Shutdown: stop every tunnel and forget its handle.
    void clear();
};

}  // namespace telvo
