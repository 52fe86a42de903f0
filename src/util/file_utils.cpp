/*
 * Reads and writes whole files through POSIX descriptors and lists directories through
 * std::filesystem. Plain reads and writes share one opening step that turns away whatever is not a
 * regular file, while the atomic write fills a temporary file and renames it over the target.
 * Failures come back as false or -1, with a text in an optional reason string or a log line.
 */
#include "util/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace fs = std::filesystem;

namespace telvo {

namespace {

// Reads errno, so it has to run before another system call, such as the close on an error path,
// can overwrite it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts
        // at byte 4096 with 5904 left.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // A signal arrived before anything was written; the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int openRegularFile(const std::string& path, int flags, unsigned mode, std::string* reason) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // Without O_TRUNC here: a device or FIFO must not be touched before it is known for one.
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) {
        // A FIFO opened for writing without a reader fails with ENXIO instead of waiting for one.
        if (reason) *reason = errno == ENXIO ? std::string("not a regular file") : errnoText("open");
        return -1;
    }
    struct stat info;
    // The check looks at the open descriptor and not at the path, so the file examined is the one
    // used later even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (reason) *reason = "not a regular file";
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Truncation comes last, after the type check and the return to blocking mode, so a failure in
    // those steps leaves the old content in place.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
        if (reason) *reason = errnoText("open");
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeRegularFile(const std::string& path, const std::string& content, unsigned mode, std::string* reason) {
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode, reason);
    if (fd < 0) return false;
    // The old content is already gone here, so a failed write leaves a partial file;
    // writeFileAtomically avoids that.
    bool ok = writeAll(fd, content);
    if (!ok && reason) *reason = errnoText("write");
    // Some file systems report a delayed write error at close, so its result counts too. An
    // earlier write error keeps its own reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        if (reason) *reason = errnoText("close");
    }
    return ok;
}

bool readFileReporting(const std::string& path, std::string& content, std::string* reason) {
    const int fd = openRegularFile(path, O_RDONLY, 0, reason);
    if (fd < 0) return false;
    // Collected apart from content, which is swapped in after end of file, so a read error halfway
    // leaves the caller's string alone.
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (reason) *reason = errnoText("read");
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    content.swap(data);
    return true;
}

bool readFile(const std::string& path, std::string& content) { return readFileReporting(path, content, nullptr); }

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode, std::string* reason,
                         AtLink atLink) {
    fs::path resolved = path;
    std::error_code ec;
    if (atLink == AtLink::refuse) {
        // symlink_status looks at the link itself, where status would follow it and report the
        // target.
        if (fs::is_symlink(fs::symlink_status(resolved, ec))) {
            if (reason) *reason = "a symbolic link is in the way";
            return false;
        }
    }
    // A link (a configuration kept elsewhere and linked in) stays a link: its target is
    // replaced, next to itself so that the rename stays on one file system. With AtLink::refuse
    // the loop finds none; a link made after the check is replaced by the rename, not followed.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(resolved, ec)); ++hops) {
        const fs::path next = fs::read_symlink(resolved, ec);
        if (ec) break;
        // A relative link counts from the folder that holds it: /a/conf pointing to ../b/conf
        // becomes /a/../b/conf. The limit of 40 hops ends a circle of links.
        resolved = next.is_absolute() ? next : resolved.parent_path() / next;
    }
    const std::string target = resolved.string();
    std::string temp = target + ".XXXXXX";
    // mkstemp writes the chosen name over the X characters in place, so temp afterwards holds the
    // real path for rename and unlink.
    const int fd = ::mkstemp(&temp[0]);  // created with mode 0600
    if (fd < 0) {
        if (reason) *reason = errnoText("create temporary file");
        return false;
    }
    std::string failure;
    // fchmod sets the exact bits, which the umask would reduce if they were passed at creation,
    // and does so before any content is written.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        failure = errnoText("chmod");
    } else if (!writeAll(fd, content)) {
        failure = errnoText("write");
    } else if (::fsync(fd) != 0) {
        failure = errnoText("sync");
    }
    // The descriptor is closed whatever happened before, but the first failure is the one
    // reported.
    if (::close(fd) != 0 && failure.empty()) {
        failure = errnoText("close");
    }
    if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
        failure = errnoText("rename");
    }
    if (!failure.empty()) {
        ::unlink(temp.c_str());
        if (reason) *reason = failure;
        return false;
    }
    return true;
}

// Names are added to those already in the set, and a failure partway leaves the ones found until
// then.
bool listFilesInDir(std::set<std::string>& names, const std::string& dir, const std::string& extension) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            TLOG_ERROR << "List files in " << dir << " failed: " << ec.message();
        } else {
            TLOG_ERROR << dir << " is not a directory";
        }
        return false;
    }
    std::string wanted = extension;
    if (!wanted.empty() && wanted != "*" && wanted[0] != '.') {
        wanted.insert(0, ".");
    }
    try {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (wanted != "*") {
                // The extension starts at the last dot: "a.tar.gz" has ".gz", and ".profile"
                // counts as having the extension ".profile".
                const size_t dot = name.rfind('.');
                const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
                if (ext != wanted) continue;
            }
            // A separate error code, so that one entry whose status cannot be read is skipped
            // without ending the loop. A link to a regular file is listed, since status follows
            // it.
            std::error_code statusError;
            if (fs::is_regular_file(fs::status(it->path(), statusError))) {
                names.insert(name);
            }
        }
    } catch (const std::exception&) {
        TLOG_ERROR << "List files in " << dir << " failed";
        return false;
    }
    // An error in opening or advancing the iterator also ends the loop, so it has to be told apart
    // from a normal end here.
    if (ec) {
        TLOG_ERROR << "List files in " << dir << " failed: " << ec.message();
        return false;
    }
    return true;
}

std::string testTelvoDataDirHome() {
    std::string dir;
    if (!Environment::accessInstance(false)->getResourceDir(dir, "test-data")) {
        // Only test programs call this; a missing folder is their failure to report.
        TLOG_ERROR << "Could not get static resource dir";
        return std::string();
    }
    return dir + "/test-data";
}

}  // namespace telvo
