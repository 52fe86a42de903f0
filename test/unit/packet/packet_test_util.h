#pragma once

// Small helpers shared by the packet tests: hex literals and printed forms.

#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/packet/packet.h"
#include "util/buffer.h"

namespace telvo::test {

// "00 01 ff" -> bytes; blanks are ignored.
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

template <class T>
std::string printed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The bytes a payload encodes to, or empty when it refuses.
inline std::vector<uint8_t> encoded(Payload& p, unsigned room = 70000) {
    std::vector<uint8_t> buf(room);
    OBuffer out(buf.data(), room);
    if (!p.encode(out)) return {};
    return out.toVector();
}

inline std::vector<uint8_t> encoded(Packet& p) {
    auto b = p.getEncodedBuffer();
    if (!b) return {};
    return std::vector<uint8_t>(b->start(), b->start() + b->size());
}

inline std::shared_ptr<Packet> received(const std::vector<uint8_t>& bytes) {
    return Packet::create(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())));
}

// Decodes one payload from the bytes (no context).
inline std::shared_ptr<Payload> decodeOne(const std::vector<uint8_t>& bytes) {
    IBuffer in(bytes);
    return Payload::create(in, boost::shared_ptr<CryptoContext>());
}

}  // namespace telvo::test
