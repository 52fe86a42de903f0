// Profile creation: self-signed profiles and signing requests for the portal, with the key
// and certificate writers they share.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "util/util.h"
#include "crypto/openssl_util.h"
#include "util/file_utils.h"

TELVO_LOG_MODULE(CRYPTO);

namespace fs = std::filesystem;

namespace telvo {

namespace {

constexpr unsigned kProfileKeyBits = 1024;  // the handshake's RSA blocks fix the modulus at 128 bytes
constexpr unsigned kCertificateMode = 0644;
constexpr unsigned kPrivateMode = 0600;
const char kNotBefore[] = "20100101000000Z";
const char kNotAfter[] = "20370101000000Z";
const char kEmptyPassword[] =
    "Empty password specified - not accepted by PEM_write_bio_PrivateKey when a cipher is present";

struct ProfileBioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using ProfileBioPtr = std::unique_ptr<BIO, ProfileBioFree>;

struct X509NameFree {
    void operator()(X509_NAME* name) const noexcept { X509_NAME_free(name); }
};
struct X509ReqFree {
    void operator()(X509_REQ* request) const noexcept { X509_REQ_free(request); }
};

// What a writer left in a memory BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// A symbolic link counts, also one that points nowhere: the path is taken either way.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// A one-entry name, NID = text; MBSTRING_UTF8 reads the text as UTF-8 and stores it in the
// string type the attribute asks for.
std::unique_ptr<X509_NAME, X509NameFree> singleEntryName(int nid, const std::string& text,
                                                         int stringType = MBSTRING_UTF8) {
    std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
    if (!name || X509_NAME_add_entry_by_NID(name.get(), nid, stringType,
                                            reinterpret_cast<const unsigned char*>(text.data()),
                                            static_cast<int>(text.size()), -1, 0) != 1) {
        return nullptr;
    }
    return name;
}

// The self-signed certificate of a new profile: version 1, serial 1, CN only, fixed validity.
X509Ptr selfSignedCertificate(EVP_PKEY* key, const std::string& commonName) {
    X509Ptr x509(X509_new());
    if (!x509) {
        return nullptr;
    }
    if (X509_set_pubkey(x509.get(), key) != 1) {
        TLOG_ERROR << "Can't set pubkey";
        return nullptr;
    }
    if (ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1) != 1) {
        TLOG_ERROR << "Can't set serial number";
        return nullptr;
    }
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x509.get()), kNotBefore) != 1) {
        TLOG_ERROR << "Cant set not before property in certificate";
        return nullptr;
    }
    if (ASN1_TIME_set_string_X509(X509_getm_notAfter(x509.get()), kNotAfter) != 1) {
        TLOG_ERROR << "Can't set not after property in certificate";
        return nullptr;
    }
    auto name = singleEntryName(NID_commonName, commonName);
    if (!name || X509_set_subject_name(x509.get(), name.get()) != 1 ||
        X509_set_issuer_name(x509.get(), name.get()) != 1 || X509_sign(x509.get(), key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return x509;
}

}  // namespace

int CertFileCache::writeCert(const std::string& path, X509* certificate) {
    ProfileBioPtr bio(BIO_new(BIO_s_mem()));
    const bool encoded = bio && certificate != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1;
    ERR_clear_error();
    std::string reason = "cannot encode the certificate";
    if (!encoded || !writeFileAtomically(path, bioText(bio.get()), kCertificateMode, &reason, AtLink::refuse)) {
        TLOG_ERROR << "Can't create file BIO: " << quotedPath(path) << " (" << reason << ")";
        return 1;
    }
    return 0;
}

int CertFileCache::writePrivateKey(const std::string& path, const std::string& password, EVP_PKEY* key) {
    return writeKeyFile(path, password, key, false);
}

int CertFileCache::writeKeyFile(const std::string& path, const std::string& password, EVP_PKEY* key,
                                bool withPublicKey) {
    // A key is never written in clear: the built-in guest key, the one unencrypted key, is
    // installed by the static resources, not here.
    if (password.empty() || key == nullptr) {
        TLOG_ERROR << kEmptyPassword;
        return 1;
    }
    ProfileBioPtr bio(BIO_new(BIO_s_mem()));
    // PKCS#8 under PBES2 (PBKDF2 with HMAC-SHA256) and AES-256-CBC; keys written earlier with
    // triple DES are read by the same reader. Key readers take the first private key block and
    // skip the public one.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(password.data()),
                                 static_cast<int>(password.size()), nullptr, nullptr) != 1 ||
        (withPublicKey && PEM_write_bio_PUBKEY(bio.get(), key) != 1)) {
        const unsigned long error = ERR_peek_error();
        char text[256] = {0};
        ERR_error_string_n(error, text, sizeof(text));
        ERR_clear_error();
        TLOG_ERROR << "ERROR writing '" << quotedPath(path) << "' - PEM_write_bio_PrivateKey: " << text;
        return 1;
    }
    // Owner-only from the moment the file exists, and the old key stays until the new one is
    // complete. Never through a link: a key stays in the store's own directory.
    std::string reason;
    if (!writeFileAtomically(path, bioText(bio.get()), kPrivateMode, &reason, AtLink::refuse)) {
        TLOG_ERROR << "Can't create file BIO: " << quotedPath(path) << " (" << reason << ")";
        return 1;
    }
    TLOG_TRACE << "Key was written: " << quotedPath(path);
    return 0;
}

bool CertFileCache::isPendingKeyOf(const std::string& tpk, X509* certificate) {
    std::error_code ec;
    std::string text;
    if (!fs::is_regular_file(fs::symlink_status(tpk, ec)) || !readFile(tpk, text)) {
        TLOG_ERROR << "Can't save certificate: no pending key " << quotedPath(tpk);
        return false;
    }
    ProfileBioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // The pending key file also holds the encrypted private key. Without a callback OpenSSL asks
    // for its passphrase on the process's terminal, where an application started from one would
    // then wait; the public key needs none.
    pem_password_cb* const noPassphrase = [](char*, int, int, void*) { return 0; };
    EvpPkeyPtr pending(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    const EVP_PKEY* signed_ = X509_get0_pubkey(certificate);
    const bool same = pending && signed_ != nullptr && EVP_PKEY_eq(pending.get(), signed_) == 1;
    ERR_clear_error();
    if (!pending) {
        TLOG_ERROR << "Can't save certificate: the pending key " << quotedPath(tpk) << " holds no public key";
    } else if (!same) {
        TLOG_ERROR << "Can't save certificate: it is not for the pending key " << quotedPath(tpk);
    }
    return same;
}

CertFileCache::result_t CertFileCache::checkNewProfile(const std::string& fileName, const std::string& id,
                                                       const std::string& password, bool idRequired,
                                                       bool keyMayExist, std::string& base) const {
    if (password.empty()) {
        TLOG_ERROR << kEmptyPassword;
        return emptyPassword;
    }
    if (idRequired && id.empty()) {
        TLOG_ERROR << "atleast one of email/subject must be set in the certificate";
        return emptyCommonName;
    }
    base = toFileName(fileName, id);
    if (base.empty()) {
        return noFileName;
    }
    if (!hasRoot()) {
        return failed;
    }
    if (!keyMayExist && fileExists(storePath(base, ".key"))) {
        return exists;
    }
    return ok;
}

CertFileCache::result_t CertFileCache::createSelfSignedKeyPair(const std::string& fileName,
                                                               const std::string& commonName,
                                                               const std::string& password, int overwrite) {
    std::string base;
    const result_t checked = checkNewProfile(fileName, commonName, password, true, overwrite != 0, base);
    if (checked != ok) {
        return checked;
    }
    const std::string key = storePath(base, ".key");
    const std::string crt = storePath(base, ".crt");
    EvpPkeyPtr pkey = OpenSSLUtil::generateRsaPkey(kProfileKeyBits);
    if (!pkey) {
        TLOG_ERROR << "Can't create rsa pkey";
        return failed;
    }
    X509Ptr x509 = selfSignedCertificate(pkey.get(), commonName);
    ERR_clear_error();
    if (!x509) {
        return failed;
    }
    // An overwritten profile stays usable until the new one is whole: its key is kept in
    // memory and put back when the certificate cannot be written (a failed write leaves the
    // old certificate file as it was).
    std::string previousKey;
    const bool hadKey = fileExists(key);
    if (hadKey && !readFile(key, previousKey)) {
        TLOG_ERROR << "Can't replace the profile: " << quotedPath(key) << " cannot be read";
        return failed;
    }
    // A failed key write leaves the files as they were.
    const int written = writePrivateKey(key, password, pkey.get());
    if (written != 0) {
        return written;
    }
    if (writeCert(crt, x509.get()) != 0) {
        if (!hadKey) {
            removeQuietly(key);
        } else if (!writeFileAtomically(key, previousKey, kPrivateMode, nullptr, AtLink::refuse)) {
            TLOG_ERROR << "Can't restore the previous key " << quotedPath(key);
        }
        return failed;
    }
    return ok;
}

CertFileCache::result_t CertFileCache::createCsr(const std::string& fileName, const std::string& email,
                                                 const std::string& password, int flags, std::string& csr) {
    if (!withKeys_) {
        return noKeys;
    }
    std::string base;
    const result_t checked =
        checkNewProfile(fileName, email, password, false, (flags & csrOverwriteKey) != 0, base);
    if (checked != ok) {
        return checked;
    }
    const std::string key = storePath(base, ".key");
    CertReq request(email, csr, static_cast<int>(kProfileKeyBits));
    if (!request.ok()) {
        TLOG_ERROR << "Can't generate Certificate Request or private key: " << quotedPath(key);
        return failed;
    }
    // A pending key carries its public key in clear, so that the signed certificate can be
    // matched to it without the password.
    const bool direct = (flags & csrWriteKeyDirectly) != 0;
    const std::string target = direct ? key : storePath(base, ".tpk");
    const int written = writeKeyFile(target, password, request.key(), !direct);
    if (written != 0) {
        // A request whose key was not kept must not reach the portal.
        csr.clear();
    }
    return written;
}

CertFileCache::result_t CertFileCache::cleanupCsr(const std::string& fileName, const std::string& id) {
    if (!withKeys_) {
        return noKeys;
    }
    const std::string base = toFileName(fileName, id);
    if (base.empty()) {
        return noFileName;
    }
    if (!hasRoot()) {
        return pendingRemoveFailed;
    }
    const std::string tpk = storePath(base, ".tpk");
    std::error_code ec;
    if (!fs::remove(tpk, ec) || ec) {
        if (!ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        TLOG_ERROR << "Error (" << ec.category().name() << ":" << ec.value()
                   << ") deleting temporary private key file: " << quotedPath(tpk);
        return pendingRemoveFailed;
    }
    TLOG_TRACE << "Key was cleaned up: " << quotedPath(tpk);
    return ok;
}

CertFileCache::result_t CertFileCache::saveCert(const std::string& fileName, const std::string& certificatePem,
                                                bool overwrite, const std::string& requestedId) {
    std::shared_ptr<Certificate> certificate = Certificate::createFromBase64(certificatePem.c_str());
    if (!certificate || !certificate->x509()) {
        TLOG_ERROR << "Can't save certificate to file. Not a valid certificate: " << printable(fileName);
        return failed;
    }
    const std::string& certId = filter_->certId(certificate);
    const std::string base = toFileName(fileName, certId);
    if (base.empty()) {
        TLOG_ERROR << "Can't save certificate to file. Invalid ID: " << printable(fileName.empty() ? certId : fileName);
        return noFileName;
    }
    // A certificate for another id than the one asked for would be saved as that other id's
    // profile (replacing it) with the new key: it is refused before any file changes.
    if (!requestedId.empty() && certId != requestedId) {
        TLOG_ERROR << "Can't save certificate: it is for " << printable(certId) << ", not for the requested "
                   << printable(requestedId);
        return idMismatch;
    }
    if (!hasRoot()) {
        return failed;
    }
    const std::string crt = storePath(base, ".crt");
    const bool hadCertificate = fileExists(crt);
    if (!overwrite && hadCertificate) {
        return exists;
    }
    // A certificate for another key would consume the pending key and leave a profile that can
    // never log in: it is refused before any file changes.
    if (withKeys_ && !isPendingKeyOf(storePath(base, ".tpk"), certificate->x509())) {
        return pendingKeyFailed;
    }
    // An overwritten certificate is restored when the key step fails, so a failed save never
    // costs the user the profile they had.
    std::string previous;
    if (hadCertificate && !readFile(crt, previous)) {
        TLOG_ERROR << "Can't save certificate: " << quotedPath(crt) << " (the existing file cannot be read)";
        return failed;
    }
    if (writeCert(crt, certificate->x509()) != 0) {
        TLOG_ERROR << "Can't save certificate: " << quotedPath(crt);
        return failed;
    }
    if (withKeys_) {
        if (!renameFile(base, ".tpk", base, ".key", false)) {
            if (!hadCertificate || !writeFileAtomically(crt, previous, kCertificateMode, nullptr, AtLink::refuse)) {
                removeQuietly(crt);
            }
            return pendingKeyFailed;
        }
        TLOG_TRACE << "Temporary private key file for " << quotedPath(crt) << " was renamed successflly";
    }
    TLOG_TRACE << "Cert was written: " << quotedPath(crt);
    return ok;
}

CertReq::CertReq(const std::string& email, std::string& csr, int) {
    key_ = OpenSSLUtil::generateRsaPkey(kProfileKeyBits);
    if (!key_) {
        TLOG_ERROR << "Can't create pkey";
        return;
    }
    std::unique_ptr<X509_REQ, X509ReqFree> request(X509_REQ_new());
    bool done = false;
    if (!request) {
        TLOG_ERROR << "Can't create request";
    } else if (makeReq(request.get(), key_.get(), email, 1, 1, MBSTRING_UTF8) == 0) {
        TLOG_ERROR << "Can't make request";
    } else if (X509_REQ_sign(request.get(), key_.get(), EVP_sha1()) <= 0) {
        TLOG_ERROR << "Can't sign locally";
    } else {
        ProfileBioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && PEM_write_bio_X509_REQ(bio.get(), request.get()) == 1) {
            csr = bioText(bio.get());
            TLOG_DEBUG << "Created certificate request: \n" << csr;
            done = true;
        }
    }
    ERR_clear_error();
    if (!done) {
        key_.reset();
        return;
    }
    ok_ = true;
}

CertReq::~CertReq() = default;

int CertReq::makeReq(X509_REQ* request, EVP_PKEY* key, const std::string& email, int, int, int stringType) {
    if (X509_REQ_set_version(request, 0) != 1) {
        TLOG_ERROR << "Can't set version";
        return 0;
    }
    auto name = singleEntryName(NID_pkcs9_emailAddress, email, stringType);
    if (!name || X509_REQ_set_subject_name(request, name.get()) != 1) {
        return 0;
    }
    if (X509_REQ_set_pubkey(request, key) != 1) {
        TLOG_ERROR << "Can't set pubkey";
        return 0;
    }
    TLOG_DEBUG << "Success making requests";
    return 1;
}

}  // namespace telvo
