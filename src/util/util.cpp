#include "util/util.h"

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/tokenizer.hpp>

namespace telvo {

namespace {

// The kernel's limit for a thread name, without the terminator.
constexpr std::size_t maxThreadNameBytes = 15;

char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

template <class Map>
std::string mapBytes(const std::string& text, Map map) {
    std::string out(text);
    for (char& c : out) c = map(c);
    return out;
}

}  // namespace

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string strip(const std::string& text, const std::string& set) {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

bool replace(std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search text would match at every position without end.
    if (search.empty()) return false;
    bool replaced = false;
    std::size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        pos += replacement.size();
        replaced = true;
    }
    return replaced;
}

std::string to_uppercase(const std::string& text) {
    return mapBytes(text, asciiUpper);
}

std::string to_lowercase(const std::string& text) {
    return mapBytes(text, asciiLower);
}

void tokenize(const std::string& text, const std::string& separators,
              std::vector<std::string>& tokens, unsigned int /*count*/) {
    const boost::char_separator<char> sep(separators.c_str(), "", boost::drop_empty_tokens);
    const boost::tokenizer<boost::char_separator<char>> pieces(text, sep);
    tokens.insert(tokens.end(), pieces.begin(), pieces.end());
}

std::string extractExtension(const std::string& path) {
    if (!path.empty() && path.back() == '/') return std::string();
    const std::size_t slash = path.rfind('/');
    const std::string element = slash == std::string::npos ? path : path.substr(slash + 1);
    if (element == "." || element == "..") return std::string();
    const std::size_t dot = element.rfind('.');
    if (dot == std::string::npos) return std::string();
    return element.substr(dot + 1);
}

std::string printable(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

std::string printableExcerpt(const std::string& text, std::size_t max) {
    if (text.size() <= max) return printable(text);
    return printable(text.substr(0, max)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string quotedPath(const std::string& path) {
    std::string out = "\"";
    for (char c : printable(path)) {
        if (c == '"' || c == '&') {
            out += '&';
        }
        out += c;
    }
    return out + "\"";
}

const char* nameOnly(const char* path) {
    if (path == nullptr) return path;
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

void setThreadName(const std::string& name, const char* /*file*/, int /*line*/) {
    // Longer names are refused whole by the system, so cut them; log lines keep the full name.
    const std::string cut = name.substr(0, maxThreadNameBytes);
    pthread_setname_np(pthread_self(), cut.c_str());
}

bool parseDecimalInt(const std::string& text, int& value, const char** problem) {
    const size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
        if (problem != nullptr) *problem = "not a decimal number";
        return false;
    }
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        if (problem != nullptr) *problem = "out of range";
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace telvo
