/*
 * Turns key material and appended data into a short authentication value, using one of four
 * algorithms picked by a numeric code. The constructor selects a slice of the key material and
 * builds the matching implementation, which absorbs the key before any data arrives. Appended
 * bytes then flow through the public object into that implementation, and completion writes the
 * digest into a shared result buffer. The value read or compared is a fixed-length prefix of that
 * buffer. Bad codes, short key material and failing digest calls stop through the fatal path,
 * while a failed comparison just returns false.
 */
#include "crypto/keyedhash.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "base/log.h"
#include "crypto/openssl_types.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

// One kind of keyed hash; the result buffer holds the full digest, of which the first
// `size` bytes are the value.
class KeyedHashImpl {
public:
    KeyedHashImpl(const KeyedHash& owner, unsigned size) : owner_(owner), size_(size) { result_.fill(0); }
    // Virtual because the owner deletes the implementation through this base type.
    virtual ~KeyedHashImpl() { cleanse(result_.data(), result_.size()); }
    KeyedHashImpl(const KeyedHashImpl&) = delete;
    KeyedHashImpl& operator=(const KeyedHashImpl&) = delete;

    unsigned size() const { return size_; }
    const uint8_t* string() const { return result_.data(); }
    virtual void append(const uint8_t* data, unsigned n) = 0;
    virtual void finish() = 0;

    // The flag is set only after finish() has returned, so verify() cannot compare against a
    // half-written result.
    void complete() {
        finish();
        completed_ = true;
    }

    // An unfinished value is all zero bytes (or a partial sum), never something to accept.
    bool verify(const uint8_t* data, unsigned n) const {
        if (!completed_) {
            TLOG_ERROR << owner_.name() << "verify before complete";
            return false;
        }
        // The length must match exactly: a correct 4-byte prefix of a 12-byte value is refused,
        // not compared over 4 bytes.
        if (n != size_ || data == nullptr) {
            TLOG_TRACE << owner_.name() << "len != size()";
            return false;
        }
        return constantTimeEqual(data, result_.data(), n);
    }

protected:
    [[noreturn]] void fatal(const char* what) const { TELVO_FATAL_STOP(owner_.name() << what); }

    // Stays valid because the owner holds this object and can be neither copied nor moved.
    const KeyedHash& owner_;
    const unsigned size_;
    // Must hold the whole digest, not just the value: SHA-1 writes 20 bytes here although only 12
    // count.
    std::array<uint8_t, 64> result_;

private:
    bool completed_ = false;
};

namespace {

class KeyedHashSum : public KeyedHashImpl {
public:
    KeyedHashSum(const KeyedHash& owner, const uint8_t* key, unsigned keyLength) : KeyedHashImpl(owner, 4) {
        append(key, keyLength);
    }
    void append(const uint8_t* data, unsigned n) override {
        for (unsigned i = 0; i < n; ++i) {
            sum_ += data[i];
        }
    }
    void finish() override {
        // Most significant byte first, modulo 2^32. Key bytes 1 and 2 with data byte 255 sum to
        // 258, stored as 0, 0, 1, 2.
        result_[0] = static_cast<uint8_t>(sum_ >> 24);
        result_[1] = static_cast<uint8_t>(sum_ >> 16);
        result_[2] = static_cast<uint8_t>(sum_ >> 8);
        result_[3] = static_cast<uint8_t>(sum_);
    }

private:
    uint32_t sum_ = 0;
};

// SHA-1 over key | data, cut to 12 bytes.
class KeyedHashSha1 : public KeyedHashImpl {
public:
    KeyedHashSha1(const KeyedHash& owner, const uint8_t* key, unsigned keyLength)
        : KeyedHashImpl(owner, 12), ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
            fatal("EVP_DigestInit_ex");
        }
        append(key, keyLength);
    }
    void append(const uint8_t* data, unsigned n) override {
        if (n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) {
            fatal("EVP_DigestUpdate");
        }
    }
    void finish() override {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), result_.data(), &length) != 1 || length != 20) {
            fatal("EVP_DigestFinal_ex");
        }
    }

private:
    DigestCtxPtr ctx_;
};

// HMAC over SHA-1 (cut to 12 bytes) or SHA-256 (cut to 16 bytes).
class KeyedHashHmac : public KeyedHashImpl {
public:
    KeyedHashHmac(const KeyedHash& owner, const char* digest, unsigned fullSize, unsigned size, const uint8_t* key,
                  unsigned keyLength)
        : KeyedHashImpl(owner, size), fullSize_(fullSize), ctx_(newHmac(digest, key, keyLength)) {
        if (!ctx_) {
            fatal("HMAC_Init_ex");
        }
    }
    void append(const uint8_t* data, unsigned n) override {
        if (!updateHmac(ctx_.get(), data, n)) {
            fatal("HMAC_Update");
        }
    }
    void finish() override {
        const std::size_t length = finishHmac(ctx_.get(), result_.data(), result_.size());
        // Compares with the uncut digest size, 32 for SHA-256 and not 16. A failure, reported as
        // length 0, is caught here too.
        if (length != fullSize_) {
            TELVO_FATAL_STOP(owner_.name() << "tmp != SIZEKEY " << length);
        }
    }

private:
    const unsigned fullSize_;
    HmacCtxPtr ctx_;
};

}  // namespace

// These sizes must stay equal to the ones the implementations are built with, since callers can
// ask for a size without having an object.
unsigned KeyedHash::size(CryptoContext::code_t code) {
    switch (code) {
        case CryptoContext::HASH_SUM:
            return 4;
        case CryptoContext::HASH_SHA1:
        case CryptoContext::HASH_HMAC_SHA1:
            return 12;
        case CryptoContext::HASH_HMAC_SHA256:
            return 16;
        default:
            TELVO_FATAL_STOP("Illegal hashing algorithm");
    }
}

KeyedHash::KeyedHash(const char* name, CryptoContext::code_t code, const SecretKey& key, unsigned length,
                     unsigned offset)
    : name_(name != nullptr ? name : "") {
    const std::vector<uint8_t>& material = key.keyMaterial();
    // Widening offset first keeps a large sum from wrapping in 32 bits. With 96 bytes of material
    // and offset 90, length 6 passes and 7 stops.
    if (static_cast<std::size_t>(offset) + length > material.size() || offset > material.size()) {
        TELVO_FATAL_STOP(name_ << "Not Enough key material: " << offset << "+" << length << ">" << material.size());
    }
    const unsigned keyLength = length != 0 ? length : static_cast<unsigned>(material.size() - offset);
    const uint8_t* keyBytes = material.data() + offset;
    // Added before the implementation exists, because its constructor may already log a failure
    // using this name.
    name_ += ": ";
    switch (code) {
        case CryptoContext::HASH_SUM:
            impl_.reset(new KeyedHashSum(*this, keyBytes, keyLength));
            break;
        case CryptoContext::HASH_SHA1:
            impl_.reset(new KeyedHashSha1(*this, keyBytes, keyLength));
            break;
        case CryptoContext::HASH_HMAC_SHA1:
            impl_.reset(new KeyedHashHmac(*this, "SHA1", 20, 12, keyBytes, keyLength));
            break;
        case CryptoContext::HASH_HMAC_SHA256:
            impl_.reset(new KeyedHashHmac(*this, "SHA256", 32, 16, keyBytes, keyLength));
            break;
        default:
            TELVO_FATAL_STOP(name_ << "Illegal hashing algorithm");
    }
}

// Defined here because deleting the implementation needs its complete type, which the header only
// declares.
KeyedHash::~KeyedHash() = default;

void KeyedHash::append(const uint8_t* data, unsigned n) {
    if (data != nullptr && n > 0) {
        impl_->append(data, n);
    }
}

void KeyedHash::complete(const char* label) {
    if (label != nullptr) {
        // The label becomes part of the hashed data, so both sides must finish with the same one
        // to get equal values.
        append(reinterpret_cast<const uint8_t*>(label), static_cast<unsigned>(std::strlen(label)));
    }
    impl_->complete();
}

bool KeyedHash::verify(const uint8_t* data, unsigned n) const { return impl_->verify(data, n); }

unsigned KeyedHash::size() const { return impl_->size(); }

const uint8_t* KeyedHash::string() const { return impl_->string(); }

}  // namespace telvo
