/*
 * Finds the directories a Unix process works with and restricts files to their owner. The data
 * directory comes from the configured setting first and otherwise from a dot directory below the
 * home directory. The module directory is searched in a fixed order: the path recorded for the
 * library, the process memory map, then the running executable; the first getModulePath() call
 * keeps that answer for the life of the process. Lookups report failure through a false return or
 * an empty string.
 */
#include "base/environment_unix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"
#include "base/string_util.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace fs = std::filesystem;

namespace telvo {

namespace {

constexpr mode_t kPrivateFileMode = 0600;

// A directory candidate from a path: its parent, unless that is empty or ".".
std::string usableParent(const std::string& path) {
    // A bare "libx.so" has an empty parent and "./libx.so" has "."; both come back empty, so the
    // caller moves on to its next source.
    const std::string parent = fs::path(path).parent_path().string();
    return parent == "." ? std::string() : parent;
}

}  // namespace

bool UnixEnvironment::homeDirectory(std::string& out) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        out = home;
        return true;
    }
    // Without HOME, a literal "~" would put the directory below whatever the working
    // directory happens to be; the password database knows the real home.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it has no fixed limit, hence the fallback size; either value is
    // only a first guess.
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd entry;
    struct passwd* found = nullptr;
    // Only ERANGE means the buffer is too small. A missing entry or another error ends the loop
    // with found still null, which the check below turns into false.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return false;
    }
    // pw_dir points into buffer, so it has to be copied out before the function returns.
    out = found->pw_dir;
    return true;
}

bool UnixEnvironment::getTelvoUserDataDir(std::string& out, const std::string& name) {
    bool usable = false;
    if (settingDecides(userDataDirSetting(), out, usable)) {
        return usable;
    }
    std::string home;
    if (!homeDirectory(home)) {
        TLOG_ERROR << "No home directory: HOME is not set and the user has no password entry";
        return false;
    }
    // With "/home/user" and the name "Telvo" this gives "/home/user/.telvo"; out is written only
    // after ensureDirExists() succeeds.
    const std::string candidate = home + "/." + to_lowercase(name);
    if (!ensureDirExists(candidate)) {
        return false;
    }
    out = candidate;
    return true;
}

bool UnixEnvironment::getModulePath(std::string& out) {
    static const std::string modulePath = findModulePath();
    out = modulePath;
    return true;
}

std::string UnixEnvironment::findModulePath() {
    const std::string libraryPath = getDynLibPath();
    std::string dir = usableParent(libraryPath);
    if (!dir.empty()) {
        return dir;
    }
    dir = getModulePathProcSelfMapsUnix(fs::path(libraryPath).filename().string());
    if (!dir.empty() && dir != ".") {
        return dir;
    }
    dir = executableDir();
    if (dir.empty()) {
        TLOG_ERROR << "Error determining full path of application image file (/proc/self/exe)";
    }
    return dir;
}

std::string UnixEnvironment::executableDir() {
    std::vector<char> buffer(1024);
    for (;;) {
        // readlink adds no terminating zero and cuts silently, so a result that fills the buffer,
        // such as 1024 of 1024 bytes, cannot be told from a cut one.
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            return fs::path(std::string(buffer.data(), static_cast<size_t>(n))).parent_path().string();
        }
        buffer.resize(buffer.size() * 2);  // the path may have been cut: read it again
    }
}

std::string UnixEnvironment::getModulePathProcSelfMapsUnix(const std::string& fileName) {
    std::ifstream maps("/proc/self/maps");
    if (!maps) {
        return std::string();
    }
    return moduleDirFromMaps(maps, fileName);
}

std::string UnixEnvironment::moduleDirFromMaps(std::istream& maps, const std::string& fileName) {
    // The library's name is compared as text, never made part of a pattern.
    static const std::regex anyLibrary(R"((.*)/(\w*telvo\w*.so))", std::regex::ECMAScript);
    std::string line;
    while (std::getline(maps, line)) {
        const std::string word = StringUtil::getLastWord(line);
        if (fileName.empty()) {
            std::smatch match;
            if (std::regex_match(word, match, anyLibrary)) {
                return match[1].str();
            }
            continue;
        }
        const size_t slash = word.rfind('/');
        // Comparing everything after the last slash keeps "libtelvo.so" from matching
        // "libtelvo.so.1".
        if (slash != std::string::npos && word.compare(slash + 1, std::string::npos, fileName) == 0) {
            return word.substr(0, slash);
        }
    }
    return std::string();
}

bool UnixEnvironment::makeFilePrivate(const std::string& path) {
    if (::chmod(path.c_str(), kPrivateFileMode) != 0) {
        TLOG_ERROR << "Could not set permission: " << std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace telvo
