#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telvo {

// The pseudo-random function of key derivation: HMAC with SHA-1 or SHA-256, and its prf+
// expansion (T1 = prf(K, S | 0x01), Ti = prf(K, Ti-1 | S | i)).
class Prf {
public:
    enum prf_type_t { HMAC_SHA1 = 0, HMAC_SHA256 = 1 };

    // prf+ counts its blocks in one byte and this design stops one short of its last value.
    static constexpr unsigned maxBlocks = 254;

    explicit Prf(prf_type_t type) : type_(type) {}

    prf_type_t type() const { return type_; }
    unsigned prfLength() const;

    // HMAC of the data under the key, prfLength() bytes; empty when OpenSSL fails.
    std::vector<uint8_t> prf(const uint8_t* key, std::size_t keyLength, const uint8_t* data,
                             std::size_t dataLength) const;
    std::vector<uint8_t> prf(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) const;
    // The first outLength bytes of the PRF value; false for null pointers, zero lengths or an
    // output longer than prfLength() (nothing written then).
    bool prf(const uint8_t* key, unsigned keyLength, const uint8_t* data, unsigned dataLength, uint8_t* out,
             unsigned outLength) const;

    // prf(key, previous | seed | counter).
    std::vector<uint8_t> tn(const std::vector<uint8_t>& key, const std::vector<uint8_t>& previous,
                            const uint8_t* seed, std::size_t seedLength, uint8_t counter) const;

    // Exactly `length` bytes of prf+ output. Empty when the length needs more than maxBlocks
    // blocks or an HMAC fails: the result is never padded.
    std::vector<uint8_t> prfplus(const uint8_t* key, std::size_t keyLength, const uint8_t* seed,
                                 std::size_t seedLength, unsigned length) const;
    std::vector<uint8_t> prfplus(const std::vector<uint8_t>& key, const std::vector<uint8_t>& seed,
                                 unsigned length) const;

private:
    const char* digestName() const;

    prf_type_t type_;
};

}  // namespace telvo
