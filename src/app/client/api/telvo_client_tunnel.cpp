#include "app/client/api/telvo_client_tunnel.h"

#include "app/client/api/client_api_not_available.h"

namespace telvo {

TelvoClientTunnel::TelvoClientTunnel() = default;

TelvoClientTunnel::~TelvoClientTunnel() = default;

int TelvoClientTunnel::tunnelOpenTcp(telvo_opaque_tunnel**, telvo_opaque_handle*, int, const char*, const char*,
                                     int) {
    return kApiNotAvailable;
}

int TelvoClientTunnel::tunnelInfo(telvo_opaque_tunnel*, telvo_tunnel_info_selector, size_t, void*) {
    return kApiNotAvailable;
}

int TelvoClientTunnel::tunnelSetRecvWindowSize(telvo_opaque_tunnel*, int) { return kApiNotAvailable; }

int TelvoClientTunnel::tunnelSetSendWindowSize(telvo_opaque_tunnel*, int) { return kApiNotAvailable; }

int TelvoClientTunnel::tunnelClose(telvo_opaque_tunnel*) { return kApiNotAvailable; }

void TelvoClientTunnel::clear() {
    // Seam: every registered tunnel is stopped here; no tunnel can be opened yet.
}

}  // namespace telvo
