#include "util/unzip/unzip.h"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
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

// Moves the unpacked top-level entries into the target; an entry of the same name is replaced.
bool swapIn(const fs::path& unpacked, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (!fs::is_directory(target, ec)) {
        TLOG_ERROR << "Could not create directory " << target.string();
        return false;
    }
    const std::string trashName = uniqueSibling(target, ".old");
    if (trashName.empty()) return false;
    const fs::path trash(trashName);
    fs::create_directory(trash, ec);
    if (ec) {
        TLOG_ERROR << "Could not create directory " << trash.string() << ": " << ec.message();
        return false;
    }
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(unpacked, ec)) entries.push_back(entry.path());
    bool ok = !ec;
    for (const fs::path& entry : entries) {
        if (!ok) break;
        const fs::path destination = target / entry.filename();
        if (fs::exists(fs::symlink_status(destination, ec))) {
            fs::rename(destination, trash / entry.filename(), ec);
            if (ec) {
                TLOG_ERROR << "Could not move " << destination.string() << " aside: " << ec.message();
                ok = false;
                break;
            }
        }
        fs::rename(entry, destination, ec);
        if (ec) {
            TLOG_ERROR << "Could not move " << entry.string() << " into place: " << ec.message();
            // Put the old entry back.
            std::error_code ignored;
            fs::rename(trash / entry.filename(), destination, ignored);
            ok = false;
        }
    }
    fs::remove_all(trash, ec);
    return ok;
}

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

bool unzip(const std::string& archive, const std::string& target, const UnzipLimits& limits) {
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
    const bool ok = extractAll(archive, staging, limits) && swapIn(staging, targetPath);
    fs::remove_all(staging, ec);
    return ok;
}

}  // namespace telvo
