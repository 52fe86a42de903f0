/*
 * Moves a position through a byte range, with integers stored most significant byte first. The
 * public reads and writes compare the request with free() and then use the unchecked helpers
 * prefixed with i, which rely on that check having been made. Plain readers and writers only point
 * at memory that must outlive them, while the owner classes aim the same three pointers at a
 * pooled block they hold.
 */
#include "util/buffer.h"

#include <cstring>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

constexpr unsigned maxLengthPrefixed = 0xFFFF;

void logBadMove(const char* what, const uint8_t* p, const Buffer& b) {
    TLOG_ERROR << what << " error: pos=" << static_cast<const void*>(p) << ", buffer=["
               << static_cast<const void*>(b.start()) << "-" << static_cast<const void*>(b.getPos())
               << "-" << static_cast<const void*>(b.end()) << "]";
}

}  // namespace

void Buffer::init(uint8_t* data, unsigned length) {
    start_ = data;
    position_ = data;
    end_ = data + length;
}

// The offset counts from b's start, not from its position. With a size of 10 and offset 4, length
// 6 fits and 7 does not; offset 10 gives the null range even for length 0.
void Buffer::initSubRange(const Buffer& b, unsigned offset, unsigned length) {
    // Compared as length <= size - offset so that no sum can wrap.
    if (offset < b.size() && length <= b.size() - offset) {
        init(b.start() + offset, length);
    } else {
        init(nullptr, 0);
    }
}

bool Buffer::goBack(const uint8_t* p) const {
    if (p < start_ || p > position_) {
        logBadMove("goBack()", p, *this);
        return false;
    }
    position_ = const_cast<uint8_t*>(p);
    return true;
}

// Unlike goBack(), this may also move forward, up to end_ itself, where free() is 0.
bool Buffer::goTo(const uint8_t* p) const {
    if (p < start_ || p > end_) {
        logBadMove("goTo()", p, *this);
        return false;
    }
    position_ = const_cast<uint8_t*>(p);
    return true;
}

// ---- reader

IBuffer::IBuffer(const uint8_t* data, unsigned length) {
    // Buffer stores non-const pointers for readers and writers alike; the members of IBuffer only
    // read through them.
    init(const_cast<uint8_t*>(data), length);
}

IBuffer::IBuffer(const std::vector<uint8_t>& v)
    : IBuffer(v.data(), static_cast<unsigned>(v.size())) {}

IBuffer::IBuffer(BufAccess span) : IBuffer(span.begin(), span.size()) {}

// The length is fixed here: bytes that w writes later lie outside this view, but changes to those
// already written show through, since the memory is shared.
IBuffer::IBuffer(const OBuffer& w) : IBuffer(w.start(), w.used()) {}

IBuffer::IBuffer(const IBuffer& r, unsigned n) {
    if (n <= r.free()) {
        init(r.getPos(), n);
    } else {
        init(nullptr, 0);
    }
}

IBuffer::IBuffer(const Buffer& b, unsigned offset, unsigned length) {
    initSubRange(b, offset, length);
}

uint8_t IBuffer::iRead8() const {
    return *position_++;
}

uint16_t IBuffer::iRead16() const {
    uint16_t v = static_cast<uint16_t>((position_[0] << 8) | position_[1]);
    position_ += 2;
    return v;
}

uint32_t IBuffer::iRead32() const {
    // Each byte is widened before the shift; promoted to a signed int, a byte of 0x80 or more
    // would not fit after moving up 24 bits.
    uint32_t v = (uint32_t(position_[0]) << 24) | (uint32_t(position_[1]) << 16) |
                 (uint32_t(position_[2]) << 8) | uint32_t(position_[3]);
    position_ += 4;
    return v;
}

uint64_t IBuffer::iRead64() const {
    // The high half is read in a statement of its own because the operands of | have no fixed
    // order, and each read moves the position.
    uint64_t high = iRead32();
    return (high << 32) | iRead32();
}

bool IBuffer::read(uint8_t& v) const {
    if (free() < 1) return false;
    v = iRead8();
    return true;
}

bool IBuffer::read(uint16_t& v) const {
    if (free() < 2) return false;
    v = iRead16();
    return true;
}

bool IBuffer::read(uint32_t& v) const {
    if (free() < 4) return false;
    v = iRead32();
    return true;
}

bool IBuffer::read(uint64_t& v) const {
    if (free() < 8) return false;
    v = iRead64();
    return true;
}

bool IBuffer::read(uint8_t* dst, unsigned n) const {
    if (free() < n) return false;
    // An empty range may have a null position, which must not reach memcpy even for zero bytes.
    if (n > 0) std::memcpy(dst, position_, n);
    iSkip(n);
    return true;
}

bool IBuffer::read(std::vector<uint8_t>& v, unsigned n) const {
    if (free() < n) return false;
    v.insert(v.end(), position_, position_ + n);
    iSkip(n);
    return true;
}

bool IBuffer::read(std::string& s, unsigned n) const {
    if (free() < n) return false;
    s.assign(reinterpret_cast<const char*>(position_), n);
    iSkip(n);
    return true;
}

bool IBuffer::readRestAsString(std::string& s) const {
    return read(s, free());
}

bool IBuffer::readNullTerminatedString(std::string& s) const {
    const unsigned rest = free();
    // The terminator is found before anything moves, so a failure leaves both s and the position
    // alone. For 'a', 'b', 0, 'c' the length is 2, s becomes "ab", and the extra skip leaves 'c'
    // as the next byte.
    const void* nul = rest > 0 ? std::memchr(position_, 0, rest) : nullptr;
    if (nul == nullptr) return false;
    const unsigned length = static_cast<unsigned>(static_cast<const uint8_t*>(nul) - position_);
    read(s, length);
    iSkip(1);
    return true;
}

bool IBuffer::readStringWithLength(std::string& s) const {
    uint16_t length = 0;
    // To retry after a short body, a caller can save getPos() beforehand and pass it to goBack().
    return read(length) && read(s, length);
}

bool IBuffer::skip(unsigned n) const {
    if (free() < n) return false;
    iSkip(n);
    return true;
}

bool IBuffer::poke(unsigned index, uint8_t& v) const {
    // The index is checked against the whole range, not the unread part, so bytes already consumed
    // can be looked at again.
    if (index >= size()) return false;
    v = start_[index];
    return true;
}

// ---- writer

OBuffer::OBuffer(uint8_t* data, unsigned length) {
    init(data, length);
}

OBuffer::OBuffer(const Buffer& b, unsigned offset, unsigned length) {
    initSubRange(b, offset, length);
}

void OBuffer::iWrite8(uint8_t v) {
    *position_++ = v;
}

void OBuffer::iWrite16(uint16_t v) {
    position_[0] = static_cast<uint8_t>(v >> 8);
    position_[1] = static_cast<uint8_t>(v);
    position_ += 2;
}

void OBuffer::iWrite32(uint32_t v) {
    position_[0] = static_cast<uint8_t>(v >> 24);
    position_[1] = static_cast<uint8_t>(v >> 16);
    position_[2] = static_cast<uint8_t>(v >> 8);
    position_[3] = static_cast<uint8_t>(v);
    position_ += 4;
}

void OBuffer::iWrite64(uint64_t v) {
    iWrite32(static_cast<uint32_t>(v >> 32));
    iWrite32(static_cast<uint32_t>(v));
}

// The argument's static type selects the overload and with it the number of bytes written, so
// changing a variable's type changes the encoded format.
bool OBuffer::write(uint8_t v) {
    if (free() < 1) return false;
    iWrite8(v);
    return true;
}

bool OBuffer::write(uint16_t v) {
    if (free() < 2) return false;
    iWrite16(v);
    return true;
}

bool OBuffer::write(uint32_t v) {
    if (free() < 4) return false;
    iWrite32(v);
    return true;
}

bool OBuffer::write(uint64_t v) {
    if (free() < 8) return false;
    iWrite64(v);
    return true;
}

bool OBuffer::write(const uint8_t* src, unsigned n) {
    if (free() < n) return false;
    if (n > 0) std::memcpy(position_, src, n);
    iSkip(n);
    return true;
}

bool OBuffer::write(const std::vector<uint8_t>& v) {
    // Compared at full width before the cast to unsigned, which could otherwise cut a huge size
    // down to one that seems to fit.
    if (v.size() > free()) return false;
    return write(v.data(), static_cast<unsigned>(v.size()));
}

bool OBuffer::write(const std::string& s) {
    if (s.size() > free()) return false;
    return write(reinterpret_cast<const uint8_t*>(s.data()), static_cast<unsigned>(s.size()));
}

bool OBuffer::write(BufAccess span) {
    return write(span.begin(), span.size());
}

bool OBuffer::writeNullTerminatedString(const std::string& s) {
    // The cast selects the one-byte overload; a bare 0 would be ambiguous between the integer
    // widths.
    return write(s) && write(uint8_t(0));
}

bool OBuffer::writeStringWithLength(const std::string& s) {
    // Both limits are tested up front, which is what lets iWrite16() go unchecked: a 5-byte string
    // needs 7 bytes free.
    if (s.size() > maxLengthPrefixed || s.size() + 2 > free()) return false;
    iWrite16(static_cast<uint16_t>(s.size()));
    return write(s);
}

bool OBuffer::skip(unsigned n) const {
    if (free() < n) return false;
    // The bytes passed over keep their contents and count as used(), so toVector() includes them.
    iSkip(n);
    return true;
}

std::vector<uint8_t> OBuffer::toVector() const {
    return std::vector<uint8_t>(start_, position_);
}

// ---- owners

IBufferOwner::IBufferOwner(unsigned n) : bytes_(n) {
    // A reused pool block still holds its previous contents, so it is cleared here. For n of 0
    // there is no block and data() is null.
    if (n > 0) std::memset(bytes_.data(), 0, n);
    // The range is set in the body because the base class is constructed before bytes_ exists.
    init(bytes_.data(), n);
}

IBufferOwner::IBufferOwner(const uint8_t* data, unsigned n) : bytes_(data, n) {
    init(bytes_.data(), n);
}

OBufferOwner::OBufferOwner(unsigned n) : bytes_(n) {
    // Thanks to the zero fill, bytes that a caller skips and never writes come out as zeros.
    if (n > 0) std::memset(bytes_.data(), 0, n);
    init(bytes_.data(), n);
}

}  // namespace telvo
