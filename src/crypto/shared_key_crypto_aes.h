#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/openssl_types.h"

namespace telvo {

typedef std::shared_ptr<std::vector<uint8_t>> ByteVectorPtr;

// The data-phase cipher of a connection. Sending calls (encrypt, insertSharedIntegrity) and
// receiving calls (decrypt, verifySharedIntegrity) each have their own lock, so several io
// threads may send and receive on one connection at once.
class SharedKeyCrypto {
public:
    virtual ~SharedKeyCrypto() = default;
    // Into the caller's memory (a packet's own bytes): the length written, or -1 when it fails or
    // `room` is too small (see the suite for what it needs).
    virtual int encryptInto(const uint8_t* data, unsigned n, uint8_t* out, unsigned room) = 0;
    virtual int decryptInto(const uint8_t* data, unsigned n, uint8_t* out, unsigned room) = 0;
    // The same into a new vector; empty on failure.
    ByteVectorPtr encrypt(const uint8_t* data, unsigned n);
    ByteVectorPtr decrypt(const uint8_t* data, unsigned n);
    virtual bool insertSharedIntegrity(uint8_t* packet, unsigned length) = 0;
    virtual bool verifySharedIntegrity(const uint8_t* packet, unsigned length) = 0;
    virtual unsigned integritySize() const = 0;
};

// AES-128-CBC with a fresh IV per message and a 16-byte HMAC-SHA256 trailer over the whole
// packet. 96 bytes of key material, the same at both ends; the initiator sends with bytes 0-15
// (AES) and 32-63 (HMAC) and receives with 16-31 and 64-95, the responder the other way round.
class SharedKeyCryptoAES : public SharedKeyCrypto {
public:
    static constexpr unsigned keyMaterialSize = 96;
    static constexpr unsigned blockSize = 16;
    static constexpr unsigned trailerSize = 16;

    static std::shared_ptr<SharedKeyCryptoAES> create(const std::vector<uint8_t>& material, bool initiator);

    SharedKeyCryptoAES();
    ~SharedKeyCryptoAES() override;
    SharedKeyCryptoAES(const SharedKeyCryptoAES&) = delete;
    SharedKeyCryptoAES& operator=(const SharedKeyCryptoAES&) = delete;

    bool init(const std::vector<uint8_t>& material, bool initiator);

    // IV | ciphertext (PKCS#7 padded): 16 + (n & ~15) + 16 bytes, the room it needs.
    int encryptInto(const uint8_t* data, unsigned n, uint8_t* out, unsigned room) override;
    // The plaintext of IV | ciphertext (n bytes); the room needed is n, though the plaintext is
    // at least 17 bytes shorter.
    int decryptInto(const uint8_t* data, unsigned n, uint8_t* out, unsigned room) override;
    // Write / check the trailer in the last 16 bytes: HMAC-SHA256 over the bytes before it.
    bool insertSharedIntegrity(uint8_t* packet, unsigned length) override;
    bool verifySharedIntegrity(const uint8_t* packet, unsigned length) override;
    unsigned integritySize() const override { return trailerSize; }

    // The next IV: the next block of a secret-keyed AES-CBC stream; empty when neither that
    // stream nor the random generator can give one.
    std::optional<std::array<uint8_t, blockSize>> getIv();

private:
    // HMAC-SHA256 keyed once: the digest states after the key's inner and outer pads, copied for
    // every packet instead of keying (or restarting) a MAC context per packet.
    struct MacKey;
    bool nextIv(uint8_t* iv);
    static std::size_t trailer(const MacKey* mac, const uint8_t* packet, unsigned length, uint8_t* out);

    std::mutex sendMutex_;
    CipherCtxPtr encrypt_;
    CipherCtxPtr ivGenerator_;
    std::unique_ptr<MacKey> sendMac_;

    std::mutex receiveMutex_;
    CipherCtxPtr decrypt_;
    std::unique_ptr<MacKey> receiveMac_;
};

// The four random values that a pre-shared-key connection exchanges before its data phase.
// The initiator keeps its own two and takes the responder's from the device.
class SharedKeyHandshake {
public:
    typedef std::array<uint8_t, 32> Value;

    // Fills all four values from the cryptographic generator; valid() tells whether it worked.
    SharedKeyHandshake();

    bool valid() const { return valid_; }
    bool validateChallengeInInitiator(const uint8_t* echo) const;
    bool validateChallengeInResponder(const uint8_t* echo) const;

    Value initiatorNonce;
    Value responderNonce;
    Value initiatorRandom;
    Value responderRandom;

private:
    bool valid_;
};

}  // namespace telvo
