/*
 * Turns certificates and RSA private keys from files, PEM text or DER into Certificate objects,
 * and checks them. The PEM factories wrap their input in a memory BIO, parse it and pass the
 * result through make to the constructor, which stores the DER form and the ids once. OpenSSL's
 * error queue outlives a call, so failures are read or cleared close to where they arise.
 * CertificateRootStore guards its list of roots with a mutex and verifies a certificate against
 * that list.
 */
#include "crypto/certificate.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "util/file_utils.h"
#include "util/util.h"

TELVO_LOG_MODULE(CRYPTO);

namespace telvo {

namespace {

struct BioFree {
    // Drops BIO_free's result; saveToFile needs it and so frees its BIO by hand.
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never lets OpenSSL fall back to asking for a pass phrase on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

// OpenSSL's pass phrase callback; `user` is the std::string that readPrivateKey passes. The result
// is a byte count, so no NUL is added: a 5-byte password returns 5, and one longer than `size` is
// cut to `size`.
int givenPassword(char* buffer, int size, int, void* user) {
    const auto* password = static_cast<const std::string*>(user);
    if (password == nullptr || size <= 0) {
        return 0;
    }
    const int n = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
    std::memcpy(buffer, password->data(), static_cast<std::size_t>(n));
    return n;
}

BioPtr memoryBio(const char* data, std::size_t length) {
    // BIO_new_mem_buf takes an int and reads a negative length as "use strlen", so a larger size
    // must not reach the cast. The BIO reads the caller's bytes in place without copying them.
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return BioPtr();
    }
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(length)));
}

// A file of the store, read through the shared safe open (a FIFO or device at the path is
// reported and left alone). `content` backs the BIO and must outlive it.
BioPtr fileBio(const std::string& path, std::string& content) {
    std::string reason;
    if (!readFileReporting(path, content, &reason)) {
        TLOG_DEBUG << "Can't open " << printable(path) << ": " << reason;
        return BioPtr();
    }
    return memoryBio(content.data(), content.size());
}

// Wipes a private key's file content once it is parsed.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// Takes the first certificate block only; anything after it is not read. On null the reason is in
// OpenSSL's error queue, which the callers read or clear.
X509Ptr readCertificate(BIO* bio) { return X509Ptr(PEM_read_bio_X509(bio, nullptr, noPassword, nullptr)); }

// A PEM private key (traditional or PKCS#8, encrypted or not); only RSA keys are taken.
EvpPkeyPtr readPrivateKey(BIO* bio, const std::string& password) {
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, givenPassword, const_cast<std::string*>(&password)));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        // The parse itself succeeded, so without this entry the queue would hold no reason for the
        // null result.
        ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT, "private key is not an RSA key");
        return EvpPkeyPtr();
    }
    return key;
}

std::shared_ptr<Certificate> make(X509Ptr x509, EvpPkeyPtr key, Certificate::type_t type) {
    return std::make_shared<Certificate>(std::move(x509), std::move(key), type);
}

}  // namespace

std::shared_ptr<Certificate> Certificate::createFromFile(const std::string& path, bool quiet) {
    if (!quiet) {
        TLOG_TRACE << "opening certfile: " << printable(path);
    }
    // Declared before the BIO, which points into it, so that it is destroyed after it.
    std::string content;
    BioPtr bio = fileBio(path, content);
    if (!bio) {
        ERR_clear_error();
        if (!quiet) {
            TLOG_ERROR << "Can't read certificate file: " << printable(path);
        }
        return nullptr;
    }
    X509Ptr x509 = readCertificate(bio.get());
    std::string error = openSSLErrorText();
    if (!x509) {
        if (!quiet) {
            TLOG_ERROR << "Can't create X509 from file: " << printable(path) << " error: " << error;
        }
        return nullptr;
    }
    return make(std::move(x509), EvpPkeyPtr(), 1);
}

std::shared_ptr<Certificate> Certificate::createFromFileWithKey(const std::string& certPath,
                                                                const std::string& keyPath,
                                                                const std::string& password, bool quiet) {
    std::shared_ptr<Certificate> plain = createFromFile(certPath, quiet);
    if (!plain) {
        return nullptr;
    }
    if (!quiet) {
        TLOG_TRACE << "opening keyfile:  " << printable(keyPath);
    }
    Wiped content;
    BioPtr bio = fileBio(keyPath, content.text);
    EvpPkeyPtr key = bio ? readPrivateKey(bio.get(), password) : EvpPkeyPtr();
    std::string error = openSSLErrorText();
    if (!key) {
        if (!quiet) {
            TLOG_ERROR << "Can't read private key file: " << printable(keyPath) << " error: " << error;
        }
        return nullptr;
    }
    // The certificate is moved out of `plain`, which nobody else holds and which ends here; the
    // new object works out DER and ids again. Whether key and certificate belong together is not
    // tested here; verifyKey does that.
    return make(std::move(plain->x509_), std::move(key), 1);
}

std::shared_ptr<Certificate> Certificate::createFromPemString(const std::string& pem) {
    BioPtr bio = memoryBio(pem.data(), pem.size());
    X509Ptr x509 = bio ? readCertificate(bio.get()) : X509Ptr();
    std::string error = openSSLErrorText();
    if (!x509) {
        TLOG_ERROR << "Can't create X509 from pem data: " << error;
        return nullptr;
    }
    return make(std::move(x509), EvpPkeyPtr(), 1);
}

std::shared_ptr<Certificate> Certificate::createFromPemStringWithKey(const std::string& certPem,
                                                                     const std::string& keyPem,
                                                                     const std::string& password) {
    std::shared_ptr<Certificate> plain = createFromPemString(certPem);
    if (!plain) {
        return nullptr;
    }
    BioPtr bio = memoryBio(keyPem.data(), keyPem.size());
    EvpPkeyPtr key = bio ? readPrivateKey(bio.get(), password) : EvpPkeyPtr();
    std::string error = openSSLErrorText();
    if (!key) {
        TLOG_ERROR << error;
        return nullptr;
    }
    return make(std::move(plain->x509_), std::move(key), 1);
}

// Reads PEM, not bare base64: without the BEGIN and END lines the result is null. The text must
// end in NUL, as strlen measures it.
std::shared_ptr<Certificate> Certificate::createFromBase64(const char* text) {
    if (text == nullptr || *text == '\0') {
        TLOG_DEBUG << "No string given as base64";
        return nullptr;
    }
    BioPtr bio = memoryBio(text, std::strlen(text));
    if (!bio) {
        ERR_clear_error();
        TLOG_ERROR << "Can't create memory BIO from: " << printable(text);
        return nullptr;
    }
    X509Ptr x509 = readCertificate(bio.get());
    ERR_clear_error();
    if (!x509) {
        TLOG_ERROR << "Can't create X509 from memory BIO from: " << printable(text);
        return nullptr;
    }
    return make(std::move(x509), EvpPkeyPtr(), 1);
}

// A certificate whose key is missing or unreadable gives null, never a Certificate without the
// key.
std::shared_ptr<Certificate> Certificate::createFromBase64WithKey(const char* certText, const char* keyText,
                                                                  const std::string& password) {
    std::shared_ptr<Certificate> plain = createFromBase64(certText);
    if (!plain) {
        return nullptr;
    }
    if (keyText == nullptr || *keyText == '\0') {
        TLOG_DEBUG << "No string given as base64";
        return nullptr;
    }
    BioPtr bio = memoryBio(keyText, std::strlen(keyText));
    EvpPkeyPtr key = bio ? readPrivateKey(bio.get(), password) : EvpPkeyPtr();
    ERR_clear_error();
    if (!key) {
        return nullptr;
    }
    return make(std::move(plain->x509_), std::move(key), 1);
}

std::shared_ptr<Certificate> Certificate::createFromDER(const uint8_t* data, unsigned length, type_t type) {
    if (data == nullptr || length == 0 || length > static_cast<unsigned>(INT_MAX)) {
        return nullptr;
    }
    // d2i_X509 moves `p` past what it parsed. Requiring it to stop exactly at the end refuses
    // trailing bytes: an 800-byte certificate passed with length 803 leaves `p` three bytes short
    // and gives null.
    const unsigned char* p = data;
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(length)));
    ERR_clear_error();
    if (!x509 || p != data + length) {
        TLOG_ERROR << "Can't convert DER --> X509";
        return nullptr;
    }
    return make(std::move(x509), EvpPkeyPtr(), type);
}

Certificate::Certificate(X509Ptr x509, EvpPkeyPtr privateKey, type_t type)
    : x509_(std::move(x509)), privateKey_(std::move(privateKey)), type_(type) {
    if (!x509_) {
        TLOG_ERROR << "X509 data not found";
        return;
    }
    // The first call only measures; the second writes and moves its pointer, hence the separate
    // `p`. If the lengths differ, der_ is emptied so that no partial encoding is kept.
    const int length = i2d_X509(x509_.get(), nullptr);
    if (length > 0) {
        der_.resize(static_cast<std::size_t>(length));
        unsigned char* p = der_.data();
        if (i2d_X509(x509_.get(), &p) != length) {
            der_.clear();
        }
    }
    if (der_.empty()) {
        ERR_clear_error();
        TLOG_ERROR << "Can't convert X509 --> DER";
    }
    // serverPeerId_ has to be set first because a self-signed certificate uses it as userId_ too;
    // others are known by the e-mail address in their subject. Both are worked out even if the DER
    // encoding failed.
    serverPeerId_ = getNID(NID_commonName);
    userId_ = isSelfSigned() ? serverPeerId_ : getEmail();
}

Certificate::~Certificate() = default;

bool Certificate::isSelfSigned() const {
    // Compares subject and issuer names only; whether the signature fits is verifySelfSigned's
    // question.
    return x509_ && X509_NAME_cmp(X509_get_subject_name(x509_.get()), X509_get_issuer_name(x509_.get())) == 0;
}

bool Certificate::isClient() const {
    if (isSelfSigned()) {
        return true;
    }
    if (!x509_) {
        return false;
    }
    // X509_get1_email gathers addresses from the subject and the subjectAltName, leaving out
    // repeats, and hands over a list that must be freed. Exactly one address makes a client; none
    // or two do not.
    STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x509_.get());
    const int count = emails == nullptr ? 0 : sk_OPENSSL_STRING_num(emails);
    X509_email_free(emails);
    return count == 1;
}

std::string Certificate::getNID(int nid) const {
    if (!x509_) {
        return std::string();
    }
    X509_NAME* name = X509_get_subject_name(x509_.get());
    // -1 starts the search at the first entry; if the subject has several of this kind, only the
    // first is used.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return std::string();
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    std::string text;
    if (length > 0) {
        text.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    }
    OPENSSL_free(utf8);
    // Wherever an identity becomes a C string it would read as its part before the NUL, so
    // "ann@example.com\0.x" could pass for ann: such a name is no identity at all.
    if (text.find('\0') != std::string::npos) {
        TLOG_ERROR << "Certificate name entry " << nid << " holds a NUL; not used as an identity";
        return std::string();
    }
    return text;
}

// Looks at the subject only, while isClient also counts subjectAltName: a certificate with its one
// address there passes isClient but gives an empty e-mail here.
std::string Certificate::getEmail() const { return getNID(NID_pkcs9_emailAddress); }

bool Certificate::verifySelfSigned() const {
    if (!x509_) {
        return false;
    }
    // A borrowed pointer, so it is not freed. X509_verify may also return a negative value on
    // error, so only 1 counts.
    EVP_PKEY* key = X509_get0_pubkey(x509_.get());
    const bool ok = key != nullptr && X509_verify(x509_.get(), key) == 1;
    ERR_clear_error();
    return ok;
}

// The same bytes under different types are unequal; the private key plays no part.
bool Certificate::DERcompare(const Certificate& other) const { return type_ == other.type_ && der_ == other.der_; }

bool Certificate::verifyKey() const {
    if (!privateKey_) {
        TLOG_ERROR << "No Private Key found, can't match certificate";
        return false;
    }
    if (!x509_) {
        TLOG_ERROR << "No certificate found, can't match private key";
        return false;
    }
    const bool ok = X509_check_private_key(x509_.get(), privateKey_.get()) == 1;
    ERR_clear_error();
    return ok;
}

EvpPkeyPtr Certificate::publicKey() const {
    if (!x509_) {
        return EvpPkeyPtr();
    }
    // X509_get_pubkey returns a reference of its own, so the key stays valid after this
    // Certificate is gone.
    EvpPkeyPtr key(X509_get_pubkey(x509_.get()));
    if (!key) {
        ERR_clear_error();
        TLOG_ERROR << "Could not get public key from remote certificate";
        return key;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        TLOG_ERROR << "Could not convert EVP_PKEY to RSA";
        return EvpPkeyPtr();
    }
    return key;
}

std::optional<Sha256::Digest> Certificate::fingerprint() const {
    if (!x509_) {
        return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Hashes the public key, not the whole certificate, so a certificate renewed with the same key
    // keeps its fingerprint.
    if (X509_pubkey_digest(x509_.get(), EVP_sha256(), md, &length) != 1) {
        ERR_clear_error();
        TLOG_ERROR << "pubkey digest calculation failed";
        return std::nullopt;
    }
    Sha256::Digest digest;
    // Guards the copy below: `digest` has a fixed size, and the length from OpenSSL decides how
    // many bytes are copied.
    if (length != digest.size()) {
        TLOG_ERROR << "expected certificate fingerprint to be " << digest.size() << " bytes it was " << length
                   << " bytes";
        return std::nullopt;
    }
    std::copy(md, md + length, digest.begin());
    return digest;
}

bool Certificate::saveToFile(const std::string& path) const {
    if (!x509_) {
        TLOG_DEBUG << "No Certificate found";
        return false;
    }
    TLOG_TRACE << "creating certfile:" << printable(path);
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr) {
        ERR_clear_error();
        TLOG_ERROR << "Can't create file BIO: " << printable(path);
        return false;
    }
    bool ok = PEM_write_bio_X509(bio, x509_.get()) == 1;
    // Buffered bytes may reach the file only now, so a full disk can show here first. The flush
    // stands before `&& ok` so that it runs even after a failed write.
    ok = BIO_flush(bio) == 1 && ok;
    if (BIO_free(bio) != 1) {
        TLOG_ERROR << "Could not close certificate file " << printable(path);
        ok = false;
    }
    ERR_clear_error();
    return ok;
}

std::ostream& operator<<(std::ostream& out, const Certificate& certificate) {
    if (!certificate.x509_) {
        return out << "none";
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && X509_print(bio.get(), certificate.x509_.get()) == 1) {
        char* data = nullptr;
        // `data` points into the BIO and has no closing NUL, so the length is needed and the BIO
        // must still be alive.
        const long length = BIO_get_mem_data(bio.get(), &data);
        if (length > 0) {
            out.write(data, length);
        }
    }
    ERR_clear_error();
    return out;
}

bool CertificateRootStore::insert(const CertificatePtr& certificate) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nulls and duplicates are taken as they are; verify skips the nulls.
    roots_.push_back(certificate);
    return true;
}

bool CertificateRootStore::replaceAll(const std::vector<CertificatePtr>& certificates) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list changes under the lock that verify holds throughout, so a verification sees either
    // the old roots or the new, never a mix.
    roots_ = certificates;
    return true;
}

std::vector<CertificatePtr> CertificateRootStore::getAllCerts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return roots_;
}

bool CertificateRootStore::verify(const CertificatePtr& certificate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!certificate || !certificate->x509()) {
        TLOG_ERROR << "Tried to verify null cert";
        return false;
    }
    // Built anew from roots_ for each call, so changes to the list count from the next
    // verification. `ctx` is declared after `store` and thus freed before the store it refers to.
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!store || !ctx) {
        ERR_clear_error();
        TLOG_ERROR << "Can't create certificate store";
        return false;
    }
    for (const CertificatePtr& root : roots_) {
        if (root && root->x509()) {
            X509_STORE_add_cert(store.get(), root->x509());
        }
    }
    // The last argument would carry intermediate certificates; with null the rest of the chain has
    // to come from roots_.
    bool ok = X509_STORE_CTX_init(ctx.get(), store.get(), certificate->x509(), nullptr) == 1 &&
              X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    if (ok) {
        TLOG_INFO << "Certificate verified";
        return true;
    }
    char subject[257] = {0};
    if (X509* current = X509_STORE_CTX_get_current_cert(ctx.get())) {
        X509_NAME_oneline(X509_get_subject_name(current), subject, 256);
    }
    // The context keeps its own error code, so clearing OpenSSL's queue above does not lose it.
    const int error = X509_STORE_CTX_get_error(ctx.get());
    TLOG_ERROR << subject << " error " << error << " at depth " << X509_STORE_CTX_get_error_depth(ctx.get())
               << " lookup: " << X509_verify_cert_error_string(error);
    return false;
}

}  // namespace telvo
