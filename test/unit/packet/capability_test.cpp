// Peer capability sets and the CAPABILITY payload.

#include <gtest/gtest.h>

#include "comm/packet/payloadcapability.h"
#include "packet_test_util.h"

namespace telvo {
namespace {

using test::decodeOne;
using test::encoded;
using test::hex;
using test::printed;

// Arguments of set() are type, bits, mask. 0x105 has bits 0, 2 and 8 set, but mask 0x101 knows
// just 0 and 8, so Dir and Asy are printed and bit 2 shows up in the raw hex alone.
TEST(PeerCapabilityTest, PrintsKnownSetBitsAndCodes) {
    PeerCapability c;
    c.set(0, 0x105, 0x101);
    EXPECT_EQ("(0:0x105/0x101) Dir Asy", printed(c));
    EXPECT_FALSE(c.hasCapability(2));  // set but unknown
    c.setCapability(31, true);
    c.addEncryptionCode(8970);
    c.addEncryptionCode(10);
    // setCapability raises bit 31 in both words; a known bit without a name prints as "?". Codes
    // follow in hex in the order they were added: 8970 is 0x230a.
    EXPECT_EQ("(0:0x80000105/0x80000101) Dir Asy ? Code: 0x230a 0xa", printed(c));
}

TEST(PeerCapabilityTest, KnownAndUnknownBits) {
    PeerCapability c;
    // Starts as true so that the false read below must have come from getCapability.
    bool v = true;
    EXPECT_FALSE(c.getCapability(PeerCapability::UDP, v));
    c.setCapability(PeerCapability::UDP, false);
    ASSERT_TRUE(c.getCapability(PeerCapability::UDP, v));
    EXPECT_FALSE(v);
    c.setCapability(PeerCapability::UDP + 32, true);  // bit numbers wrap at 32
    EXPECT_TRUE(c.hasCapability(PeerCapability::UDP));
    c.unsetCapability(PeerCapability::UDP);
    EXPECT_FALSE(c.hasCapability(PeerCapability::UDP));
    // Unsetting makes the bit unknown but leaves its value behind, so bits() means nothing without
    // the mask.
    EXPECT_EQ(1u << PeerCapability::UDP, c.bits());
}

// Bit 4 is known false to the other side and overwrites our true; bit 0 is unknown there and
// survives; bit 9 is gained. Our codes keep their place, and new ones are appended once each in
// the other's order.
TEST(PeerCapabilityTest, UpdateTakesTheOthersKnownBitsAndNewCodes) {
    PeerCapability mine;
    mine.setCapability(4, true);
    mine.setCapability(0, true);
    mine.addEncryptionCode(10);
    PeerCapability theirs;
    theirs.setCapability(4, false);
    theirs.setCapability(9, true);
    theirs.addEncryptionCode(8970);
    theirs.addEncryptionCode(10);
    theirs.addEncryptionCode(38);
    theirs.addEncryptionCode(8970);
    mine.update(theirs);
    EXPECT_FALSE(mine.hasCapability(4));
    EXPECT_TRUE(mine.hasCapability(0));
    EXPECT_TRUE(mine.hasCapability(9));
    EXPECT_EQ((std::vector<PeerCapability::code_t>{10, 8970, 38}), mine.codes());
    EXPECT_TRUE(mine.hasEncryptionCode(8970));

    // As many codes as one received CAPABILITY payload can carry, each new to the set.
    PeerCapability crowded;
    // Codes 10000 to 41999 fit 16 bits and miss the three already held, so none may be dropped as
    // a duplicate.
    for (unsigned c = 0; c < 32000; ++c) crowded.addEncryptionCode(static_cast<PeerCapability::code_t>(c + 10000));
    mine.update(crowded);
    EXPECT_EQ(3u + 32000u, mine.codes().size());
    EXPECT_EQ(31999u + 10000u, mine.codes().back());
}

TEST(PayloadCapabilityTest, WireForms) {
    PayloadCapability none;
    // 4 bytes of payload header, 1 of type, 4 of bits and 4 of mask. Without codes the count field
    // is left out too; one code adds 2 + 2 bytes, giving 17.
    EXPECT_EQ(13u, none.length());
    EXPECT_EQ(hex("3b 80 000d 00 00000000 00000000"), encoded(none));

    PeerCapability c;
    // Bit 1 is in the mask but clear, a known "no" that must survive the round trip.
    c.set(0, 0x11, 0x13);
    c.addEncryptionCode(8970);
    PayloadCapability one;
    ASSERT_TRUE(one.setCapability(c));
    EXPECT_EQ(17u, one.length());
    const auto bytes = encoded(one);
    EXPECT_EQ(hex("3b 80 0011 00 00000011 00000013 0001 230a"), bytes);

    auto back = decodeOne(bytes);
    PeerCapability got;
    ASSERT_TRUE(back->getCapabilities(got));
    EXPECT_EQ(c.bits(), got.bits());
    EXPECT_EQ(c.mask(), got.mask());
    EXPECT_EQ(c.codes(), got.codes());
    EXPECT_EQ("---- Payload : CAPABILITY l=17 f=O s=DECODED\nCapabilities : (0:0x11/0x13) Dir Udp Code: 0x230a\n",
              printed(*back));
}

TEST(PayloadCapabilityTest, DecodingRules) {
    struct {
        const char* bytes;
        Payload::state_t state;
        std::size_t codes;
    } cases[] = {
        {"3b 80 0011 00 00000001 00000001 0001 230a", Payload::DECODED, 1},
        {"3b 80 0015 00 00000001 00000001 0002 230a 000a 0001", Payload::DECODE_ERROR, 3},  // 2 announced, 3 carried
        {"3b 80 0011 00 00000001 00000001 0002 230a", Payload::DECODE_ERROR, 1},            // 2 announced, 1 carried
        {"3b 80 000e 00 00000001 00000001 00", Payload::DECODED, 0},                       // stray byte
        {"3b 80 000c 00 00000001 000000", Payload::DECODE_ERROR, 0},                       // short mask
        {"3b 80 0012 00 00000001 00000001 0001 230a 00", Payload::DECODED, 1},
    };
    for (const auto& c : cases) {
        auto p = decodeOne(hex(c.bytes));
        ASSERT_TRUE(p) << c.bytes;
        EXPECT_EQ(c.state, p->state()) << c.bytes;
        PeerCapability got;
        // The result is not checked because error rows run through here too: codes that were
        // carried are still delivered, such as 3 where 2 were announced.
        p->getCapabilities(got);
        EXPECT_EQ(c.codes, got.codes().size()) << c.bytes;
    }
}

// The wire mask claims all 32 bits, yet for type 1 the call succeeds with an empty mask, so no bit
// is taken for a type 0 capability.
TEST(PayloadCapabilityTest, UnknownTypeKnowsNoBits) {
    auto p = decodeOne(hex("3b 80 000d 01 ffffffff ffffffff"));
    ASSERT_EQ(Payload::DECODED, p->state());
    PeerCapability got;
    ASSERT_TRUE(p->getCapabilities(got));
    EXPECT_EQ(0u, got.mask());
    for (unsigned n = 0; n < 32; ++n) EXPECT_FALSE(got.hasCapability(n));
}

TEST(PayloadCapabilityTest, RefusesMoreCodesThanTheLengthFieldHolds) {
    PeerCapability c;
    // Filled directly through codes(). 40000 codes would need 13 + 2 + 80000 bytes, beyond the
    // 65535 of a 16-bit length; the refusal leaves the payload in its empty 13-byte form.
    c.codes().assign(40000, 10);
    PayloadCapability p;
    EXPECT_FALSE(p.setCapability(c));
    EXPECT_EQ(13u, p.length());
}

}  // namespace
}  // namespace telvo
