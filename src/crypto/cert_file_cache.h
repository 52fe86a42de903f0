#pragma once

// The profile files of one store sub-directory ("users", "devices" or "roots"), gathered from
// every base location of the store: an index from profile id to file base name, filled once
// by the constructor, and the operations that read, create, rename and remove profiles.
//
//   telvo::CertificateStore store(homeDir);
//   telvo::CertListUser users(store, true);
//   int status = 0;
//   auto certificate = users.getCertificate("ann@example.org", password, status, true);
//
// Files of a profile, sharing one base name: <base>.crt (PEM certificate), <base>.key (PEM
// private key, encrypted with the profile password) and <base>.tpk (the key of a signing
// request still waiting for its certificate, followed by its public key in clear; it keeps
// that block when it becomes <base>.key). Ids become base names through toFileName, which
// never yields a name that leaves the directory. Files are only ever written, renamed or
// removed below the store root; the static-resource directory is read only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "crypto/openssl_types.h"

typedef struct X509_req_st X509_REQ;

namespace telvo {

class Certificate;
class CertificateFilter;
class CertificateStore;

class CertFileCache {
public:
    typedef int result_t;
    enum : result_t {
        ok = 0,
        failed = 1,            // a file could not be written, renamed or removed, or a key step failed
        exists = 2,            // the target exists and overwriting was not allowed
        noFileName = 3,        // no usable file base name
        idNotFound = 4,        // the id is not in the cache
        certMissing = 5,       // the certificate file is missing
        keyMissing = 6,        // the key file is missing
        keyRenameFailed = 7,   // the key could not be renamed; the certificate was renamed back
        keyRemoveFailed = 8,   // the key could not be removed; the profile is left whole
        noKeys = 9,            // the cache does not manage private keys
        pendingKeyFailed = 10, // the pending key could not become the key; the new certificate is undone
        pendingRemoveFailed = 11,
        emptyPassword = 12,
        emptyCommonName = 13,
        idMismatch = 14,       // the certificate names another id than the one requested
    };

    // The event codes getCertificate reports.
    static constexpr int certIdNotFound = 1000100;
    static constexpr int certFileNotFound = 1000101;
    static constexpr int certFileInvalid = 1000102;
    static constexpr int certInvalidPassword = 1000103;
    static constexpr int certKeyFileMissing = 1000104;

    // Bits of createCsr's flags.
    static constexpr int csrOverwriteKey = 1;  // an existing <base>.key may be replaced
    static constexpr int csrWriteKeyDirectly = 4;  // write <base>.key instead of <base>.tpk

    CertFileCache(const CertificateStore& store, const boost::shared_ptr<CertificateFilter>& filter, bool withKeys);
    ~CertFileCache();
    CertFileCache(const CertFileCache&) = delete;
    CertFileCache& operator=(const CertFileCache&) = delete;

    // The file base name of a profile: the explicit file name when given, else the id with
    // every '@' replaced by "_at_"; encoded so that it stays one plain name inside the
    // directory. Empty when both are empty.
    static std::string toFileName(const std::string& fileName, const std::string& id);
    // True for a name that may be used as a base name as it is: not empty, not "." or "..",
    // no '/', '\\' or control character.
    static bool isPlainName(const std::string& name);

    void load();
    unsigned loadFromDir(const std::string& dir, unsigned& found);
    // `extension` is the certificate file's own, so that "A.CRT" is found again on a
    // case-sensitive file system.
    void addFileToCache(const std::string& id, const std::string& base, const std::string& dir,
                        const std::string& extension = ".crt");
    int listIds(std::vector<std::string>& out) const;

    std::shared_ptr<Certificate> getCertificate(const std::string& id, const std::string& password, int& status,
                                                bool quiet) const;
    std::shared_ptr<Certificate> getCertificateOnly(const std::string& id, int& status, bool quiet) const;

    result_t renameCert(const std::string& oldBase, const std::string& newBase);
    result_t removeCert(const std::string& id);
    result_t getFileInfo(const std::string& base, std::string& keyPath, std::string& certPath) const;
    bool renameFile(const std::string& oldBase, const std::string& oldExt, const std::string& newBase,
                    const std::string& newExt, bool optional) const;

    // Profile creation (profile_creation.cpp).
    result_t createSelfSignedKeyPair(const std::string& fileName, const std::string& commonName,
                                     const std::string& password, int overwrite);
    result_t createCsr(const std::string& fileName, const std::string& email, const std::string& password,
                       int flags, std::string& csr);
    result_t cleanupCsr(const std::string& fileName, const std::string& id);
    // `requestedId` is the id the request was made for (createCsr's e-mail address): a
    // certificate that carries another id is refused (idMismatch) before any file changes.
    // Empty: the certificate's own id decides.
    result_t saveCert(const std::string& fileName, const std::string& certificatePem, bool overwrite,
                      const std::string& requestedId = std::string());
    // The certificate as PEM, replacing the file in one step; 0 written, 1 failed.
    static int writeCert(const std::string& path, X509* certificate);
    // The key as an encrypted PEM private key, created owner-only (0600) and replacing the
    // file in one step; 0 written, 1 failed. An empty password is refused. Store files are
    // never written through a symbolic link (writeCert neither): the write fails instead.
    static int writePrivateKey(const std::string& path, const std::string& password, EVP_PKEY* key);

    bool managesKeys() const { return withKeys_; }

private:
    // writePrivateKey; withPublicKey appends the public key in clear (pending keys).
    static int writeKeyFile(const std::string& path, const std::string& password, EVP_PKEY* key,
                            bool withPublicKey);
    // True when the pending key file `tpk` (a regular file, not a link) names the public key of
    // the certificate.
    static bool isPendingKeyOf(const std::string& tpk, X509* certificate);
    // <store root>/<location>: the one directory where files are written; the same text as
    // the `dir` of the entries read from it.
    std::string storeDir() const;
    // <store root>/<location>/<base><extension>: where files are written.
    std::string storePath(const std::string& base, const std::string& extension) const;
    bool hasRoot() const;
    // The checks of a new profile, in order: password, id (when required), base name, store
    // root, an existing key (unless it may be replaced). Fills `base`.
    result_t checkNewProfile(const std::string& fileName, const std::string& id, const std::string& password,
                             bool idRequired, bool keyMayExist, std::string& base) const;

    const CertificateStore& store_;
    boost::shared_ptr<CertificateFilter> filter_;
    bool withKeys_;
    struct Entry {
        std::string base;
        std::string dir;        // where it was read from
        std::string extension;  // of the certificate file as listed (".crt", ".CRT", ...)
    };
    // Ordered byte-wise by id.
    std::map<std::string, Entry> fileById_;
};

class CertListUser : public CertFileCache {
public:
    CertListUser(const CertificateStore& store, bool withKeys);
};

class CertListDevice : public CertFileCache {
public:
    explicit CertListDevice(const CertificateStore& store);
};

class CertListRoot : public CertFileCache {
public:
    explicit CertListRoot(const CertificateStore& store);
};

// A PKCS#10 signing request for an e-mail address, with its new RSA-1024 key pair.
class CertReq {
public:
    // `size` is accepted for callers that pass one; the key always has 1024 bits.
    CertReq(const std::string& email, std::string& csr, int size);
    ~CertReq();
    CertReq(const CertReq&) = delete;
    CertReq& operator=(const CertReq&) = delete;

    bool ok() const { return ok_; }
    EVP_PKEY* key() const { return key_.get(); }

    // Version, subject (emailAddress) and public key of the request; 1 done, 0 failed.
    static int makeReq(X509_REQ* request, EVP_PKEY* key, const std::string& email, int, int, int stringType);

private:
    bool ok_ = false;
    EvpPkeyPtr key_;
};

}  // namespace telvo
