#include "base/rotating_file.h"

#include <boost/filesystem.hpp>
#include <cstring>

namespace telvo {

namespace fs = boost::filesystem;

RotatingFile::RotatingFile(const std::string& path, int64_t maxSize, int maxCount)
    : maxSize_(maxSize), maxCount_(maxCount <= 1 ? 2 : maxCount), path_(path) {}

RotatingFile::~RotatingFile() { stream_.close(); }

std::ofstream& RotatingFile::getOfStream() {
    if (shouldRotate()) rotate();
    if (!stream_.is_open()) open();
    return stream_;
}

void RotatingFile::open() {
    stream_.clear();
    stream_.open(path_, std::ios::out | std::ios::app | std::ios::ate | std::ios::binary);
    if (!stream_.is_open()) stream_.setstate(std::ios::failbit);
}

bool RotatingFile::shouldRotate() {
    if (!stream_.is_open() || stream_.fail() || stream_.bad()) return false;
    std::streamoff pos = stream_.tellp();
    return static_cast<int64_t>(pos) > maxSize_;
}

bool RotatingFile::rotate() {
    stream_.close();
    for (int a = maxCount_ - 1; a >= 1; --a) {
        boost::system::error_code ec;
        fs::path from(filePath(a - 1));
        if (fs::exists(from, ec)) fs::rename(from, fs::path(filePath(a)), ec);
    }
    return true;
}

std::string RotatingFile::filePath(int n) const { return n == 0 ? path_ : path_ + "." + std::to_string(n); }

void RotatingFile::removeFileRotations() {
    stream_.close();
    for (int n = 0; n < maxCount_; ++n) {
        boost::system::error_code ec;
        fs::remove(fs::path(filePath(n)), ec);
    }
}

int RotatingFile::countFiles() const {
    int count = 0;
    for (int n = 0; n < maxCount_; ++n) {
        boost::system::error_code ec;
        if (fs::exists(fs::path(filePath(n)), ec)) ++count;
    }
    return count;
}

namespace {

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
