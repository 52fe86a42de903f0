#pragma once

// The on-disk certificate store: a root directory with the sub-directories "users" (client
// profiles), "devices" (device profiles) and "roots" (trusted root certificates), and the
// filters that decide which certificates belong in each and under which id they are listed.
//
//   telvo::CertificateStore store(homeDir);
//   telvo::CertificateRootStore roots;
//   store.enumerateRootCertificates(roots);
//
// A store is a plain value built for one operation. Without a root directory it refuses to
// work: it never falls back to directories relative to the process's working directory, where
// any file could otherwise become a trusted root or a profile.

#include <memory>
#include <string>
#include <vector>

namespace telvo {

class Certificate;
class CertificateRootStore;

// The sub-directory names, in the order in which they are created and removed.
extern const char* const ALL_DIRS[3];

class CertificateStore {
public:
    // The platform's user data directory for the product's data-directory name.
    CertificateStore();
    explicit CertificateStore(const std::string& root);

    // Creates the three sub-directories; true once all exist.
    bool initCertificateStore();
    bool isInitialized() const { return initialized_; }
    const std::string& getRoot() const { return root_; }
    // The store root, then the static-resource directory that holds "users" when there is one.
    // Empty when the store has no root.
    void getBaseLocations(std::vector<std::string>& out) const;
    // Adds the ".crt" files of every base location's "roots" directory; returns how many.
    int enumerateRootCertificates(CertificateRootStore& rootStore) const;
    int loadFromRootDir(const std::string& dir, CertificateRootStore& rootStore) const;
    bool removeCertificateStore();
    bool getDirNamesForBackup(std::vector<std::string>& out) const;

private:
    std::string root_;
    bool initialized_ = false;
};

// Which certificates belong in a sub-directory, and the id each is listed under.
class CertificateFilter {
public:
    virtual ~CertificateFilter();
    virtual bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const = 0;
    virtual const std::string& certId(const std::shared_ptr<Certificate>& certificate) const = 0;
    virtual const char* location() const = 0;
};

// "users": self-signed certificates or those with exactly one e-mail address; id = user id.
class CertListUserFilter : public CertificateFilter {
public:
    bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const override;
    const std::string& certId(const std::shared_ptr<Certificate>& certificate) const override;
    const char* location() const override { return "users"; }
};

// "devices": certificates whose user id holds no '@'; id = server peer id.
class CertListDeviceFilter : public CertificateFilter {
public:
    bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const override;
    const std::string& certId(const std::shared_ptr<Certificate>& certificate) const override;
    const char* location() const override { return "devices"; }
};

// "roots": every certificate, all listed under the one id "telvoca".
class CertListRootFilter : public CertificateFilter {
public:
    bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const override;
    const std::string& certId(const std::shared_ptr<Certificate>& certificate) const override;
    const char* location() const override { return "roots"; }
};

// Regular files (links followed) of `dir` whose extension, ASCII lower-cased, is `extension`
// (with its dot), in the order the file system lists them. A directory that cannot be read
// yields what was read so far.
std::vector<std::string> listFilesWithExtension(const std::string& dir, const std::string& extension);

}  // namespace telvo
