#include "util/unzip/unzip.h"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace fs = std::filesystem;

namespace {

std::mutex& extractionLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

class Archive {
public:
    explicit Archive(const std::string& path) : handle_(unzOpen64(path.c_str())) {}
    ~Archive() {
        if (handle_ != nullptr) unzClose(handle_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    unzFile get() const { return handle_; }

private:
    unzFile handle_;
};

// Unix mode bits in the high half of the external attributes, when the archive was made on Unix.
bool isSymbolicLink(const unz_file_info64& info) {
    const unsigned host = (info.version >> 8) & 0xff;
    if (host != 3 && host != 19) return false;  // Unix, OS X
    const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
    return (mode & S_IFMT) == S_IFLNK;
}

std::string uniqueSibling(const fs::path& target, const char* tag) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = target.parent_path() / ("." + target.filename().string() + tag + std::to_string(random()));
        std::error_code ec;
        if (!fs::exists(candidate, ec) && !ec) return candidate.string();
    }
    return std::string();
}

// An archive without members is only its end record (minizip refuses to open it).
bool isEmptyArchive(const std::string& archive) {
    std::ifstream in(archive, std::ios::binary);
    char record[22];
    if (!in.read(record, sizeof record)) return false;
    const auto u16 = [&](int at) { return static_cast<unsigned char>(record[at]) | static_cast<unsigned char>(record[at + 1]) << 8; };
    return std::memcmp(record, "PK\x05\x06", 4) == 0 && u16(8) == 0 && u16(10) == 0;
}

bool extractAll(const std::string& archive, const fs::path& into, const UnzipLimits& limits) {
    if (isEmptyArchive(archive)) return true;
    Archive zip(archive);
    if (zip.get() == nullptr) {
        TLOG_ERROR << "Could not open zip file " << archive;
        return false;
    }
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
        TLOG_ERROR << "Could not unpack zip file " << archive << ", invalid data";
        return false;
    }
    if (global.number_entry > limits.maxMembers) {
        TLOG_ERROR << "Zip file " << archive << " has " << global.number_entry << " members, more than "
                   << limits.maxMembers;
        return false;
    }
    if (global.number_entry == 0) return true;
    if (unzGoToFirstFile(zip.get()) != UNZ_OK) {
        TLOG_ERROR << "Could not unpack zip file " << archive << ", invalid data";
        return false;
    }
    uint64_t total = 0;
    std::vector<char> buffer(16384);
    for (uint64_t index = 0;; ++index) {
        if (index >= limits.maxMembers) {
            TLOG_ERROR << "Zip file " << archive << " has more members than " << limits.maxMembers;
            return false;
        }
        char name[4098];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
            TLOG_ERROR << "Could not access archive member info, is archive corrupt?";
            return false;
        }
        name[sizeof name - 1] = '\0';
        const std::string member(name, std::min<size_t>(info.size_filename, sizeof name - 1));
        std::string relative;
        bool directory = false;
        if (!normalizeMemberName(member, relative, directory) || isSymbolicLink(info)) {
            TLOG_ERROR << "Unzip failure: Could not extract file '" << member << "': refused member name or type";
            return false;
        }
        const fs::path target = into / relative;
        std::error_code ec;
        if (directory) {
            fs::create_directories(target, ec);
            if (ec) {
                TLOG_WARN << ec.message();
                TLOG_ERROR << "Unzip failure: Could not extract file '" << member << "'";
                return false;
            }
        } else {
            fs::create_directories(target.parent_path(), ec);
            if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
                TLOG_ERROR << "Could not open zip file member " << member;
                return false;
            }
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            bool ok = out.is_open();
            if (!ok) {
                TLOG_ERROR << "Failure when opening output file for zip member \"" << target.string() << "\": " << errno
                           << " - " << std::strerror(errno);
            }
            while (ok) {
                const int n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
                if (n < 0) {
                    TLOG_ERROR << "An error occurred when reading file " << member << " from zip archive";
                    ok = false;
                    break;
                }
                if (n == 0) break;
                total += static_cast<uint64_t>(n);
                if (total > limits.maxTotalBytes) {
                    TLOG_ERROR << "Zip file " << archive << " unpacks to more than " << limits.maxTotalBytes << " bytes";
                    ok = false;
                    break;
                }
                if (!out.write(buffer.data(), n)) {
                    TLOG_ERROR << "Failure when extracting zip member \"" << target.string() << "\"";
                    ok = false;
                }
            }
            // The CRC is checked when a member read to its end is closed.
            const int closed = unzCloseCurrentFile(zip.get());
            if (ok && closed != UNZ_OK) {
                TLOG_ERROR << "An error occurred when reading file " << member << " from zip archive";
                ok = false;
            }
            if (!ok) {
                TLOG_ERROR << "Unzip failure: Could not extract file '" << member << "'";
                return false;
            }
            TLOG(LogMask::verb1) << "Extracted file " << target.string();
        }
        const int next = unzGoToNextFile(zip.get());
        if (next == UNZ_END_OF_LIST_OF_FILE) return true;
        if (next != UNZ_OK) {
            TLOG_ERROR << "Unzip failure: Could not proceed to next file";
            return false;
        }
    }
}

// Moves every unpacked member into the target, one file at a time: a file of the same name is
// replaced, everything else in the target stays (an application's own files beside a bundle's
// survive an upgrade of the bundle). Each step is journalled, so that a rename that fails midway
// puts back every entry replaced before it; the replaced entries wait in a sibling directory
// until the whole swap has succeeded. A file replacing a file is renamed over it (its old copy
// kept aside as a second link), so that a reader of a bundle in use, a page being rendered while
// its driver is upgraded, finds the old file or the new one, never none.
class MemberSwap {
public:
    MemberSwap(fs::path unpacked, fs::path target, ExistingFiles existing)
        : unpacked_(std::move(unpacked)), target_(std::move(target)), existing_(existing) {}

    bool run() {
        std::error_code ec;
        fs::create_directories(target_, ec);
        if (!fs::is_directory(target_, ec)) {
            TLOG_ERROR << "Could not create directory " << target_.string();
            return false;
        }
        const std::string trash = uniqueSibling(target_, ".old");
        if (trash.empty() || !fs::create_directory(trash, ec) || ec) {
            TLOG_ERROR << "Could not create a directory beside " << target_.string() << " for the replaced files";
            return false;
        }
        trash_ = trash;
        if (merge(fs::path())) {
            fs::remove_all(trash_, ec);
            return true;
        }
        if (undo()) {
            fs::remove_all(trash_, ec);
        } else {
            TLOG_ERROR << "Could not put every replaced file of " << target_.string() << " back; they are kept in "
                       << trash_.string();
        }
        return false;
    }

private:
    struct Step {
        fs::path destination;
        fs::path aside;       // where the entry it replaced waits; empty when there was none
        bool linked = false;  // aside is a second link: the entry stayed at the destination
        bool placed = false;  // the new entry is at the destination
    };

    // Sorted, so that the order of the steps (and of a failure) does not depend on the file system.
    static std::vector<fs::path> entries(const fs::path& dir, std::error_code& ec) {
        std::vector<fs::path> out;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A file to be replaced by a file stays where it is, linked aside, when the file system
    // allows; anything else moves aside.
    bool moveAside(const fs::path& relative, Step& step, bool replacedByFile) {
        std::error_code ec;
        const fs::path aside = trash_ / relative;
        fs::create_directories(aside.parent_path(), ec);
        if (replacedByFile && fs::is_regular_file(fs::symlink_status(step.destination, ec))) {
            fs::create_hard_link(step.destination, aside, ec);
            if (!ec) {
                step.aside = aside;
                step.linked = true;
                return true;
            }
        }
        fs::rename(step.destination, aside, ec);
        if (ec) {
            TLOG_ERROR << "Could not move " << step.destination.string() << " aside: " << ec.message();
            return false;
        }
        step.aside = aside;
        return true;
    }

    bool merge(const fs::path& relative) {
        std::error_code ec;
        const std::vector<fs::path> staged = entries(unpacked_ / relative, ec);
        if (ec) {
            TLOG_ERROR << "Could not list " << (unpacked_ / relative).string() << ": " << ec.message();
            return false;
        }
        for (const fs::path& source : staged) {
            const fs::path name = relative / source.filename();
            Step step;
            step.destination = target_ / name;
            const fs::file_status existing = fs::symlink_status(step.destination, ec);
            const bool directory = fs::is_directory(fs::symlink_status(source, ec));
            if (directory && fs::is_directory(existing)) {
                if (!merge(name)) return false;
                continue;
            }
            if (existing_ == ExistingFiles::keep && fs::exists(existing)) continue;
            // A file, or a directory where the target has something else: what is there goes aside.
            if (fs::exists(existing) && !moveAside(name, step, !directory)) return false;
            steps_.push_back(step);
            if (directory) {
                fs::create_directory(step.destination, ec);
            } else {
                fs::rename(source, step.destination, ec);
            }
            if (ec) {
                TLOG_ERROR << "Could not move " << source.string() << " into place: " << ec.message();
                return false;
            }
            steps_.back().placed = true;
            if (directory && !merge(name)) return false;
        }
        return true;
    }

    // Undoes the steps newest first: a new entry leaves, the entry it replaced comes back.
    bool undo() {
        bool ok = true;
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            std::error_code ec;
            if (it->linked) {
                // The old file never left: it comes back over the new one in one rename.
                if (it->placed) fs::rename(it->aside, it->destination, ec);
            } else {
                if (it->placed) fs::remove(it->destination, ec);
                if (!ec && !it->aside.empty()) fs::rename(it->aside, it->destination, ec);
            }
            if (ec) {
                TLOG_ERROR << "Could not restore " << it->destination.string() << ": " << ec.message();
                ok = false;
            }
        }
        return ok;
    }

    const fs::path unpacked_;
    const fs::path target_;
    const ExistingFiles existing_;
    fs::path trash_;
    std::vector<Step> steps_;
};

}  // namespace

bool normalizeMemberName(const std::string& name, std::string& out, bool& isDirectory) {
    if (name.empty() || name.size() > 4096) return false;
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
    if (name[0] == '/') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
    isDirectory = name.back() == '/';
    std::string result;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "." || part == "..") return false;
        if (!part.empty()) {
            for (unsigned char c : part) {
                if (c < 0x20 || c == 0x7f) return false;
            }
            if (!result.empty()) result += '/';
            result += part;
        }
        start = end + 1;
    }
    if (result.empty()) return false;
    out = result;
    return true;
}

bool zipHasMember(const std::string& archive, const std::string& name) {
    std::lock_guard<std::mutex> lock(extractionLock());
    Archive zip(archive);
    return zip.get() != nullptr && unzLocateFile(zip.get(), name.c_str(), 1) == UNZ_OK;
}

bool unzip(const std::string& archive, const std::string& target, const UnzipLimits& limits, ExistingFiles existing) {
    TLOG_TRACE << "Trying to unpack " << archive << " into " << target;
    std::lock_guard<std::mutex> lock(extractionLock());
    TLOG(LogMask::verb1) << "..continuing";
    {
        std::ifstream test(archive, std::ios::binary);
        if (!test.is_open()) {
            TLOG_ERROR << "Could not open zip file " << archive << ": " << std::strerror(errno);
            return false;
        }
    }
    TLOG_TRACE << "Successfully tested that zip could be opened: " << archive;
    const fs::path targetPath = fs::path(target).lexically_normal();
    std::error_code ec;
    fs::create_directories(targetPath.parent_path(), ec);
    const std::string staging = uniqueSibling(targetPath, ".unpack");
    if (staging.empty() || !fs::create_directory(staging, ec) || ec) {
        TLOG_ERROR << "Could not create a directory to unpack " << archive << " into";
        return false;
    }
    const bool ok = extractAll(archive, staging, limits) && MemberSwap(staging, targetPath, existing).run();
    fs::remove_all(staging, ec);
    return ok;
}

}  // namespace telvo
