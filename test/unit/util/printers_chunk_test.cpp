/*
 * Checks the exact text that the buffer printers write to a stream, then the bookkeeping of
 * DataChunk. The printer tests build bytes, stream a printer object through print and compare the
 * string, so even one changed space in the layout fails them. The printer installed in TelvoBufPH
 * is shared state, and the test that replaces it must put the default back. The chunk tests follow
 * a buffer through filling, committing, reading, copying and handing over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "util/buffer_printers.h"
#include "util/data_chunk.h"

namespace telvo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes range(uint8_t first, unsigned count) {
    Bytes b;
    for (unsigned i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(first + i));
    return b;
}

template <class Printer>
std::string print(const Printer& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

struct DumpCase {
    const char* name;
    Bytes bytes;
    unsigned offset;
    std::string expected;
};

class HexDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(HexDump, Golden) {
    const DumpCase& c = GetParam();
    EXPECT_EQ(c.expected, print(BufPH(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), c.offset)));
}

// The characters begin 50 columns after the first hex digit: 16 bytes take 48 columns, counting
// the extra space after the eighth, and two spaces follow. Three bytes take 8 columns, hence 42
// spaces; nine take 27, hence 23. The offset has at least four hex digits and grows when needed,
// as for 0x10000. Bytes 00, 7f, 80 and ff show as dots, but 20 as a space.
INSTANTIATE_TEST_SUITE_P(
    Table, HexDump,
    ::testing::Values(
        DumpCase{"empty", {}, 0, ""},
        DumpCase{"one_line", range(0x41, 16), 0,
                 "0000:  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGH IJKLMNOP\n"},
        DumpCase{"second_line_short", range(0x41, 19), 0,
                 "0000:  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGH IJKLMNOP\n"
                 "0010:  51 52 53" + std::string(42, ' ') + "QRS\n"},
        DumpCase{"nine_bytes", range(0x30, 9), 0,
                 "0000:  30 31 32 33 34 35 36 37  38" + std::string(23, ' ') + "01234567 8\n"},
        DumpCase{"wide_offset", {0x00, 0x7F, 0x80, 0xFF, 0x20}, 0x10000,
                 "10000:  00 7f 80 ff 20" + std::string(36, ' ') + ".... \n"},
        DumpCase{"offset_added", {0x61}, 0x20, "0020:  61" + std::string(48, ' ') + "a\n"}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// 37 bytes from 0x41 make three lines that begin with A, Q and a, 16 apart. Measuring from the
// colon keeps the check free of the offset's width.
TEST(HexDump, CharacterColumnIsAlignedOnEveryLine) {
    const Bytes bytes = range(0x41, 16 * 2 + 5);
    const std::string text = print(BufPH(bytes));
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ('A' + 16 * count, line[line.find(':') + 53]) << line;
        ++count;
    }
    EXPECT_EQ(3, count);
}

// The printers write hex, so a flag left set on the stream would turn the final 255 into ff.
TEST(HexDump, StreamStateUntouched) {
    std::ostringstream os;
    const Bytes bytes{1, 0xFF};
    os << BufPH(bytes) << BufPHShort(bytes.data(), 2) << BufPHSum(bytes.data(), 2) << 255;
    EXPECT_EQ("255", os.str().substr(os.str().size() - 3));
}

// The sum comes in decimal, then in hex, and is not cut to 8 or 16 bits: 1000 times 255 is 255000.
// A null pointer is accepted with length 0.
TEST(SumAndShort, Golden) {
    const Bytes twoBytes{0x01, 0xFF};
    EXPECT_EQ("Sum: 256 [100]\n", print(BufPHSum(twoBytes.data(), 2)));
    EXPECT_EQ("Sum: 0 [0]\n", print(BufPHSum(static_cast<const uint8_t*>(nullptr), 0)));
    const Bytes many(1000, 0xFF);
    EXPECT_EQ("Sum: 255000 [3e418]\n", print(BufPHSum(many.data(), 1000)));

    const Bytes three{0x00, 0x0A, 0xFF};
    EXPECT_EQ("000aff", print(BufPHShort(three.data(), 3)));
    EXPECT_EQ("", print(BufPHShort(three.data(), 0)));
}

std::ostream& markerPrinter(std::ostream& os, const TelvoBufPH& p) {
    return os << "packet of " << p.view().size() << " level " << p.level();
}

// The limit of 256 cuts the 300 bytes to 16 full lines. The printer is looked up when p is
// streamed, not when it is built, so the same p changes its text after install.
TEST(TelvoBufPH, DefaultLimitAndReplaceablePrinter) {
    const Bytes bytes(300, 0x41);
    const TelvoBufPH p(bytes.data(), 300, 1, 256);
    std::string dump = print(p);
    EXPECT_EQ(16, std::count(dump.begin(), dump.end(), '\n'));

    const TelvoBufPH::Printer previous = TelvoBufPH::install(&markerPrinter);
    EXPECT_EQ(&TelvoBufPH::defaultPrinter, previous);
    EXPECT_EQ("packet of 300 level 1", print(p));
    EXPECT_EQ(&markerPrinter, TelvoBufPH::install(previous));
    EXPECT_EQ(dump, print(p));

    // A null printer stands for the default rather than crashing later lines.
    TelvoBufPH::install(nullptr);
    EXPECT_EQ(dump, print(p));
}

// ---- data chunks

TEST(DataChunk, FillFromText) {
    DataChunk chunk(5);
    EXPECT_FALSE(chunk.isLast());
    EXPECT_TRUE(chunk.assign(std::string("hello")));
    EXPECT_EQ(5u, chunk.getSize());
    EXPECT_EQ(0u, chunk.getOffset());
    EXPECT_EQ(5u, chunk.getRemainingSpace());
    EXPECT_TRUE(chunk.isLast());
    EXPECT_EQ("hello", std::string(chunk.getBuffer(), chunk.getSize()));
    EXPECT_EQ(0u, chunk.getSeqNum());
}

TEST(DataChunk, EmptyChunk) {
    DataChunk chunk(0);
    EXPECT_TRUE(chunk.assign(std::string()));
    EXPECT_EQ(0u, chunk.getSize());
    EXPECT_TRUE(chunk.isLast());
    EXPECT_EQ(nullptr, chunk.getBuffer());
    chunk.setLast(false);
    EXPECT_FALSE(chunk.isLast());
}

// While filling, the offset counts the bytes written; commit turns it into the size and rewinds it
// to 0 for reading.
TEST(DataChunk, FillInPlaceThenRead) {
    DataChunk chunk(7, 8);
    EXPECT_EQ(7u, chunk.getSeqNum());
    std::memcpy(chunk.getBuffer(), "abc", 3);
    EXPECT_EQ(3u, chunk.incrementOffset(3));
    chunk.commit();
    EXPECT_EQ(3u, chunk.getSize());
    EXPECT_EQ(0u, chunk.getOffset());
    EXPECT_EQ(3u, chunk.getRemainingDataSize());
    chunk.incrementOffset(1);
    EXPECT_EQ('b', *chunk.getOffsetBuffer());
    EXPECT_EQ(2u, chunk.getRemainingDataSize());
}

TEST(DataChunk, AssignBeyondCapacityFails) {
    DataChunk chunk(4);
    EXPECT_FALSE(chunk.assign(std::string("hello")));
    EXPECT_EQ(0u, chunk.getSize());
    EXPECT_EQ(0u, chunk.getOffset());
    EXPECT_FALSE(chunk.isLast());
    // Nor can the offset be moved past the end.
    EXPECT_EQ(0u, chunk.incrementOffset(5));
    // A step past the capacity is refused whole, not cut to fit, and the unchanged offset comes
    // back. The bound is the capacity, not the size, which is still 0 here.
    EXPECT_EQ(4u, chunk.incrementOffset(4));
    EXPECT_EQ(4u, chunk.incrementOffset(1));
}

TEST(DataChunk, CopiesTheUnreadBytes) {
    DataChunk source("abcdef", 6);
    const DataChunk whole(source);
    EXPECT_EQ("abcdef", std::string(whole.getBuffer(), whole.getSize()));
    EXPECT_TRUE(whole.isLast());

    source.incrementOffset(4);
    // The copy starts at the source's offset, so 4 of 6 bytes read leaves 2 for both size and
    // capacity.
    const DataChunk rest(source);
    EXPECT_EQ(2u, rest.getSize());
    EXPECT_EQ(2u, rest.getCapacity());
    EXPECT_EQ("ef", std::string(rest.getBuffer(), rest.getSize()));
}

TEST(DataChunk, AssignAndOwnTakesTheBlock) {
    DataChunk chunk(4);
    ASSERT_TRUE(chunk.assign(std::string("abcd")));
    // The test does not free block, as the chunk owns it after assignAndOwn.
    char* block = static_cast<char*>(std::malloc(3));
    std::memcpy(block, "xyz", 3);
    chunk.assignAndOwn(block, 3);  // frees the old buffer (a leak or double free shows under ASan)
    EXPECT_EQ(block, chunk.getBuffer());
    EXPECT_EQ(3u, chunk.getSize());
    EXPECT_TRUE(chunk.isLast());
    EXPECT_TRUE(chunk.valid());
}

}  // namespace
}  // namespace telvo
