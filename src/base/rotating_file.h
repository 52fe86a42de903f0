#pragma once

// The file behind a log file output: appended to, moved to numbered files when it grows past a
// maximum size, keeping a fixed number of files ('x.txt', 'x.txt.1', ... 'x.txt.<count-1>').

#include <cstdint>
#include <fstream>
#include <string>

namespace telvo {

class RotatingFile {
public:
    // A maxCount of 1 or less keeps two files. Sizes are 64-bit: large limits must not wrap.
    RotatingFile(const std::string& path, int64_t maxSize, int maxCount);
    virtual ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Rotates when due, opens when closed; the stream may be closed when opening failed.
    virtual std::ofstream& getOfStream();
    void open();
    bool shouldRotate();
    bool rotate();
    std::string filePath(int n) const;
    void removeFileRotations();
    int countFiles() const;

    int64_t maxSize() const { return maxSize_; }
    int maxCount() const { return maxCount_; }
    const std::string& path() const { return path_; }

private:
    std::ofstream stream_;
    int64_t maxSize_;
    int maxCount_;
    std::string path_;
};

// Turns any name into a valid file name on every supported platform ('a:b' -> 'a%3Ab').
std::string encodeFilename(const std::string& name);
// Encodes only the text after the last '/'.
std::string encodeFilenamePart(const std::string& path);

}  // namespace telvo
