// Packet header: wire layouts of all four sizes, construction rules, rejection rules, printing.

#include <gtest/gtest.h>

#include "comm/packet/header.h"
#include "packet_test_util.h"

namespace telvo {
namespace {

using test::hex;
using test::printed;

// One wire layout and the values it must decode to. The fixed part is 16 bytes; flag 0x80 adds an
// 8-byte controller and flag 0x40 a 2-byte tag after it, hence 16, 18, 24 or 26.
struct HeaderCase {
    const char* name;
    const char* bytes;  // exactly one header, total length = its size
    uint8_t flags;
    unsigned length;
    TSI tsi;
    uint16_t tag;
};

// cp=0x01020304 sp=0x05060708, type 22, version 2, reserved 0x0A, sequence 0x1234.
const HeaderCase headerCases[] = {
    {"plain", "01020304 05060708 16 02 0a 00 1234 0010", 0x00, 16, TSI(0x01020304, 0x05060708, 0), 0},
    {"tag", "01020304 05060708 16 02 0a 40 1234 0012 beef", 0x40, 18, TSI(0x01020304, 0x05060708, 0), 0xBEEF},
    {"controller", "01020304 05060708 16 02 0a 80 1234 0018 1112131415161718", 0x80, 24,
     TSI(0x01020304, 0x05060708, 0x1112131415161718ull), 0},
    {"both", "01020304 05060708 16 02 0a c0 1234 001a 1112131415161718 beef", 0xC0, 26,
     TSI(0x01020304, 0x05060708, 0x1112131415161718ull), 0xBEEF},
};

class HeaderWire : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderWire, DecodesAndEncodesTheSameBytes) {
    const HeaderCase& c = GetParam();
    const auto bytes = hex(c.bytes);
    ASSERT_EQ(c.length, bytes.size());
    IBuffer in(bytes);
    Header h;
    ASSERT_TRUE(h.decode(in));
    // The row holds nothing but the header, so any byte left over means an optional field was not
    // read.
    EXPECT_EQ(0u, in.free());
    EXPECT_EQ(c.flags, h.flags());
    EXPECT_EQ(c.length, h.calculateHeaderLength());
    EXPECT_EQ(c.length, h.length());
    EXPECT_EQ(c.tsi, h.tsi());
    EXPECT_EQ(c.tag, h.tag());
    EXPECT_EQ(0x1234, h.sequence());
    // The retransmission counter is the low three bits of the reserved byte: 0x0A & 7 is 2.
    EXPECT_EQ(2, h.retrans());
    EXPECT_EQ(0x0A, h.reserved());

    std::vector<uint8_t> out(c.length);
    OBuffer w(out.data(), c.length);
    ASSERT_TRUE(h.encode(w));
    EXPECT_EQ(bytes, out);
    // One byte short: the encoder reports it.
    OBuffer shortW(out.data(), c.length - 1);
    // The buffer lacks one byte, so this must fail for each of the four sizes, whichever field
    // comes last.
    EXPECT_FALSE(h.encode(shortW));
}

TEST_P(HeaderWire, RefusesEveryTruncationAndLengthMismatch) {
    const auto bytes = hex(GetParam().bytes);
    for (unsigned n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        // Byte 15 is the low byte of the total length. Making it agree with the cut leaves the
        // missing controller or tag as the reason to refuse, not a length mismatch.
        if (n >= 16) cut[15] = static_cast<uint8_t>(n);  // consistent length field, optional part missing
        IBuffer in(cut);
        Header h;
        EXPECT_FALSE(h.decode(in)) << n;
        // A failed decode must put the reader back where it began, even when some fields could be
        // read.
        EXPECT_EQ(in.start(), in.getPos()) << n;
    }
}

// The row name becomes the test's suffix, so a new row needs a unique name made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Sizes, HeaderWire, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderDecode, TotalLengthMustEqualTheAvailableBytes) {
    std::vector<uint8_t> bytes(40, 0);
    // One below, equal to and one above the 40 bytes available. With flags 0 the good case
    // consumes 16 and leaves 24 for payloads.
    for (uint8_t announced : {39, 40, 41}) {
        bytes[15] = announced;
        IBuffer in(bytes);
        Header h;
        EXPECT_EQ(announced == 40, h.decode(in)) << int(announced);
        if (announced != 40) {
            EXPECT_EQ(in.start(), in.getPos());
        } else {
            EXPECT_EQ(16u, in.used());
        }
    }
}

// The length field says 16 while the buffer holds 18; it matches because the two skipped bytes do
// not count.
TEST(HeaderDecode, CountsFromTheReadersPosition) {
    auto bytes = hex("aaaa 00000001 00000002 1f 02 00 00 0000 0010");
    IBuffer in(bytes);
    ASSERT_TRUE(in.skip(2));
    Header h;
    ASSERT_TRUE(h.decode(in));
    EXPECT_EQ(Header::STATS, h.type());
    EXPECT_EQ(TSI(1, 2, 0), h.tsi());
}

// Type 0xc8 is well formed, so decoding accepts it; judging the type is left to the caller.
TEST(HeaderDecode, UnknownTypeDecodesAndPrintsUnknown) {
    auto bytes = hex("00000000 00000000 c8 02 00 00 0000 0010");
    IBuffer in(bytes);
    Header h;
    ASSERT_TRUE(h.decode(in));
    EXPECT_STREQ("Unknown", h.strtype());
    EXPECT_NE(std::string::npos, printed(h).find("Packet  : Unknown Request"));
}

// tag is what the constructor is given, storedTag what the header keeps.
struct BuildCase {
    uint8_t type;
    uint16_t tag;
    uint8_t flags;
    uint16_t storedTag;
    unsigned length;
};

// DATA carries a tag when it is not zero. The types with flag 0x80 get room for a controller and,
// like STATS and U_INVITE, drop a tag passed to them: SP_ATTACH with tag 7 stores 0 and is 24
// bytes long.
TEST(HeaderBuild, OptionalFieldsFollowTheType) {
    const BuildCase cases[] = {
        {Header::DATA, 0, 0x00, 0, 16},     {Header::DATA, 7, 0x40, 7, 18},
        {Header::STATS, 7, 0x00, 0, 16},    {Header::U_INVITE, 7, 0x00, 0, 16},
        {Header::SP_ATTACH, 7, 0x80, 0, 24}, {Header::CP_REQ_SP, 0, 0x80, 0, 24},
        {Header::PROBE, 0, 0x80, 0, 24},    {Header::GW_CONN_U, 0, 0x80, 0, 24},
        {Header::U_CONNECT, 0, 0x00, 0, 16},
    };
    for (const auto& c : cases) {
        Header h(c.type, 9, 2, c.tag);
        EXPECT_EQ(c.flags, h.flags()) << int(c.type);
        EXPECT_EQ(c.storedTag, h.tag()) << int(c.type);
        EXPECT_EQ(c.length, h.length()) << int(c.type);
        EXPECT_EQ(9, h.sequence());
        EXPECT_EQ(2, h.version());
    }
}

TEST(HeaderBuild, RetransmissionCounterKeepsTheUpperBits) {
    auto bytes = hex("00000000 00000000 16 02 f8 00 0000 0010");
    IBuffer in(bytes);
    Header h;
    ASSERT_TRUE(h.decode(in));
    h.setRetrans(9);
    // 9 does not fit three bits and wraps to 1; the upper five bits of 0xF8 stay, giving 0xF9.
    EXPECT_EQ(1, h.retrans());
    EXPECT_EQ(0xF9, h.reserved());
}

TEST(HeaderBuild, FlagEditing) {
    Header h(Header::CP_REQ_SP, 0, 2, 0);
    // The first argument is set and the second cleared: 0x80 from the type becomes 0x03.
    // resetFlags then replaces the whole byte, so 0x40 yields 16 + 2.
    h.modifyFlags(Header::FLAG_RESPONSE | Header::FLAG_EXCEPTION, Header::FLAG_CONTROLLER);
    EXPECT_EQ(0x03, h.flags());
    h.resetFlags(0x40);
    EXPECT_EQ(18u, h.calculateHeaderLength());
}

// Named flags print as letters, 0x81 as RN and 0x42 as ET; 0x24 has no letters and falls back to
// hex. The tag is shown for DATA even without its flag, and for other types when the flag is set.
TEST(HeaderPrint, FlagLettersHexAndTag) {
    struct {
        uint8_t flags;
        uint8_t type;
        const char* expect;
        const char* absent;
    } cases[] = {
        {0x81, Header::CP_REQ_SP, " f=RN", " t=0x"},
        {0x24, Header::STATS, " f= 0x24", " t=0x"},
        {0x00, Header::DATA, " f= t=0x0", "0x0 0x"},
        {0x42, Header::STATS, " f=ET t=0x", nullptr},
    };
    for (const auto& c : cases) {
        Header h(c.type, 0, 2, 0);
        // Replaces the flags the constructor derived from the type, so each row tests exactly its
        // own byte.
        h.resetFlags(c.flags);
        const std::string s = printed(h);
        EXPECT_NE(std::string::npos, s.find(c.expect)) << s;
        // A null entry must be skipped, since std::string::find cannot take a null pointer.
        if (c.absent) {
            EXPECT_EQ(std::string::npos, s.find(c.absent)) << s;
        }
    }
}

TEST(HeaderPrint, WholeLine) {
    Header h(Header::CP_REQ_SP, 3, 2, 0);
    // tsi() gives write access to the header's own value. The length of 24 comes from the type's
    // controller flag, not from the controller assigned here.
    h.tsi() = TSI(1, 2, 3);
    h.setRetrans(2);
    EXPECT_EQ("==== Packet  : CP_REQ_SP Request L=24 (1.2.3) l=24 v=2 s=3 r=2 f=N", printed(h));
}

}  // namespace
}  // namespace telvo
