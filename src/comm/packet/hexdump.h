#pragma once

#include <cstdint>
#include <iosfwd>

namespace telvo {

// The hex dump of packet and payload bytes in log output: 16 bytes a line, led by the offset.
void dumpBytes(std::ostream& os, const uint8_t* data, unsigned length);

// Stream form: os << HexDump(data, n).
struct HexDump {
    const uint8_t* data;
    unsigned length;
};
std::ostream& operator<<(std::ostream& os, const HexDump& d);

}  // namespace telvo
