/*
 * Turns the packet header into bytes and back, checks protocol versions and prints headers for
 * logs. The flags byte decides the layout: the constructor sets it from the type, and
 * lengthForFlags(), decode() and encode() consult it for the controller part and the tag. decode()
 * and encode() walk the fields in the same order, so a change to one has to be made in the other.
 * The total length starts as that of the header alone and must be raised for payloads before
 * encode() writes it.
 */
#include "comm/packet/header.h"

#include <ostream>

#include "base/configuration.h"
#include "util/buffer.h"

namespace telvo {

namespace {

bool carriesController(uint8_t type) {
    switch (type) {
    case Header::SP_ATTACH:
    case Header::SP_AUTH:
    case Header::SP_ALIVE:
    case Header::SP_DETACH:
    case Header::CP_REQ_SP:
    case Header::CP_CONN_SP:
    case Header::CP_DISC_SP:
    case Header::GW_CONN:
    case Header::GW_CONN_U:
    case Header::PROBE:
        return true;
    default:
        return false;
    }
}

// Only the low byte of the setting counts, and zero there selects CURRENT_VERSION: 0x0103 accepts
// version 3, 0x0100 accepts version 2.
bool versionMatches(int version, int configured) {
    const int wanted = configured & 0xFF;
    return version == (wanted != 0 ? wanted : Header::CURRENT_VERSION);
}

}  // namespace

Header::Header(uint8_t type, uint16_t sequence, uint8_t version, uint16_t tag)
    : type_(type), version_(version), sequence_(sequence) {
    // A tag given for a type other than DATA is dropped. DATA with tag 5 gets an 18-byte header,
    // DATA with tag 0 one of 16 bytes.
    if (carriesController(type)) {
        flags_ = FLAG_CONTROLLER;
    } else if (type == DATA && tag != 0) {
        tag_ = tag;
        flags_ = FLAG_TAG;
    }
    totalLength_ = static_cast<uint16_t>(calculateHeaderLength());
}

unsigned Header::lengthForFlags(uint8_t flags) {
    unsigned len = MIN_LENGTH;
    if (flags & FLAG_CONTROLLER) len += 8;
    if (flags & FLAG_TAG) len += 2;
    return len;
}

bool Header::decode(const IBuffer& in) {
    *this = Header();
    uint8_t* const begin = in.getPos();
    // Taken before the first read, because the length field counts the header too.
    const unsigned available = in.free();
    uint32_t cp = 0;
    uint32_t sp = 0;
    bool ok = in.read(cp);
    if (ok) tsi_.cp = cp;
    ok = ok && in.read(sp);
    if (ok) tsi_.sp = sp;
    ok = ok && in.read(type_) && in.read(version_) && in.read(reserved_) && in.read(flags_) &&
         in.read(sequence_) && in.read(totalLength_);
    ok = ok && totalLength_ == available;
    // A matching length does not prove that the optional parts are present: 16 bytes with
    // FLAG_CONTROLLER set pass the length test and fail in this read.
    if (ok && (flags_ & FLAG_CONTROLLER)) {
        uint64_t co = 0;
        ok = in.read(co);
        if (ok) tsi_.co = co;
    }
    if (ok && (flags_ & FLAG_TAG)) ok = in.read(tag_);
    if (!ok) in.goBack(begin);
    return ok;
}

bool Header::encode(OBuffer& out) const {
    // The total length lands at offsets 14 and 15, where Packet::lengthFromBuffer() reads it.
    bool ok = out.write(static_cast<uint32_t>(tsi_.cp)) && out.write(static_cast<uint32_t>(tsi_.sp)) &&
              out.write(type_) && out.write(version_) && out.write(reserved_) && out.write(flags_) &&
              out.write(sequence_) && out.write(totalLength_);
    if (ok && (flags_ & FLAG_CONTROLLER)) ok = out.write(static_cast<uint64_t>(tsi_.co));
    if (ok && (flags_ & FLAG_TAG)) ok = out.write(tag_);
    return ok;
}

const char* Header::typeName(uint8_t type) {
    switch (type) {
    case SP_ATTACH: return "SP_ATTACH";
    case SP_AUTH: return "SP_AUTH";
    case SP_ALIVE: return "SP_ALIVE";
    case SP_DETACH: return "SP_DETACH";
    case CP_REQ_SP: return "CP_REQ_SP";
    case CP_CONN_SP: return "CP_CONN_SP";
    case CP_DISC_SP: return "CP_DISC_SP";
    case GW_CONN: return "GW_CONN";
    case DATA: return "DATA";
    case GW_CONN_U: return "GW_CONN_U";
    case PROBE: return "PROBE";
    case STATS: return "STATS";
    case U_INVITE: return "U_INVITE";
    case U_ATTACH: return "U_ATTACH";
    case U_ALIVE: return "U_ALIVE";
    case U_CONNECT: return "U_CONNECT";
    case U_DEBUG: return "U_DEBUG";
    case U_PUSH: return "U_PUSH";
    default: return "Unknown";
    }
}

bool Header::isVersionValidInitiator(int version) {
    return versionMatches(version, Configuration::instance->protocolInitiatorVersion(false));
}

bool Header::isVersionValidResponder(int version) {
    return versionMatches(version, Configuration::instance->protocolResponderVersion(false));
}

std::ostream& operator<<(std::ostream& os, const Header& h) {
    os << "==== Packet  : " << h.strtype() << " " << h.strreqrsp() << " L=" << std::dec << h.length()
       << " " << h.tsi() << " l=" << h.calculateHeaderLength() << " v=" << unsigned(h.version())
       << " s=" << h.sequence();
    if (h.isReservedNonZero()) os << " r=" << unsigned(h.retrans());
    os << " f=";
    const uint8_t f = h.flags();
    if (f & Header::FLAG_RESPONSE) os << 'R';
    if (f & Header::FLAG_EXCEPTION) os << 'E';
    if (f & Header::FLAG_TAG) os << 'T';
    if (f & Header::FLAG_CONTROLLER) os << 'N';
    // One unassigned bit is enough to show the whole flags byte, including the bits already
    // printed as letters.
    if (f & Header::FLAGS_UNASSIGNED) os << " 0x" << std::hex << unsigned(f) << std::dec;
    if (h.tag() != 0 || (f & Header::FLAG_TAG) || h.type() == Header::DATA)
        os << " t=0x" << std::hex << h.tag() << std::dec;
    return os;
}

}  // namespace telvo
