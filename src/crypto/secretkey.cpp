/*
 * Builds a connection's key material in stages: init fixes the initial key, append collects seed
 * bytes in the order given, and complete runs prf+ over both. The first two live in a state held
 * through a shared pointer, so an append on one copy also changes the seed its siblings will use,
 * while a later init gives only the called object a new state. The result sits in each object's
 * own vector, which reset can also fill without any derivation.
 */
#include "crypto/secretkey.h"

#include "base/log.h"
#include "crypto/openssl_types.h"
#include "crypto/random.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

class SecretKeyImpl {
public:
    SecretKeyImpl(Prf::prf_type_t type, std::vector<uint8_t> initialKey)
        : prf(type), initialKey(std::move(initialKey)) {}
    ~SecretKeyImpl() {
        cleanse(initialKey.data(), initialKey.size());
        cleanse(seed.data(), seed.size());
    }
    SecretKeyImpl(const SecretKeyImpl&) = delete;
    SecretKeyImpl& operator=(const SecretKeyImpl&) = delete;

    Prf prf;
    std::vector<uint8_t> initialKey;
    std::vector<uint8_t> seed;
};

SecretKey::SecretKey(Prf::prf_type_t type) : type_(type) {}

SecretKey::SecretKey(const uint8_t* bytes, unsigned size) : type_(Prf::HMAC_SHA1) { reset(bytes, size); }

SecretKey::~SecretKey() { clearMaterial(); }

void SecretKey::clearMaterial() {
    cleanse(keyMaterial_.data(), keyMaterial_.size());
    keyMaterial_.clear();
}

bool SecretKey::init(unsigned size1, const uint8_t* key1, unsigned size2, const uint8_t* key2) {
    std::vector<uint8_t> initial;
    if (key1 != nullptr && size1 > 0) {
        initial.assign(key1, key1 + size1);
        if (key2 != nullptr && size2 > 0) {
            initial.insert(initial.end(), key2, key2 + size2);
        }
    } else {
        // Reached also by a non-null key1 with size1 0; key2 is then ignored. A size1 of 32 gives
        // 32 random bytes, while 0 or 65 gives 64.
        initial.resize(size1 >= 1 && size1 <= 64 ? size1 : 64);
        Random strong(true);
        if (strong.random(initial.data(), initial.size()) != 1) {
            TLOG_ERROR << "No initial key: random generator failed";
            return false;
        }
    }
    // The PRF type is taken here, so setPrf after init has no effect until the next init.
    impl_ = std::make_shared<SecretKeyImpl>(type_, std::move(initial));
    return true;
}

void SecretKey::append(unsigned n, const uint8_t* bytes) {
    if (!impl_) {
        TLOG_ERROR << "append before init of the secret key";
        return;
    }
    if (bytes != nullptr && n > 0) {
        impl_->seed.insert(impl_->seed.end(), bytes, bytes + n);
    }
}

bool SecretKey::complete(unsigned length) {
    clearMaterial();
    if (!impl_) {
        TLOG_ERROR << "complete before init of the secret key";
        return false;
    }
    if (impl_->seed.empty()) {
        TLOG_WARN << "no data appended before completing";
    }
    std::vector<uint8_t> material = impl_->prf.prfplus(impl_->initialKey, impl_->seed, length);
    if (material.size() != length) {
        TLOG_ERROR << "Key derivation failed";
        return false;
    }
    // The initial key and seed stay in place, so complete can run again with another length or
    // after more appends.
    keyMaterial_.swap(material);
    return true;
}

const uint8_t* SecretKey::initKey() const { return impl_ ? impl_->initialKey.data() : nullptr; }

unsigned SecretKey::initSize() const { return impl_ ? static_cast<unsigned>(impl_->initialKey.size()) : 0; }

void SecretKey::reset(const uint8_t* bytes, unsigned n) {
    // The old material is wiped before the copy, so bytes must not point into it.
    clearMaterial();
    if (bytes != nullptr && n > 0) {
        keyMaterial_.assign(bytes, bytes + n);
    }
}

}  // namespace telvo
