#pragma once

// Group names: "*" followed by a suffix; a group covers every name that is strictly longer than
// the suffix and ends in it.

namespace telvo {

class GroupName {
public:
    GroupName() = delete;

    // False for an empty suffix and unless name is strictly longer than suffix and ends in it.
    static bool hasSuffix(const char* name, const char* suffix);
    static bool isGroup(const char* name);
    // True only when pattern is a group name that covers name; a plain name matches nothing.
    static bool match(const char* name, const char* pattern);
    // True for devices of a domain on the built-in list of those reachable without encryption.
    static bool isUnencryptedDevice(const char* deviceId);
};

}  // namespace telvo
