/*
 * Resolves the directories, files and page language the library works with, building on the module
 * path, user data directory and name strings that a platform class supplies. A directory set by
 * the application takes precedence over the built-in search, and a failed lookup is answered with
 * false. The settings are shared between threads under mutex_, which is not recursive: methods
 * copy a setting under the lock and release it before they touch the disk or call another method
 * that may lock.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace fs = std::filesystem;

namespace telvo {

namespace {

constexpr size_t kMaxLanguageTagLength = 35;

// True when anything (file, directory, device, ...) is at `path`. Links are followed: a link
// that leads nowhere (dangling, or a loop) is no file, since opening it would fail. A status
// that cannot be read for another reason than a missing entry counts as absent.
bool entryExists(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Writes `out` only on a hit, so candidates can be tried one after another. `testEntry` has to be
// relative, because joining an absolute path would replace `dir` altogether.
bool testStaticResourceDir(const fs::path& dir, std::string& out, const std::string& testEntry) {
    if (!entryExists((dir / testEntry).string())) {
        return false;
    }
    out = dir.string();
    return true;
}

}  // namespace

CommonEnvironment::~CommonEnvironment() = default;

void CommonEnvironment::setTelvoUserDataDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    userDataDir_ = dir;
}

void CommonEnvironment::setStaticResourceDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    staticResourceDir_ = dir;
}

// Compares explicit ASCII ranges, so the result doesn't depend on the locale. "de-AT" passes;
// "../x" fails on its first character, which keeps path separators and dots out of the paths built
// from the tag.
bool CommonEnvironment::isLanguageTag(const std::string& word) {
    if (word.empty() || word.size() > kMaxLanguageTagLength) {
        return false;
    }
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An empty string is the regular way to clear the setting and logs nothing; a refused word clears
// it too, but with a warning.
void CommonEnvironment::setSystemLanguage(const std::string& language) {
    const bool valid = isLanguageTag(language);
    if (!valid && !language.empty()) {
        TLOG_WARN << "Ignoring invalid system language (not a language tag)";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    systemLanguage_ = valid ? language : std::string();
}

void CommonEnvironment::forceSystemLanguage(const std::string& language) {
    setSystemLanguage(language);
    // Locked only after setSystemLanguage has returned, since that call takes the same mutex and
    // would deadlock if it were already held.
    std::lock_guard<std::mutex> lock(mutex_);
    systemLanguageForced_ = true;
}

void CommonEnvironment::setUserAgent(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    userAgent_ = text;
}

std::string CommonEnvironment::getUserAgent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userAgent_;
}

std::string CommonEnvironment::userDataDirSetting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userDataDir_;
}

// Empty when the working directory can't be determined, for instance because it was deleted; the
// error_code overload keeps this from throwing.
std::string CommonEnvironment::pwd() const {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

bool CommonEnvironment::ensureDirExists(const std::string& dir) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    // The type decides, not `ec`: a missing path is the normal case that leads to creation, while
    // `none` and `unknown` mean that the status could not be read.
    switch (status.type()) {
        case fs::file_type::not_found: {
            std::error_code createError;
            fs::create_directories(dir, createError);
            // The error code is tested rather than the return value, which is also false when the
            // directory already exists, as when another process has just created it.
            if (createError) {
                std::cerr << "Could not create Telvo directory " << dir << " (ec=" << createError.category().name()
                          << ":" << createError.value() << ")" << std::endl;
                return false;
            }
            return true;
        }
        case fs::file_type::directory:
            return true;
        case fs::file_type::none:
        case fs::file_type::unknown:
            std::cerr << "An error occurred when stat'ing directory " << dir << ": " << ec.category().name() << ":"
                      << ec.value() << std::endl;
            return false;
        default:
            std::cerr << "Please remove file " << dir << ", it is in the way" << std::endl;
            return false;
    }
}

// `out` receives the setting even when the answer is `invalid`; callers that must keep their old
// value pass a temporary, as settingDecides does.
CommonEnvironment::Overrule CommonEnvironment::overrule(const std::string& setting, std::string& out) {
    if (setting.empty()) {
        return Overrule::notSet;
    }
    out = setting;
    if (ensureDirExists(out)) {
        return Overrule::applied;
    }
    // The application gave a directory we cannot use: its call fails, the process goes on.
    TLOG_ERROR << "Home directory override " << setting << " not valid";
    return Overrule::invalid;
}

bool CommonEnvironment::settingDecides(const std::string& setting, std::string& out, bool& usable) {
    std::string chosen;
    switch (overrule(setting, chosen)) {
        case Overrule::applied:
            out = chosen;
            usable = true;
            return true;
        case Overrule::invalid:
            // Still answers true, so that the caller stops with a failure instead of quietly using
            // a default directory the application did not ask for.
            usable = false;
            return true;
        case Overrule::notSet:
            break;
    }
    return false;
}

bool CommonEnvironment::getResourceDir(std::string& out, const std::string& testEntry) {
    std::string setting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        setting = staticResourceDir_;
    }
    bool usable = false;
    // A directory set by the application ends the search here, usable or not, and `testEntry` is
    // not looked for in it.
    if (settingDecides(setting, out, usable)) {
        return usable;
    }
    std::string module;
    if (!getModulePath(module)) {
        TLOG_ERROR << "static resource dir not found (since module path wasn't found)";
        return false;
    }
    // The module's own directory wins over the shared one beside it. For a module in /opt/a/lib
    // the second candidate is /opt/a/lib/../share/telvo, and `out` keeps the ".." as it is.
    if (testStaticResourceDir(module, out, testEntry) ||
        testStaticResourceDir(fs::path(module) / "../share/telvo", out, testEntry)) {
        TLOG_TRACE << "static resource dir: " << out << " contains " << testEntry;
        return true;
    }
    std::string userDir;
    if (getTelvoUserDataDir(userDir, Configuration::instance->dataDir(false)) &&
        testStaticResourceDir(userDir, out, testEntry)) {
        TLOG_TRACE << "user home dir contains resource, falling back to this instead of static resource dir: "
                   << out << " contains " << testEntry;
        return true;
    }
    TLOG_ERROR << "static resource dir not found (" << module << " was base for the search for " << testEntry
               << ")";
    return false;
}

std::string CommonEnvironment::getPlatformDisplayName() {
    const std::string platform = getPlatformString();
    const std::string os = getOsString();
    return platform.empty() ? os : platform + " " + os;
}

bool CommonEnvironment::findFile(std::string& out, const std::string& dir, const std::string& name) {
    const std::string candidate = dir + "/" + name;
    if (!entryExists(candidate)) {
        return false;
    }
    out = candidate;
    return true;
}

// The user's directory is searched first, so a file there hides one of the same name in the
// resource directory. An unavailable user directory doesn't end the search.
bool CommonEnvironment::findUserOrDeviceFile(std::string& out, const std::string& name) {
    std::string userDir;
    if (getTelvoUserDataDir(userDir, Configuration::instance->dataDir(false))) {
        TLOG_DEBUG << "searching in: " << userDir;
        if (findFile(out, userDir, name)) {
            return true;
        }
    }
    std::string resourceDir;
    // "devices" only identifies the right resource directory; `name` is then looked up directly in
    // that directory, not below "devices".
    if (getResourceDir(resourceDir, "devices")) {
        TLOG_DEBUG << "searching in: " << resourceDir;
        return findFile(out, resourceDir, name);
    }
    return false;
}

bool CommonEnvironment::readUserLanguagePref(std::string& out) {
    std::string userDir;
    if (!getTelvoUserDataDir(userDir, Configuration::instance->dataDir(false))) {
        return false;
    }
    const std::string path = userDir + "/language.txt";
    if (!entryExists(path)) {
        return false;
    }
    // Opening a FIFO would wait for a writer; only a regular file can hold the preference.
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) {
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    // One character more than a tag may have: a longer word is refused below without the
    // whole of it (the file may be of any size) being read into memory.
    std::string word;
    // Extraction skips leading blanks and stops at the next one, so "de AT" yields "de". A
    // 40-letter word arrives as 36 letters and fails the tag check, whereas a cut at 35 would let
    // it pass. A file with nothing but blanks fails here.
    if (!(in >> std::setw(static_cast<int>(kMaxLanguageTagLength + 1)) >> word)) {
        TLOG_ERROR << "Language file '" << path << "' is invalid";
        return false;
    }
    if (word.empty()) {
        TLOG_WARN << "Empty user language pref";
        return false;
    }
    if (!isLanguageTag(word)) {
        TLOG_WARN << "Language file '" << path << "' holds no language tag";
        return false;
    }
    TLOG_TRACE << "Got user language pref: " << word;
    out = word;
    return true;
}

std::string CommonEnvironment::getLanguageSetting() {
    bool forced;
    std::string language;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forced = systemLanguageForced_;
        language = systemLanguage_;
    }
    std::string preference;
    // Forcing skips the user's file even if the forced language was refused: the setting is then
    // empty and the answer is "en", though the file may say "de".
    if (!forced && readUserLanguagePref(preference)) {
        return preference;
    }
    if (!language.empty()) {
        TLOG_TRACE << "Read explicitly set system language: " << language << " (this=" << static_cast<void*>(this)
                   << ")";
        return language;
    }
    return "en";
}

// Only joins the paths; whether the directory exists is not checked. `out` stays unchanged when
// the module path is unknown.
bool CommonEnvironment::moduleRelativeDir(std::string& out, const std::string& relative) {
    std::string module;
    if (!getModulePath(module)) {
        return false;
    }
    out = module + "/" + relative;
    return true;
}

bool CommonEnvironment::getTemplateDirectory(std::string& out) {
    return moduleRelativeDir(out, Configuration::instance->magicTemplateDir(false));
}

bool CommonEnvironment::getImageDirectory(std::string& out) {
    return moduleRelativeDir(out, Configuration::instance->magicImageDir(false));
}

}  // namespace telvo
