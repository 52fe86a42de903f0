#pragma once

// The data dump shared by payload printers that show a byte run after a short label: the first
// 16 bytes normally; with a verbose level on, a line break and more of them.

#include <algorithm>
#include <ostream>

#include "util/buffer_printers.h"

namespace telvo {

inline void printPayloadData(std::ostream& os, const uint8_t* data, unsigned n, bool verb1, bool verb2) {
    os << ") ";
    if (n > 16 && verb2)
        os << "\n" << BufPH(data, n, 0);
    else if (n > 16 && verb1)
        os << "\n" << BufPH(data, std::min(n, 32u), 0);
    else
        os << BufPH(data, std::min(n, 16u), 0);
}

}  // namespace telvo
