// Reading, applying and rewriting the configuration file.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <istream>
#include <sstream>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/util.h"
#include "util/version.h"

TELVO_LOG_MODULE(CONFIG);

namespace fs = std::filesystem;

namespace telvo {

namespace {

constexpr unsigned kConfigFileMode = 0600;  // it may hold gspMasterSecretKey
constexpr size_t kValueColumn = 49;

const char* const kHeader[] = {
    "# Lines starting with '#' are treated as comments.",
    "# The last '#' and the rest of the keyValue is treated as a comment.",
    "#",
    "# WARNING:",
    "#   - This file is read and then overwritten by the program.",
    "#   - Values defined by you will be retained in the file",
    "#     only if the value is still in use.",
    "#   - When relevant, the default value is added as a comment.",
    "#",
    "# ADVICE: Changing values from default to special value",
    "#   - Write the new value after '='.",
    "#   - Remove the '#' in front of the keyValue.",
    "",
};

// Every white-space character: a tab or vertical tab next to "=" or at the end of a line,
// left over by an editor, must not turn a key into an unknown one (and so lose its value
// at the next rewrite).
const char kWhiteSpace[] = " \t\n\v\f\r";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

void trim(std::string& text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(kWhiteSpace) + 1);
    text.erase(0, first);
}

std::string trimmed(std::string text) {
    trim(text);
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// One line of the file, without its end: lines end at "\n", "\r\n" or a lone "\r" (files
// written on other systems). False when the input had nothing left.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    bool any = false;
    for (std::istream::int_type c = in.get(); c != std::istream::traits_type::eof(); c = in.get()) {
        any = true;
        if (c == '\n') {
            return true;
        }
        if (c == '\r') {
            if (in.peek() == '\n') {
                in.get();
            }
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return any;
}

bool isSecret(int index) { return index == ck_gspMasterSecretKey; }

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "key=" without the value for secret keys, the line itself otherwise. A line counts as the
// secret's when, after any '#', white space and byte-order mark, it starts with the secret's
// name and no longer name follows: comment lines and lines the reader rejects (no '=' at
// all, a ':' in its place) hold the value just the same.
std::string echoText(const std::string& line) {
    size_t start = 0;
    for (;;) {
        if (start < line.size() && (line[start] == '#' || std::strchr(kWhiteSpace, line[start]) != nullptr)) {
            ++start;
        } else if (line.compare(start, 3, kByteOrderMark) == 0) {
            start += 3;
        } else {
            break;
        }
    }
    const std::string secret = ConfigurationImpl::keyName_[ck_gspMasterSecretKey];
    const size_t end = start + secret.size();
    if (line.compare(start, secret.size(), secret) == 0 && (end == line.size() || !isNameCharacter(line[end]))) {
        return secret + "=";
    }
    return line;
}

// The echo of a line that names no known key: a mistyped key (another case, a no-break or
// zero-width space, quotes, a line continued from the one before) may hold the secret, so
// only the text up to its first '=' is shown.
std::string echoWithoutValue(const std::string& line) {
    const std::string echo = echoText(line);
    if (echo != line) return echo;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) return line.substr(0, eq + 1);
    return "(" + std::to_string(line.size()) + " bytes without '=' not shown)";
}

// Whether a line (trimmed, its comment cut) names a known key.
bool namesKnownKey(const std::string& line) {
    const size_t eq = line.find('=');
    return eq != std::string::npos && ConfigurationImpl::findKey(trimmed(line.substr(0, eq))) >= 0;
}

// A comment line is echoed whole unless what follows its '#' and white space reads as a
// setting of a key that is not a known one.
std::string commentEcho(const std::string& line) {
    const std::string echo = echoText(line);
    if (echo != line) return echo;
    const size_t start = line.find_first_not_of(std::string(kWhiteSpace) + "#");
    if (start == std::string::npos) return line;
    const size_t eq = line.find('=', start);
    if (eq == std::string::npos || namesKnownKey(line.substr(start))) return line;
    return line.substr(0, eq + 1);
}

// The file may hold gspMasterSecretKey: it is made private at every reading, also when it
// is not rewritten (a template copied in with the usual file mode, or a file from an older
// version).
void makePrivate(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 07777) == kConfigFileMode) {
        return;
    }
    if (::chmod(path.c_str(), kConfigFileMode) != 0) {
        TLOG_WARN << "Could not make the configuration file private: " << path << " (" << std::strerror(errno)
                  << ")";
    }
}

std::string canonicalOrSame(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::absolute(path, ec), ec);
    return ec ? path : canonical.string();
}

// Applies the file at `path` (when it exists) and writes it back when its text changed.
// False when an existing file could not be read; it is then left untouched.
bool applyAndRewrite(ConfigurationImpl& impl, const Configuration& config, const std::string& path) {
    bool result = true;
    std::string present;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        TLOG_WARN << "The configuration file: " << path << " doesn't exist";
    } else {
        if (TLOG_ENABLED(LogMask::info)) {
            TLOG_INFO << "Configuration: " << quotedPath(canonicalOrSame(path));
        }
        std::string reason;
        if (ec || !readFileReporting(path, present, &reason)) {
            // Rewriting a file we could not read would replace the user's settings by defaults.
            TLOG_ERROR << "Error reading the configuration file: " << path << " ("
                       << (ec ? ec.message() : reason) << "); it is left unchanged";
            return false;
        }
        makePrivate(path);
        std::istringstream in(present);
        result = impl.updateFrom(in);
        if (result) {
            impl.setHosts(false);
        }
    }

    std::ostringstream text;
    if (impl.updateTo(text)) {
        const std::string newText = text.str();
        if (newText == present) {
            // unchanged: nothing to write
        } else if (config.disableDiscUsage(false)) {
            TLOG_INFO << "Writing updated configuration file disabled (by configuration)";
        } else {
            if (present.empty()) {
                TLOG_WARN << "Creating new configuration file: " << path;
            }
            std::string reason;
            if (!writeFileAtomically(path, newText, kConfigFileMode, &reason)) {
                TLOG_ERROR << "Error writing the configuration file: " << path << " (" << reason << ")";
            }
        }
    }
    return result;
}

}  // namespace

// ---- ConfigurationImpl: reading and writing ----

bool ConfigurationImpl::updateFrom(std::istream& in) {
    int lineNumber = 0;
    std::string line;
    std::vector<std::string> unrecognised;
    while (readLine(in, line)) {
        ++lineNumber;
        if (lineNumber == 1 && startsWith(line, kByteOrderMark)) {
            line.erase(0, 3);  // editors that save UTF-8 may put a byte-order mark first
        }
        const std::string raw = line;
        trim(line);
        if (line.empty()) {
            continue;
        }
        if (line[0] == '#') {
            Log() << printable(commentEcho(line));
            continue;
        }
        std::string setting = line;
        const size_t hash = setting.rfind('#');
        if (hash != std::string::npos) {
            setting.erase(hash);
            trim(setting);
        }
        if (namesKnownKey(setting)) {
            Log() << printable(echoText(line));
        } else {
            Log() << printable(echoWithoutValue(line));
        }
        // A line the reader refuses (no known key, a key the file may not set, a value that
        // does not parse, such as a secret holding a NUL byte) is kept as it was: the rewrite
        // must not lose what the user wrote.
        if (!updateFromLine(lineNumber, setting)) {
            unrecognised.push_back(raw);
        }
    }
    unrecognised_ = std::move(unrecognised);
    return in.eof();
}

bool ConfigurationImpl::updateFromLine(int lineNumber, const std::string& line) {
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) {
        TLOG_ERROR << "No '=' found in keyValue/item " << lineNumber;
        return false;
    }
    const std::string key = trimmed(line.substr(0, eq));
    std::string value = trimmed(line.substr(eq + 1));
    const int index = findKey(key);
    if (index < 0) {
        TLOG_ERROR << "Line/item " << lineNumber << ": Key " << printable(key) << " is invalid";
        return false;
    }
    ConfigItem& target = item(index);
    if (!target.fromFile) {
        TLOG_ERROR << "Line/item " << lineNumber << ": Key " << key << " is NOT modifyable";
        return false;
    }
    const std::string given = value;
    switch (target.updateWithString(value)) {
        case 0:
            TLOG_ERROR << "Line/item " << lineNumber << ": Key " << key << " has an invalid value '"
                       << (isSecret(index) ? std::string() : printable(value)) << "'";
            return false;
        case 1:
            if (TLOG_ENABLED(LogMask::trace)) {
                Log() << "Configuration   " << std::setw(23) << key << " = "
                      << (isSecret(index) ? std::string() : given);
            }
            return true;
        default:
            if (TLOG_ENABLED(LogMask::trace)) {
                if (isSecret(index)) {
                    Log() << "Configuration * " << std::setw(23) << key << " = ";
                } else {
                    Log() << "Configuration * " << std::setw(23) << key << " = " << target.asSaveString(false)
                          << " (default: " << value << ")";
                }
            }
            return true;
    }
}

bool ConfigurationImpl::updateTo(std::ostream& out) {
    try {
        const std::string rule = "#" + std::string(63, '-');
        out << rule << "\n";
        for (const char* line : kHeader) {
            out << line << "\n";
        }
        out << "# This configuration file was written by program version " << Version() << "\n";
        out << rule << "\n";
        for (int i = 0; i < ck_count; ++i) {
            const ConfigItem& it = item(i);
            if (!it.fromFile) {
                continue;
            }
            const std::string value = it.asSaveString(false);
            const std::string setting = std::string(keyName_[i]) + "=" + value;
            if (holdsControlCharacter(value)) {
                // Only code that sets an item directly can get here; the line would break
                // the file apart, so the built-in value stands in for it.
                TLOG_ERROR << "Not writing the value of " << keyName_[i] << ": it holds a control character";
                out << "#" << keyName_[i] << "=" << it.asSaveString(true) << "\n";
            } else if (it.isDefault()) {
                out << "#" << setting << "\n";
            } else {
                out << std::left << std::setw(static_cast<int>(kValueColumn)) << setting << std::right
                    << " # default: " << it.asSaveString(true) << "\n";
            }
            if (it.comment != nullptr && it.comment[0] != '\0') {
                out << it.comment << "\n";
            }
            out.flush();
        }
        out << rule << "\n";
        if (!unrecognised_.empty()) {
            out << "# Lines that were not applied, kept as they were:\n";
            for (const std::string& line : unrecognised_) {
                out << line << "\n";
            }
        }
        return static_cast<bool>(out);
    } catch (const std::exception&) {
        TLOG_WARN << "Error building the configuration file";
        return false;
    }
}

void ConfigurationImpl::setCheckedVersion(int index, const char* keyName, unsigned value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (value != 0 && value != 2) {
        TLOG_WARN << keyName << " changed from " << value << " to " << "2";
        item(index).setFromString("2");
    }
}

// ---- Configuration: the file ----

bool Configuration::readConfigFile(const std::string& directory, bool force, const std::string& fileName) {
    static bool done = false;
    bool result;
    {
        // The log settings below are applied without this lock, so that the log core never
        // waits for the configuration while holding its own lock.
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
        if (done && !force) {
            TLOG_INFO << "Reading Config file from " << directory << " ignored - already read: " << configFile_;
            return true;
        }
        done = true;
        std::string path = directory;
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += fileName.empty() ? defaultConfigFileName() : fileName;
        configFile_ = path;
        result = applyAndRewrite(*impl_, *this, path);
    }

    std::istringstream words(logSetting(false));
    std::string word;
    while (words >> word) {
        if (word.compare(0, 2, "-l") == 0) {
            word.erase(0, 2);
        }
        trim(word);
        if (!word.empty()) {
            Log::enableString(word, __FILE__, __LINE__);
        }
    }
    if (logUnbuffered(false)) {
        TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    }
    impl_->setCheckedVersion(ck_protocolInitiatorVersion, ConfigurationImpl::keyName_[ck_protocolInitiatorVersion],
                             protocolInitiatorVersion(false));
    impl_->setCheckedVersion(ck_protocolResponderVersion, ConfigurationImpl::keyName_[ck_protocolResponderVersion],
                             protocolResponderVersion(false));
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
    readFromFile_ = result;
    return result;
}

bool Configuration::readDefaultConfigFile() {
    std::string directory;
    if (!Environment::userDataDir(directory)) {
        // An empty directory would put the file into whatever the working directory is.
        TLOG_ERROR << "Could not get the user data dir.";
        return false;
    }
    return readConfigFile(directory, false, std::string());
}

bool Configuration::writeConfigFile() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
    if (!valid()) {
        TLOG_ERROR << "Can't write the configuration file: " << configFile_;
        return false;
    }
    std::ostringstream text;
    if (!impl_->updateTo(text)) {
        return false;
    }
    std::string reason;
    if (!writeFileAtomically(configFile_, text.str(), kConfigFileMode, &reason)) {
        TLOG_ERROR << "Error writing the configuration file: " << configFile_ << " (" << reason << ")";
        return false;
    }
    return true;
}

bool Configuration::updateItem(int lineNumber, const std::string& line) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
    return impl_->updateFromLine(lineNumber, line);
}

void Configuration::updateItems(const std::vector<std::string>& lines) {
    int lineNumber = 0;
    for (const std::string& line : lines) {
        updateItem(++lineNumber, line);
    }
}

}  // namespace telvo
