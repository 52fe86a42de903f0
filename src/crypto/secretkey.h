#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/prf.h"

namespace telvo {

class SecretKeyImpl;

// Key material of a connection, derived as prf+(initial key, seed). The initial key is chosen
// by `init` (given or random), the peer's contribution is appended as seed, and `complete`
// expands it. Copies share the derivation state but each holds its own material.
class SecretKey {
public:
    explicit SecretKey(Prf::prf_type_t type = Prf::HMAC_SHA1);
    SecretKey(const uint8_t* bytes, unsigned size);
    ~SecretKey();
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;

    // With key1 given (size1 > 0): initial key = key1 | key2 (key2 when given). Otherwise
    // size1 random bytes (1..64; anything else gives 64). Starts an empty seed. False when the
    // random generator fails; the previous state is then kept.
    bool init(unsigned size1, const uint8_t* key1, unsigned size2, const uint8_t* key2);
    void append(unsigned n, const uint8_t* bytes);
    // Derives `length` bytes of key material. False (and no material) without a previous
    // `init`, for lengths prf+ cannot produce, or when an HMAC fails.
    bool complete(unsigned length);

    const uint8_t* initKey() const;
    unsigned initSize() const;
    void setPrf(Prf::prf_type_t type) { type_ = type; }
    Prf::prf_type_t prfType() const { return type_; }
    void reset(const uint8_t* bytes, unsigned n);

    const std::vector<uint8_t>& keyMaterial() const { return keyMaterial_; }

private:
    void clearMaterial();

    std::shared_ptr<SecretKeyImpl> impl_;
    std::vector<uint8_t> keyMaterial_;
    Prf::prf_type_t type_;
};

}  // namespace telvo
