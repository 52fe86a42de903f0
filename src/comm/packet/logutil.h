#pragma once

// What transports call to log each packet they send or receive. The byte forms decode nothing
// unless trace is on for the PROTOCOL module.

#include <cstdint>

#include "comm/packet/payload.h"

namespace telvo {

class Packet;

class LogUtil {
public:
    typedef Payload::udp_endpoint udp_endpoint;
    typedef Payload::tcp_endpoint tcp_endpoint;

    static void logReceiver(uint16_t localPort, const udp_endpoint& remote, const Packet& packet);
    static void logReceiver(uint16_t localPort, const udp_endpoint& remote, const uint8_t* data, unsigned count);
    static void logReceiver(const tcp_endpoint& first, const tcp_endpoint& second, const uint8_t* data,
                            unsigned count);

    static void logSender(uint16_t localPort, const udp_endpoint& remote, const Packet& packet, bool important);
    static void logSender(uint16_t localPort, const udp_endpoint& remote, const uint8_t* data, unsigned count);
    static void logSender(const tcp_endpoint& first, const tcp_endpoint& second, const uint8_t* data,
                          unsigned count);
};

}  // namespace telvo
