/*
 * Takes URLs, query strings and form bodies apart, puts them together again, and decides whether a
 * text may serve as a file name or link target. The extract functions and isHttps rest on
 * splitUrl, which parses into locals and writes results only at the end. parseQueryString and
 * parsePostData fill a ParameterMap and pass values through a ValueDecoder, which relies on
 * urldecode. mergeQueryString joins these paths: it splits a URL, merges both queries in one map
 * and rebuilds the text with makeUrl. No function keeps state between calls.
 */
#include "util/http_utils.h"

#include <algorithm>
#include <cctype>

#include "base/configuration.h"
#include "base/log.h"
#include "util/parse_web_data.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace {

const char hexDigits[] = "0123456789ABCDEF";
const char formContentType[] = "application/x-www-form-urlencoded";
constexpr std::size_t maxHostNameLength = 253;

// Decodes values in place; a value that does not decode stays raw. Only the field's name is
// logged (the value may be a password), escaped because it is outside text, and at most
// maxWarnings lines per parsed text so that one request cannot flood the log.
class ValueDecoder {
public:
    // Reports in one line what decode kept quiet about: 11 undecodable values give 8 separate
    // lines and then "3 more". It runs when the parsing function returns, since each creates its
    // own decoder.
    ~ValueDecoder() {
        if (suppressed_ == 0) return;
        try {
            TLOG_WARN << "Could not URL decode the values of " << suppressed_ << " more field(s), skipping decoding";
        } catch (...) {
            // A log line that cannot be written is no reason to end the process.
        }
    }

    // Decodes into a separate string and swaps it in only on success, so a failure leaves the raw
    // value whole.
    void decode(const std::string& name, std::string& value) {
        std::string decoded;
        if (HttpUtils::urldecode(value, decoded)) {
            value.swap(decoded);
        } else if (logged_ < maxWarnings) {
            ++logged_;
            TLOG_WARN << "Could not URL decode value of field '" << telvo::printable(name) << "', skipping decoding";
        } else {
            ++suppressed_;
        }
    }

private:
    static constexpr unsigned maxWarnings = 8;
    unsigned logged_ = 0;
    unsigned long suppressed_ = 0;
};

}  // namespace

// Lower-case digits are refused, so callers convert first; 'B' gives 11. On false, value is not
// written.
bool HttpUtils::hexDigitToDecimalNumber(int code, int& value) {
    if (code >= '0' && code <= '9') {
        value = code - '0';
        return true;
    }
    if (code >= 'A' && code <= 'F') {
        value = code - 'A' + 10;
        return true;
    }
    return false;
}

// Example: "2f" becomes "2F", then 2 * 16 + 15 = 47, the code of '/'. A text cut short by the end
// of the input fails the length test.
bool HttpUtils::decodeCharacter(const std::string& twoDigits, unsigned char& byte) {
    if (twoDigits.size() != 2) return false;
    const std::string upper = telvo::to_uppercase(twoDigits);
    int high = 0;
    int low = 0;
    if (!hexDigitToDecimalNumber(upper[0], high) || !hexDigitToDecimalNumber(upper[1], low)) return false;
    byte = static_cast<unsigned char>(high * 16 + low);
    return true;
}

// Works in one pass, so decoded bytes are not looked at again: "%2B" yields a '+', not a blank,
// and "%2541" yields "%41". Building in a local string also allows in and out to be the same
// object.
bool HttpUtils::urldecode(const std::string& in, std::string& out) {
    std::string decoded;
    decoded.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            unsigned char byte = 0;
            // For a '%' at the very end, i + 1 equals the size; substr then returns an empty
            // string instead of throwing, and decodeCharacter refuses it.
            if (!decodeCharacter(in.substr(i + 1, 2), byte)) return false;
            decoded += static_cast<char>(byte);
            // Skips the two digits; the loop's own increment steps over the '%'.
            i += 2;
        } else {
            decoded += c;
        }
    }
    out.swap(decoded);
    return true;
}

// The unreserved characters of RFC 3986. Explicit ranges keep the result independent of the
// locale, unlike isalnum.
bool HttpUtils::isUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The high four bits pick the first digit and the low four the second: 0xE4 gives "%E4".
std::string HttpUtils::encodeCharacter(unsigned char byte) {
    return std::string{'%', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
}

// Encoding has no failing input, so the result is always true.
bool HttpUtils::urlencode(const std::string& in, std::string& out) {
    out = urlencode(in);
    return true;
}

// Meant for a single component, not a whole URL, because '/', '?', '&' and '=' are escaped too. A
// blank becomes "%20", not '+'; urldecode reads both. Multi-byte characters are escaped byte by
// byte.
std::string HttpUtils::urlencode(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out += c;
        } else {
            out += encodeCharacter(byte);
        }
    }
    return out;
}

bool HttpUtils::splitUrl(const std::string& url, std::string* scheme, std::string* host, uint16_t* port,
                         std::string* path, std::string* query, std::string* fragment, int flags) {
    const std::size_t npos = std::string::npos;
    const std::size_t size = url.size();
    std::size_t pos = 0;
    if (!(flags & SPLIT_STRICT_SCHEME)) {
        while (pos < size && url[pos] == ' ') ++pos;
    }
    // compare throws if at lies beyond the end; callers pass the position just after, or of, a
    // character they found, which is at most the size.
    auto followedBySlashes = [&](std::size_t at) { return url.compare(at, 2, "//") == 0; };

    std::string schemePart;
    std::size_t authority = 0;
    if (flags & (SPLIT_STRICT_SCHEME | SPLIT_LOOSE_SCHEME)) {
        const std::size_t colon = url.find(':', pos);
        if (colon == npos || colon == pos) return false;
        schemePart = url.substr(pos, colon - pos);
        // Strict wins when both scheme flags are set.
        if (flags & SPLIT_STRICT_SCHEME) {
            if (!followedBySlashes(colon + 1)) return false;
            authority = colon + 3;
        } else if (colon + 1 < size && url[colon + 1] == '/') {
            if (!followedBySlashes(colon + 1)) return false;
            authority = colon + 3;
        } else {
            authority = colon + 1;
        }
    } else {
        if (pos >= size) return false;
        const std::size_t mark = url.find_first_of(":/?#", pos);
        if (mark == npos || url[mark] == '?' || url[mark] == '#') return false;
        if (url[mark] == ':') {
            if (mark == pos || !followedBySlashes(mark + 1)) return false;
            schemePart = url.substr(pos, mark - pos);
            authority = mark + 3;
        } else {
            if (mark != pos || !followedBySlashes(mark)) return false;
            authority = mark + 2;
        }
        // Refuses a bare "//", which has neither scheme nor host.
        if (authority >= size && schemePart.empty()) return false;
    }
    authority = std::min(authority, size);

    std::size_t next = url.find_first_of(":/?#", authority);
    const std::string hostPart = url.substr(authority, next == npos ? npos : next - authority);

    bool hasPort = false;
    uint32_t portValue = 0;
    if (next != npos && url[next] == ':') {
        const std::size_t portEnd = url.find_first_of("/?#", next + 1);
        const std::size_t last = portEnd == npos ? size : portEnd;
        // A colon with no digits after it is an error, not a missing port.
        if (last == next + 1) return false;
        for (std::size_t i = next + 1; i < last; ++i) {
            if (url[i] < '0' || url[i] > '9') return false;
            portValue = portValue * 10 + static_cast<uint32_t>(url[i] - '0');
            // Testing after every digit also prevents overflow: the value never exceeds 65535 * 10
            // + 9, however long the digit string.
            if (portValue > 65535) return false;
        }
        // Zero is reserved for "no port known", which is how makeUrl reads it.
        if (portValue == 0) return false;
        hasPort = true;
        next = portEnd;
    }

    std::string pathPart;
    if (next != npos && url[next] == '/') {
        const std::size_t pathEnd = url.find_first_of("?#", next);
        pathPart = url.substr(next, pathEnd == npos ? npos : pathEnd - next);
        next = pathEnd;
    }
    std::string queryPart;
    if (next != npos && url[next] == '?') {
        // Only '#' ends the query, so further '?' and '/' characters belong to it.
        const std::size_t queryEnd = url.find('#', next + 1);
        queryPart = url.substr(next + 1, queryEnd == npos ? npos : queryEnd - next - 1);
        next = queryEnd;
    }
    std::string fragmentPart;
    if (next != npos && url[next] == '#') fragmentPart = url.substr(next + 1);

    // Schemes other than these two leave the port at 0.
    if (!hasPort && !(flags & SPLIT_NO_DEFAULT_PORT)) {
        if (schemePart == "https") {
            portValue = 443;
        } else if (schemePart == "http") {
            portValue = 80;
        }
    }
    if (!(flags & SPLIT_RAW_PATH)) {
        // Drops all trailing slashes: "/a//" becomes "/a". A path of slashes only has no character
        // to keep, is emptied, and turns into "/" unless SPLIT_EMPTY_PATH is set. With
        // SPLIT_RAW_PATH that flag has no effect.
        const std::size_t lastKept = pathPart.find_last_not_of('/');
        pathPart.erase(lastKept == npos ? 0 : lastKept + 1);
        if (pathPart.empty() && !(flags & SPLIT_EMPTY_PATH)) pathPart = "/";
    }

    // Written only now, from locals, so an earlier false return leaves every output as it was.
    if (scheme) *scheme = schemePart;
    if (host) *host = hostPart;
    if (port) *port = static_cast<uint16_t>(portValue);
    if (path) *path = pathPart;
    if (query) *query = queryPart;
    if (fragment) *fragment = fragmentPart;
    return true;
}

// Succeeds with an empty scheme for a URL that starts with "//".
bool HttpUtils::extractPrefixFromUrl(const std::string& url, std::string& scheme) {
    return splitUrl(url, &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

bool HttpUtils::extractHostFromUrl(const std::string& url, std::string& host) {
    return splitUrl(url, nullptr, &host, nullptr, nullptr, nullptr, nullptr, 0);
}

bool HttpUtils::extractParametersFromUrl(const std::string& url, std::string& query) {
    return splitUrl(url, nullptr, nullptr, nullptr, nullptr, &query, nullptr, 0);
}

// The path arrives without trailing slashes, so with strip "/a/b/" gives "a/b" and a bare host
// gives an empty string.
bool HttpUtils::extractPathFromUrl(const std::string& url, std::string& path, bool strip) {
    if (!splitUrl(url, nullptr, nullptr, nullptr, &path, nullptr, nullptr, 0)) return false;
    if (strip && !path.empty() && path[0] == '/') path.erase(0, 1);
    return true;
}

bool HttpUtils::isHttps(const std::string& url) {
    std::string scheme;
    return extractPrefixFromUrl(url, scheme) && scheme == "https";
}

bool HttpUtils::extractBasePartFromUrl(const std::string& url, std::string& base) {
    std::string scheme, host, path;
    if (!splitUrl(url, &scheme, &host, nullptr, &path, nullptr, nullptr, 0)) return false;
    if (!path.empty() && path[0] != '/') path.insert(0, "/");
    base = scheme + "://" + host + path;
    return true;
}

// A plain text search without validation: everything up to the first "://" goes, and a text
// without it is copied unchanged.
void HttpUtils::stripPrefixFromUrl(const std::string& url, std::string& out) {
    const std::size_t mark = url.find("://");
    out = mark == std::string::npos ? url : url.substr(mark + 3);
}

// Entries already in params stay unless the query names the same key. "a=1&b&a=2=3" gives "a" the
// value "2=3", because only the first '=' separates, and "b" an empty value.
bool HttpUtils::parseQueryString(const std::string& query, ParameterMap& params, bool decode) {
    if (query.empty()) return false;
    ValueDecoder decoder;
    std::size_t pos = 0;
    while (true) {
        const std::size_t ampersand = query.find('&', pos);
        const std::size_t end = ampersand == std::string::npos ? query.size() : ampersand;
        // Only the pair itself is searched: looking through the rest of the text for every pair
        // would make a long query without '=' cost quadratic time.
        const auto equalsAt = std::find(query.begin() + pos, query.begin() + end, '=');
        const std::size_t equals = static_cast<std::size_t>(equalsAt - query.begin());
        std::string key, value;
        if (equals < end) {
            key = query.substr(pos, equals - pos);
            value = query.substr(equals + 1, end - equals - 1);
        } else {
            key = query.substr(pos, end - pos);
        }
        if (decode) decoder.decode(key, value);
        params[key] = value;
        // Leaving only when no '&' was found means that a trailing '&' yields one more pair, with
        // empty key and value.
        if (ampersand == std::string::npos) return true;
        pos = ampersand + 1;
    }
}

std::string HttpUtils::formatSystemErrorString(const std::string& what) {
    return "An error occurred when retrieving " + what + " (no details available on this platform)";
}

// Joins the parts as given: nothing is escaped and no '/' is added, so a non-empty path must bring
// its own. Port 0, an empty query and an empty fragment are left out together with their marks.
std::string HttpUtils::makeUrl(const std::string& host, uint16_t port, const std::string& path,
                               const std::string& query, const std::string& fragment) {
    std::string url = host;
    if (port != 0) url += ":" + std::to_string(port);
    url += path;
    if (!query.empty()) url += "?" + query;
    if (!fragment.empty()) url += "#" + fragment;
    return url;
}

std::string HttpUtils::makeUrl(const std::string& scheme, const std::string& host, uint16_t port,
                               const std::string& path, const std::string& query,
                               const std::string& fragment) {
    return scheme + "://" + makeUrl(host, port, path, query, fragment);
}

bool HttpUtils::mergeQueryString(const std::string& url, const std::string& extra, std::string& out) {
    std::string scheme, host, path, query, fragment;
    uint16_t port = 0;
    if (!splitUrl(url, &scheme, &host, &port, &path, &query, &fragment, 0)) {
        out = url + "?" + extra;
        return true;
    }
    ParameterMap merged;
    // Both queries are parsed undecoded so that their escapes go back into the URL unchanged. The
    // extra one comes second because later values overwrite earlier ones.
    parseQueryString(query, merged, false);
    parseQueryString(extra, merged, false);
    std::string newQuery;
    for (const auto& item : merged) {
        if (!newQuery.empty()) newQuery += "&";
        newQuery += item.first + "=" + item.second;
    }
    out = makeUrl(scheme, host, port, path, newQuery, fragment);
    return true;
}

bool HttpUtils::parsePostData(const std::string& body, const std::string& contentType,
                              ParameterMap& params) {
    ParseWebData::WebDataMap fields;
    if (!ParseWebData::parse_post_data(body, contentType, fields)) return false;
    // The comparison is exact, so a content type with a parameter such as "; charset=utf-8" leaves
    // the values as the parser delivered them.
    const bool decode = contentType == formContentType;
    ValueDecoder decoder;
    for (auto& field : fields) {
        std::string& value = field.second.value;
        if (decode) decoder.decode(field.first, value);
        params[field.first] = value;
    }
    return true;
}

// The permitted characters include no path separator, so only the two special folder names need a
// test of their own.
bool HttpUtils::isSafeHostName(const std::string& host) {
    if (host.empty() || host.size() > maxHostNameLength || host == "." || host == "..") return false;
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

bool HttpUtils::isSafePathComponent(const std::string& component) {
    if (component.empty() || component == "." || component == "..") return false;
    // The explicit length 3 makes the NUL part of the search set; built from the bare literal, the
    // string would end before it.
    return component.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Normalises the text first and compares schemes afterwards: "java", a line break and "script:x"
// join into "javascript:x", which is refused, while "a/b:c" counts as relative because its '/'
// precedes the ':'.
bool HttpUtils::isAllowedLinkTarget(const std::string& target) {
    std::string text;
    for (const char c : target) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    std::size_t begin = 0;
    while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    const std::size_t colon = text.find(':', begin);
    // Without a ':' ahead of the first '/', '?' or '#' the text is relative to the page's own URL.
    if (colon == std::string::npos || text.find_first_of("/?#", begin) < colon) return true;
    std::string scheme = text.substr(begin, colon - begin);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "telvo" || scheme == "http" || scheme == "https") return true;
    std::string own = telvo::Configuration::instance->urlScheme(!telvo::Configuration::valid());
    std::transform(own.begin(), own.end(), own.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A text such as ":x" has an empty scheme; without the first test it would match an empty
    // configured scheme.
    return !own.empty() && scheme == own;
}

