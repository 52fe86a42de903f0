#pragma once

// Stateless helpers for URLs, query strings and request bodies. Malformed input is reported by
// the result only; outputs are written only on success.

#include <cstdint>
#include <map>
#include <string>

class HttpUtils {
public:
    using ParameterMap = std::map<std::string, std::string>;

    // splitUrl option bits.
    enum : int {
        // No leading-blank skipping; scheme before the first ':' and "//" required after it.
        SPLIT_STRICT_SCHEME = 0x01,
        // No default port from the scheme.
        SPLIT_NO_DEFAULT_PORT = 0x02,
        // The path exactly as found.
        SPLIT_RAW_PATH = 0x04,
        // A path that normalises to nothing stays empty instead of becoming "/".
        SPLIT_EMPTY_PATH = 0x08,
        // Scheme before the first ':'; "//" after it optional.
        SPLIT_LOOSE_SCHEME = 0x10,
    };

    HttpUtils() = delete;

    // '0'-'9', 'A'-'F' only.
    static bool hexDigitToDecimalNumber(int code, int& value);
    // Exactly two hex digits of either case.
    static bool decodeCharacter(const std::string& twoDigits, unsigned char& byte);
    // '+' becomes a blank; false on a bad escape (output untouched).
    static bool urldecode(const std::string& in, std::string& out);
    static bool isUnreserved(unsigned char byte);
    // "%XX", upper-case digits.
    static std::string encodeCharacter(unsigned char byte);
    static bool urlencode(const std::string& in, std::string& out);
    static std::string urlencode(const std::string& in);

    // Any output pointer may be null. False, with nothing written, when the URL does not match.
    static bool splitUrl(const std::string& url, std::string* scheme, std::string* host, uint16_t* port,
                         std::string* path, std::string* query, std::string* fragment, int flags);

    static bool extractPrefixFromUrl(const std::string& url, std::string& scheme);
    static bool extractHostFromUrl(const std::string& url, std::string& host);
    static bool extractParametersFromUrl(const std::string& url, std::string& query);
    static bool extractPathFromUrl(const std::string& url, std::string& path, bool strip);
    static bool isHttps(const std::string& url);
    // scheme "://" host path, without port, query and fragment.
    static bool extractBasePartFromUrl(const std::string& url, std::string& base);
    static void stripPrefixFromUrl(const std::string& url, std::string& out);

    // False for an empty query (map untouched). The last occurrence of a key wins; keys are never
    // decoded, and a value that does not decode is kept raw.
    static bool parseQueryString(const std::string& query, ParameterMap& params, bool decode);
    static std::string formatSystemErrorString(const std::string& what);

    static std::string makeUrl(const std::string& host, uint16_t port, const std::string& path,
                               const std::string& query, const std::string& fragment);
    static std::string makeUrl(const std::string& scheme, const std::string& host, uint16_t port,
                               const std::string& path, const std::string& query,
                               const std::string& fragment);
    // Extra parameters replace the URL's own of the same name.
    static bool mergeQueryString(const std::string& url, const std::string& extra, std::string& out);
    // Values are URL-decoded only for exactly "application/x-www-form-urlencoded".
    static bool parsePostData(const std::string& body, const std::string& contentType,
                              ParameterMap& params);

    // Whether a text may become a file or folder name. Host names: letters, digits, '-' and '.',
    // 1 to 253 characters, neither "." nor "..".
    static bool isSafeHostName(const std::string& host);
    // Any other single path component: non-empty, not "." or "..", no '/', '\\' or NUL.
    static bool isSafePathComponent(const std::string& component);

    // Whether a page may print the text as the target of a link, a form or a redirect: a relative
    // reference, or a URL of one of the schemes pages lead to (the library's own, "telvo" and the
    // configured URL scheme, and "http" and "https"). The text is read as a browser reads an
    // attribute value: blanks and control characters around it skipped, tabs and line breaks
    // inside it dropped, the scheme's letter case ignored; so "javascript:", "data:" and every
    // other scheme are refused however they are written. The one check of every link target the
    // pages print.
    static bool isAllowedLinkTarget(const std::string& target);
};
