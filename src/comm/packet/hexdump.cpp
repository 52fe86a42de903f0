/*
 * Formats bytes as hex and text columns for logs; HexDump wraps dumpBytes() for use inside a
 * stream expression.
 */
#include "comm/packet/hexdump.h"

#include <cctype>
#include <iomanip>
#include <ostream>

namespace telvo {

void dumpBytes(std::ostream& os, const uint8_t* data, unsigned length) {
    if (data == nullptr) return;
    // The fill character is sticky, so it is put back at the end; the number base always ends as
    // decimal.
    const char fill = os.fill();
    for (unsigned i = 0; i < length; i += 16) {
        const unsigned n = length - i < 16 ? length - i : 16;
        os << std::hex << std::setw(4) << std::setfill('0') << i << ':';
        for (unsigned j = 0; j < n; ++j) {
            if (j == 0 || j == 8) os << ' ';
            os << ' ' << std::setw(2) << std::setfill('0') << unsigned(data[i + j]);
        }
        // Pads so that the text column lines up: 16 bytes take 50 characters plus 1 of padding, 3
        // bytes take 10 plus 41.
        os << std::setfill(' ') << std::setw(int(49 - 3 * n + (n <= 8 ? 1 : 0))) << ' ';
        for (unsigned k = 0; k < n; ++k) {
            if (k == 0 || k == 8) os << ' ';
            const unsigned char c = data[i + k];
            os << (c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
        }
        os << '\n';
    }
    os << std::dec << std::setfill(fill);
}

std::ostream& operator<<(std::ostream& os, const HexDump& d) {
    dumpBytes(os, d.data, d.length);
    return os;
}

}  // namespace telvo
