/*
 * Renders byte ranges as log text: a hex dump with addresses and a character column, a byte sum,
 * or bare hex digits. Digits are made by hand in strings instead of with stream manipulators, so
 * the stream's number format stays as it was. TelvoBufPH goes through a function pointer in one
 * process-wide atomic slot, whose default hands a shortened range back to the BufPH dump.
 */
#include "util/buffer_printers.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>

namespace telvo {

namespace {

const char kPrinterHexDigits[] = "0123456789abcdef";
constexpr unsigned bytesPerLine = 16;

void appendHexByte(std::string& out, uint8_t byte) {
    out += kPrinterHexDigits[byte >> 4];
    out += kPrinterHexDigits[byte & 0xF];
}

// Lower-case hex without leading zeros, padded on the left with '0' to at least minDigits.
std::string hexNumber(uint32_t value, std::size_t minDigits) {
    std::string digits;
    // The body runs once even for 0, which gives "0"; 0x1a0 with minDigits 4 gives "01a0", and a
    // longer value is not cut.
    do {
        digits.insert(digits.begin(), kPrinterHexDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), '0');
    return digits;
}

bool printable(uint8_t byte) {
    return byte >= 0x20 && byte <= 0x7E;
}

std::atomic<TelvoBufPH::Printer>& printerSlot() {
    // Being local, the slot is set up on first use, so a line printed during static initialization
    // elsewhere still finds a printer.
    static std::atomic<TelvoBufPH::Printer> slot(&TelvoBufPH::defaultPrinter);
    return slot;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const BufPH& p) {
    const uint8_t* data = p.view().begin();
    const unsigned length = p.view().size();
    std::string out;
    for (unsigned i = 0; i < length; i += bytesPerLine) {
        const unsigned n = std::min(bytesPerLine, length - i);
        out += hexNumber(p.offset() + i, 4);
        out += ':';
        // Three characters per byte plus one extra space before bytes 0 and 8: n = 16 gives 50 and
        // 1 of padding, n = 3 gives 10 and 41, so both reach 51.
        for (unsigned j = 0; j < n; ++j) {
            if (j == 0 || j == 8) out += ' ';
            out += ' ';
            appendHexByte(out, data[i + j]);
        }
        // Puts the character column 51 characters after the ':' on every line.
        out.append(49 - 3 * n + (n <= 8 ? 1 : 0), ' ');
        for (unsigned k = 0; k < n; ++k) {
            if (k == 0 || k == 8) out += ' ';
            const uint8_t byte = data[i + k];
            out += printable(byte) ? static_cast<char>(byte) : '.';
        }
        out += '\n';
    }
    return os << out;
}

std::ostream& operator<<(std::ostream& os, const BufPHSum& p) {
    // Unsigned, so a very large sum wraps modulo 2^32; the bytes ff 01 print as "Sum: 256 [100]".
    uint32_t sum = 0;
    for (unsigned i = 0; i < p.view().size(); ++i) sum += p.view().begin()[i];
    return os << "Sum: " << std::to_string(sum) << " [" << hexNumber(sum, 1) << "]\n";
}

std::ostream& operator<<(std::ostream& os, const BufPHShort& p) {
    std::string out;
    out.reserve(p.view().size() * 2);
    for (unsigned i = 0; i < p.view().size(); ++i) appendHexByte(out, p.view().begin()[i]);
    return os << out;
}

TelvoBufPH::Printer TelvoBufPH::install(Printer printer) {
    // A null printer would crash every later line: it stands for the default.
    return printerSlot().exchange(printer != nullptr ? printer : &TelvoBufPH::defaultPrinter);
}

std::ostream& TelvoBufPH::currentPrinter(std::ostream& os, const TelvoBufPH& p) {
    return printerSlot().load()(os, p);
}

std::ostream& TelvoBufPH::defaultPrinter(std::ostream& os, const TelvoBufPH& p) {
    // Bytes past maxSize are dropped without a mark in the output, and the level is not consulted
    // here.
    return os << BufPH(p.view().begin(), std::min(p.view().size(), p.maxSize()), 0);
}

std::ostream& operator<<(std::ostream& os, const TelvoBufPH& p) {
    return TelvoBufPH::currentPrinter(os, p);
}

}  // namespace telvo
