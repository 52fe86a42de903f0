// The STUN wire format: what a Binding Request looks like on the wire, and how answers that are
// short, padded oddly or lying about their lengths are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/stun/stun_protocol.h"
#include "util/stun/stun_utils.h"

namespace telvo::stun {
namespace {

using boost::asio::ip::make_address;
using Udp = boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// A message with a fixed transaction id 0x01..0x0c, so that XOR forms are predictable.
StunMessage fixedMessage(uint16_t type) {
    StunMessage m;
    m.messageType = type;
    std::array<uint8_t, 12> id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i + 1);
    m.transactionId = TransactionId(id);
    return m;
}

// Builds the 20-byte STUN header by hand, so encode() is checked against bytes it did not produce
// itself. The id bytes 1 to 12 match those of fixedMessage. The length goes in as given, never
// compared with what is appended, which lets the decode cases announce wrong lengths.
Bytes header(uint16_t type, uint16_t length) {
    Bytes b{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
    for (int i = 1; i <= 12; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StunCodec, BindingRequestIs28BytesWithChangeRequest) {
    StunMessage m = StunMessageBindingRequest::create(false, false);
    // create() draws a fresh id for each message, so the known one has to replace it before the
    // bytes can be compared. The 20-byte header plus an attribute of 4 + 4 bytes gives the 28, and
    // the header's length field counts only the 8 after it.
    m.transactionId = fixedMessage(1).transactionId;
    EXPECT_EQ(cat(header(0x0001, 8), Bytes{0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0}), m.encode());
}

TEST(StunCodec, ChangeRequestFlags) {
    // The port argument comes first and sets 2, the address argument sets 4, and asking for both
    // adds them up to 6. Swapping the two arguments would show in the middle two rows.
    struct Case {
        bool port, ip;
        uint8_t value;
    } cases[] = {{false, false, 0}, {true, false, 2}, {false, true, 4}, {true, true, 6}};
    for (const auto& c : cases) {
        const StunMessage m = StunMessageBindingRequest::create(c.port, c.ip);
        ASSERT_EQ(1u, m.attributes.size());
        EXPECT_EQ(kAttrChangeRequest, m.attributes[0].type);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // braced list at its commas into several macro arguments.
        EXPECT_EQ((Bytes{0, 0, 0, c.value}), m.attributes[0].value) << c.port << c.ip;
    }
}

TEST(StunCodec, OddValueIsPaddedAndCounted) {
    StunMessage m = fixedMessage(0x0101);
    // Five value bytes are followed by three zeros to reach a multiple of four. The attribute's
    // own length stays 5, while the header length counts the padding: 4 + 8 for this attribute and
    // 4 for the empty one make 16.
    m.attributes.push_back({0x8022, {1, 2, 3, 4, 5}});
    m.attributes.push_back({0x0001, {}});
    const Bytes wire = m.encode();
    EXPECT_EQ(cat(cat(header(0x0101, 16), Bytes{0x80, 0x22, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}), Bytes{0, 1, 0, 0}), wire);
    StunMessage back;
    ASSERT_TRUE(back.decode(wire));
    ASSERT_EQ(2u, back.attributes.size());
    // The padding must not come back as part of the value, so decoding has to cut at the
    // attribute's length of 5 and still skip 8 bytes to find the next attribute.
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), back.attributes[0].value);
    EXPECT_TRUE(back.attributes[1].value.empty());
    EXPECT_FALSE(back.truncated());
}

TEST(StunCodec, TransactionIdsDiffer) {
    const StunMessage a = StunMessageBindingRequest::create(false, false);
    const StunMessage b = StunMessageBindingRequest::create(false, false);
    EXPECT_TRUE(a.transactionId.valid());
    EXPECT_NE(a.transactionId, b.transactionId);
}

TEST(StunCodec, DecodeEdgeCases) {
    // One complete attribute of 12 bytes: type 1, length 8, then family 1, port 0x1234 and
    // 192.0.2.1.
    const Bytes mapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 192, 0, 2, 1};
    // Fewer than 20 bytes fail outright. Beyond that the bytes present decide, not the header's
    // length field: a length of 0 or 200 still yields the one attribute behind it. An attribute
    // claiming 0xFFF0 bytes with 4 left, or 3 stray bytes where a 4-byte attribute header should
    // start, sets truncated and keeps what was read before. Absent padding after the last value is
    // not truncation.
    struct Case {
        const char* name;
        Bytes wire;
        bool decodes;
        std::size_t attributes;
        bool truncated;
    } cases[] = {
        {"19 bytes", Bytes(19, 0), false, 0, false},
        {"empty", Bytes(), false, 0, false},
        {"header only", header(0x0101, 0), true, 0, false},
        {"length field larger than the bytes", cat(header(0x0101, 200), mapped), true, 1, false},
        {"length field smaller than the bytes", cat(header(0x0101, 0), mapped), true, 1, false},
        {"attribute longer than the message", cat(header(0x0101, 12), Bytes{0x00, 0x01, 0xFF, 0xF0, 1, 2, 3, 4}),
         true, 0, true},
        {"truncated last attribute keeps the first", cat(cat(header(0x0101, 16), mapped), Bytes{0x00, 0x20, 0x00}),
         true, 1, true},
        {"unknown comprehension-required attribute is kept", cat(header(0x0101, 8), Bytes{0x00, 0x7F, 0, 4, 9, 9, 9, 9}),
         true, 1, false},
        {"missing padding at the end", cat(header(0x0101, 8), Bytes{0x80, 0x22, 0, 1, 7}), true, 1, false},
    };
    for (const auto& c : cases) {
        StunMessage m;
        EXPECT_EQ(c.decodes, m.decode(c.wire)) << c.name;
        // In rows that do not decode, the last two columns are only fillers; the state of the
        // message after a failed decode is not checked.
        if (!c.decodes) continue;
        EXPECT_EQ(c.attributes, m.attributes.size()) << c.name;
        EXPECT_EQ(c.truncated, m.truncated()) << c.name;
    }
}

TEST(StunCodec, XorMappedAddressOfTheStandardExample) {
    // 192.0.2.1 port 0x8055 under the standard cookie.
    StunMessage m = fixedMessage(0x0101);
    // The port is XORed with the upper half of the cookie, 0x8055 ^ 0x2112 = 0xA147, and the
    // address with the whole cookie, C0 00 02 01 ^ 21 12 A4 42 = E1 12 A6 43.
    m.attributes.push_back({kAttrXorMappedAddress, {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}});
    EXPECT_EQ(Udp::endpoint(make_address("192.0.2.1"), 0x8055), StunUtils::getXorMappedAddress(m));
    EXPECT_EQ(m.attributes[0].value,
              StunAttributeXorAddress::make(kAttrXorMappedAddress, Udp::endpoint(make_address("192.0.2.1"), 0x8055), m)
                  .value);
}

TEST(StunCodec, XorAddressUsesTheReceivedCookieAndIdForIpv6) {
    StunMessage m = fixedMessage(0x0101);
    // The cookie must be changed before make() is called, since make() takes the mask from the
    // message it is given. For IPv6 the 16 mask bytes are the cookie followed by the transaction
    // id.
    m.magicCookie = 0x01020304;
    const Udp::endpoint ep(make_address("2001:db8::1"), 3478);
    m.attributes.push_back(StunAttributeXorAddress::make(kAttrXorMappedAddress, ep, m));
    EXPECT_EQ(ep, StunUtils::getXorMappedAddress(m));
    StunMessage other = m;
    // Same attribute bytes and same id, but another cookie: the endpoint must come out different,
    // which shows that the reader uses the cookie in the message and not a constant.
    other.magicCookie = kMagicCookie;
    EXPECT_NE(ep, StunUtils::getXorMappedAddress(other));
}

TEST(StunCodec, AddressAttributes) {
    // Each value goes through both the plain and the XOR reader. One present column serves both
    // because acceptance depends on family and length, which are not masked. Port bytes 0x0D96 are
    // 3478, and bytes beyond the 8 needed for IPv4 are ignored.
    struct Case {
        const char* name;
        Bytes value;
        bool present;
    } cases[] = {
        {"IPv4", {0, 1, 0x0D, 0x96, 192, 0, 2, 7}, true},
        {"IPv4 with extra bytes", {0, 1, 0x0D, 0x96, 192, 0, 2, 7, 1, 2}, true},
        {"family 3", {0, 3, 0x0D, 0x96, 192, 0, 2, 7}, false},
        {"IPv4 too short", {0, 1, 0x0D, 0x96, 192, 0, 2}, false},
        {"IPv6 too short", {0, 2, 0x0D, 0x96, 0x20, 0x01, 0x0d, 0xb8}, false},
        {"no port", {0, 1, 0x0D}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        const auto ep = StunAttributeAddress::parse({kAttrMappedAddress, c.value});
        EXPECT_EQ(c.present, ep.has_value()) << c.name;
        if (ep) {
            EXPECT_EQ(Udp::endpoint(make_address("192.0.2.7"), 3478), *ep) << c.name;
        }
        StunMessage m = fixedMessage(0x0101);
        // Only presence is compared here: these bytes were never masked, so unmasking them gives
        // some other endpoint.
        m.attributes.push_back({kAttrXorMappedAddress, c.value});
        EXPECT_EQ(c.present, StunUtils::getXorMappedAddress(m).has_value()) << c.name;
    }
}

TEST(StunCodec, ChangedAddressBeforeOtherAddress) {
    const Udp::endpoint changed(make_address("192.0.2.2"), 3479);
    const Udp::endpoint other(make_address("192.0.2.3"), 3479);
    StunMessage both = fixedMessage(0x0101);
    // OTHER-ADDRESS is put first on purpose, so a reader that simply took the first match would
    // fail.
    both.attributes.push_back(StunAttributeAddress::make(kAttrOtherAddress, other));
    both.attributes.push_back(StunAttributeAddress::make(kAttrChangedAddress, changed));
    EXPECT_EQ(changed, StunUtils::getChangedAddress(both));

    StunMessage onlyOther = fixedMessage(0x0101);
    onlyOther.attributes.push_back(StunAttributeAddress::make(kAttrOtherAddress, other));
    EXPECT_EQ(other, StunUtils::getChangedAddress(onlyOther));

    // A broken CHANGED-ADDRESS does not fall back to OTHER-ADDRESS.
    StunMessage broken = onlyOther;
    broken.attributes.push_back({kAttrChangedAddress, {0, 3, 0, 0}});
    EXPECT_FALSE(StunUtils::getChangedAddress(broken));
}

TEST(StunCodec, AnyMappedAddressFallsBackToXor) {
    const Udp::endpoint ep(make_address("192.0.2.9"), 40000);
    StunMessage xorOnly = fixedMessage(0x0101);
    xorOnly.attributes.push_back(StunAttributeXorAddress::make(kAttrXorMappedAddress, ep, xorOnly));
    // The plain getter does not look at the XOR form; only getAnyMappedAddress does.
    EXPECT_FALSE(StunUtils::getMappedAddress(xorOnly));
    EXPECT_EQ(ep, StunUtils::getAnyMappedAddress(xorOnly));
}

}  // namespace
}  // namespace telvo::stun
