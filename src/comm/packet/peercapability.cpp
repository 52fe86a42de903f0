/*
 * Keeps each capability in one of three states, using two words: mask_ says which bits are known,
 * bits_ holds their values. A bit in bits_ means nothing while its mask bit is clear, as
 * unsetCapability() clears only the mask, so readers test both.
 */
#include "comm/packet/peercapability.h"

#include <algorithm>
#include <ostream>
#include <unordered_set>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// Indexed by bit number, so the order must follow Capability_t.
const char* const capabilityNames[] = {" Dir", " Fb", " -Cr", " UD", " Udp", " Tag",
                                       " FrC", " Prx", " Asy", " FbU", " ClU", " Fp"};
}  // namespace

void PeerCapability::setCapability(unsigned n, bool value) {
    mask_ |= bit(n);
    if (value)
        bits_ |= bit(n);
    else
        bits_ &= ~bit(n);
}

bool PeerCapability::getCapability(unsigned n, bool& value) const {
    if (!(mask_ & bit(n))) return false;
    value = (bits_ & bit(n)) != 0;
    return true;
}

bool PeerCapability::hasEncryptionCode(code_t code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

void PeerCapability::update(const PeerCapability& other) {
    mask_ |= other.mask_;
    // The other set wins wherever it knows a bit, even with false: bits_ 0011 updated with mask
    // 0110 and bits 0100 becomes 0101.
    bits_ = (bits_ & ~other.mask_) | (other.bits_ & other.mask_);
    // A peer's set can announce some 30000 codes: look them up in a set, not in the list,
    // or one answer costs a quadratic number of comparisons.
    std::unordered_set<code_t> present(codes_.begin(), codes_.end());
    for (code_t c : other.codes_)
        if (present.insert(c).second) codes_.push_back(c);
}

void PeerCapability::print(std::ostream& os) const {
    // type_ is widened because a uint8_t would be streamed as a character.
    os << "(" << std::dec << unsigned(type_) << ":0x" << std::hex << bits_ << "/0x" << mask_ << ")" << std::dec;
    for (unsigned n = 0; n < 32; ++n) {
        if (hasCapability(n)) os << (n < sizeof(capabilityNames) / sizeof(capabilityNames[0]) ? capabilityNames[n] : " ?");
    }
    if (!codes_.empty()) {
        os << " Code:";
        for (code_t c : codes_) os << " 0x" << std::hex << c;
        os << std::dec;
    }
}

std::ostream& operator<<(std::ostream& os, const PeerCapability& c) {
    c.print(os);
    return os;
}

}  // namespace telvo
