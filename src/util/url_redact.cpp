#include "util/url_redact.h"

#include <algorithm>
#include <cctype>

namespace telvo {

namespace {

const char kRedacted[] = "***";

bool isSecretName(std::string name) {
    // Names arrive as written in the URL: "session%5Fkey" is still the session key.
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
    // Short names only as a whole: "pass" inside "bypass" or "passive" names no secret.
    return lower == "session_key" || lower == "pass" || lower == "pwd" || lower.find("password") != std::string::npos ||
           lower.find("passwd") != std::string::npos || lower.find("passphrase") != std::string::npos;
}

// Redacts the secret parameters of one "name=value&name=value" part.
std::string redactParameters(const std::string& part) {
    std::string out;
    size_t start = 0;
    while (start <= part.size()) {
        size_t end = part.find_first_of("&;", start);
        if (end == std::string::npos) end = part.size();
        const std::string item = part.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos && isSecretName(item.substr(0, equals))) {
            out += item.substr(0, equals + 1) + kRedacted;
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

}  // namespace

std::string redactText(const std::string& text, const std::vector<std::string>& literals) {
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
                            isSecretName(out.substr(nameStart, nameEnd - nameStart));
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
        size_t k = j;
        while (k < text.size() && !endsValue(text, k)) ++k;
        const bool equals = c == '=' || encodedEquals;
        if (k > j || (equals && j == i)) {
            // "session_key=" with nothing after it still shows that the parameter was there.
            out += text.substr(i, j - i) + kRedacted;
            i = k;
        }
    }
    for (const std::string& literal : literals) {
        if (literal.empty()) continue;
        for (size_t at = out.find(literal); at != std::string::npos; at = out.find(literal, at + 3)) {
            out.replace(at, literal.size(), kRedacted);
        }
    }
    return out;
}

std::string redactUrl(const std::string& url) {
    const size_t hash = url.find('#');
    const std::string beforeFragment = url.substr(0, hash);
    const size_t question = beforeFragment.find('?');
    std::string out = redactUserInfo(beforeFragment.substr(0, question));
    if (question != std::string::npos) out += "?" + redactParameters(beforeFragment.substr(question + 1));
    if (hash != std::string::npos) out += "#" + redactParameters(url.substr(hash + 1));
    return out;
}

}  // namespace telvo
