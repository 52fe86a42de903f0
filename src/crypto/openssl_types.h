#pragma once

// Owning handles for the few OpenSSL objects that cross this subsystem's headers. The OpenSSL
// types are only declared here so that users of certificates and contexts do not pull in the
// OpenSSL headers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace telvo {

struct OpenSSLFree {
    void operator()(EVP_PKEY* p) const noexcept;
    void operator()(X509* p) const noexcept;
    void operator()(EVP_MAC_CTX* p) const noexcept;
    void operator()(EVP_CIPHER_CTX* p) const noexcept;
    void operator()(EVP_MD_CTX* p) const noexcept;
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using HmacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpenSSLFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSSLFree>;
using DigestCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree>;

// OpenSSL's queued error texts of this thread, joined by "; ", and the queue emptied.
std::string openSSLErrorText();

// Equality of two byte ranges in time independent of their contents, for MACs, trailers and
// challenges that an attacker may probe byte by byte.
bool constantTimeEqual(const void* a, const void* b, std::size_t n);

// Overwrites memory that held secrets in a way the compiler cannot drop.
void cleanse(void* p, std::size_t n);

// A keyed HMAC context over the named digest ("SHA1", "SHA256"), or empty on failure. An empty
// key is accepted: HMAC pads keys with zeros, so it equals the one-byte key 0x00.
HmacCtxPtr newHmac(const char* digest, const uint8_t* key, std::size_t keyLength);
// Restarts an HMAC context with the key it already holds.
bool restartHmac(EVP_MAC_CTX* ctx);
bool updateHmac(EVP_MAC_CTX* ctx, const uint8_t* data, std::size_t length);
// Writes the full MAC (20 or 32 bytes) to out, which holds outSize bytes; returns its length or 0.
std::size_t finishHmac(EVP_MAC_CTX* ctx, uint8_t* out, std::size_t outSize);

}  // namespace telvo
