#pragma once

// Unpacks a zip archive into a directory. Every member name is checked before anything is
// written: no absolute names, no backslashes, no "." or ".." components, nothing that resolves
// outside the target, no symbolic links; the members' total size and their number are capped.
// The archive is unpacked into a fresh directory beside the target first; only when every
// member came out whole are its top-level entries moved into the target (replacing entries of
// the same name, leaving others alone). A failed unpack leaves the target as it was.

#include <cstdint>
#include <string>

namespace telvo {

struct UnzipLimits {
    uint64_t maxTotalBytes = 64ull * 1024 * 1024;
    uint32_t maxMembers = 4096;
};

bool unzip(const std::string& archive, const std::string& target, const UnzipLimits& limits = UnzipLimits());

// The member name as a relative path inside the target, or false when it must not be unpacked.
bool normalizeMemberName(const std::string& name, std::string& out, bool& isDirectory);

}  // namespace telvo
