#pragma once

// The data dump shared by payload printers that show a byte run after a short label: the first
// 16 bytes normally; with a verbose level on, a line break and more of them.

#include <algorithm>
#include <ostream>
#include <string>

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

// Text received from a peer, as it is where it is printable ASCII; every other byte, and the
// backslash, as \xHH, so that such text can neither break nor forge a log line.
inline void printEscaped(std::ostream& os, const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte <= 0x7E && byte != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    os << out;
}

}  // namespace telvo
