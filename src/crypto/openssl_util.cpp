/*
 * Wraps OpenSSL for the rest of the library, so that smart pointers own its objects and failures
 * come back as an empty pointer, false, zero or nullopt. An HMAC runs in a fixed order: newHmac
 * sets digest and key, updateHmac feeds the data in as many pieces as needed, finishHmac takes the
 * result, and restartHmac readies the same context for another message. OpenSSL's reasons for a
 * failure stay in the calling thread's error queue until openSSLErrorText collects them.
 */
#include "crypto/openssl_util.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

void OpenSSLFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void OpenSSLFree::operator()(X509* p) const noexcept { X509_free(p); }
void OpenSSLFree::operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
void OpenSSLFree::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
void OpenSSLFree::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }

std::string openSSLErrorText() {
    std::string text;
    char buffer[256];
    // ERR_get_error removes the entry it returns, oldest first, so this empties the queue: a
    // second call yields an empty string, and old errors don't show up in a later message.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        ERR_error_string_n(e, buffer, sizeof(buffer));
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text;
}

// The running time depends on n and not on where the buffers differ, so a MAC check does not
// reveal how many leading bytes matched.
bool constantTimeEqual(const void* a, const void* b, std::size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}

void cleanse(void* p, std::size_t n) {
    if (p != nullptr && n > 0) {
        // A plain memset just before a buffer is released may be optimised away; OPENSSL_cleanse
        // is not.
        OPENSSL_cleanse(p, n);
    }
}

HmacCtxPtr newHmac(const char* digest, const uint8_t* key, std::size_t keyLength) {
    static const uint8_t zeroKey = 0;
    // EVP_MAC_init takes a null key as "keep the key already set", which a new context does not
    // have, so an empty key is passed as a real one-byte buffer.
    if (key == nullptr || keyLength == 0) {
        key = &zeroKey;
        keyLength = 1;
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        return HmacCtxPtr();
    }
    HmacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context keeps its own reference
    if (!ctx) {
        return ctx;
    }
    OSSL_PARAM params[2];
    // Size 0 makes OpenSSL measure the name itself, so digest must be null-terminated.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
    params[1] = OSSL_PARAM_construct_end();
    if (EVP_MAC_init(ctx.get(), key, keyLength, params) != 1) {
        return HmacCtxPtr();
    }
    return ctx;
}

// With neither key nor parameters given, the context keeps those from newHmac and only the message
// starts again.
bool restartHmac(EVP_MAC_CTX* ctx) { return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1; }

bool updateHmac(EVP_MAC_CTX* ctx, const uint8_t* data, std::size_t length) {
    return length == 0 || EVP_MAC_update(ctx, data, length) == 1;
}

std::size_t finishHmac(EVP_MAC_CTX* ctx, uint8_t* out, std::size_t outSize) {
    std::size_t length = 0;
    if (EVP_MAC_final(ctx, out, &length, outSize) != 1) {
        return 0;
    }
    return length;
}

void openSSLSetup() {
    // Only the error texts are asked for explicitly (log lines quote them); everything else
    // OpenSSL loads on demand. The configuration file is left to the application.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void openSSLTeardown() {}

EvpPkeyPtr OpenSSLUtil::generateRsaPkey(unsigned bits) {
    if (RAND_status() != 1) {
        TLOG_ERROR << "Can't seed random";
        return EvpPkeyPtr();
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* exponent = BN_new();
    // The chain stops at the first failure, so ctx and exponent are checked before use. The set1
    // call copies the exponent, which is why BN_free below is right on success as well as on
    // failure.
    bool ok = ctx != nullptr && exponent != nullptr && BN_set_word(exponent, RSA_F4) == 1 &&
              EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
    BN_free(exponent);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        TLOG_ERROR << "Can't create RSA: " << openSSLErrorText();
        return EvpPkeyPtr();
    }
    TLOG_DEBUG << "Created new RSA key";
    return EvpPkeyPtr(key);
}

std::optional<Sha256::Digest> Sha256::sha256(const std::vector<uint8_t>& bytes) {
    return sha256(bytes.data(), bytes.size());
}

std::optional<Sha256::Digest> Sha256::sha256(const uint8_t* bytes, std::size_t length) {
    static const uint8_t none = 0;
    Digest digest;
    unsigned int size = 0;
    // An empty vector may hand over a null pointer, so a valid address replaces it; with length 0
    // that byte is never read.
    if (EVP_Digest(length == 0 ? &none : bytes, length, digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        TLOG_ERROR << "SHA-256 failed: " << openSSLErrorText();
        return std::nullopt;
    }
    return digest;
}

Sha256::Truncated Sha256::truncate(const Digest& digest) {
    Truncated t;
    std::copy(digest.begin(), digest.begin() + t.size(), t.begin());
    return t;
}

}  // namespace telvo
