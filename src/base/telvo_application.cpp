/*
 * Brings up the client's home directory, configuration and logging in a fixed order, skipping the
 * remaining steps once one fails. initClient holds the mutex and drives the steps, which look up
 * the user data directory afresh through userDataDir instead of handing a path on. The stored
 * version text decides whether caches are dropped and the configuration file is moved aside, so
 * that check has to run before the configuration is read. Logging comes last because it depends on
 * configured values.
 */
#include "base/telvo_application.h"

#include <boost/filesystem.hpp>
#include <sstream>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/rotating_file.h"
#include "base/syslog.h"
#include "util/file_utils.h"
#include "util/version.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

namespace bfs = boost::filesystem;

namespace {
// Lines of the version file are written under BROWSER.
LogHandle versionLog(nullptr, 0, Log::BROWSER);

// Tests the mask before building the Log object, so a disabled level or a missing mask writes
// nothing.
void logTo(LogHandle& h, LogMask::log_t level, const std::string& text) {
    const LogMask* m = h.handle();
    if (m != nullptr && m->has(level)) Log(__FILE__, __LINE__, level, m) << text;
}
}  // namespace

TelvoApplication::~TelvoApplication() {
    // The pointer is null when disc usage is disabled or initLog was not reached; there is nothing
    // to uninstall then.
    if (fileOutput_) TELVO_LOG_HANDLE_NAME.uninstall(fileOutput_.get(), __FILE__, __LINE__);
}

bool TelvoApplication::userDataDir(std::string& out) {
    CommonEnvironment* env = Environment::accessInstance(false);
    return env != nullptr && env->getTelvoUserDataDir(out, Configuration::instance->dataDir(false));
}

bool TelvoApplication::initClient(const char* urlScheme, const std::string& logName, bool backupConfig,
                                  const std::string& configFileName) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name =
        encodeFilename(configFileName.empty() ? Configuration::instance->defaultConfigFileName() : configFileName);
    // Both steps get the same encoded name: the file initHomeDir may move to the backup is the one
    // initConfig then looks for and seeds.
    bool result = initHomeDir(backupConfig, name);
    if (result) result = initConfig(name);
    if (result) result = initLog(logName);
    // Comes after the configuration file has been read, so a scheme from that file cannot replace
    // the forced one.
    if (urlScheme != nullptr) Configuration::instance->forceUrlScheme(urlScheme);
    return result;
}

// The stored version starts out equal to the library's own, so a version file that can be read but
// not parsed counts as current. A missing or unreadable file leads to a cleanup. With 2.0 stored
// and 3.0 running, the caches go and version.txt is rewritten; with 4.0 stored, nothing is
// touched.
bool TelvoApplication::initHomeDir(bool backupConfig, const std::string& configName) {
    const Version own = libraryVersion();
    Version stored = own;
    bool needed = !readVersion(stored) || stored.olderReleaseThan(own);
    if (!needed) return true;
    bool result = cleanupHomeDir(backupConfig, configName);
    writeVersion();
    return result;
}

// Best effort: a folder or file that cannot be removed or renamed gives a warning, and only an
// unknown user data directory makes the result false.
bool TelvoApplication::cleanupHomeDir(bool backupConfig, const std::string& configName) {
    TLOG_TRACE << "Cleaning up cached data after binary upgrade";
    std::string dir;
    if (!userDataDir(dir)) return false;
    const bfs::path home(dir);
    const struct {
        const char* folder;
        const char* failure;
    } caches[] = {{"html_dd", "Could not remove HTML dd cache"}, {"skins", "Could not remove skin cache"}};
    for (const auto& c : caches) {
        boost::system::error_code ec;
        // A folder that does not exist is no error for remove_all, so a first start passes here
        // silently.
        bfs::remove_all(home / c.folder, ec);
        if (ec) {
            TLOG_WARN << c.failure;
        }
    }
    if (backupConfig) {
        const bfs::path config = home / configName;
        const bfs::path backup = home / (configName + ".bak");
        boost::system::error_code ec;
        bfs::remove_all(backup, ec);
        if (ec) {
            TLOG_WARN << "Could not remove old config backup";
        }
        ec.clear();
        // After the rename no file is left under the configured name, which makes initConfig fetch
        // a seed copy. For "c.xml" the old content ends up in "c.xml.bak".
        bfs::rename(config, backup, ec);
        if (ec) {
            TLOG_WARN << "Could not backup config file";
        }
    }
    return true;
}

bool TelvoApplication::initConfig(const std::string& configName) {
    std::string dir;
    userDataDir(dir);
    boost::system::error_code ec;
    const bfs::path config = bfs::path(dir) / configName;
    bfs::file_status status = bfs::status(config, ec);
    // A file that is merely missing can be reported through the error code too; that case must go
    // on to the seeding below.
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        TLOG_ERROR << "Could not access the configuration file " << config.string() << ": " << ec.message();
        return false;
    }
    if (!bfs::exists(status)) {
        // A seed copy from the resource directory, when there is one.
        std::string resources;
        CommonEnvironment* env = Environment::accessInstance(false);
        if (env != nullptr && env->getResourceDir(resources, "configuration/" + configName)) {
            boost::system::error_code copyError;
            // A failed copy is not reported here; the result then rests on what readConfigFile
            // makes of the missing file.
            bfs::copy_file(bfs::path(resources) / "configuration" / configName, config, bfs::copy_options::none,
                          copyError);
        }
    }
    return Configuration::instance->readConfigFile(dir, true, configName);
}

bool TelvoApplication::readConfig(const std::string& dir, const std::string& fileName) {
    return Configuration::instance->readConfigFile(dir, false, fileName);
}

bool TelvoApplication::initLog(const std::string& logName) {
    std::string dir;
    if (!userDataDir(dir)) return false;
    // Needs the configuration already read, since an empty option takes host, port and facility
    // from there. The result is ignored: running without a syslog host is normal.
    activateSyslog("");
    if (Configuration::instance->disableDiscUsage(false)) return true;
    return LogOutputFile::createEx(dir, logName, &fileOutput_);
}

bool TelvoApplication::readVersion(Version& version) {
    std::string dir;
    if (!userDataDir(dir)) return false;
    const bfs::path file = bfs::path(dir) / "version.txt";
    boost::system::error_code ec;
    if (!bfs::exists(file, ec)) return false;
    // On failure file_size sets the error code, which is tested together with the size limit of
    // 1048576 bytes.
    uintmax_t size = bfs::file_size(file, ec);
    std::string bytes;
    std::string reason;
    // A version text is short; anything else is not one.
    bool ok = !ec && size < (1u << 20) && readFileReporting(file.string(), bytes, &reason);
    if (!ok) {
        logTo(versionLog, LogMask::error,
              "Error reading " + file.string() + (reason.empty() ? std::string() : ": " + reason));
        return false;
    }
    size = bytes.size();
    // Text that does not parse leaves the caller's value alone and the method still answers true;
    // initHomeDir relies on this by passing in a preset version.
    if (boost::optional<Version> parsed = Version::parseSemVer(bytes)) version = *parsed;
    logTo(versionLog, LogMask::trace, "Read file " + file.string() + " of size " + std::to_string(size));
    return true;
}

void TelvoApplication::writeVersion() {
    std::string dir;
    if (!userDataDir(dir)) return;
    std::ostringstream text;
    text << libraryVersion();
    std::string reason;
    if (!writeRegularFile((bfs::path(dir) / "version.txt").string(), text.str(), 0644, &reason)) {
        logTo(versionLog, LogMask::error, "Could not write version file: " + reason);
    }
}

}  // namespace telvo
