#pragma once

// The fixed front of every packet: session identifier, type, version, flags, sequence and total
// length, with the controller part and the tag switched on by flags.

#include <cstdint>
#include <iosfwd>

#include "util/tsi.h"

namespace telvo {

class IBuffer;
class OBuffer;

class Header {
public:
    enum type_t : uint8_t {
        SP_ATTACH = 1,
        SP_AUTH = 2,
        SP_ALIVE = 3,
        SP_DETACH = 4,
        CP_REQ_SP = 11,
        CP_CONN_SP = 12,
        CP_DISC_SP = 13,
        GW_CONN = 21,
        DATA = 22,
        GW_CONN_U = 23,
        PROBE = 30,
        STATS = 31,
        U_INVITE = 128,
        U_ATTACH = 129,
        U_ALIVE = 130,
        U_CONNECT = 131,
        U_DEBUG = 132,
        U_PUSH = 133,
    };

    static constexpr uint8_t FLAG_RESPONSE = 0x01;
    static constexpr uint8_t FLAG_EXCEPTION = 0x02;
    static constexpr uint8_t FLAG_TAG = 0x40;
    static constexpr uint8_t FLAG_CONTROLLER = 0x80;
    // Bits without meaning: carried as received, shown in hex by the printer.
    static constexpr uint8_t FLAGS_UNASSIGNED = 0x3C;

    static constexpr uint8_t CURRENT_VERSION = 2;
    static constexpr unsigned MIN_LENGTH = 16;
    static constexpr unsigned MAX_LENGTH = 26;

    Header() = default;
    // A header for sending; which optional fields it carries follows from the type.
    Header(uint8_t type, uint16_t sequence, uint8_t version, uint16_t tag);

    // Decodes from the reader's position; the total-length field must equal the bytes available
    // from there. On failure the reader is back where it was.
    bool decode(const IBuffer& in);
    // Writes the header; stops at the first field that does not fit (the caller rewinds).
    bool encode(OBuffer& out) const;

    unsigned calculateHeaderLength() const { return lengthForFlags(flags_); }
    static unsigned lengthForFlags(uint8_t flags);

    uint8_t type() const { return type_; }
    uint8_t version() const { return version_; }
    uint8_t flags() const { return flags_; }
    uint16_t sequence() const { return sequence_; }
    uint16_t tag() const { return tag_; }
    uint16_t length() const { return totalLength_; }
    uint8_t retrans() const { return reserved_ & 7; }
    uint8_t getRetrans() const { return reserved_ & 7; }
    uint8_t reserved() const { return reserved_; }
    const TSI& tsi() const { return tsi_; }
    TSI& tsi() { return tsi_; }

    void setVersion(uint8_t v) { version_ = v; }
    void setRetrans(uint8_t r) { reserved_ = static_cast<uint8_t>((reserved_ & ~7u) | (r & 7u)); }
    void setTotalLength(unsigned len) { totalLength_ = static_cast<uint16_t>(len); }
    void modifyFlags(uint8_t set, uint8_t clear) {
        flags_ = static_cast<uint8_t>((flags_ & ~clear) | set);
    }
    void resetFlags(uint8_t flags) { flags_ = flags; }

    bool isReservedNonZero() const { return reserved_ != 0; }
    bool isResponse() const { return (flags_ & FLAG_RESPONSE) != 0; }

    const char* strtype() const { return typeName(type_); }
    static const char* typeName(uint8_t type);
    const char* strreqrsp() const { return isResponse() ? "Response" : "Request"; }

    static bool isVersionValidInitiator(int version);
    static bool isVersionValidResponder(int version);
    static bool isVersionCurrent(int version) { return version == CURRENT_VERSION; }

private:
    TSI tsi_{};
    uint8_t type_ = 0;
    uint8_t version_ = 0;
    uint8_t reserved_ = 0;
    uint8_t flags_ = 0;
    uint16_t sequence_ = 0;
    uint16_t totalLength_ = 0;
    uint16_t tag_ = 0;
};

// The one-line form used in packet logs.
std::ostream& operator<<(std::ostream& os, const Header& h);

}  // namespace telvo
