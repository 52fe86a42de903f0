#pragma once

// Printers that show a byte range in a log line. They copy nothing: the bytes must stay valid
// while the line is built. None changes the formatting state of the stream it writes to.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "util/buffer.h"

namespace telvo {

// Hex dump, 16 bytes a line, each line led by its address (offset + position).
class BufPH {
public:
    BufPH(const uint8_t* data, unsigned length, unsigned offset) : view_(data, length), offset_(offset) {}
    BufPH(const char* data, unsigned length, unsigned offset) : view_(data, length), offset_(offset) {}
    explicit BufPH(const std::vector<uint8_t>& bytes)
        : view_(bytes.data(), static_cast<unsigned>(bytes.size())), offset_(0) {}
    BufPH(const uint8_t* begin, const uint8_t* end)
        : view_(begin, static_cast<unsigned>(end - begin)), offset_(0) {}

    const BufAccess& view() const { return view_; }
    unsigned offset() const { return offset_; }

private:
    BufAccess view_;
    unsigned offset_;
};

// "Sum: <decimal> [<hex>]" and a line feed.
class BufPHSum {
public:
    BufPHSum(const uint8_t* data, unsigned length) : view_(data, length) {}
    BufPHSum(const char* data, unsigned length) : view_(data, length) {}
    const BufAccess& view() const { return view_; }

private:
    BufAccess view_;
};

// Two lower-case hex digits per byte, nothing else.
class BufPHShort {
public:
    BufPHShort(const uint8_t* data, unsigned length) : view_(data, length) {}
    const BufAccess& view() const { return view_; }

private:
    BufAccess view_;
};

// Printed through a process-wide, replaceable printer (the packet code installs one that decodes
// packets); the default shows a hex dump of at most maxSize bytes.
class TelvoBufPH {
public:
    using Printer = std::ostream& (*)(std::ostream&, const TelvoBufPH&);

    TelvoBufPH(const uint8_t* data, unsigned length, int level, unsigned maxSize)
        : view_(data, length), maxSize_(maxSize), level_(level) {}
    TelvoBufPH(const char* data, unsigned length, int level, unsigned maxSize)
        : view_(data, length), maxSize_(maxSize), level_(level) {}

    const BufAccess& view() const { return view_; }
    unsigned maxSize() const { return maxSize_; }
    int level() const { return level_; }

    // Returns the printer it replaces; null installs the default.
    static Printer install(Printer printer);
    static std::ostream& currentPrinter(std::ostream& os, const TelvoBufPH& p);
    static std::ostream& defaultPrinter(std::ostream& os, const TelvoBufPH& p);

private:
    BufAccess view_;
    unsigned maxSize_;
    int level_;
};

std::ostream& operator<<(std::ostream& os, const BufPH& p);
std::ostream& operator<<(std::ostream& os, const BufPHSum& p);
std::ostream& operator<<(std::ostream& os, const BufPHShort& p);
std::ostream& operator<<(std::ostream& os, const TelvoBufPH& p);

}  // namespace telvo
