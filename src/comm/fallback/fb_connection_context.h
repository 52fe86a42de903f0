#pragma once

// What a connect attempt hands to each of its fallback connections; the gateway handshake
// reads it and records what the gateway granted.

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "util/gateway_connection_id.h"
#include "util/tsi.h"

namespace telvo {

class CryptoContext;

// Flags and transport types of the unencrypted gateway handshake.
enum GwConnUFlag : uint8_t {
    GW_CONN_U_RELIABLE = 0x01,
    GW_CONN_U_KEEPALIVE = 0x02,
    GW_CONN_U_CLIENT = 0x04,
    GW_CONN_U_SERVER = 0x08,
};
enum GwConnUType : uint8_t {
    TP_GW_CONN_U_TYPE_TCP = 0,
    TP_GW_CONN_U_TYPE_WEBSOCKET = 1,
};

struct FallbackConnectionContext {
    enum Role { ROLE_CLIENT = 1, ROLE_SERVER = 2 };

    TSI tsi;
    GatewayConnectionId gwConnId;
    uint8_t version = 2;
    bool encrypted = true;
    int role = ROLE_CLIENT;
    boost::asio::ip::tcp::endpoint gatewayTcpEndpoint{boost::asio::ip::address_v4::any(), 0};
    std::string gatewayWebsocketUrl;
    boost::shared_ptr<CryptoContext> cryptoContext;
    uint8_t gwConnUFlags = 0;
    uint8_t gwConnUType = TP_GW_CONN_U_TYPE_TCP;
    uint8_t peerGwConnUFlags = 0;
    uint8_t peerGwConnUType = 0;
    bool microTcpFallback = false;

    // The rules both connections answer the transceiver's questions by.
    bool reliable(bool open) const {
        return open && (gwConnUFlags & GW_CONN_U_RELIABLE) != 0 && (peerGwConnUFlags & GW_CONN_U_RELIABLE) != 0;
    }
    bool keepAlive() const {
        if (((gwConnUFlags | peerGwConnUFlags) & GW_CONN_U_KEEPALIVE) != 0) return true;
        return !microTcpFallback;
    }
};

typedef boost::shared_ptr<FallbackConnectionContext> FallbackConnectionContextPtr;

}  // namespace telvo
