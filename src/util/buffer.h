#pragma once

// Bounds-checked big-endian cursors over byte ranges. Every codec reads and writes through these.
//
// A checked operation compares its request with the room left first and returns false before
// touching anything when it does not fit, so that a codec can try another field or give up
// without cleaning up. The position is mutable state: reads, skips and jumps are const members
// and still move it, so a reader handed to a decoder by const reference is consumed by it.

#include <cstdint>
#include <string>
#include <vector>

#include "util/buffer_pool.h"

namespace telvo {

class IBuffer;
class OBuffer;

// A read-only (pointer, length) view that owns nothing.
class BufAccess {
public:
    BufAccess() : data_(nullptr), length_(0) {}
    BufAccess(const uint8_t* data, unsigned length) : data_(data), length_(length) {}
    BufAccess(const char* data, unsigned length)
        : data_(reinterpret_cast<const uint8_t*>(data)), length_(length) {}

    const uint8_t* begin() const { return data_; }
    const char* beginC() const { return reinterpret_cast<const char*>(data_); }
    unsigned size() const { return length_; }
    void reset() { length_ = 0; }

private:
    const uint8_t* data_;
    unsigned length_;
};

// Objects that write themselves into a writer. No virtual destructor: never deleted through it.
class Encodeable {
public:
    virtual bool encode(OBuffer& out) const = 0;

protected:
    ~Encodeable() = default;
};

// Objects that read themselves from a reader.
class Decodeable {
public:
    virtual bool decode(const IBuffer& in) = 0;

protected:
    ~Decodeable() = default;
};

// A range [start, end) with a position; owns nothing.
class Buffer {
public:
    Buffer() = default;
    Buffer(uint8_t* data, unsigned length) { Buffer::init(data, length); }
    Buffer(const Buffer&) = default;
    Buffer& operator=(const Buffer&) = default;
    virtual ~Buffer() = default;

    virtual void init(uint8_t* data, unsigned length);
    virtual void reset() { position_ = start_; }

    uint8_t* start() const { return start_; }
    uint8_t* end() const { return end_; }
    uint8_t* getPos() const { return position_; }
    unsigned size() const { return static_cast<unsigned>(end_ - start_); }
    unsigned free() const { return static_cast<unsigned>(end_ - position_); }
    unsigned used() const { return static_cast<unsigned>(position_ - start_); }

    // Back to any p in [start, position]; otherwise logs and keeps the position.
    bool goBack(const uint8_t* p) const;
    // To any p in [start, end]; otherwise logs and keeps the position.
    bool goTo(const uint8_t* p) const;

protected:
    void iSkip(unsigned n) const { position_ += n; }
    // Sets this range to [b.start + offset, +length) when that lies inside b, else to nothing.
    void initSubRange(const Buffer& b, unsigned offset, unsigned length);

    uint8_t* start_ = nullptr;
    mutable uint8_t* position_ = nullptr;
    uint8_t* end_ = nullptr;
};

class IBuffer : public Buffer {
public:
    IBuffer() = default;
    IBuffer(const uint8_t* data, unsigned length);
    explicit IBuffer(const std::vector<uint8_t>& v);
    explicit IBuffer(BufAccess span);
    // The bytes written so far.
    explicit IBuffer(const OBuffer& w);
    // The next n unread bytes of r, or empty when fewer remain; r does not move.
    IBuffer(const IBuffer& r, unsigned n);
    IBuffer(const Buffer& b, unsigned offset, unsigned length);
    IBuffer(const IBuffer&) = default;
    IBuffer& operator=(const IBuffer&) = default;

    bool read(uint8_t& v) const;
    bool read(uint16_t& v) const;
    bool read(uint32_t& v) const;
    bool read(uint64_t& v) const;
    bool read(uint8_t* dst, unsigned n) const;
    // Appends n bytes to v.
    bool read(std::vector<uint8_t>& v, unsigned n) const;
    // Replaces s with the next n bytes.
    bool read(std::string& s, unsigned n) const;
    bool read(Decodeable& d) const { return d.decode(*this); }

    bool readRestAsString(std::string& s) const;
    bool readNullTerminatedString(std::string& s) const;
    // On a short body the two length bytes stay consumed.
    bool readStringWithLength(std::string& s) const;
    bool skip(unsigned n) const;
    // The byte at start + index; the position does not move.
    bool poke(unsigned index, uint8_t& v) const;

protected:
    uint8_t iRead8() const;
    uint16_t iRead16() const;
    uint32_t iRead32() const;
    uint64_t iRead64() const;
};

class OBuffer : public Buffer {
public:
    OBuffer() = default;
    // A writer over memory the caller owns.
    OBuffer(uint8_t* data, unsigned length);
    OBuffer(const Buffer& b, unsigned offset, unsigned length);
    OBuffer(const OBuffer&) = default;
    OBuffer& operator=(const OBuffer&) = default;

    bool write(uint8_t v);
    bool write(uint16_t v);
    bool write(uint32_t v);
    bool write(uint64_t v);
    bool write(const uint8_t* src, unsigned n);
    bool write(const std::vector<uint8_t>& v);
    // The raw bytes: no length, no terminator.
    bool write(const std::string& s);
    bool write(BufAccess span);
    bool write(const Encodeable& e) { return e.encode(*this); }

    // When the terminator does not fit, the text stays written and the position after it.
    bool writeNullTerminatedString(const std::string& s);
    // A 16-bit length and the bytes. Nothing is written unless all of it fits and the length
    // is representable (at most 65535 bytes).
    bool writeStringWithLength(const std::string& s);
    bool skip(unsigned n) const;

    std::vector<uint8_t> toVector() const;

protected:
    void iWrite8(uint8_t v);
    void iWrite16(uint16_t v);
    void iWrite32(uint32_t v);
    void iWrite64(uint64_t v);
};

// A reader over its own copy of the bytes. Never copied; shared through pointers by its users.
// The bytes come from the thread's buffer pool (one block per packet, see util/buffer_pool.h).
class IBufferOwner : public IBuffer {
public:
    explicit IBufferOwner(unsigned n);
    IBufferOwner(const uint8_t* data, unsigned n);
    IBufferOwner(const IBufferOwner&) = delete;
    IBufferOwner& operator=(const IBufferOwner&) = delete;

private:
    PooledBytes bytes_;
};

// A writer over its own zero-filled bytes, from the thread's buffer pool.
class OBufferOwner : public OBuffer {
public:
    explicit OBufferOwner(unsigned n);
    OBufferOwner(const OBufferOwner&) = delete;
    OBufferOwner& operator=(const OBufferOwner&) = delete;

private:
    PooledBytes bytes_;
};

}  // namespace telvo
