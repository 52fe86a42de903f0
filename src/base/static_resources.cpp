/*
 * Turns the built-in certificate texts into strings at start-up and writes them as files below a
 * given directory or the user data directory. The functions without a directory look it up first,
 * and all installs end in the installFile that takes parts, which joins them in memory and hands
 * over the whole content at once. Failures are logged where they occur, so the functions above
 * only pass on false.
 */
#include "base/static_resources.h"

#include <filesystem>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace fs = std::filesystem;

namespace telvo {

namespace resource_data {
// extern is needed: a const object at namespace scope otherwise has internal linkage and could not
// refer to data defined elsewhere.
extern const char* const cacrt;
extern const char* const ca2016crt;
extern const char* const cacertpem;
extern const char* const guestcrt;
extern const char* const guestkey;
extern const char* const guest2016crt;
extern const char* const guest2016key;
}  // namespace resource_data

namespace {

constexpr unsigned kSharedMode = 0644;
constexpr unsigned kOwnerOnlyMode = 0600;

// The leading line feed gives a single text the same form as an authority's part of the split
// bundle.
std::string pemText(const char* file) { return std::string("\n") + file; }

// The header, then one text per authority, each starting with the empty line before its name;
// written one after another they give the bundle again.
std::vector<std::string> splitBundle(const std::string& bundle) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The cut falls between the two line feeds, so no byte is lost: "H\n\nA\n\nB" gives "H\n",
    // "\nA\n" and "\nB". The next search starts at blank + 1 to get past the match just used.
    for (size_t blank = bundle.find("\n\n"); blank != std::string::npos; blank = bundle.find("\n\n", blank + 1)) {
        parts.push_back(bundle.substr(start, blank + 1 - start));
        start = blank + 1;
    }
    parts.push_back(bundle.substr(start));
    return parts;
}

bool userDataDir(std::string& dir) {
    if (!Environment::userDataDir(dir)) {
        TLOG_ERROR << "Could not get the user data dir.";
        return false;
    }
    return true;
}

}  // namespace

// Built during dynamic initialization, so static initializers in other source files must not count
// on these being filled yet.
const std::string cacrt = pemText(resource_data::cacrt);
const std::string ca2016crt = pemText(resource_data::ca2016crt);
const std::vector<std::string> cacertpem = splitBundle(resource_data::cacertpem);
const std::string guestcrt = pemText(resource_data::guestcrt);
const std::string guestkey = pemText(resource_data::guestkey);
const std::string guest2016crt = pemText(resource_data::guest2016crt);
const std::string guest2016key = pemText(resource_data::guest2016key);

bool StaticResources::installFile(const std::string& dir, const std::string& relativePath,
                                  const std::vector<std::string>& parts, Access access) {
    const fs::path path = fs::path(dir) / relativePath;
    std::error_code ec;
    // An existing directory is no error here, so repeated installs pass.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        TLOG_ERROR << "Error creating directory for static resource '" << relativePath << "' in " << dir;
        return false;
    }
    std::string content;
    for (const std::string& part : parts) {
        content += part;
    }
    content += '\n';
    std::string reason;
    if (!writeFileAtomically(path.string(), content, access == Access::ownerOnly ? kOwnerOnlyMode : kSharedMode,
                             &reason)) {
        TLOG_ERROR << "Error writing static resource '" << relativePath << "' to " << dir << " (" << reason << ")";
        return false;
    }
    TLOG_INFO << "Successfully installed '" << relativePath << "' to " << dir;
    return true;
}

bool StaticResources::installFile(const std::string& dir, const std::string& relativePath,
                                  const std::string& content, Access access) {
    return installFile(dir, relativePath, std::vector<std::string>{content}, access);
}

bool StaticResources::installFiles(const std::string& dir) {
    TLOG_TRACE << "Installing resources to " << dir;
    // Files written before a failure stay in place; a repeated call writes them again.
    return installFile(dir, "roots/ca.crt", cacrt) && installFile(dir, "roots/ca-2016.crt", ca2016crt) &&
           installFile(dir, "roots/cacert.pem", cacertpem) && installFile(dir, "users/guest.crt", guestcrt) &&
           installFile(dir, "users/guest.key", guestkey, Access::ownerOnly) &&
           installFile(dir, "users/guest-2016.crt", guest2016crt) &&
           installFile(dir, "users/guest-2016.key", guest2016key, Access::ownerOnly);
}

bool StaticResources::installFiles() {
    std::string dir;
    return userDataDir(dir) && installFiles(dir);
}

bool StaticResources::installCurlCertificates(const std::string& dir) {
    TLOG_TRACE << "Installing curl certificates to " << dir;
    // Same path and content as in installFiles, so either call may follow the other.
    return installFile(dir, "roots/cacert.pem", cacertpem);
}

bool StaticResources::installCurlCertificates() {
    std::string dir;
    return userDataDir(dir) && installCurlCertificates(dir);
}

}  // namespace telvo
