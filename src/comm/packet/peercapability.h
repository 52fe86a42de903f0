#pragma once

// What a peer can do: capability bits (each known or unknown) and the crypto suites it accepts.

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace telvo {

class PeerCapability {
public:
    typedef uint32_t code_t;  // a crypto suite code, 16 bits on the wire
    enum Capability_t {
        DIRECT = 0,
        FALLBACK = 1,
        NO_CRYPTO = 2,
        MICRO_DEVICE = 3,
        UDP = 4,
        TAG = 5,
        FRAMING_CONTROL = 6,
        PROXY = 7,
        ASYNC = 8,
        FALLBACK_UDP = 9,
        CLOSE_UDP = 10,
        FINGERPRINT = 11,
    };
    // Only type 0 has bits this side understands.
    static constexpr uint8_t KNOWN_TYPE = 0;

    void set(uint8_t type, uint32_t bits, uint32_t mask) {
        type_ = type;
        bits_ = bits;
        mask_ = mask;
    }
    void setCapability(unsigned n, bool value);
    void unsetCapability(unsigned n) { mask_ &= ~bit(n); }
    bool getCapability(unsigned n, bool& value) const;
    bool hasCapability(unsigned n) const { return (mask_ & bits_ & bit(n)) != 0; }
    void addEncryptionCode(code_t code) { codes_.push_back(code); }
    bool hasEncryptionCode(code_t code) const;
    // Takes every bit the other set knows, and appends its codes not yet in the list.
    void update(const PeerCapability& other);
    void print(std::ostream& os) const;

    uint8_t type() const { return type_; }
    uint32_t bits() const { return bits_; }
    uint32_t mask() const { return mask_; }
    const std::vector<code_t>& codes() const { return codes_; }
    std::vector<code_t>& codes() { return codes_; }

private:
    static uint32_t bit(unsigned n) { return uint32_t(1) << (n % 32); }

    uint8_t type_ = 0;
    uint32_t bits_ = 0;
    uint32_t mask_ = 0;
    std::vector<code_t> codes_;
};

std::ostream& operator<<(std::ostream& os, const PeerCapability& c);

}  // namespace telvo
