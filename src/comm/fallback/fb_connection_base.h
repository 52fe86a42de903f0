#pragma once

// The gateway handshake shared by the TCP and WebSocket fallback connections: the client's
// GW_CONN (encrypted) or GW_CONN_U (unencrypted) packet built from the context, and the check
// of the gateway's answer against it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "comm/fallback/fb_connection_context.h"

namespace telvo {

class IBuffer;
class Packet;

class FallbackConnectionBase {
public:
    typedef std::pair<bool, std::vector<uint8_t>> BuildResult;

    static BuildResult buildHandshakePacket(const std::string& name, const FallbackConnectionContextPtr& context);
    static BuildResult buildEncryptedHandshakePacket(const std::string& name,
                                                     const FallbackConnectionContextPtr& context);
    static BuildResult buildUnEncryptedHandshakePacket(const std::string& name,
                                                       const FallbackConnectionContextPtr& context);

    // True when the packet decoded from `bytes` is a valid answer for this context, in the form
    // that was sent: an answer in the other form is refused.
    static bool verifyHandshake(const IBuffer& bytes, Packet& packet, const std::string& name,
                                const FallbackConnectionContextPtr& context);
    static bool verifyEncryptedHandshake(const IBuffer& bytes, Packet& packet, const std::string& name,
                                         const FallbackConnectionContextPtr& context);
    static bool verifyUnEncryptedHandshake(const IBuffer& bytes, Packet& packet, const std::string& name,
                                           const FallbackConnectionContextPtr& context);
};

// The name of a fallback connection state, shared by the TCP and WebSocket connections whose
// states have the same values: "FB_INIT" .. "FB_FAILED", "?" for any other value.
const char* fallbackStateName(int state);

// "RELIABLE,KEEPALIVE,Client" and so on; other bits are ignored.
std::string nameGwConnUFlags(unsigned flags);
std::string nameGwConnUType(int type);

}  // namespace telvo
