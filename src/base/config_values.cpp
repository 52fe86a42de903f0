/*
 * Converts configuration values between their typed form and text. The update methods of
 * ConfigValue call fromString on a copy and store it only on success, so a refused text leaves the
 * item unchanged. Output goes the other way through getValue, which runs checkRead before yielding
 * a current value but not for a default. ConfigUrlStr differs: it stores a path and builds the URL
 * from other keys at each read.
 */
#include "base/config_values.h"

#include <cctype>
#include <limits>
#include <sstream>

#include "base/configuration.h"
#include "base/log.h"
#include "util/util.h"

TELVO_LOG_MODULE(CONFIG);

namespace telvo {

namespace {

// One decimal number of type R filling the whole text: leading blanks are skipped, a '+' is
// accepted, a '-' only by signed types; trailing characters (blanks included) are invalid.
template <class R>
bool readNumber(const std::string& text, R& out) {
    std::istringstream in(text);
    in >> std::ws;
    // Extraction into an unsigned type accepts a minus sign and wraps: without this test "-1"
    // would be read as 4294967295 into a uint32_t.
    if (!std::numeric_limits<R>::is_signed && in.peek() == '-') {
        return false;
    }
    R value{};
    in >> std::noskipws >> value;
    if (in.fail() || !in.eof()) {
        return false;
    }
    out = value;
    return true;
}

// Reads into the wider R and compares there, so "300" for a byte is refused instead of being cut
// to 44. Extracting an unsigned char directly would take one character, turning "7" into 55. Only
// the upper limit is tested, so R must be unsigned.
template <class R, class T>
bool readBounded(const std::string& text, T& out) {
    R value{};
    if (!readNumber(text, value) || value > static_cast<R>(std::numeric_limits<T>::max())) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

std::string joinList(const std::vector<int>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += std::to_string(values[i]);
    }
    return text;
}

// Blanks and punctuation of the C locale, whatever locale the application has set.
bool isListSeparator(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    const bool punct = u > 0x20 && u < 0x7f && !std::isalnum(u);
    return blank || punct;
}

bool readText(const std::string& text, std::string& out) {
    if (holdsControlCharacter(text)) {
        return false;
    }
    out = text;
    return true;
}

std::vector<int> parsedDefault(const ConfigListInt& item, const std::string& text) {
    std::vector<int> values;
    item.fromString(text, values);
    return values;
}

}  // namespace

bool holdsControlCharacter(const std::string& text) {
    for (char c : text) {
        // Bytes of UTF-8 sequences start at 0x80; as signed chars they would be negative and count
        // as control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            return true;
        }
    }
    return false;
}

void ConfigItem::checkRead() const {
    // Passes once readConfigFile has stored the path, which it does before applying the file, so
    // the update and the rewrite can already read current values.
    if (fromFile && !Configuration::valid()) {
        TELVO_FATAL_STOP("The configuration file has not yet been read");
    }
}

std::string ConfigBool::toString(bool getDefault) const { return getValue(getDefault) ? "1" : "0"; }

// Words match in any letter case; other text is tried as a number. "ON" and "2" give true, "00"
// gives false, "maybe" and "-1" are refused.
bool ConfigBool::fromString(const std::string& text, bool& out) const {
    static const char* const trueWords[] = {"true", "on", "1", "yes"};
    static const char* const falseWords[] = {"false", "off", "0", "no"};
    const std::string lower = to_lowercase(text);
    for (const char* word : trueWords) {
        if (lower == word) {
            out = true;
            return true;
        }
    }
    for (const char* word : falseWords) {
        if (lower == word) {
            out = false;
            return true;
        }
    }
    uint32_t number = 0;
    if (!readNumber(text, number)) {
        return false;
    }
    out = number != 0;
    return true;
}

std::string ConfigByte::toString(bool getDefault) const { return std::to_string(getValue(getDefault)); }

bool ConfigByte::fromString(const std::string& text, unsigned char& out) const {
    return readBounded<uint32_t>(text, out);
}

std::string ConfigWord::toString(bool getDefault) const { return std::to_string(getValue(getDefault)); }

bool ConfigWord::fromString(const std::string& text, unsigned short& out) const {
    return readBounded<unsigned long>(text, out);
}

std::string ConfigSize::toString(bool getDefault) const { return std::to_string(getValue(getDefault)); }

bool ConfigSize::fromString(const std::string& text, std::size_t& out) const { return readNumber(text, out); }

std::string ConfigInt::toString(bool getDefault) const { return std::to_string(getValue(getDefault)); }

bool ConfigInt::fromString(const std::string& text, int& out) const { return readNumber(text, out); }

std::string ConfigString::toString(bool getDefault) const { return getValue(getDefault); }

bool ConfigString::fromString(const std::string& text, std::string& out) const { return readText(text, out); }

std::string ConfigUrlStr::toString(bool getDefault) const { return getValue(getDefault); }

// Saves the bare path. If the composed URL were saved, the next reading would take it for a path
// and put scheme and host in front again.
std::string ConfigUrlStr::asSaveString(bool getDefault) const { return ConfigValue::getValue(getDefault); }

bool ConfigUrlStr::fromString(const std::string& text, std::string& out) const { return readText(text, out); }

// Nothing is inserted between scheme and host, so any separator must be part of the scheme value.
// A path "a/b" gets a leading slash, "/a/b" is appended as it is, and an empty path adds nothing.
// The accessors used here lock the store again.
std::string ConfigUrlStr::getValue(bool getDefault) const {
    const Configuration* config = Configuration::instance;
    std::string url = config->portalUrlScheme(getDefault);
    url += useDownloadHost_ ? config->urlDownloadHost(getDefault) : config->urlPortalHost(getDefault);
    const std::string& path = ConfigValue::getValue(getDefault);
    if (!path.empty() && path[0] != '/') {
        url += '/';
    }
    url += path;
    return url;
}

ConfigListInt::ConfigListInt(const std::string& defaultText, bool fromFileFlag)
    : ConfigValue(std::vector<int>(), fromFileFlag) {
    // Parsing needs a constructed item, so the base starts with an empty list and both fields are
    // filled here, which makes isDefault() true.
    value_ = parsedDefault(*this, defaultText);
    default_ = value_;
}

std::string ConfigListInt::toString(bool getDefault) const { return joinList(getValue(getDefault)); }

// "80, 443" stores 80 at the comma, skips the blank because no token is open, and stores 443 after
// the loop. Checking the limit at each digit also keeps long digit runs from overflowing. Empty
// text gives an empty list; on failure `out` is untouched.
bool ConfigListInt::fromString(const std::string& text, std::vector<int>& out) const {
    std::vector<int> values;
    long current = -1;  // -1: between tokens
    for (char c : text) {
        if (c == '-' || c == '+') {
            return false;  // ports have no sign
        }
        if (c >= '0' && c <= '9') {
            current = (current < 0 ? 0 : current * 10) + (c - '0');
            if (current > 65535) {
                return false;
            }
        } else if (isListSeparator(c)) {
            if (current >= 0) {
                values.push_back(static_cast<int>(current));
                current = -1;
            }
        } else {
            return false;
        }
    }
    if (current >= 0) {
        values.push_back(static_cast<int>(current));
    }
    out.swap(values);
    return true;
}

}  // namespace telvo
