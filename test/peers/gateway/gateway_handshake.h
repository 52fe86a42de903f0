#pragma once

// The gateway's side of the relay handshake, built from the library's own packet classes: read
// a client's GW_CONN / GW_CONN_U packet and build the answer. The answer can be bent field by
// field, so tests can make a gateway that lies.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "util/gateway_connection_id.h"
#include "util/tsi.h"

namespace telvo {
class CryptoContext;
}

namespace telvo::peers {

struct GatewayRequest {
    uint8_t type = 0;  // 21 GW_CONN or 23 GW_CONN_U
    uint8_t version = 2;
    TSI tsi;
    GatewayConnectionId id;
    uint8_t flags = 0;      // GW_CONN_U only
    uint8_t transport = 0;  // GW_CONN_U only
};

struct GatewayAnswer {
    uint8_t type = 23;
    uint8_t version = 2;
    TSI tsi;
    GatewayConnectionId id;
    unsigned idLength = 20;  // fewer bytes of the id than it has make a short nonce
    uint8_t flags = 0;
    uint8_t transport = 0;
    std::vector<uint8_t> extra;     // bytes after the id
    uint32_t cryptoCode = 38;       // GW_CONN: code of the CRYPTO payload holding the nonce
    bool nonceOutsideCrypto = false;  // GW_CONN: a top-level NONCE before the CRYPTO payload
    bool noCrypto = false;            // GW_CONN: the nonce only at top level

    // The answer an honest gateway gives to the request.
    static GatewayAnswer honest(const GatewayRequest& request);
};

// Reads a handshake packet. For GW_CONN, `gateway` must hold the gateway's certificate with its
// key; the client's certificate from the packet becomes its remote certificate (this simulated
// gateway trusts any client certificate).
bool readGatewayRequest(const std::vector<uint8_t>& bytes, const boost::shared_ptr<CryptoContext>& gateway,
                        GatewayRequest& request, std::string& error);

// Encodes the answer; GW_CONN answers are encrypted to `gateway`'s remote certificate.
std::vector<uint8_t> buildGatewayAnswer(const GatewayAnswer& answer, const boost::shared_ptr<CryptoContext>& gateway);

}  // namespace telvo::peers
