/*
 * Keeps an index from profile id to certificate file for one sub-directory of a certificate store,
 * and serves lookups, renames and removals. Construction runs load, which scans the base locations
 * in order and passes usable certificate files to addFileToCache. getCertificate takes just the
 * base name and extension from the index and searches the locations again, so files are read at
 * call time. Renames and removals work below the store root alone, and a removal drops its index
 * entry last.
 */
#include "crypto/cert_file_cache.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "base/log.h"
#include "base/rotating_file.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "util/util.h"

TELVO_LOG_MODULE(CRYPTO);

namespace fs = std::filesystem;

namespace telvo {

namespace {

// Anything at the path, also a dangling link: what a rename or removal would act on.
bool entryExists(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

std::string errorText(const std::error_code& ec) {
    std::ostringstream out;
    out << ec.category().name() << ":" << ec.value();
    return out.str();
}

// Only the last extension is exchanged: "ann.org.crt" with ".key" gives "ann.org.key".
std::string replaceExtension(const std::string& path, const char* extension) {
    return fs::path(path).replace_extension(extension).string();
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + items[i];
    }
    return out;
}

// Removes a file that exists; false (with the reason) when it stays.
bool removeEntry(const std::string& path, std::error_code& ec) {
    ec.clear();
    return fs::remove(path, ec) && !ec;
}

}  // namespace

CertFileCache::CertFileCache(const CertificateStore& store, const boost::shared_ptr<CertificateFilter>& filter,
                             bool withKeys)
    : store_(store), filter_(filter), withKeys_(withKeys) {
    load();
}

CertFileCache::~CertFileCache() = default;

bool CertFileCache::isPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        // Where plain char is signed, the bytes of a non-ASCII UTF-8 letter are negative; without
        // the cast they would compare below 0x20 and the name would be refused.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

std::string CertFileCache::toFileName(const std::string& fileName, const std::string& id) {
    std::string name = fileName;
    if (name.empty()) {
        for (char c : id) {
            if (c == '@') {
                name += "_at_";
            } else {
                name += c;
            }
        }
    }
    const std::string base = encodeFilename(name);
    // The encoding already turns every separator and control byte into "%XX" and a final dot
    // into "%2E"; this guards the rule that a base name never leaves its directory.
    return isPlainName(base) ? base : std::string();
}

bool CertFileCache::hasRoot() const {
    // A path built on an empty root would be relative and so land in the process's working
    // directory; renameCert and removeCert ask here before they touch a file.
    if (store_.getRoot().empty()) {
        TLOG_ERROR << "Certificate store has no root directory; profile files are not changed";
        return false;
    }
    return true;
}

std::string CertFileCache::storeDir() const {
    // Has to be put together just as load builds its directory text, because removeCert compares
    // the two as strings.
    return (fs::path(store_.getRoot()) / filter_->location()).string();
}

std::string CertFileCache::storePath(const std::string& base, const std::string& extension) const {
    // The extension is appended as text: replace_extension would take ".org" off a base such as
    // "ann_at_example.org" and lead to the wrong file.
    return (fs::path(storeDir()) / (base + extension)).string();
}

// Adds to fileById_ without emptying it first, so a second call keeps earlier entries, and files
// found again in the same directory replace their own entry with a warning.
void CertFileCache::load() {
    TLOG_TRACE << "Looking for all certificates...";
    std::vector<std::string> bases;
    store_.getBaseLocations(bases);
    unsigned total = 0;
    for (const std::string& base : bases) {
        const std::string dir = (fs::path(base) / filter_->location()).string();
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            TLOG_TRACE << "Cert store directory " << quotedPath(dir) << " does not exist (we look at other locations!)";
            continue;
        }
        unsigned found = 0;
        const unsigned added = loadFromDir(dir, found);
        // Holds only for caches with keys, since without them both counts rise together. Three
        // certificates of the required type, one lacking its .key file, give found 3, added 2 and
        // a warning about 1.
        if (added < found) {
            TLOG_WARN << found - added << " certificate(s) without matching key (file) found in " << quotedPath(dir);
        }
        if (added > 0) {
            TLOG_INFO << "Successfully found " << added << " certificate(s) in " << quotedPath(dir);
        }
        total += added;
    }
    if (total == 0) {
        if (withKeys_) {
            TLOG_WARN << "Did not find any certificates with matching key in one of the dirs " << joined(bases);
        } else {
            TLOG_INFO << "Did not find any certificates in one of the dirs " << joined(bases);
        }
    }
}

// `found` counts certificates that parse and pass the filter; the return value counts those that
// also have the key file, where one is needed. A file whose id loses to an earlier entry in
// addFileToCache still counts as added.
unsigned CertFileCache::loadFromDir(const std::string& dir, unsigned& found) {
    TLOG_TRACE << "Scanning dir " << dir << " for certificates...";
    found = 0;
    unsigned added = 0;
    for (const std::string& path : listFilesWithExtension(dir, ".crt")) {
        std::shared_ptr<Certificate> certificate = Certificate::createFromFile(path, false);
        if (!certificate) {
            TLOG_WARN << "Loading certificate from " << quotedPath(path) << " failed";
            continue;
        }
        if (!filter_->isRequiredType(certificate)) {
            TLOG_WARN << "The certificate in " << quotedPath(path) << " is not the required type";
            continue;
        }
        ++found;
        const std::string base = fs::path(path).stem().string();
        const std::string extension = fs::path(path).extension().string();
        // Without keys the base name itself serves as the id; with keys the id comes from the
        // certificate through the filter.
        if (!withKeys_) {
            ++added;
            addFileToCache(base, base, dir, extension);
            continue;
        }
        const std::string keyPath = replaceExtension(path, ".key");
        std::error_code ec;
        // Only the presence of the key is tested, as an encrypted key needs the password that
        // getCertificate receives later.
        if (!fs::exists(keyPath, ec)) {
            TLOG_DEBUG << "Certificate without private key. File missing: " << quotedPath(keyPath);
            continue;
        }
        ++added;
        addFileToCache(filter_->certId(certificate), base, dir, extension);
    }
    return added;
}

void CertFileCache::addFileToCache(const std::string& id, const std::string& base, const std::string& dir,
                                   const std::string& extension) {
    auto it = fileById_.find(id);
    if (it == fileById_.end()) {
        fileById_.emplace(id, Entry{base, dir, extension});
        TLOG_TRACE << "Added certficate " << printable(id) << " => " << base;
        return;
    }
    // Base locations are read in order, the user's own store first: a built-in profile of the
    // same id must not take the place of the user's own.
    if (it->second.dir != dir) {
        TLOG_WARN << "Keeping certificate (" << printable(id) << ") from '" << it->second.dir << "'. File '" << base
                  << "' from '" << dir << "' ignored";
        return;
    }
    // Same directory, same id: the file listed last wins. If a.crt and b.crt carry one id and are
    // listed in that order, the entry ends up pointing to b.
    TLOG_WARN << "Replacing certificate (" << printable(id) << "). File '" << it->second.base << "' replaced with '" << base
              << "' from '" << dir << "'";
    it->second = Entry{base, dir, extension};
}

int CertFileCache::listIds(std::vector<std::string>& out) const {
    out.clear();
    for (const auto& entry : fileById_) {
        out.push_back(entry.first);
    }
    return static_cast<int>(out.size());
}

std::shared_ptr<Certificate> CertFileCache::getCertificate(const std::string& id, const std::string& password,
                                                           int& status, bool quiet) const {
    // The entry's directory is not used: each location is tried in order until one yields the
    // profile. After a null result `status` names the last failure met. A first location without
    // the key and a second without the certificate file leave certKeyFileMissing, as a location
    // with no file sets nothing.
    auto it = fileById_.find(id);
    if (it == fileById_.end()) {
        status = certIdNotFound;
        return nullptr;
    }
    std::vector<std::string> bases;
    store_.getBaseLocations(bases);
    if (bases.empty()) {
        status = certFileNotFound;
        return nullptr;
    }
    status = 0;
    bool anyFile = false;
    for (const std::string& base : bases) {
        const std::string crt =
            (fs::path(base) / filter_->location() / (it->second.base + it->second.extension)).string();
        std::error_code ec;
        if (!fs::exists(crt, ec)) {
            continue;
        }
        anyFile = true;
        if (withKeys_) {
            const std::string key = replaceExtension(crt, ".key");
            if (!fs::exists(key, ec)) {
                TLOG_WARN << "Error reading certificate. Key missing: " << quotedPath(key);
                status = certKeyFileMissing;
                continue;
            }
            std::shared_ptr<Certificate> certificate = Certificate::createFromFileWithKey(crt, key, password, quiet);
            if (!certificate) {
                TLOG_WARN << "Error reading certificate. Key invalid: " << quotedPath(key);
                status = certInvalidPassword;
                continue;
            }
            // A file of the same base name in an earlier location may hold another profile
            // (the entry may come from a later one): never hand it out under this id.
            if (filter_->certId(certificate) != id) {
                TLOG_WARN << "Error reading certificate. " << quotedPath(crt) << " holds another profile";
                status = certFileInvalid;
                continue;
            }
            status = 0;  // an earlier location's failure does not stick to a found profile
            return certificate;
        } else {
            if (std::shared_ptr<Certificate> certificate = Certificate::createFromFile(crt, quiet)) {
                status = 0;
                return certificate;
            }
            TLOG_WARN << "Error reading certificate in '" << quotedPath(crt) << "'";
            status = certFileInvalid;
        }
    }
    // Otherwise status would still be 0 here, and a null result would look like success.
    if (!anyFile) {
        status = certFileNotFound;
    }
    return nullptr;
}

std::shared_ptr<Certificate> CertFileCache::getCertificateOnly(const std::string& id, int& status, bool quiet) const {
    // Looks the profile up by the file-name form of its id, which suits a cache without keys,
    // whose entries are listed under base names. The empty password goes unused there.
    return getCertificate(toFileName(std::string(), id), std::string(), status, quiet);
}

bool CertFileCache::renameFile(const std::string& oldBase, const std::string& oldExt, const std::string& newBase,
                               const std::string& newExt, bool optional) const {
    const std::string from = storePath(oldBase, oldExt);
    // A missing optional file is success, so a profile without a key or pending key can still be
    // renamed.
    if (optional && !entryExists(from)) {
        return true;
    }
    const std::string to = storePath(newBase, newExt);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        TLOG_ERROR << "An error occurred when renaming " << quotedPath(from) << " to " << newBase << newExt << ": "
                   << errorText(ec);
        return false;
    }
    return true;
}

// Works on base names, not ids, and leaves fileById_ as it is. The certificate goes first and must
// exist; if the key then fails, the certificate is moved back so that both files keep sharing the
// old base name.
CertFileCache::result_t CertFileCache::renameCert(const std::string& oldBase, const std::string& newBase) {
    // The new name comes from the portal's answer: it must stay one plain name in the directory.
    if (!isPlainName(oldBase) || !isPlainName(newBase)) {
        TLOG_ERROR << "Refusing to rename certificate files: not a plain file name";
        return failed;
    }
    if (!hasRoot()) {
        return failed;
    }
    if (!renameFile(oldBase, ".crt", newBase, ".crt", false)) {
        return failed;
    }
    if (!renameFile(oldBase, ".key", newBase, ".key", true)) {
        renameFile(newBase, ".crt", oldBase, ".crt", false);
        return keyRenameFailed;
    }
    // A pending key that stays behind is logged by renameFile but does not turn the rename into a
    // failure.
    renameFile(oldBase, ".tpk", newBase, ".tpk", true);
    TLOG_INFO << "Certificate in file (" << oldBase << ") has been renamed in file store to: " << newBase;
    return ok;
}

CertFileCache::result_t CertFileCache::removeCert(const std::string& id) {
    auto it = fileById_.find(id);
    if (it == fileById_.end()) {
        return idNotFound;
    }
    if (!hasRoot()) {
        return failed;
    }
    const std::string crt = storePath(it->second.base, it->second.extension);
    const std::string key = storePath(it->second.base, ".key");
    const std::string tpk = storePath(it->second.base, ".tpk");
    std::error_code ec;
    // A profile listed from another base location is not the store root's to remove, even
    // when the root holds files of the same base name (they belong to something else). The
    // key goes before the certificate, so that a key that cannot be removed leaves the whole
    // profile in place rather than half of it.
    if (it->second.dir != storeDir() || !entryExists(crt)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        TLOG_WARN << "Error " << errorText(ec) << " removing cert (" << printable(id) << ") from cert store: " << quotedPath(crt);
        return failed;
    }
    // An absent key is no error, which lets caches without keys pass and lets a removal be tried
    // again after the key went but the certificate stayed.
    if (entryExists(key) && !removeEntry(key, ec)) {
        TLOG_WARN << "Error " << errorText(ec) << " removing key file (" << printable(id) << ") from cert store: "
                  << quotedPath(key) << "; the profile is left in place";
        return keyRemoveFailed;
    }
    if (!removeEntry(crt, ec)) {
        TLOG_WARN << "Error " << errorText(ec) << " removing cert (" << printable(id) << ") from cert store: " << quotedPath(crt)
                  << "; its key is already removed";
        return failed;
    }
    if (entryExists(tpk) && !removeEntry(tpk, ec)) {
        TLOG_WARN << "Error " << errorText(ec) << " removing temp key file (" << printable(id) << ") from cert store: "
                  << quotedPath(tpk);
    }
    TLOG_INFO << "Certificate (" << printable(id) << ") has been removed from store: " << quotedPath(crt);
    // Reached only once the certificate file is gone; the returns above keep the id listed. A
    // profile of the same id that load passed over in a later location does not take its place
    // here.
    fileById_.erase(it);
    return ok;
}

// Looks only below the store root and does not use the index. The key is tested first, so
// keyMissing is returned when both files are absent. `keyPath` may already be filled when
// certMissing comes back.
CertFileCache::result_t CertFileCache::getFileInfo(const std::string& base, std::string& keyPath,
                                                   std::string& certPath) const {
    if (!isPlainName(base) || store_.getRoot().empty()) {
        return noFileName;
    }
    std::error_code ec;
    if (withKeys_) {
        const std::string key = storePath(base, ".key");
        if (!fs::exists(key, ec)) {
            return keyMissing;
        }
        keyPath = key;
    } else {
        keyPath.clear();
    }
    const std::string crt = storePath(base, ".crt");
    if (!fs::exists(crt, ec)) {
        return certMissing;
    }
    certPath = crt;
    return ok;
}

CertListUser::CertListUser(const CertificateStore& store, bool withKeys)
    : CertFileCache(store, boost::shared_ptr<CertificateFilter>(new CertListUserFilter()), withKeys) {}

// Always with keys: a device certificate without a .key file beside it is not listed.
CertListDevice::CertListDevice(const CertificateStore& store)
    : CertFileCache(store, boost::shared_ptr<CertificateFilter>(new CertListDeviceFilter()), true) {}

// Never with keys, so roots are listed under their file base names and read without a password.
CertListRoot::CertListRoot(const CertificateStore& store)
    : CertFileCache(store, boost::shared_ptr<CertificateFilter>(new CertListRootFilter()), false) {}

}  // namespace telvo
