#include "util/groupname.h"

#include <cstring>

namespace telvo {

namespace {

// Device domains that may be reached without encryption. Deliberately empty: every device
// connection is encrypted unless a domain is added here on purpose.
constexpr const char* unencryptedDomains[] = {nullptr};

}  // namespace

bool GroupName::hasSuffix(const char* name, const char* suffix) {
    if (name == nullptr || suffix == nullptr) return false;
    const std::size_t nameLength = std::strlen(name);
    const std::size_t suffixLength = std::strlen(suffix);
    if (suffixLength == 0 || suffixLength >= nameLength) return false;
    return std::memcmp(name + nameLength - suffixLength, suffix, suffixLength) == 0;
}

bool GroupName::isGroup(const char* name) {
    return name != nullptr && name[0] == '*';
}

bool GroupName::match(const char* name, const char* pattern) {
    return isGroup(pattern) && hasSuffix(name, pattern + 1);
}

bool GroupName::isUnencryptedDevice(const char* deviceId) {
    for (const char* domain : unencryptedDomains) {
        if (domain != nullptr && hasSuffix(deviceId, domain)) return true;
    }
    return false;
}

}  // namespace telvo
