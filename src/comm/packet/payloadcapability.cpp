/*
 * Exchanges a peer's capability flags and its list of encryption codes. The body is a type byte,
 * 32-bit flags and a 32-bit mask, optionally followed by a 16-bit count and that many 16-bit
 * codes. The length must be kept in step with the codes, so setCapability() replaces both
 * together.
 */
#include "comm/packet/payloadcapability.h"

#include <ostream>

#include "base/log.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

PayloadCapability::PayloadCapability() : Payload(CAPABILITY, FLAG_OPTIONAL, lengthFor(0), ENCODABLE) {}

PayloadCapability::PayloadCapability(const IBuffer& body)
    : Payload(CAPABILITY, FLAG_OPTIONAL, lengthFor(0), DECODE_ERROR) {
    uint8_t type = 0;
    uint32_t bits = 0;
    uint32_t mask = 0;
    if (!body.read(type) || !body.read(bits) || !body.read(mask)) {
        TLOG(LogMask::user1) << "Can't read capabilities";
        return;
    }
    // An unknown type is not a decoding error: its bits are stored with a mask of 0 and the rest
    // is read as usual.
    if (type != PeerCapability::KNOWN_TYPE) {
        mask = 0;
        TLOG_WARN << "Unknown capability flags: " << unsigned(type) << ":0x" << std::hex << bits << "/0x" << mask;
    }
    capability_.set(type, bits, mask);
    uint16_t count = 0;
    // A body that ends after the mask is valid and means no codes, which is how encode() writes an
    // empty list.
    if (body.read(count)) {
        int left = count;
        uint16_t code = 0;
        // Codes are read to the end of the body and checked against the count afterwards. With a
        // count of 3, two codes leave 1; with a count of 1, they leave -1, which is why left is
        // signed. Both are refused.
        while (body.read(code)) {
            capability_.addEncryptionCode(code);
            --left;
        }
        if (left != 0) {
            TLOG_ERROR << "Illegal encryption capability encoding";
            return;
        }
    }
    if (body.free() == 1) {
        TLOG_WARN << "Unexpected bytes after encryption codes";
    }
    setState(DECODED);
}

bool PayloadCapability::setCapability(const PeerCapability& capability) {
    const unsigned len = lengthFor(capability.codes().size());
    // The most that fits is 32760 codes: 15 + 2 * 32760 = 65535.
    if (len > MAX_LENGTH) return false;
    capability_ = capability;
    setLength(len);
    return true;
}

bool PayloadCapability::getCapabilities(PeerCapability& capability) const {
    capability = capability_;
    return true;
}

bool PayloadCapability::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    const auto& codes = capability_.codes();
    bool ok = encodeHeader(out) && out.write(capability_.type()) && out.write(capability_.bits()) &&
              out.write(capability_.mask());
    // An empty list gets no count field; a count of 0 would make 15 bytes where the length says
    // 13.
    if (ok && !codes.empty()) {
        ok = out.write(static_cast<uint16_t>(codes.size()));
        for (auto c : codes) ok = ok && out.write(static_cast<uint16_t>(c));
    }
    if (!ok) out.goBack(begin);
    return ok;
}

void PayloadCapability::print(std::ostream& os) const {
    printHeader(os, "CAPABILITY");
    os << "Capabilities : " << capability_ << "\n";
}

}  // namespace telvo
