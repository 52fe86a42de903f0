/*
 * Converts TFTP fields to and from big-endian bytes. The writers check for room before they touch
 * the buffer and advance a shared position, so buildRequest can chain them and stop at the first
 * that fails. parsePacket goes the other way: it picks the layout by opcode and checks the length
 * before it reads each field.
 */
#include "app/client/impl/magic/firmware/tftp_packet.h"

#include <cstring>

namespace tftp {

bool writeUint8(uint8_t* buffer, std::size_t limit, uint16_t& pos, uint8_t value) {
    if (pos + std::size_t(1) > limit) return false;
    buffer[pos++] = value;
    return true;
}

bool writeUint16(uint8_t* buffer, std::size_t limit, uint16_t& pos, uint16_t value) {
    if (pos + std::size_t(2) > limit) return false;
    buffer[pos++] = static_cast<uint8_t>(value >> 8);
    buffer[pos++] = static_cast<uint8_t>(value & 0xFF);
    return true;
}

bool writeBuffer(uint8_t* buffer, std::size_t limit, uint16_t& pos, const uint8_t* bytes, std::size_t count) {
    // The second test keeps the 16-bit position from wrapping: 65000 plus 600 would come out as
    // 64.
    if (pos + count > limit || pos + count > 0xFFFF) return false;
    // An empty block may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(buffer + pos, bytes, count);
    pos = static_cast<uint16_t>(pos + count);
    return true;
}

bool writeString(uint8_t* buffer, std::size_t limit, uint16_t& pos, const char* text) {
    const std::size_t n = std::strlen(text);
    // Text and zero byte are checked together, so a text is never left in the buffer without its
    // end.
    if (pos + n + 1 > limit || pos + n + 1 > 0xFFFF) return false;
    writeBuffer(buffer, limit, pos, reinterpret_cast<const uint8_t*>(text), n);
    return writeUint8(buffer, limit, pos, 0);
}

bool readUint8(const uint8_t* buffer, std::size_t limit, uint16_t& pos, uint8_t& value) {
    if (pos + std::size_t(1) > limit) return false;
    value = buffer[pos++];
    return true;
}

bool readUint16(const uint8_t* buffer, std::size_t limit, uint16_t& pos, uint16_t& value) {
    if (pos + std::size_t(2) > limit) return false;
    value = static_cast<uint16_t>((buffer[pos] << 8) | buffer[pos + 1]);
    pos = static_cast<uint16_t>(pos + 2);
    return true;
}

// For "a.bin" the result is 2 + 6 + 6 = 14 bytes. After a 0 the buffer may already hold the first
// fields.
uint16_t buildRequest(uint8_t* buffer, std::size_t limit, Opcode opcode, const char* fileName) {
    uint16_t pos = 0;
    if (fileName == nullptr || !writeUint16(buffer, limit, pos, opcode) || !writeString(buffer, limit, pos, fileName) ||
        !writeString(buffer, limit, pos, "octet")) {
        return 0;
    }
    return pos;
}

namespace {

// A zero-terminated text at pos; false when no zero byte follows within the datagram.
bool readText(const uint8_t* bytes, std::size_t length, std::size_t& pos, std::string& text) {
    const void* end = pos < length ? std::memchr(bytes + pos, 0, length - pos) : nullptr;
    if (end == nullptr) return false;
    const std::size_t n = static_cast<const uint8_t*>(end) - (bytes + pos);
    text.assign(reinterpret_cast<const char*>(bytes + pos), n);
    pos += n + 1;
    return true;
}

}  // namespace

// The packet is reset first, so one object can serve a whole transfer without keeping fields of an
// earlier datagram. The datagram must outlive any use of data.
bool parsePacket(const uint8_t* bytes, std::size_t length, Packet& packet) {
    packet = Packet();
    if (bytes == nullptr || length < 2) return false;
    packet.opcode = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    std::size_t pos = 2;
    switch (packet.opcode) {
    case RRQ:
    case WRQ:
        // Bytes after the mode are ignored.
        return readText(bytes, length, pos, packet.fileName) && readText(bytes, length, pos, packet.mode);
    case DATA:
    case ACK:
        if (length < 4) return false;
        packet.block = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
        // An ACK with trailing bytes is rejected.
        if (packet.opcode == ACK) return length == 4;
        packet.data = bytes + 4;
        packet.dataLength = length - 4;
        return true;
    case ERROR: {
        if (length < 4) return false;
        packet.errorCode = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
        pos = 4;
        // Servers are not all careful to terminate the text; take what is there.
        if (!readText(bytes, length, pos, packet.errorText)) {
            packet.errorText.assign(reinterpret_cast<const char*>(bytes + 4), length - 4);
        }
        // The text comes from the network and ends up in the log.
        for (char& c : packet.errorText) {
            // The casts matter where char is signed: bytes from 0x80 up would be negative there. A
            // line break becomes a question mark and cannot start a new log line.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace tftp
