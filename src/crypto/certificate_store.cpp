/*
 * Manages a certificate directory tree and feeds its root certificates into a
 * CertificateRootStore. Both constructors fix the root path and then try to create the
 * sub-directories; root enumeration and removal do nothing until that has succeeded. Enumeration
 * collects the base locations, scans the "roots" directory of each for .crt files, then parses and
 * inserts them one by one, so a bad file costs only itself. The filters at the end decide by a
 * certificate's identities which listing it belongs to and supply its id there.
 */
#include "crypto/certificate_store.h"

#include <filesystem>
#include <sstream>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "util/util.h"

TELVO_LOG_MODULE(CRYPTO);

namespace fs = std::filesystem;

namespace telvo {

const char* const ALL_DIRS[3] = {"users", "devices", "roots"};

// The extension argument must be lower case: the file "A.CRT" matches ".crt", but an argument of
// ".CRT" matches nothing.
std::vector<std::string> listFilesWithExtension(const std::string& dir, const std::string& extension) {
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code overloads report a missing or unreadable directory through ec instead of
    // throwing, which ends the loop.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (to_lowercase(path.extension().string()) != extension) {
            continue;
        }
        // A separate error variable, because a failing status, as for a dangling link, must skip
        // this entry and not end the loop, which tests ec.
        std::error_code statusError;
        if (fs::is_regular_file(fs::status(path, statusError))) {
            files.push_back(path.string());
        }
    }
    return files;
}

CertificateStore::CertificateStore() {
    if (!Environment::accessInstance(false)->getTelvoUserDataDir(root_, Configuration::instance->dataDir(false))) {
        // An empty root_ marks a store without a directory; initCertificateStore then refuses it.
        root_.clear();
    }
    initCertificateStore();
}

CertificateStore::CertificateStore(const std::string& root) : root_(root) { initCertificateStore(); }

bool CertificateStore::initCertificateStore() {
    if (initialized_) {
        return true;
    }
    if (root_.empty()) {
        return false;
    }
    CommonEnvironment* environment = Environment::accessInstance(false);
    bool ok = true;
    for (const char* name : ALL_DIRS) {
        // The call stands before && so that the remaining directories are still tried after one
        // fails.
        ok = environment->ensureDirExists((fs::path(root_) / name).string()) && ok;
    }
    // Stays false after a partial failure, so a later call tries all the directories again.
    initialized_ = ok;
    return ok;
}

void CertificateStore::getBaseLocations(std::vector<std::string>& out) const {
    out.clear();
    if (root_.empty()) {
        TLOG_ERROR << "Certificate store has no root directory; no profiles or root certificates are read";
        return;
    }
    std::string resourceDir;
    Environment::accessInstance(false)->getResourceDir(resourceDir, "users");
    out.push_back(root_);
    if (!resourceDir.empty()) {
        out.push_back(resourceDir);
    }
}

int CertificateStore::enumerateRootCertificates(CertificateRootStore& rootStore) const {
    if (!initialized_) {
        return 0;
    }
    TLOG_TRACE << "Looking for root certificates...";
    std::vector<std::string> bases;
    getBaseLocations(bases);
    int total = 0;
    for (const std::string& base : bases) {
        const std::string dir = (fs::path(base) / "roots").string();
        std::error_code ec;
        // An error during the check makes exists return false, so such a directory is skipped like
        // a missing one.
        if (!fs::exists(dir, ec)) {
            TLOG_TRACE << "Root certificate dir " << quotedPath(dir) << " does not exist (base=" << base << ")";
            continue;
        }
        const int added = loadFromRootDir(dir, rootStore);
        if (added > 0) {
            TLOG_INFO << "Successfully added " << added << " root cert(s) from " << quotedPath(dir);
        }
        total += added;
    }
    if (total == 0) {
        std::ostringstream joined;
        for (size_t i = 0; i < bases.size(); ++i) {
            joined << (i == 0 ? "" : ", ") << bases[i];
        }
        TLOG_WARN << "No root certificates inserted in root store, looked in " << joined.str();
    }
    return total;
}

int CertificateStore::loadFromRootDir(const std::string& dir, CertificateRootStore& rootStore) const {
    TLOG_TRACE << "Scanning dir " << dir << " for root certificates...";
    int count = 0;
    for (const std::string& path : listFilesWithExtension(dir, ".crt")) {
        std::shared_ptr<Certificate> certificate = Certificate::createFromFile(path, false);
        if (!certificate) {
            TLOG_WARN << "Loading root certificate from '" << dir << "/" << quotedPath(path) << "' failed";
            continue;
        }
        ++count;
        rootStore.insert(certificate);
        TLOG_INFO << "Add root certificate from " << quotedPath(path);
        TLOG(LogMask::user1) << "Root Certificate:\n" << *certificate;
    }
    return count;
}

bool CertificateStore::removeCertificateStore() {
    // Without a successful initialisation, directories already on disk are left alone and the call
    // counts as success.
    if (!initialized_) {
        return true;
    }
    bool ok = true;
    for (const char* name : ALL_DIRS) {
        const fs::path dir = fs::path(root_) / name;
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            continue;
        }
        fs::remove_all(dir, ec);
        if (ec) {
            TLOG_ERROR << "Could not remove " << quotedPath(dir.string()) << ": " << ec.message();
            ok = false;
        } else {
            initialized_ = false;
        }
    }
    return ok;
}

bool CertificateStore::getDirNamesForBackup(std::vector<std::string>& out) const {
    // Appends without clearing out first; the names are relative to the store root.
    out.push_back("users");
    out.push_back("devices");
    return true;
}

CertificateFilter::~CertificateFilter() = default;

// The null test belongs here because certId dereferences the pointer unchecked, so call this
// first.
bool CertListUserFilter::isRequiredType(const std::shared_ptr<Certificate>& certificate) const {
    return certificate && certificate->isClient();
}

const std::string& CertListUserFilter::certId(const std::shared_ptr<Certificate>& certificate) const {
    return certificate->getUserId();
}

// An empty user id passes as well. A self-signed certificate without '@' in its id satisfies both
// this filter and the user filter.
bool CertListDeviceFilter::isRequiredType(const std::shared_ptr<Certificate>& certificate) const {
    return certificate && certificate->getUserId().find('@') == std::string::npos;
}

const std::string& CertListDeviceFilter::certId(const std::shared_ptr<Certificate>& certificate) const {
    return certificate->getServerPeerId();
}

bool CertListRootFilter::isRequiredType(const std::shared_ptr<Certificate>&) const { return true; }

const std::string& CertListRootFilter::certId(const std::shared_ptr<Certificate>&) const {
    // certId returns a reference, so the string must outlive the call.
    static const std::string id("telvoca");
    return id;
}

}  // namespace telvo
