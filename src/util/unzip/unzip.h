#pragma once

// Unpacks a zip archive into a directory. Every member name is checked before anything is
// written: no absolute names, no backslashes, no "." or ".." components, nothing that resolves
// outside the target, no symbolic links; the members' total size and their number are capped.
// The archive is unpacked into a fresh directory beside the target first; only when every
// member came out whole is each member moved into the target (replacing a file of the same
// name, leaving every other file alone). A failed unpack, or a move that fails midway, leaves
// the target as it was.

#include <cstdint>
#include <string>

namespace telvo {

struct UnzipLimits {
    uint64_t maxTotalBytes = 64ull * 1024 * 1024;
    uint32_t maxMembers = 4096;
};

// What unpacking does with a file the target already holds under a member's name.
enum class ExistingFiles {
    replace,  // the member replaces it (an installation or upgrade of the bundle)
    keep,     // it stays; only members the target lacks are added
};

bool unzip(const std::string& archive, const std::string& target, const UnzipLimits& limits = UnzipLimits(),
           ExistingFiles existing = ExistingFiles::replace);

// Whether the archive holds a member of exactly that name (no unpacking).
bool zipHasMember(const std::string& archive, const std::string& name);

// The member name as a relative path inside the target, or false when it must not be unpacked.
bool normalizeMemberName(const std::string& name, std::string& out, bool& isDirectory);

}  // namespace telvo
