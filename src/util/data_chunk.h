#pragma once

// A byte block of fixed capacity that carries one finished document (a rendered page, a file)
// to the request handler. It never grows. Held through a reference-counted pointer and not
// copied by its users.

#include <cstdint>
#include <string>

class DataChunk {
public:
    DataChunk();
    DataChunk(unsigned sequenceNumber, unsigned capacity);
    explicit DataChunk(unsigned capacity);
    // A committed copy of the n bytes, marked last.
    DataChunk(const char* data, unsigned n);
    // A committed copy of the bytes of other not yet read (from its offset to its size).
    DataChunk(const DataChunk& other);
    DataChunk& operator=(const DataChunk&) = delete;
    ~DataChunk();

    // False when the capacity asked for could not be allocated (the chunk then has capacity 0).
    bool valid() const { return allocationFailed_ == false; }

    char* getBuffer() const { return buffer_; }
    uint32_t getSize() const { return size_; }
    uint32_t getOffset() const { return offset_; }
    char* getOffsetBuffer() const { return buffer_ + offset_; }
    uint32_t getRemainingDataSize() const { return size_ > offset_ ? size_ - offset_ : 0; }
    uint32_t getRemainingSpace() const { return capacity_ - offset_; }
    uint32_t getCapacity() const { return capacity_; }

    // Moves the offset on by n and returns it; a move past the capacity is refused (logged, the
    // offset stays).
    uint32_t incrementOffset(unsigned n);
    // The bytes filled so far become the data; reading starts at the beginning.
    void commit();
    // Copies n bytes at the offset, marks the chunk last and commits. False, with nothing
    // changed, when n exceeds the remaining space.
    bool assign(const char* data, unsigned n);
    bool assign(const std::string& s);
    // Takes data (from malloc) as the new buffer of n valid bytes.
    void assignAndOwn(char* data, unsigned n);
    void setLast(bool last);
    bool isLast() const { return last_; }
    uint32_t getSeqNum() const { return sequenceNumber_; }

private:
    void allocate(unsigned capacity);

    char* buffer_ = nullptr;
    uint32_t offset_ = 0;
    uint32_t size_ = 0;
    uint32_t sequenceNumber_ = 0;
    uint32_t capacity_ = 0;
    bool last_ = false;
    bool allocationFailed_ = false;
};
