/*
 * Keeps a malloc'd block with one offset in two roles: while filling it is the write position, and
 * after commit() it restarts at 0 as the read position, with size_ marking the end. Copying and
 * assigning share this fill-then-commit path, so a chunk filled that way is ready to read.
 */
#include "util/data_chunk.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

TELVO_LOG_MODULE(CONNECTION);

DataChunk::DataChunk() = default;

DataChunk::DataChunk(unsigned sequenceNumber, unsigned capacity) : sequenceNumber_(sequenceNumber) {
    allocate(capacity);
}

DataChunk::DataChunk(unsigned capacity) : DataChunk(0u, capacity) {}

DataChunk::DataChunk(const char* data, unsigned n) : DataChunk(0u, n) {
    assign(data, n);
}

// The copy shrinks to the unread part: size 100 with offset 30 gives capacity 70. It gets sequence
// number 0 and, through assign, the last mark, whatever other had.
DataChunk::DataChunk(const DataChunk& other) : DataChunk(0u, other.getRemainingDataSize()) {
    assign(other.getOffsetBuffer(), other.getRemainingDataSize());
}

DataChunk::~DataChunk() {
    std::free(buffer_);
}

void DataChunk::allocate(unsigned capacity) {
    if (capacity == 0) return;
    buffer_ = static_cast<char*>(std::malloc(capacity));
    if (buffer_ == nullptr) {
        allocationFailed_ = true;
        TLOG_ERROR << "DataChunk: could not allocate " << capacity << " bytes";
        return;
    }
    capacity_ = capacity;
}

uint32_t DataChunk::incrementOffset(unsigned n) {
    // Comparing with the space left avoids the wrap-around that offset_ + n could have.
    if (n > getRemainingSpace()) {
        TLOG_ERROR << "DataChunk: offset " << offset_ << " + " << n << " beyond capacity " << capacity_;
        return offset_;
    }
    offset_ += n;
    return offset_;
}

void DataChunk::commit() {
    size_ = offset_;
    offset_ = 0;
}

bool DataChunk::assign(const char* data, unsigned n) {
    if (n > getRemainingSpace()) {
        TLOG_ERROR << "DataChunk: " << n << " bytes do not fit, " << getRemainingSpace() << " left";
        return false;
    }
    // Bytes filled earlier stay in front: offset 10 and n = 5 commit 15 bytes. The test for 0
    // keeps a null buffer_ out of memcpy.
    if (n > 0) std::memcpy(buffer_ + offset_, data, n);
    offset_ += n;
    setLast(true);
    commit();
    return true;
}

bool DataChunk::assign(const std::string& s) {
    return assign(s.data(), static_cast<unsigned>(s.size()));
}

void DataChunk::assignAndOwn(char* data, unsigned n) {
    std::free(buffer_);
    buffer_ = data;
    size_ = n;
    capacity_ = n;
    allocationFailed_ = false;
    // The offset is kept where it fits; past the new end it would make getRemainingSpace() wrap to
    // a huge value.
    if (offset_ > capacity_) offset_ = capacity_;
}

void DataChunk::setLast(bool last) {
    last_ = last;
    TLOG(telvo::LogMask::user1) << "Setting last bit: " << (last ? 1 : 0) << ", this="
                                << static_cast<const void*>(this);
}
