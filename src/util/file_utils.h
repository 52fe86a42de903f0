#pragma once

// Whole-file reading and writing, and directory listing.

#include <set>
#include <string>

namespace telvo {

// Opens a file of the user data directory or the certificate store: without blocking, so that a
// FIFO at the path cannot stall the caller, and only when it is a regular file, so that a device
// cannot feed bytes without end; anything else is closed again at once, left as it is, and -1
// is returned with `reason` (when given) saying why. `flags` are open(2) flags; O_TRUNC takes
// effect only once the file is known to be regular, and `mode` applies to a file O_CREAT makes.
// The descriptor returned blocks again and is closed on exec.
int openRegularFile(const std::string& path, int flags, unsigned mode = 0600, std::string* reason = nullptr);

// Creates or truncates `path` through openRegularFile and writes `content` to it.
bool writeRegularFile(const std::string& path, const std::string& content, unsigned mode,
                      std::string* reason = nullptr);

// The whole file, byte for byte. False (content untouched) when the path is missing, is not a
// regular file (a directory, FIFO or device) or cannot be opened or read.
bool readFile(const std::string& path, std::string& content);
// readFile that also says why it failed.
bool readFileReporting(const std::string& path, std::string& content, std::string* reason);

// What writeFileAtomically does when `path` is a symbolic link.
enum class AtLink {
    replaceTarget,  // the file it points to is replaced and the link kept
    refuse,         // nothing is written (files that must stay in their own folder, such as keys)
};

// Replaces `path` by `content` through a temporary file in the same folder and a rename, so
// that a crash or a full disk leaves the old file or the new one, never a part. The new file
// has the permission bits `mode` from its creation on. A symbolic link at `path` is handled
// as `atLink` says. On failure nothing at `path` changes and `reason` (when given) says why.
bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                         std::string* reason = nullptr, AtLink atLink = AtLink::replaceTarget);

// Adds the names of the regular files in `dir` whose extension is `extension` ("txt" and
// ".txt" alike; "*" for all; "" for names without a dot).
bool listFilesInDir(std::set<std::string>& names, const std::string& dir, const std::string& extension);

// The "test-data" folder of the resource directory; empty (after an error line) when there
// is none.
std::string testTelvoDataDirHome();

}  // namespace telvo
