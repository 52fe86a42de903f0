/*
 * Assembles integers from single bytes by shifting, so the results do not depend on the host's
 * byte order and offsets need no alignment.
 */
#include "app/client/impl/magic/firmware/marshal.h"

void BigEndianMarshal::writeUint16(uint8_t* b, uint32_t o, uint16_t v) const {
    b[o] = static_cast<uint8_t>(v >> 8);
    b[o + 1] = static_cast<uint8_t>(v);
}

void BigEndianMarshal::writeUint32(uint8_t* b, uint32_t o, uint32_t v) const {
    // Shifts by 24, 16, 8 and 0: 0x12345678 is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t BigEndianMarshal::readUint16(const uint8_t* b, uint32_t o) const {
    return static_cast<uint16_t>((b[o] << 8) | b[o + 1]);
}

uint32_t BigEndianMarshal::readUint32(const uint8_t* b, uint32_t o) const {
    // Widened before shifting, since a top byte of 0x80 or more would not fit a signed int.
    return (uint32_t(b[o]) << 24) | (uint32_t(b[o + 1]) << 16) | (uint32_t(b[o + 2]) << 8) | uint32_t(b[o + 3]);
}

void LittleEndianMarshal::writeUint16(uint8_t* b, uint32_t o, uint16_t v) const {
    b[o] = static_cast<uint8_t>(v);
    b[o + 1] = static_cast<uint8_t>(v >> 8);
}

void LittleEndianMarshal::writeUint32(uint8_t* b, uint32_t o, uint32_t v) const {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t LittleEndianMarshal::readUint16(const uint8_t* b, uint32_t o) const {
    return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}

uint32_t LittleEndianMarshal::readUint32(const uint8_t* b, uint32_t o) const {
    return uint32_t(b[o]) | (uint32_t(b[o + 1]) << 8) | (uint32_t(b[o + 2]) << 16) | (uint32_t(b[o + 3]) << 24);
}
