/*
 * Serves template bytes by position from memory, loading files and streams in chunks as the reader
 * advances. getnextchar(), seek() and operator[] call readfile() when they need more, and loaded
 * bytes are never discarded, so going back needs no second read. Buffers made from memory start
 * out exhausted, which keeps readfile() away from a stream they don't have.
 */
#include "tpt/buffer.h"

#include <fstream>

#include "tpt/tptexception.h"

namespace TPT {

namespace {
constexpr std::size_t kChunk = 4096;
}

Buffer::Buffer(const char* data, unsigned long length)
    : name_("<memory>"), size_(length), capacity_(length), store_(data, data + length), exhausted_(true) {}

// size_ is declared before shared_ and so reads the text before it is moved away. A null text
// gives an empty buffer.
Buffer::Buffer(std::shared_ptr<const std::string> text)
    : name_("<memory>"), size_(text ? text->size() : 0), capacity_(size_), shared_(std::move(text)), exhausted_(true) {}

Buffer::Buffer(const char* fileName) : name_(fileName ? fileName : ""), capacity_(kChunk) {
    store_.reserve(kChunk);
    openfile();
    readfile();
}

Buffer::Buffer(std::istream* stream) : stream_(stream), name_("<stream>"), capacity_(kChunk) {
    store_.reserve(kChunk);
    opened_ = stream != nullptr;
    readfile();
}

Buffer::Buffer(const Buffer& other, unsigned long start, unsigned long end) : name_("<buffer>"), exhausted_(true) {
    // Clamping end first and start second keeps the range valid: with 10 loaded bytes, 4 to 20
    // copies 6 bytes and 12 to 20 copies none.
    if (end > other.size_) end = other.size_;
    if (start > end) start = end;
    store_.assign(other.bytes() + start, other.bytes() + end);
    size_ = capacity_ = end - start;
}

Buffer::~Buffer() {
    // Only a stream made by openfile() is deleted; one passed in stays the caller's.
    if (ownsStream_) delete stream_;
}

void Buffer::openfile() {
    auto* file = new std::ifstream(name_, std::ios::in | std::ios::binary);
    stream_ = file;
    ownsStream_ = true;
    if (!file->is_open()) {
        opened_ = false;
        exhausted_ = true;
    }
}

void Buffer::enlarge() const { capacity_ += kChunk; }

bool Buffer::readfile() const {
    if (stream_ == nullptr || exhausted_ || !stream_->good()) {
        exhausted_ = true;
        return false;
    }
    char chunk[kChunk];
    stream_->read(chunk, kChunk);
    std::size_t got = static_cast<std::size_t>(stream_->gcount());
    if (got == 0) {
        exhausted_ = true;
        return false;
    }
    // One step is enough, since a read adds at most kChunk bytes.
    if (size_ + got >= capacity_) enlarge();
    store_.insert(store_.end(), chunk, chunk + got);
    size_ += got;
    return true;
}

char Buffer::getnextchar() {
    if (position_ >= size_ && !readfile()) return '\0';
    char c = bytes()[position_++];
    if (position_ >= size_) readfile();
    return c;
}

bool Buffer::unget() {
    if (position_ == 0) return true;
    --position_;
    return false;
}

void Buffer::reset() { position_ = 0; }

bool Buffer::seek(unsigned long position) {
    // With 10 bytes in all, position 9 is set, while 10 is refused and the old position stays.
    while (position >= size_) {
        if (!readfile()) return true;
    }
    position_ = position;
    return false;
}

char Buffer::operator[](unsigned long position) const {
    while (position >= size_) {
        if (!readfile()) throw tptexception("Index out of bounds");
    }
    return bytes()[position];
}

}  // namespace TPT
