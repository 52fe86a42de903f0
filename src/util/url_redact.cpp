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
    return lower == "session_key" || lower.find("password") != std::string::npos ||
           lower.find("passwd") != std::string::npos;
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

}  // namespace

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
