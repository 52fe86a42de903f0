#pragma once

#include <array>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/certificate.h"
#include "crypto/secretkey.h"
#include "crypto/shared_key_crypto_aes.h"
#include "util/buffer.h"

namespace telvo {

// Everything cryptographic about one connection: the suites in force, the own and the peer's
// certificates, the derived key material and the data-phase cipher.
//
// What the packet code uses:
//   - the suite codes and their sizes: valid, codeName, requiredLength, verificationLength;
//   - sealing and opening a CRYPTO payload body: encryptWithPrivateKey / encryptWithPublicKey
//     (codes 21 / 22, 38) and decryptWithRemotePublicKey / decryptWithPrivateKey;
//     encryptWithSharedKey / decryptWithSharedKey (8970: IV | ciphertext, trailer excluded);
//   - the integrity trailer over a whole encoded packet: insertSharedIntegrity /
//     verifySharedIntegrity (8970: 16-byte HMAC-SHA256, 10: 2-byte byte sum);
//   - dataCode, forwarder, hasSharedKeyCrypto(), and setUnconfirmedCertificate for a received
//     CERT payload.
class CryptoContext {
public:
    typedef uint32_t code_t;

    static constexpr code_t SIGN_W_NULL = 1;
    static constexpr code_t CRYPT_W_NULL = 2;
    static constexpr code_t HASH_SUM = 3;
    static constexpr code_t CRYPT_W_NULL_DATA = 10;
    static constexpr code_t SIGN_W_PRIVATE_PKCS1 = 21;
    static constexpr code_t CRYPT_W_PUBLIC_PKCS1 = 22;
    static constexpr code_t CRYPT_W_PUBLIC_OAEP = 38;
    static constexpr code_t HASH_SHA1 = 259;
    static constexpr code_t HASH_HMAC_SHA1 = 515;
    static constexpr code_t HASH_HMAC_SHA256 = 771;  // a keyed hash only; not a valid suite
    static constexpr code_t CRYPT_W_BF_HMAC_SHA1 = 4618;
    static constexpr code_t CRYPT_W_AES_CBC_HMAC_SHA256 = 8970;

    static bool valid(code_t code);
    static const char* codeName(code_t code);
    // Bytes a CRYPTO payload reserves after its code for n plaintext bytes, trailer included.
    static unsigned requiredLength(code_t code, unsigned n);
    // Size of the integrity trailer that ends a packet protected with the data code.
    static unsigned verificationLength(code_t code);

    static boost::shared_ptr<CryptoContext> create();
    static boost::shared_ptr<CryptoContext> createNullCrypto();
    // Key-pair self-test: sign/recover and encrypt/decrypt one block with the certificate.
    static bool verifyCertificate(const CertificatePtr& certificate);

    CryptoContext();
    ~CryptoContext();
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    void setHandshakeMode(bool on);
    // Takes 10, 4618 or 8970 as data code. The code usually comes from the peer's capability
    // list, so an unsupported one is refused (false, data code unchanged), and with
    // encryptionRequired anything but 8970 is refused: a peer cannot talk the connection down
    // to the unencrypted suite.
    bool setDataMode(code_t code, bool encryptionRequired = false);
    unsigned requiredKeyLength() const;

    bool verify(bool needRemote) const;
    bool isServer(bool needRemote) const;
    bool isClient(bool needRemote) const;

    // RSA-1024 in 128-byte blocks; each returns the output byte count or -1.
    int encryptWithPrivateKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out, unsigned outLength);
    // Only with the confirmed remote certificate, never with the unconfirmed one.
    int decryptWithRemotePublicKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out,
                                   unsigned outLength);
    int encryptWithPublicKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out, unsigned outLength);
    int decryptWithPrivateKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out, unsigned outLength);

    ByteVectorPtr encryptWithSharedKey(code_t code, const uint8_t* in, unsigned n);
    ByteVectorPtr decryptWithSharedKey(code_t code, const uint8_t* in, unsigned n);
    // Into the caller's memory: the length written, or -1 (see SharedKeyCrypto::encryptInto).
    int encryptWithSharedKey(code_t code, const uint8_t* in, unsigned n, uint8_t* out, unsigned room);
    int decryptWithSharedKey(code_t code, const uint8_t* in, unsigned n, uint8_t* out, unsigned room);
    // Over the whole packet, header included; the trailer's size, or -1.
    int insertSharedIntegrity(code_t code, uint8_t* packet, unsigned length);
    int verifySharedIntegrity(code_t code, const uint8_t* packet, unsigned length);

    bool initSharedKey(bool initiator);
    // Pre-shared keys: 96 bytes of key material as they are,
    bool initUtelvoSharedKey(bool initiator, BufAccess key);
    // HKDF-SHA256 (salt and info a, input key b) to 96 bytes,
    bool initUtelvoSharedKey(bool initiator, BufAccess a, BufAccess b);
    // the same with a = the text's bytes and b = the value,
    bool initUtelvoSharedKey(bool initiator, const std::string& text, const std::array<uint8_t, 16>& value);
    // and with a = both nonces and b = both randoms of the exchange.
    bool initUtelvoSharedKey(bool initiator, const SharedKeyHandshake& handshake);

    // The peer's certificate slots, guarded: the remote one is set once the handshake has
    // verified it; the unconfirmed one is what the last CERT payload carried.
    CertificatePtr getRemoteCertificate() const;
    void setRemoteCertificate(const CertificatePtr& certificate);
    CertificatePtr getUnconfirmedCertificate() const;
    void setUnconfirmedCertificate(const CertificatePtr& certificate);
    // The verified certificate becomes the remote one and the unconfirmed slot is cleared.
    void confirmRemoteCertificate(const CertificatePtr& certificate);

    bool hasSharedKeyCrypto() const;
    std::shared_ptr<SharedKeyCrypto> getSharedKeyCrypto() const;

    code_t signSPAttach;
    code_t signSPConnect;
    code_t cryptSPConnect;
    code_t hashCode;
    std::atomic<code_t> dataCode;
    bool forwarder;
    CertificatePtr localCertificate;
    bool initiator;
    SecretKey secretKey;

    friend std::ostream& operator<<(std::ostream& out, const CryptoContext& context);

private:
    bool installSharedKey(const std::vector<uint8_t>& material, bool initiatorSide);

    mutable std::mutex mutex_;  // the two peer certificate slots and the cipher slot
    CertificatePtr remoteCertificate_;
    CertificatePtr unconfirmedCertificate_;
    std::shared_ptr<SharedKeyCrypto> sharedKeyCrypto_;
};

typedef boost::shared_ptr<CryptoContext> CryptoContextPtr;

}  // namespace telvo
