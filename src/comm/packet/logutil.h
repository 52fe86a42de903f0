#pragma once

// What transports call to log each packet they send or receive. The byte forms decode nothing
// unless trace is on for the PROTOCOL module.

#include <cstdint>

#include "comm/packet/payload.h"

namespace telvo {

class Packet;

// A namespace (not a class): the log core keeps its own helpers under the same name.
namespace LogUtil {
typedef Payload::udp_endpoint udp_endpoint;
typedef Payload::tcp_endpoint tcp_endpoint;

void logReceiver(uint16_t localPort, const udp_endpoint& remote, const Packet& packet);
void logReceiver(uint16_t localPort, const udp_endpoint& remote, const uint8_t* data, unsigned count);
void logReceiver(const tcp_endpoint& first, const tcp_endpoint& second, const uint8_t* data,
                 unsigned count);

void logSender(uint16_t localPort, const udp_endpoint& remote, const Packet& packet, bool important);
void logSender(uint16_t localPort, const udp_endpoint& remote, const uint8_t* data, unsigned count);
void logSender(const tcp_endpoint& first, const tcp_endpoint& second, const uint8_t* data,
                 unsigned count);
}  // namespace LogUtil

}  // namespace telvo
