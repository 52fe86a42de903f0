/*
 * Appends to a file through a stream over a descriptor, shifts full files to numbered names, and
 * turns arbitrary text into file names. The size check, rotation and reopening all happen in
 * getOfStream, so a stream reference kept across writes gets none of them. buffer_ alone tells
 * whether the file is open; it and the stream's rdbuf have to change together.
 */
#include "base/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <ext/stdio_filebuf.h>

#include "util/file_utils.h"

namespace telvo {

namespace bfs = boost::filesystem;

// The stream's buffer over a descriptor that openRegularFile checked; it closes the descriptor.
struct RotatingFile::Buffer {
    explicit Buffer(int fd) : fd(fd), buffer(fd, std::ios::out | std::ios::app | std::ios::binary) {}
    int fd;
    __gnu_cxx::stdio_filebuf<char> buffer;
};

// Two is the minimum because rotation needs one numbered file to move the current one to.
RotatingFile::RotatingFile(const std::string& path, int64_t maxSize, int maxCount)
    : maxSize_(maxSize), maxCount_(maxCount <= 1 ? 2 : maxCount), path_(path) {}

RotatingFile::~RotatingFile() { close(); }

std::ostream& RotatingFile::getOfStream() {
    // rotate leaves the file closed, so the next line then opens path_ anew.
    if (shouldRotate()) rotate();
    if (!isOpen()) open();
    return stream_;
}

bool RotatingFile::isOpen() const { return buffer_ != nullptr; }

void RotatingFile::open() {
    close();
    const int fd = openRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return;  // the stream stays without buffer: bad, writes go nowhere
    buffer_ = std::make_unique<Buffer>(fd);
    stream_.rdbuf(&buffer_->buffer);  // also clears the state
}

void RotatingFile::close() {
    if (!buffer_) return;
    // Flush while the buffer is still attached, then detach it, so the stream never points to a
    // destroyed buffer.
    stream_.flush();
    stream_.rdbuf(nullptr);
    buffer_.reset();
}

bool RotatingFile::shouldRotate() {
    if (!isOpen() || stream_.fail() || stream_.bad()) return false;
    // fstat sees only bytes handed to the system, so buffered ones are flushed first. A size equal
    // to the maximum does not rotate yet.
    stream_.flush();
    struct stat info;
    return ::fstat(buffer_->fd, &info) == 0 && static_cast<int64_t>(info.st_size) > maxSize_;
}

bool RotatingFile::rotate() {
    close();
    // Highest number first, so each move frees the name the next one needs. With maxCount_ 3, .1
    // replaces .2, then the plain file becomes .1.
    for (int a = maxCount_ - 1; a >= 1; --a) {
        boost::system::error_code ec;
        bfs::path from(filePath(a - 1));
        if (bfs::exists(from, ec)) bfs::rename(from, bfs::path(filePath(a)), ec);
    }
    return true;
}

std::string RotatingFile::filePath(int n) const { return n == 0 ? path_ : path_ + "." + std::to_string(n); }

void RotatingFile::removeFileRotations() {
    close();
    for (int n = 0; n < maxCount_; ++n) {
        boost::system::error_code ec;
        bfs::remove(bfs::path(filePath(n)), ec);
    }
}

int RotatingFile::countFiles() const {
    int count = 0;
    for (int n = 0; n < maxCount_; ++n) {
        boost::system::error_code ec;
        if (bfs::exists(bfs::path(filePath(n)), ec)) ++count;
    }
    return count;
}

namespace {

// Only the part before the first dot counts: "NUL.txt" is reserved, "NULL" is not.
bool reservedDevice(const std::string& n) {
    size_t k = n.find('.');
    if (k == std::string::npos) k = n.size();
    if (k == 3) {
        for (const char* r : {"CON", "PRN", "AUX", "NUL"}) {
            if (n.compare(0, 3, r) == 0) return true;
        }
    }
    if (k == 4 && (n.compare(0, 3, "COM") == 0 || n.compare(0, 3, "LPT") == 0)) {
        return n[3] >= '1' && n[3] <= '9';
    }
    return false;
}

}  // namespace

std::string encodeFilename(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    const bool reserved = reservedDevice(name);
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool last = i + 1 == name.size();
        // Encoding '%' itself keeps different names distinct. A reserved name needs only its first
        // byte changed: "CON" becomes "%43ON".
        bool encode = c == '%' || c < 0x20 || c >= 0x80 || std::strchr("/\\:\"<>|?*", c) != nullptr ||
                      (last && (c == '.' || c == ' ')) || (i == 0 && reserved);
        if (encode) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string encodeFilenamePart(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return encodeFilename(path);
    return path.substr(0, slash + 1) + encodeFilename(path.substr(slash + 1));
}

}  // namespace telvo
