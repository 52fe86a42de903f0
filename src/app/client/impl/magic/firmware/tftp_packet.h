#pragma once

// TFTP packets (RFC 1350, "octet" mode): the field writers and readers the client builds its
// requests with, and the parser every datagram from the network goes through.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tftp {

enum Opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5 };

constexpr std::size_t kBlockSize = 512;
constexpr std::size_t kPacketBufferSize = 1500;

// Writers and readers over a byte array and a position that each call advances. The writers
// return false (and write nothing) when the field does not fit below the limit; the readers
// return false when the bytes run out.
bool writeUint8(uint8_t* buffer, std::size_t limit, uint16_t& pos, uint8_t value);
bool writeUint16(uint8_t* buffer, std::size_t limit, uint16_t& pos, uint16_t value);
bool writeBuffer(uint8_t* buffer, std::size_t limit, uint16_t& pos, const uint8_t* bytes, std::size_t count);
bool writeString(uint8_t* buffer, std::size_t limit, uint16_t& pos, const char* text);
bool readUint8(const uint8_t* buffer, std::size_t limit, uint16_t& pos, uint8_t& value);
bool readUint16(const uint8_t* buffer, std::size_t limit, uint16_t& pos, uint16_t& value);

// A read or write request (opcode RRQ or WRQ) for the file in "octet" mode; 0 when it does not fit.
uint16_t buildRequest(uint8_t* buffer, std::size_t limit, Opcode opcode, const char* fileName);

struct Packet {
    uint16_t opcode = 0;
    uint16_t block = 0;             // DATA, ACK
    const uint8_t* data = nullptr;  // DATA: points into the parsed datagram
    std::size_t dataLength = 0;
    uint16_t errorCode = 0;         // ERROR
    std::string errorText;          // ERROR: printable characters only
    std::string fileName;           // RRQ, WRQ
    std::string mode;               // RRQ, WRQ
};

// False for anything that is not a well-formed TFTP packet: too short, an unknown opcode, a request
// or error text without its terminating zero byte. DATA may carry more than 512 bytes here; the
// transfer decides what that means.
bool parsePacket(const uint8_t* bytes, std::size_t length, Packet& packet);

}  // namespace tftp
