#pragma once

// The file behind a log file output: appended to, moved to numbered files when it grows past a
// maximum size, keeping a fixed number of files ('x.txt', 'x.txt.1', ... 'x.txt.<count-1>').

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace telvo {

class RotatingFile {
public:
    // A maxCount of 1 or less keeps two files. Sizes are 64-bit: large limits must not wrap.
    RotatingFile(const std::string& path, int64_t maxSize, int maxCount);
    virtual ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Rotates when due, opens when closed; see isOpen for whether it could be opened. Only a
    // regular file is written: anything else at the path (a FIFO, a device) is left alone and
    // the stream stays closed.
    virtual std::ostream& getOfStream();
    bool isOpen() const;
    void open();
    void close();
    bool shouldRotate();
    bool rotate();
    std::string filePath(int n) const;
    void removeFileRotations();
    int countFiles() const;

    int64_t maxSize() const { return maxSize_; }
    int maxCount() const { return maxCount_; }
    const std::string& path() const { return path_; }

private:
    struct Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_{nullptr};
    int64_t maxSize_;
    int maxCount_;
    std::string path_;
};

// Turns any name into a valid file name on every supported platform ('a:b' -> 'a%3Ab').
std::string encodeFilename(const std::string& name);
// Encodes only the text after the last '/'.
std::string encodeFilenamePart(const std::string& path);

}  // namespace telvo
