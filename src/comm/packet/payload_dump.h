#pragma once

// The data dump shared by payload printers that show a byte run after a short label: the first
// 16 bytes normally; with a verbose level on, a line break and more of them.

#include <algorithm>
#include <ostream>

#include "comm/packet/hexdump.h"

namespace telvo {

inline void printPayloadData(std::ostream& os, const uint8_t* data, unsigned n, bool verb1, bool verb2) {
    os << ") ";
    if (n > 16 && verb2)
        os << "\n" << HexDump{data, n};
    else if (n > 16 && verb1)
        os << "\n" << HexDump{data, std::min(n, 32u)};
    else
        os << HexDump{data, std::min(n, 16u)};
}

}  // namespace telvo
