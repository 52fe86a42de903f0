#include "util/url_redact.h"

#include <algorithm>
#include <cctype>

#include "util/http_utils.h"

namespace telvo {

namespace {

const char kRedacted[] = "***";

// Names arrive as written in a URL: "session%5Fkey" is still the session key.
std::string lowerDecodedName(const std::string& name) {
    std::string lower;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
            c = static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower;
}

bool isAuthorizationName(const std::string& name) {
    return lowerDecodedName(name).find("authorization") != std::string::npos;
}

// How deep values that carry further URLs or texts are decoded and looked into; a value still
// encoded below that is hidden whole.
constexpr int kMaxDepth = 4;

std::string redactTextAt(const std::string& text, const std::vector<std::string>& literals, int depth);
std::string redactUrlAt(const std::string& url, int depth);

// A parameter value: decoded, redacted as the text it carries (which may be a URL with
// parameters of its own), and encoded again only when something was hidden in it.
std::string redactValue(const std::string& value, int depth) {
    std::string decoded;
    const bool encoded = HttpUtils::urldecode(value, decoded) && decoded != value;
    if (!encoded) {
        if (value.find("://") == std::string::npos) return value;
        decoded = value;
    }
    if (depth >= kMaxDepth) return kRedacted;
    const std::string redacted = redactTextAt(decoded, {}, depth + 1);
    if (redacted == decoded) return value;
    if (!encoded) return redacted;
    // Encoded as it came, the marks left readable.
    std::string out;
    size_t start = 0;
    for (size_t at = redacted.find(kRedacted); at != std::string::npos; at = redacted.find(kRedacted, start)) {
        out += HttpUtils::urlencode(redacted.substr(start, at - start)) + kRedacted;
        start = at + sizeof kRedacted - 1;
    }
    return out + HttpUtils::urlencode(redacted.substr(start));
}

// Redacts the secret parameters of one "name=value&name=value" part, and secrets inside the
// values of the others.
std::string redactParameters(const std::string& part, int depth) {
    std::string out;
    size_t start = 0;
    while (start <= part.size()) {
        size_t end = part.find_first_of("&;", start);
        if (end == std::string::npos) end = part.size();
        const std::string item = part.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos && isSecretParameterName(item.substr(0, equals))) {
            out += item.substr(0, equals + 1) + kRedacted;
        } else if (equals != std::string::npos) {
            out += item.substr(0, equals + 1) + redactValue(item.substr(equals + 1), depth);
        } else {
            out += item;
        }
        if (end == part.size()) break;
        out += part[end];
        start = end + 1;
    }
    return out;
}

// The password of "scheme://user:password@host...".
std::string redactUserInfo(const std::string& head) {
    const size_t scheme = head.find("://");
    if (scheme == std::string::npos) return head;
    const size_t authorityStart = scheme + 3;
    const size_t authorityEnd = std::min(head.find('/', authorityStart), head.size());
    const size_t at = head.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart) return head;
    const size_t colon = head.find(':', authorityStart);
    if (colon == std::string::npos || colon > at) return head;
    return head.substr(0, colon + 1) + kRedacted + head.substr(at);
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '%' || c == '-' || c == '.' || c == '+';
}

// A separator written percent-encoded, as it stands in a URL inside another URL's parameter.
bool encodedAt(const std::string& text, size_t i, const char* hex) {
    return i + 2 < text.size() && text[i] == '%' && std::toupper(static_cast<unsigned char>(text[i + 1])) == hex[0] &&
           std::toupper(static_cast<unsigned char>(text[i + 2])) == hex[1];
}

bool endsUrl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool isCredentialChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/' || c == '=' || c == '%';
}

bool endsValue(const std::string& text, size_t i) {
    const char c = text[i];
    if (c == '&' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' ||
        std::isspace(static_cast<unsigned char>(c))) {
        return true;
    }
    for (const char* hex : {"26", "3B", "20", "22", "27", "3C", "3E", "2C"}) {
        if (encodedAt(text, i, hex)) return true;
    }
    return false;
}

// "Bearer <credentials>" wherever it stands (a header logged on its own, without its name).
std::string redactBearer(const std::string& text) {
    static const char kWord[] = "bearer";
    constexpr size_t kMinCredentials = 8;
    std::string out;
    size_t copied = 0;
    for (size_t at = 0; at + sizeof kWord <= text.size(); ++at) {
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
        bool match = true;
        for (size_t k = 0; k + 1 < sizeof kWord && match; ++k) {
            match = std::tolower(static_cast<unsigned char>(text[at + k])) == kWord[k];
        }
        if (!match) continue;
        size_t from = at + sizeof kWord - 1;
        size_t blanks = from;
        while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
        if (blanks == from) continue;
        size_t to = blanks;
        while (to < text.size() && isCredentialChar(text[to])) ++to;
        // Credentials are long; a short word after "bearer" is prose ("the bearer of").
        if (to - blanks < kMinCredentials || text.compare(blanks, to - blanks, kRedacted) == 0) continue;
        out += text.substr(copied, blanks - copied) + kRedacted;
        copied = to;
        at = to - 1;
    }
    return copied == 0 ? text : out + text.substr(copied);
}

// The value after a secret name and a separator ("name=value", "name: value", quoted or not,
// separators possibly percent-encoded).
std::string redactNamedValues(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Separators may stand percent-encoded, as in a URL that carries a text or another URL.
        const bool encodedEquals = encodedAt(text, i, "3D");
        const bool encodedColon = encodedAt(text, i, "3A");
        if (c != '=' && c != ':' && !encodedEquals && !encodedColon) {
            out += c;
            ++i;
            continue;
        }
        // The name before the separator: blanks may stand between them ("password = x"), and
        // the name may be quoted ("\"password\": \"x\"", "'password': 'x'").
        size_t nameEnd = out.size();
        if (!encodedEquals && !encodedColon) {
            while (nameEnd > 0 && (out[nameEnd - 1] == ' ' || out[nameEnd - 1] == '\t')) --nameEnd;
        }
        const char nameQuote = nameEnd > 0 && (out[nameEnd - 1] == '"' || out[nameEnd - 1] == '\'') ? out[nameEnd - 1] : 0;
        if (nameQuote != 0) --nameEnd;
        // The name's quotes escaped, as in a JSON text logged inside another string.
        const bool escapedQuote = nameQuote != 0 && nameEnd > 0 && out[nameEnd - 1] == '\\';
        if (escapedQuote) --nameEnd;
        size_t nameStart = nameEnd;
        while (nameStart > 0 && isNameChar(out[nameStart - 1])) --nameStart;
        // In an encoded URL the name starts after the last encoded '?', '&', ';', '/', '#' or blank.
        for (size_t k = nameEnd; k-- > nameStart;) {
            if (encodedAt(out, k, "3F") || encodedAt(out, k, "26") || encodedAt(out, k, "3B") ||
                encodedAt(out, k, "2F") || encodedAt(out, k, "23") || encodedAt(out, k, "20")) {
                if (k + 3 <= nameEnd) nameStart = k + 3;
                break;
            }
        }
        const bool secret = nameStart < nameEnd &&
                            (nameQuote == 0 || (nameStart > 0 && out[nameStart - 1] == nameQuote &&
                                                (!escapedQuote || (nameStart > 1 && out[nameStart - 2] == '\\')))) &&
                            isSecretParameterName(out.substr(nameStart, nameEnd - nameStart));
        const size_t separator = encodedEquals || encodedColon ? 3 : 1;
        out += text.substr(i, separator);
        i += separator;
        if (!secret) continue;
        size_t j = i;
        while (j < text.size()) {
            if (text[j] == ' ' || text[j] == '\t') ++j;
            else if (encodedAt(text, j, "20")) j += 3;
            else break;
        }
        // A quoted value is redacted up to its closing quote, blanks included; so is one whose
        // quotes are escaped because it stands inside another string (a JSON text logged as one).
        std::string quote;
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) quote = text.substr(j, 1);
        else if (text.compare(j, 2, "\\\"") == 0) quote = "\\\"";
        if (!quote.empty()) {
            size_t k = j + quote.size();
            while (k < text.size() && text.compare(k, quote.size(), quote) != 0 && text[k] != '\n') {
                k += quote.size() == 1 && text[k] == '\\' ? 2 : 1;
            }
            out += text.substr(i, j - i + quote.size()) + kRedacted;
            i = std::min(k, text.size());
            continue;
        }
        // An authorization value is a scheme word and the credentials after it: the word stays.
        if (isAuthorizationName(out.substr(nameStart, nameEnd - nameStart))) {
            size_t word = j;
            while (word < text.size() && std::isalpha(static_cast<unsigned char>(text[word]))) ++word;
            size_t credentials = word;
            while (credentials < text.size() && text[credentials] == ' ') ++credentials;
            if (word > j && credentials > word && credentials < text.size() && !endsValue(text, credentials)) {
                out += text.substr(i, credentials - i);
                i = j = credentials;
            }
        }
        size_t k = j;
        while (k < text.size() && !endsValue(text, k)) ++k;
        const bool equals = c == '=' || encodedEquals;
        if (k > j || (equals && j == i)) {
            // "session_key=" with nothing after it still shows that the parameter was there.
            out += text.substr(i, j - i) + kRedacted;
            i = k;
        }
    }
    return out;
}

// Every URL standing in the text ("scheme://" up to a blank, quote, angle bracket or control
// character) redacted as a URL.
std::string redactUrlsIn(const std::string& text, int depth) {
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        size_t start = at;
        while (start > copied && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                                  text[start - 1] == '-' || text[start - 1] == '.')) {
            --start;
        }
        if (start == at) continue;
        size_t end = at + 3;
        while (end < text.size() && !endsUrl(text[end])) ++end;
        out += text.substr(copied, start - copied) + redactUrlAt(text.substr(start, end - start), depth);
        copied = end;
        at = end - 3;
    }
    return copied == 0 ? text : out + text.substr(copied);
}

std::string redactTextAt(const std::string& text, const std::vector<std::string>& literals, int depth) {
    std::string out = redactBearer(redactNamedValues(redactUrlsIn(text, depth)));
    for (const std::string& literal : literals) {
        if (literal.empty()) continue;
        for (size_t at = out.find(literal); at != std::string::npos; at = out.find(literal, at + 3)) {
            out.replace(at, literal.size(), kRedacted);
        }
    }
    return out;
}

std::string redactUrlAt(const std::string& url, int depth) {
    const size_t hash = url.find('#');
    const std::string beforeFragment = url.substr(0, hash);
    const size_t question = beforeFragment.find('?');
    std::string out = redactUserInfo(beforeFragment.substr(0, question));
    if (question != std::string::npos) out += "?" + redactParameters(beforeFragment.substr(question + 1), depth);
    if (hash != std::string::npos) out += "#" + redactParameters(url.substr(hash + 1), depth);
    return out;
}

}  // namespace

bool isSecretParameterName(const std::string& name) {
    const std::string lower = lowerDecodedName(name);
    // Short names only as a whole: "pass" inside "bypass" or "passive" names no secret.
    return lower == "session_key" || lower == "pass" || lower == "pwd" || lower.find("password") != std::string::npos ||
           lower.find("passwd") != std::string::npos || lower.find("passphrase") != std::string::npos ||
           lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("authorization") != std::string::npos;
}

std::string redactText(const std::string& text, const std::vector<std::string>& literals) {
    return redactTextAt(text, literals, 0);
}

std::string redactUrl(const std::string& url) { return redactUrlAt(url, 0); }

}  // namespace telvo
