#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/openssl_types.h"

namespace telvo {

// OpenSSL 3 initialises itself on first use and needs no lock table; these stay as the named
// points where the library hooks into OpenSSL's life cycle. The tear-down deliberately does
// not call OpenSSL's process-wide clean-up: the application or another library may still use
// OpenSSL after this library is unloaded.
void openSSLSetup();
void openSSLTeardown();

class OpenSSLUtil {
public:
    // A new RSA key pair with public exponent 65537, or empty on failure.
    static EvpPkeyPtr generateRsaPkey(unsigned bits);
};

class Sha256 {
public:
    typedef std::array<uint8_t, 32> Digest;
    typedef std::array<uint8_t, 16> Truncated;

    static std::optional<Digest> sha256(const std::vector<uint8_t>& bytes);
    static std::optional<Digest> sha256(const uint8_t* bytes, std::size_t length);
    // The first 16 bytes, the form fingerprints take on the wire.
    static Truncated truncate(const Digest& digest);
};

}  // namespace telvo
