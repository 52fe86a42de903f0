// The trailer's keyed digest copies SHA-256 states, which only the low-level digest interface
// offers without an allocation per copy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/shared_key_crypto_aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

#include "base/log.h"
#include "crypto/random.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// A cipher context keyed for AES-128-CBC in one direction; the IV is given per message.
CipherCtxPtr newAesContext(const uint8_t* key, bool encrypting) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The first call only selects the cipher, so that its key length can be checked before the
    // second reads 16 bytes from a pointer that carries no length. Later calls pass just an IV and
    // go on using this key.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, nullptr, nullptr, encrypting ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(SharedKeyCryptoAES::blockSize) ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nullptr, encrypting ? 1 : 0) != 1) {
        return CipherCtxPtr();
    }
    return ctx;
}

}  // namespace

// HMAC is H(outer pad | H(inner pad | message)). Each pad fills exactly one 64-byte SHA-256 block,
// so the state after it depends on the key alone and can be computed once, before any message is
// known.
struct SharedKeyCryptoAES::MacKey {
    SHA256_CTX inner;
    SHA256_CTX outer;
    // Overwrites the object as raw bytes, which works because it holds only plain digest states. A
    // member that owns memory would be destroyed after its pointer had been zeroed.
    ~MacKey() { cleanse(this, sizeof *this); }

    // The key (at most one SHA-256 block, as the key material gives it) padded as HMAC pads it.
    static std::unique_ptr<MacKey> make(const uint8_t* key, std::size_t length) {
        if (length > SHA256_CBLOCK) return nullptr;
        uint8_t innerPad[SHA256_CBLOCK];
        uint8_t outerPad[SHA256_CBLOCK];
        for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) {
            // HMAC extends a short key with zeros: for a 32-byte key, bytes 32 to 63 of the pads
            // are plain 0x36 and 0x5c.
            const uint8_t k = i < length ? key[i] : 0;
            innerPad[i] = static_cast<uint8_t>(k ^ 0x36);
            outerPad[i] = static_cast<uint8_t>(k ^ 0x5c);
        }
        auto mac = std::make_unique<MacKey>();
        const bool ok = SHA256_Init(&mac->inner) == 1 && SHA256_Update(&mac->inner, innerPad, sizeof innerPad) == 1 &&
                        SHA256_Init(&mac->outer) == 1 && SHA256_Update(&mac->outer, outerPad, sizeof outerPad) == 1;
        cleanse(innerPad, sizeof innerPad);
        cleanse(outerPad, sizeof outerPad);
        return ok ? std::move(mac) : nullptr;
    }
};

std::shared_ptr<SharedKeyCryptoAES> SharedKeyCryptoAES::create(const std::vector<uint8_t>& material,
                                                               bool initiator) {
    auto crypto = std::make_shared<SharedKeyCryptoAES>();
    if (!crypto->init(material, initiator)) {
        return std::shared_ptr<SharedKeyCryptoAES>();
    }
    return crypto;
}

SharedKeyCryptoAES::SharedKeyCryptoAES() = default;
SharedKeyCryptoAES::~SharedKeyCryptoAES() = default;

// Builds all parts in locals and installs them only when every one exists, so a failed call on a
// keyed object leaves its earlier keys working. Material beyond the first 96 bytes is ignored.
bool SharedKeyCryptoAES::init(const std::vector<uint8_t>& material, bool initiator) {
    if (material.size() < keyMaterialSize) {
        return false;
    }
    const uint8_t* m = material.data();
    // The four choices must stay mirrored between the roles: the initiator's send offset 32 is the
    // responder's receive offset, and a mismatch would make every trailer check fail.
    const uint8_t* sendKey = initiator ? m : m + 16;
    const uint8_t* receiveKey = initiator ? m + 16 : m;
    const uint8_t* sendMacKey = initiator ? m + 32 : m + 64;
    const uint8_t* receiveMacKey = initiator ? m + 64 : m + 32;

    // The first 16 random bytes key the IV generator and the last 16 are its starting chain block.
    // They are independent of the connection's material, so the two ends produce unrelated IVs.
    std::array<uint8_t, 2 * blockSize> generatorSeed;
    Random strong(true);
    if (strong.random(generatorSeed.data(), generatorSeed.size()) != 1) {
        return false;
    }
    CipherCtxPtr generator(EVP_CIPHER_CTX_new());
    bool ok = generator &&
              EVP_EncryptInit_ex(generator.get(), EVP_aes_128_cbc(), nullptr, generatorSeed.data(),
                                 generatorSeed.data() + blockSize) == 1 &&
              EVP_CIPHER_CTX_set_padding(generator.get(), 0) == 1;
    // The context keeps its own copy of key and chain block, so the seed is wiped here whether or
    // not the setup worked.
    cleanse(generatorSeed.data(), generatorSeed.size());

    std::unique_ptr<MacKey> sendMac = MacKey::make(sendMacKey, 32);
    std::unique_ptr<MacKey> receiveMac = MacKey::make(receiveMacKey, 32);
    CipherCtxPtr enc = newAesContext(sendKey, true);
    CipherCtxPtr dec = newAesContext(receiveKey, false);
    if (!ok || !sendMac || !receiveMac || !enc || !dec) {
        TLOG_ERROR << "Can't set up the AES keys: " << openSSLErrorText();
        return false;
    }
    // std::lock takes both mutexes without a deadlock whatever order another thread uses, and the
    // guards only take over the release. Holding both means that no sending or receiving call sees
    // a half-replaced set of keys.
    std::lock(sendMutex_, receiveMutex_);
    std::lock_guard<std::mutex> sendLock(sendMutex_, std::adopt_lock);
    std::lock_guard<std::mutex> receiveLock(receiveMutex_, std::adopt_lock);
    encrypt_ = std::move(enc);
    ivGenerator_ = std::move(generator);
    sendMac_ = std::move(sendMac);
    decrypt_ = std::move(dec);
    receiveMac_ = std::move(receiveMac);
    return true;
}

// The caller must hold sendMutex_, because each call moves the generator's chain state on.
bool SharedKeyCryptoAES::nextIv(uint8_t* iv) {
    // CBC encrypts the XOR of the input and the previous output block. With zeros as input, each
    // IV is therefore the AES encryption of the one before it under the generator's key.
    static const uint8_t zeros[blockSize] = {};
    int length = 0;
    if (ivGenerator_ && EVP_EncryptUpdate(ivGenerator_.get(), iv, &length, zeros, blockSize) == 1 &&
        length == static_cast<int>(blockSize)) {
        return true;
    }
    TLOG_ERROR << "Failed to generate iv data, fallback to slow method: " << openSSLErrorText();
    return RAND_bytes(iv, blockSize) == 1;
}

std::optional<std::array<uint8_t, SharedKeyCryptoAES::blockSize>> SharedKeyCryptoAES::getIv() {
    std::array<uint8_t, blockSize> iv{};
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!nextIv(iv.data())) {
        return std::nullopt;
    }
    return iv;
}

ByteVectorPtr SharedKeyCrypto::encrypt(const uint8_t* data, unsigned n) {
    // Keeps n + 32 within int, the type of the OpenSSL lengths and of encryptInto's result.
    if (n > static_cast<unsigned>(INT_MAX) - 2 * SharedKeyCryptoAES::blockSize) return ByteVectorPtr();
    // The two extra blocks hold the IV and the largest possible padding. For n = 20 this allocates
    // 52 bytes, encryptInto returns 16 + 32 = 48, and the vector is cut to 48.
    auto out = std::make_shared<std::vector<uint8_t>>(n + 2 * SharedKeyCryptoAES::blockSize);
    const int r = encryptInto(data, n, out->data(), static_cast<unsigned>(out->size()));
    if (r < 0) return ByteVectorPtr();
    out->resize(static_cast<std::size_t>(r));
    return out;
}

ByteVectorPtr SharedKeyCrypto::decrypt(const uint8_t* data, unsigned n) {
    auto out = std::make_shared<std::vector<uint8_t>>(n);
    const int r = decryptInto(data, n, out->data(), n);
    if (r < 0) return ByteVectorPtr();
    out->resize(static_cast<std::size_t>(r));
    return out;
}

int SharedKeyCryptoAES::encryptInto(const uint8_t* data, unsigned n, uint8_t* out, unsigned room) {
    // The limit on n is tested before the room sum, which could otherwise wrap around. An empty
    // message is accepted and takes 32 bytes: the IV and one full block of padding.
    if ((data == nullptr && n > 0) || out == nullptr || n > static_cast<unsigned>(INT_MAX) - 2 * blockSize ||
        room < blockSize + (n & ~(blockSize - 1)) + blockSize) {
        return -1;
    }
    uint8_t* p = out;
    // Held from the IV to the final block, since both contexts carry state between calls and a
    // second sender would mix its data into this message.
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!encrypt_ || !nextIv(p)) {
        return -1;
    }
    int updated = 0;
    int finished = 0;
    // Null cipher and key keep those set by init; only the IV just written to the output is new.
    // This also restarts the context if the previous message failed halfway.
    if (EVP_EncryptInit_ex(encrypt_.get(), nullptr, nullptr, nullptr, p) != 1 ||
        EVP_EncryptUpdate(encrypt_.get(), p + blockSize, &updated, data, static_cast<int>(n)) != 1) {
        TLOG_ERROR << "EVP_EncryptUpdate: " << openSSLErrorText();
        return -1;
    }
    // Writes the padded last block. For n = 32 the update has written 32 bytes and this adds 16 of
    // pure padding, 64 in all with the IV.
    if (EVP_EncryptFinal_ex(encrypt_.get(), p + blockSize + updated, &finished) != 1) {
        TLOG_ERROR << "EVP_EncryptFinal_ex: " << openSSLErrorText();
        return -1;
    }
    return static_cast<int>(blockSize) + updated + finished;
}

int SharedKeyCryptoAES::decryptInto(const uint8_t* data, unsigned n, uint8_t* out, unsigned room) {
    // The cipher may write up to a block more than it keeps: the room is the whole input's length.
    if (data == nullptr || out == nullptr || n < blockSize || n > static_cast<unsigned>(INT_MAX) || room < n) {
        return -1;
    }
    // The input must end with the ciphertext; the packet's trailer is checked separately by
    // verifySharedIntegrity. An input of just the IV gives length 0 here and fails in the final
    // step, which needs at least one block.
    const int cipherLength = static_cast<int>(n - blockSize);
    int updated = 0;
    int finished = 0;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    if (!decrypt_ || EVP_DecryptInit_ex(decrypt_.get(), nullptr, nullptr, nullptr, data) != 1) {
        TLOG_ERROR << "EVP_DecryptInit_ex: " << openSSLErrorText();
        return -1;
    }
    // With padding on, the cipher holds back the last block, because only the final call can tell
    // how much of it is padding.
    if (EVP_DecryptUpdate(decrypt_.get(), out, &updated, data + blockSize, cipherLength) != 1) {
        TLOG_ERROR << "EVP_DecryptUpdate: " << openSSLErrorText();
        cleanse(out, n);
        return -1;
    }
    if (EVP_DecryptFinal_ex(decrypt_.get(), out + updated, &finished) != 1) {
        TLOG_ERROR << "EVP_DecryptFinal_ex: " << openSSLErrorText();
        // The earlier blocks are already in the caller's memory as plaintext, so they are wiped
        // before the failure is reported.
        cleanse(out, n);
        return -1;
    }
    return updated + finished;
}

// Needs length >= trailerSize, which both callers check, since the subtraction is unsigned. It
// writes the full 32-byte digest to out and returns 32, or 0 on failure.
std::size_t SharedKeyCryptoAES::trailer(const MacKey* mac, const uint8_t* packet, unsigned length, uint8_t* out) {
    bool ok = false;
    if (mac != nullptr) {
        uint8_t innerDigest[SHA256_DIGEST_LENGTH];
        // Finishing a digest uses up its state, so the work is done on copies and the keyed
        // originals stay ready for the next packet.
        SHA256_CTX inner = mac->inner;
        SHA256_CTX outer = mac->outer;
        ok = SHA256_Update(&inner, packet, length - trailerSize) == 1 && SHA256_Final(innerDigest, &inner) == 1 &&
             SHA256_Update(&outer, innerDigest, sizeof innerDigest) == 1 && SHA256_Final(out, &outer) == 1;
        cleanse(&inner, sizeof inner);
        cleanse(&outer, sizeof outer);
        cleanse(innerDigest, sizeof innerDigest);
    }
    if (!ok) {
        TLOG_ERROR << "HMAC of the packet trailer failed: " << openSSLErrorText();
        return 0;
    }
    return SHA256_DIGEST_LENGTH;
}

// Has to be the last change to a packet: altering any byte before the trailer afterwards makes the
// check at the other end fail.
bool SharedKeyCryptoAES::insertSharedIntegrity(uint8_t* packet, unsigned length) {
    if (packet == nullptr || length < trailerSize) {
        return false;
    }
    uint8_t mac[32];
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (trailer(sendMac_.get(), packet, length, mac) != sizeof(mac)) {
        return false;
    }
    // Keeps the first half of the digest. In a 100-byte packet, bytes 0 to 83 are covered and
    // bytes 84 to 99 receive it.
    std::memcpy(packet + length - trailerSize, mac, trailerSize);
    return true;
}

bool SharedKeyCryptoAES::verifySharedIntegrity(const uint8_t* packet, unsigned length) {
    if (packet == nullptr || length < trailerSize) {
        return false;
    }
    uint8_t mac[32];
    // The receive lock keeps init from replacing the MAC key while its states are being copied.
    std::lock_guard<std::mutex> lock(receiveMutex_);
    if (trailer(receiveMac_.get(), packet, length, mac) != sizeof(mac)) {
        return false;
    }
    return constantTimeEqual(mac, packet + length - trailerSize, trailerSize);
}

SharedKeyHandshake::SharedKeyHandshake() : valid_(false) {
    Random strong(true);
    // The first failed draw skips the rest, so the four values may be used only when valid() is
    // true.
    valid_ = strong.random(initiatorNonce.data(), initiatorNonce.size()) == 1 &&
             strong.random(responderNonce.data(), responderNonce.size()) == 1 &&
             strong.random(initiatorRandom.data(), initiatorRandom.size()) == 1 &&
             strong.random(responderRandom.data(), responderRandom.size()) == 1;
}

// The echo is compared with the nonce this side sent out. It carries no length, so the caller must
// provide 32 readable bytes.
bool SharedKeyHandshake::validateChallengeInInitiator(const uint8_t* echo) const {
    return echo != nullptr && constantTimeEqual(echo, initiatorNonce.data(), initiatorNonce.size());
}

bool SharedKeyHandshake::validateChallengeInResponder(const uint8_t* echo) const {
    return echo != nullptr && constantTimeEqual(echo, responderNonce.data(), responderNonce.size());
}

}  // namespace telvo
