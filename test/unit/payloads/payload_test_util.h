#pragma once

// Wire bytes in and out of payloads, for the payload tests.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/payload.h"
#include "util/buffer.h"

namespace telvo::test {

// "44 00 0B" -> {0x44, 0x00, 0x0B}; blanks separate bytes.
inline std::vector<uint8_t> hex(const std::string& text) {
    std::istringstream in(text);
    std::vector<uint8_t> out;
    std::string b;
    while (in >> b) out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

inline std::string hexText(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// One payload through the factory, with no crypto context; the whole input must be consumed.
inline std::shared_ptr<Payload> decode(const std::vector<uint8_t>& wire) {
    IBuffer in(wire);
    std::shared_ptr<Payload> p = Payload::create(in, {});
    EXPECT_EQ(0u, in.free()) << "bytes left after the payload";
    return p;
}

// The payload's bytes, encoded into a writer of exactly its length; empty when encoding fails.
inline std::vector<uint8_t> encode(Payload& p) {
    OBufferOwner out(p.length());
    if (!p.encode(out)) {
        EXPECT_EQ(out.start(), out.getPos()) << "a failed encoding must leave the writer where it was";
        return {};
    }
    return out.toVector();
}

// Encoding into a writer one byte short fails and leaves the writer unchanged.
inline void expectRefusesShortWriter(Payload& p) {
    ASSERT_GT(p.length(), 0u);
    OBufferOwner out(p.length() - 1);
    EXPECT_FALSE(p.encode(out));
    EXPECT_EQ(out.start(), out.getPos());
}

// What a value's stream printer writes.
template <class T>
std::string text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

inline std::string printed(const Payload& p) {
    std::ostringstream os;
    p.print(os);
    return os.str();
}

}  // namespace telvo::test
