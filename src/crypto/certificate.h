#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/openssl_types.h"
#include "crypto/openssl_util.h"

namespace telvo {

// One X.509 certificate, optionally with its RSA private key, and the identities derived from
// it. Immutable after construction, so any thread may read it.
class Certificate : public std::enable_shared_from_this<Certificate> {
public:
    typedef uint8_t type_t;

    static std::shared_ptr<Certificate> createFromFile(const std::string& path, bool quiet);
    static std::shared_ptr<Certificate> createFromFileWithKey(const std::string& certPath, const std::string& keyPath,
                                                              const std::string& password, bool quiet);
    static std::shared_ptr<Certificate> createFromPemString(const std::string& pem);
    static std::shared_ptr<Certificate> createFromPemStringWithKey(const std::string& certPem,
                                                                   const std::string& keyPem,
                                                                   const std::string& password);
    // PEM texts read up to their first NUL.
    static std::shared_ptr<Certificate> createFromBase64(const char* text);
    static std::shared_ptr<Certificate> createFromBase64WithKey(const char* certText, const char* keyText,
                                                                const std::string& password);
    // Exactly one DER certificate of `length` bytes.
    static std::shared_ptr<Certificate> createFromDER(const uint8_t* data, unsigned length, type_t type);

    // Takes ownership of both; the key may be empty.
    Certificate(X509Ptr x509, EvpPkeyPtr privateKey, type_t type);
    virtual ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Holds the X.509 certificate or its DER bytes.
    bool isSet() const { return x509_ != nullptr || !der_.empty(); }
    bool hasX509() const { return x509_ != nullptr; }
    bool hasPrivateKey() const { return privateKey_ != nullptr; }

    bool isSelfSigned() const;
    // Self-signed, or exactly one e-mail address (subject and alternative names together).
    bool isClient() const;
    std::string getNID(int nid) const;
    std::string getEmail() const;
    const std::string& getUserId() const { return userId_; }
    const std::string& getServerPeerId() const { return serverPeerId_; }
    bool verifySelfSigned() const;
    bool DERcompare(const Certificate& other) const;
    bool verifyKey() const;
    // The certificate's RSA public key, owned by the caller; empty on failure.
    EvpPkeyPtr publicKey() const;
    // SHA-256 of the DER public key (the subjectPublicKey bit string contents).
    std::optional<Sha256::Digest> fingerprint() const;
    bool saveToFile(const std::string& path) const;

    type_t type() const { return type_; }
    const std::vector<uint8_t>& getDER() const { return der_; }
    // Borrowed handles for the profile code; owned by this object.
    X509* x509() const { return x509_.get(); }
    EVP_PKEY* privateKey() const { return privateKey_.get(); }

    friend std::ostream& operator<<(std::ostream& out, const Certificate& certificate);

private:
    X509Ptr x509_;
    EvpPkeyPtr privateKey_;
    std::vector<uint8_t> der_;
    type_t type_;
    std::string userId_;
    std::string serverPeerId_;
};

typedef std::shared_ptr<Certificate> CertificatePtr;

// The trusted roots of one application.
class CertificateRootStore {
public:
    bool insert(const CertificatePtr& certificate);
    bool replaceAll(const std::vector<CertificatePtr>& certificates);
    std::vector<CertificatePtr> getAllCerts() const;
    // Chain verification of the certificate against the roots, at the current time.
    bool verify(const CertificatePtr& certificate) const;

private:
    mutable std::mutex mutex_;
    std::vector<CertificatePtr> roots_;
};

}  // namespace telvo
