#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/cryptocontext.h"

namespace telvo {

class KeyedHashImpl;

// Authenticates a handshake packet with the connection's key material. Construct, append any
// number of times, complete once, then read `string()` or `verify`.
class KeyedHash {
public:
    // 4 (HASH_SUM), 12 (HASH_SHA1, HASH_HMAC_SHA1) or 16 (HMAC-SHA256, 771) bytes.
    static unsigned size(CryptoContext::code_t code);

    // The key is `length` bytes of the key material from `offset` (length 0: all from offset).
    KeyedHash(const char* name, CryptoContext::code_t code, const SecretKey& key, unsigned length = 0,
              unsigned offset = 0);
    ~KeyedHash();
    KeyedHash(const KeyedHash&) = delete;
    KeyedHash& operator=(const KeyedHash&) = delete;

    void append(const uint8_t* data, unsigned n);
    // Appends the label (without its NUL; may be null) and finishes the value.
    void complete(const char* label);
    // True when the n bytes equal the value; compared in constant time. False before complete.
    bool verify(const uint8_t* data, unsigned n) const;
    unsigned size() const;
    // The value: its first size() bytes, once complete has run.
    const uint8_t* string() const;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<KeyedHashImpl> impl_;
};

}  // namespace telvo
