#pragma once

// Template source: bytes from memory, a file or a stream, all kept in memory so that the reader
// can go back to any earlier position (loops re-read their body).

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace TPT {

class Buffer {
public:
    Buffer(const char* data, unsigned long length);
    // The bytes of a text that the buffer shares instead of copying (a macro body, an included
    // file read once).
    explicit Buffer(std::shared_ptr<const std::string> text);
    explicit Buffer(const char* fileName);
    explicit Buffer(std::istream* stream);
    // Bytes [start, end) of another buffer's loaded bytes; the caller keeps start <= end <= size.
    Buffer(const Buffer& other, unsigned long start, unsigned long end);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The byte at the position, then advance. Callers test operator bool first.
    char getnextchar();
    // True (and no change) at position 0.
    bool unget();
    void reset();
    unsigned long offset() const { return position_; }
    unsigned long size() const { return size_; }
    // False when the position lies inside the input (then it is set); true otherwise.
    bool seek(unsigned long position);
    // Throws tptexception "Index out of bounds" beyond all input.
    char operator[](unsigned long position) const;
    // True while not at end: getnextchar loads the next chunk as soon as the position reaches
    // the loaded bytes, so a position short of the size means more input.
    explicit operator bool() const { return position_ < size_; }
    // True when the file (or stream) given at construction could be opened.
    bool opened() const { return opened_; }

    void setname(const char* name) { name_ = name; }
    const char* getname() const { return name_.c_str(); }

private:
    const char* bytes() const { return shared_ ? shared_->data() : store_.data(); }
    void openfile();
    // Loads one chunk; false when the source had nothing more.
    bool readfile() const;
    void enlarge() const;

    std::istream* stream_ = nullptr;
    std::string name_;
    mutable std::size_t size_ = 0;
    // Logical capacity grows in 4096-byte steps; the store itself grows geometrically so that
    // loading a large template stays linear.
    mutable std::size_t capacity_ = 0;
    mutable std::vector<char> store_;
    std::shared_ptr<const std::string> shared_;  // when set, the bytes instead of store_
    std::size_t position_ = 0;
    bool ownsStream_ = false;
    bool opened_ = true;
    mutable bool exhausted_ = false;
};

}  // namespace TPT
