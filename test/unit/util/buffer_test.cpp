/*
 * Checks byte readers and writers that work over a fixed range of memory and move a position as
 * they go. Reads and writes are mostly table driven: each row carries a lambda, a shared test body
 * runs it on a fresh buffer, then compares the result, the position and the remaining output or
 * memory. Separate tests cover what a single operation cannot show, such as reads after an exact
 * fit, sub-ranges, owned copies, logged position errors and a round trip through a user type.
 * Throughout, a failed step must leave position and target alone, apart from the rows that say
 * otherwise.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "support/log_capture.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Renders what a read produced so that every kind of result compares as text.
std::string hex(const Bytes& b) {
    // The high half of the byte comes first, so 0xAB gives "ab" and 0x09 gives "09". With two
    // digits for each byte, byte ranges of different length cannot render alike.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// A uint8_t is promoted to int on its way into std::to_string, so 0xAB becomes "171" and not a
// single character.
template <class T>
std::string num(T v) {
    return std::to_string(v);
}

// ---- reads: a case runs one operation over `input`; `out` starts as "untouched".

struct ReadCase {
    // Ends up in the test name through caseName(), which turns blanks and punctuation into '_'.
    // Names must therefore still differ after that change, because gtest refuses duplicates within
    // a suite.
    const char* name;
    Bytes input;
    // Receives the reader as const: reading moves the position even through a const IBuffer. The
    // lambda reports success and may store what it saw in the string.
    std::function<bool(const IBuffer&, std::string&)> op;
    bool ok;
    unsigned consumed;     // how far the position moves (also on failure, where it must stay 0
                           // except for the documented length-prefix case)
    std::string expected;  // `out` afterwards
};

// Builds the operation for one integer width. The type picks the read() overload, and the decimal
// text makes byte order visible: {0x01, 0x02} must give 258, where the swapped order would give
// 513.
template <class T>
std::function<bool(const IBuffer&, std::string&)> readScalar() {
    // The string is assigned after the read has succeeded, so a short input leaves the caller's
    // marker in place.
    return [](const IBuffer& r, std::string& out) {
        T v = 0;
        if (!r.read(v)) return false;
        out = num(v);
        return true;
    };
}

// A non-empty marker tells a read that succeeded with an empty result from one that never
// assigned. "rest of nothing" expects "" while "nul over nothing" expects this text.
const char untouched[] = "untouched";

// Rows come in pairs of enough input and one byte too few where that applies. Position counts
// include framing: "nul-terminated" consumes 3 bytes for "ab", and "length-prefixed" consumes 4
// for "hi", leaving the trailing 'x' unread.
std::vector<ReadCase> readCases() {
    return {
        {"u8 ok", {0xAB}, readScalar<uint8_t>(), true, 1, "171"},
        {"u8 empty", {}, readScalar<uint8_t>(), false, 0, untouched},
        {"u16 ok", {0x01, 0x02}, readScalar<uint16_t>(), true, 2, "258"},
        {"u16 short", {0x01}, readScalar<uint16_t>(), false, 0, untouched},
        {"u32 exactly four", {0x01, 0x02, 0x03, 0x04}, readScalar<uint32_t>(), true, 4, "16909060"},
        {"u32 short", {0x01, 0x02, 0x03}, readScalar<uint32_t>(), false, 0, untouched},
        {"u64 high half first", {1, 2, 3, 4, 5, 6, 7, 8}, readScalar<uint64_t>(), true, 8,
         num(0x0102030405060708ull)},
        {"u64 short", {1, 2, 3, 4, 5, 6, 7}, readScalar<uint64_t>(), false, 0, untouched},
        {"bytes ok",
         {9, 8, 7},
         [](const IBuffer& r, std::string& out) {
             // The input holds one byte more than is asked for, so the row also shows that the
             // read stops at the requested count.
             uint8_t dst[2] = {0, 0};
             if (!r.read(dst, 2)) return false;
             out = hex(Bytes(dst, dst + 2));
             return true;
         },
         true, 2, "0908"},
        {"bytes short",
         {9},
         [](const IBuffer& r, std::string&) {
             // Nothing is copied to the string here; the row checks just the result and that the
             // one available byte stays unread.
             uint8_t dst[2] = {0, 0};
             return r.read(dst, 2);
         },
         false, 0, untouched},
        {"vector appends",
         {4, 5, 6},
         [](const IBuffer& r, std::string& out) {
             // Starting with content tells appending from replacing: 1, 2, 3 followed by the two
             // bytes read gives "0102030405".
             Bytes v{1, 2, 3};
             if (!r.read(v, 2)) return false;
             out = hex(v);
             return true;
         },
         true, 2, "0102030405"},
        {"vector short keeps content",
         {4},
         [](const IBuffer& r, std::string& out) {
             // The check runs after the failed read and reports through the string. Expecting the
             // marker therefore means that the vector kept its three elements and did not grow.
             Bytes v{1, 2, 3};
             const bool ok = r.read(v, 2);
             if (v != Bytes{1, 2, 3}) out = "changed";
             return ok;
         },
         false, 0, untouched},
        {"string replaces", {'x', 'y', 'z'},
         [](const IBuffer& r, std::string& out) { return r.read(out, 2); }, true, 2, "xy"},
        {"string short", {'x'}, [](const IBuffer& r, std::string& out) { return r.read(out, 2); },
         false, 0, untouched},
        {"rest as string", {'a', 'b'},
         [](const IBuffer& r, std::string& out) { return r.readRestAsString(out); }, true, 2, "ab"},
        {"rest of nothing", {}, [](const IBuffer& r, std::string& out) { return r.readRestAsString(out); },
         true, 0, ""},
        {"nul-terminated", {'a', 'b', 0, 'c'},
         [](const IBuffer& r, std::string& out) { return r.readNullTerminatedString(out); }, true, 3,
         "ab"},
        {"nul-terminated empty", {0},
         [](const IBuffer& r, std::string& out) { return r.readNullTerminatedString(out); }, true, 1,
         ""},
        {"nul missing", {'a', 'b'},
         [](const IBuffer& r, std::string& out) { return r.readNullTerminatedString(out); }, false, 0,
         untouched},
        {"nul over nothing", {},
         [](const IBuffer& r, std::string& out) { return r.readNullTerminatedString(out); }, false, 0,
         untouched},
        {"length-prefixed", {0, 2, 'h', 'i', 'x'},
         [](const IBuffer& r, std::string& out) { return r.readStringWithLength(out); }, true, 4, "hi"},
        {"length-prefixed empty", {0, 0},
         [](const IBuffer& r, std::string& out) { return r.readStringWithLength(out); }, true, 2, ""},
        {"length-prefixed short body keeps length consumed", {0, 5, 'a', 'b'},
         [](const IBuffer& r, std::string& out) { return r.readStringWithLength(out); }, false, 2,
         untouched},
        {"length-prefixed no length", {0},
         [](const IBuffer& r, std::string& out) { return r.readStringWithLength(out); }, false, 0,
         untouched},
        {"skip ok", {1, 2, 3}, [](const IBuffer& r, std::string&) { return r.skip(3); }, true, 3,
         untouched},
        {"skip too far", {1, 2, 3}, [](const IBuffer& r, std::string&) { return r.skip(4); }, false, 0,
         untouched},
    };
}

// Carries no state of its own; a new IBuffer is made in the test body for each row, so rows cannot
// affect each other's position.
class BufferRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BufferRead, ResultPositionAndOutput) {
    const ReadCase& c = GetParam();
    // Built straight from the row's vector, which the table keeps alive for the whole test.
    const IBuffer r(c.input);
    std::string out = untouched;
    EXPECT_EQ(c.ok, c.op(r, out));
    EXPECT_EQ(c.consumed, r.used());
    // Together with the line above this ties used() and free() to the input size: after "u8 ok"
    // they are 1 and 0. A row must not claim more consumed bytes than its input has, or the
    // subtraction wraps.
    EXPECT_EQ(c.input.size() - c.consumed, r.free());
    EXPECT_EQ(c.expected, out);
}

// caseName() replaces gtest's numeric suffixes, so a failing row can be found by its text, for
// example "u8_ok".
INSTANTIATE_TEST_SUITE_P(Table, BufferRead, ::testing::ValuesIn(readCases()),
                         test::caseName<ReadCase>);

// Shares its suite name with the fixture above but is a plain TEST in the source; gtest demands
// one fixture class per suite, so mixing the two needs care when either is renamed or moved.
TEST(BufferRead, FailedReadAfterExactFitKeepsPosition) {
    const Bytes input{0, 0, 0, 7};
    const IBuffer r(input);
    uint32_t v = 0;
    ASSERT_TRUE(r.read(v));
    EXPECT_EQ(7u, v);
    EXPECT_EQ(0u, r.free());
    // A value other than zero shows that the failed read did not clear its target.
    uint8_t b = 42;
    EXPECT_FALSE(r.read(b));
    EXPECT_EQ(42, b);
    EXPECT_EQ(4u, r.used());
}

TEST(BufferRead, PokeReadsFromStartWithoutMoving) {
    const Bytes input{10, 20, 30};
    const IBuffer r(input);
    // Moving first makes the origin visible: index 0 must yield 10, the start of the range, and
    // not 20 at the current position.
    ASSERT_TRUE(r.skip(1));
    uint8_t v = 0;
    EXPECT_TRUE(r.poke(0, v));
    EXPECT_EQ(10, v);
    EXPECT_TRUE(r.poke(2, v));
    EXPECT_EQ(30, v);
    // Index 3 is one past the last byte. The new value proves that a refused poke does not write
    // to its target.
    v = 99;
    EXPECT_FALSE(r.poke(3, v));
    EXPECT_EQ(99, v);
    EXPECT_EQ(1u, r.used());

    // A default-constructed reader has no bytes, so even index 0 is out of range.
    const IBuffer empty;
    EXPECT_FALSE(empty.poke(0, v));
}

// ---- sub-range readers and writers

TEST(BufferSubRange, NextBytesOfReader) {
    const Bytes input{1, 2, 3, 4, 5};
    const IBuffer r(input);
    ASSERT_TRUE(r.skip(2));
    // Takes the following free() bytes of the other reader, here 5 - 2 = 3, as a new reader over
    // the same memory. Creating it does not advance the original.
    const IBuffer rest(r, r.free());
    EXPECT_EQ(3u, rest.size());
    EXPECT_EQ(r.getPos(), rest.start());
    // One byte more than remains gives an empty reader, not one cut to the 3 bytes available.
    // Callers can tell the refusal by the size.
    const IBuffer tooMuch(r, r.free() + 1);
    EXPECT_EQ(0u, tooMuch.size());
    EXPECT_EQ(2u, r.used());
}

// One offset and length applied to an eight-byte range; both the reader and the writer must answer
// the same way.
struct SubRangeCase {
    unsigned offset;
    unsigned length;
    // Zero covers refused ranges as well as ranges that are legally empty, such as offset 8 with
    // length 0.
    unsigned expectedSize;  // 0: empty
};

class BufferOffsetRange : public ::testing::TestWithParam<SubRangeCase> {};

TEST_P(BufferOffsetRange, InsideOrEmpty) {
    const SubRangeCase& c = GetParam();
    Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8};
    const Buffer whole(bytes.data(), static_cast<unsigned>(bytes.size()));
    const IBuffer r(whole, c.offset, c.length);
    EXPECT_EQ(c.expectedSize, r.size());
    const OBuffer w(whole, c.offset, c.length);
    EXPECT_EQ(c.expectedSize, w.size());
    // The start address is checked for non-empty results; the table makes no promise about where
    // an empty range points.
    if (c.expectedSize > 0) {
        EXPECT_EQ(bytes.data() + c.offset, r.start());
        EXPECT_EQ(bytes.data() + c.offset, w.start());
    }
}

// {2, 6} ends exactly at 8 and is accepted, {2, 7} ends at 9 and is not. The last two rows guard
// against wrapping 32-bit sums: 4 + 0xFFFFFFFF becomes 3 and 0xFFFFFFFF + 2 becomes 1, which a
// plain "sum <= 8" test would let through.
INSTANTIATE_TEST_SUITE_P(Table, BufferOffsetRange,
                         ::testing::Values(SubRangeCase{0, 8, 8}, SubRangeCase{2, 6, 6},
                                           SubRangeCase{7, 1, 1}, SubRangeCase{2, 7, 0},
                                           SubRangeCase{8, 0, 0}, SubRangeCase{9, 0, 0},
                                           SubRangeCase{4, 0xFFFFFFFFu, 0},
                                           SubRangeCase{0xFFFFFFFFu, 2, 0}));

// ---- writes: a case runs one operation on a writer of `capacity` bytes pre-filled with 0xEE.

struct WriteCase {
    const char* name;
    // Size of both the memory and the writer, so `expected` must list exactly this many bytes,
    // untouched ones included.
    unsigned capacity;
    std::function<bool(OBuffer&)> op;
    bool ok;
    unsigned written;  // the position afterwards
    Bytes expected;    // the whole range afterwards
};

std::vector<WriteCase> writeCases() {
    // Stands for a byte that must not have been written. Zero would not do, since zero is a
    // legitimate output of the length prefix and the terminator.
    const uint8_t E = 0xEE;
    return {
        {"u8", 1, [](OBuffer& w) { return w.write(uint8_t(0x7F)); }, true, 1, {0x7F}},
        {"u8 full", 0, [](OBuffer& w) { return w.write(uint8_t(1)); }, false, 0, {}},
        {"u16", 2, [](OBuffer& w) { return w.write(uint16_t(0x0102)); }, true, 2, {1, 2}},
        {"u16 short", 1, [](OBuffer& w) { return w.write(uint16_t(0x0102)); }, false, 0, {E}},
        {"u32", 4, [](OBuffer& w) { return w.write(uint32_t(0x01020304)); }, true, 4, {1, 2, 3, 4}},
        {"u32 short", 3, [](OBuffer& w) { return w.write(uint32_t(1)); }, false, 0, {E, E, E}},
        {"u64", 8, [](OBuffer& w) { return w.write(uint64_t(0x0102030405060708ull)); }, true, 8,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"u64 short", 7, [](OBuffer& w) { return w.write(uint64_t(1)); }, false, 0, Bytes(7, E)},
        {"vector", 3, [](OBuffer& w) { return w.write(Bytes{5, 6}); }, true, 2, {5, 6, E}},
        {"vector empty", 0, [](OBuffer& w) { return w.write(Bytes{}); }, true, 0, {}},
        {"vector short", 1, [](OBuffer& w) { return w.write(Bytes{5, 6}); }, false, 0, {E}},
        {"raw string", 3, [](OBuffer& w) { return w.write(std::string("ab")); }, true, 2, {'a', 'b', E}},
        {"raw string short", 1, [](OBuffer& w) { return w.write(std::string("ab")); }, false, 0, {E}},
        {"span", 2, [](OBuffer& w) { return w.write(BufAccess("xy", 2)); }, true, 2, {'x', 'y'}},
        {"span short", 1, [](OBuffer& w) { return w.write(BufAccess("xy", 2)); }, false, 0, {E}},
        {"nul-terminated", 4, [](OBuffer& w) { return w.writeNullTerminatedString("abc"); }, true, 4,
         {'a', 'b', 'c', 0}},
        {"nul-terminated text fits, terminator does not", 3,
         [](OBuffer& w) { return w.writeNullTerminatedString("abc"); }, false, 3, {'a', 'b', 'c'}},
        {"nul-terminated text too long", 2,
         [](OBuffer& w) { return w.writeNullTerminatedString("abc"); }, false, 0, {E, E}},
        {"length-prefixed", 5, [](OBuffer& w) { return w.writeStringWithLength("abc"); }, true, 5,
         {0, 3, 'a', 'b', 'c'}},
        {"length-prefixed empty", 2, [](OBuffer& w) { return w.writeStringWithLength(""); }, true, 2,
         {0, 0}},
        // Nothing at all is written unless length and body fit together.
        {"length-prefixed body short", 4, [](OBuffer& w) { return w.writeStringWithLength("abc"); },
         false, 0, {E, E, E, E}},
        {"length-prefixed no room for length", 1,
         [](OBuffer& w) { return w.writeStringWithLength(""); }, false, 0, {E}},
        {"skip", 3, [](OBuffer& w) { return w.skip(2); }, true, 2, {E, E, E}},
        {"skip too far", 3, [](OBuffer& w) { return w.skip(4); }, false, 0, {E, E, E}},
    };
}

// Like the read fixture it holds nothing; memory and writer are created anew for each row.
class BufferWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BufferWrite, ResultPositionAndBytes) {
    const WriteCase& c = GetParam();
    // The memory is filled before the writer sees it, so both a partial write and one beyond the
    // reported position show up as a changed 0xEE.
    Bytes memory(c.capacity, 0xEE);
    OBuffer w(memory.data(), c.capacity);
    EXPECT_EQ(c.ok, c.op(w));
    EXPECT_EQ(c.written, w.used());
    // Comparing as hex text makes a failure readable and checks the bytes behind the position too.
    EXPECT_EQ(hex(c.expected), hex(memory));
}

INSTANTIATE_TEST_SUITE_P(Table, BufferWrite, ::testing::ValuesIn(writeCases()),
                         test::caseName<WriteCase>);

// A length above 65535 cannot be represented in the prefix: refused whole, even with room.
TEST(BufferWrite, LengthPrefixedOverLimitWritesNothing) {
    const std::string big(65536, 'x');
    // Length and body would need 65538 bytes, so the refusal cannot come from a lack of space.
    OBufferOwner w(70000);
    EXPECT_FALSE(w.writeStringWithLength(big));
    EXPECT_EQ(0u, w.used());
    EXPECT_TRUE(w.toVector().empty());
    // The memory starts as zeroes, so a first body byte 'x' stored at the front would be noticed.
    EXPECT_EQ(0, w.start()[0]);

    // The largest length that fits in two bytes: 65535 of text plus 2 of prefix makes 65537. It
    // goes into the same writer, which the refused call must have left usable.
    const std::string limit(65535, 'y');
    ASSERT_TRUE(w.writeStringWithLength(limit));
    EXPECT_EQ(65537u, w.used());
    // A reader made from a writer covers what was written so far, so the 70000-byte capacity does
    // not leak into it.
    const IBuffer back(w);
    std::string read;
    ASSERT_TRUE(back.readStringWithLength(read));
    EXPECT_EQ(limit, read);
}

TEST(BufferWrite, U64RoundTripKeepsByteOrder) {
    const Bytes input{1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v = 0;
    // Distinct bytes expose any swap. A reader and writer that agreed on a wrong order would pass
    // here, which is why the tables also pin the numeric value.
    ASSERT_TRUE(IBuffer(input).read(v));
    OBufferOwner w(8);
    ASSERT_TRUE(w.write(v));
    EXPECT_EQ(input, w.toVector());
}

TEST(BufferWrite, ToVectorAndReaderSeeOnlyWrittenBytes) {
    // The nines behind the position must not appear in the vector or in the reader.
    Bytes memory{9, 9, 9, 9, 9};
    OBuffer w(memory.data(), 5);
    EXPECT_TRUE(w.toVector().empty());
    EXPECT_EQ(0u, IBuffer(w).size());
    ASSERT_TRUE(w.write(uint8_t(1)) && w.write(uint8_t(2)) && w.write(uint8_t(3)));
    EXPECT_EQ((Bytes{1, 2, 3}), w.toVector());
    const IBuffer r(w);
    std::string all;
    r.readRestAsString(all);
    EXPECT_EQ(std::string("\x01\x02\x03"), all);
}

// ---- owners

TEST(BufferOwner, OwnCopiesAndZeroes) {
    Bytes source{7, 8, 9};
    IBufferOwner r(source.data(), 3);
    // Changing the source after construction separates a copy from a view: a view would now read
    // 0.
    source[0] = 0;
    uint8_t v = 0;
    ASSERT_TRUE(r.read(v));
    EXPECT_EQ(7, v);

    IBufferOwner zeros(4);
    // Starts non-zero, so reading 0 proves that the owned memory was cleared.
    uint32_t z = 1;
    ASSERT_TRUE(zeros.read(z));
    EXPECT_EQ(0u, z);

    // A null source is accepted together with length 0.
    IBufferOwner none(nullptr, 0);
    EXPECT_EQ(0u, none.size());

    OBufferOwner w(2);
    EXPECT_EQ(2u, w.size());
    EXPECT_EQ(2u, w.free());
    // Four bytes do not fit into two. The refusal has to leave both bytes free, or the next write
    // would fail.
    EXPECT_FALSE(w.write(uint32_t(1)));
    EXPECT_TRUE(w.write(uint16_t(0xBEEF)));
    EXPECT_EQ((Bytes{0xBE, 0xEF}), w.toVector());
}

// ---- position moves

TEST(BufferMove, GoBackAndGoToBounds) {
    TELVO_LOG_HANDLE_NAME.useUnbufferedLog();  // lines arrive before the checks below
    test::ScopedCapture capture;
    // Error lines have to be switched on, otherwise the capture stays empty and the message checks
    // below fail.
    Log::enableEnum(Log::DEFAULT, LogMask::error, __FILE__, __LINE__);
    Bytes memory(6, 0);
    IBuffer r(memory);
    ASSERT_TRUE(r.skip(3));
    uint8_t* const start = memory.data();

    // Going back to the very start is in bounds, and the pointer becomes the new position.
    EXPECT_TRUE(r.goBack(start));
    EXPECT_EQ(start, r.getPos());
    ASSERT_TRUE(r.skip(3));

    EXPECT_FALSE(r.goBack(start + 4));  // ahead of the position
    EXPECT_EQ(start + 3, r.getPos());
    EXPECT_TRUE(capture->contains("goBack() error: pos="));

    EXPECT_TRUE(r.goTo(start + 6));  // the end itself
    EXPECT_EQ(0u, r.free());
    // Without this the ", buffer=[" check could be met by a line left over from the goBack()
    // failure.
    capture->clear();
    EXPECT_FALSE(r.goTo(start + 7));
    EXPECT_EQ(start + 6, r.getPos());
    EXPECT_TRUE(capture->contains("goTo() error: pos="));
    EXPECT_TRUE(capture->contains(", buffer=["));

    // goTo() also moves backwards, from the end at 6 to 1, unlike goBack(), which refuses targets
    // ahead.
    EXPECT_TRUE(r.goTo(start + 1));
    EXPECT_EQ(1u, r.used());
    r.reset();
    EXPECT_EQ(start, r.getPos());
}

// A decoder that consumes two bytes; shows that reading a Decodeable goes through it.
class Pair : public Decodeable, public Encodeable {
public:
    // The && stops at the first failure and nothing is rolled back here: with one byte of input, a
    // is already filled when b fails. Order must match encode().
    bool decode(const IBuffer& in) override { return in.read(a) && in.read(b); }
    bool encode(OBuffer& out) const override { return out.write(a) && out.write(b); }
    uint8_t a = 0;
    uint8_t b = 0;
};

TEST(BufferCodec, EncodeableAndDecodeable) {
    Pair p;
    p.a = 3;
    p.b = 4;
    // Exactly the size of one encoded Pair, so a stray extra byte would make the write fail.
    OBufferOwner w(2);
    ASSERT_TRUE(w.write(p));
    Pair q;
    const IBuffer r(w);
    ASSERT_TRUE(r.read(q));
    EXPECT_EQ(3, q.a);
    EXPECT_EQ(4, q.b);
    EXPECT_EQ(0u, r.free());
}

TEST(BufAccess, ViewAndReset) {
    const char text[] = "hello";
    // The array has six bytes with its terminator; passing 5 leaves the terminator out of the
    // view.
    BufAccess v(text, 5);
    EXPECT_EQ(5u, v.size());
    EXPECT_EQ(text, v.beginC());
    EXPECT_EQ('h', v.begin()[0]);
    // Resetting drops the length to 0 but keeps the pointer, so size() and not the address tells
    // whether the view is empty.
    v.reset();
    EXPECT_EQ(0u, v.size());
    EXPECT_EQ(text, v.beginC());
}

}  // namespace
}  // namespace telvo
