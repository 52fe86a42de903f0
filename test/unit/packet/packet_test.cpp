// Packets: construction rules, responses, payload insertion, encoding, receiving, forwarding.

#include <gtest/gtest.h>

#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadwindow.h"
#include "packet_test_util.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::encoded;
using test::hex;
using test::printed;
using test::received;

// Drives Packet through both of its lives: built from a type and identifiers, filled with payloads
// and encoded, or created from bytes, read and forwarded. Expected results are mostly literal
// bytes, so a header length, flag or identifier in the wrong place shows up directly. The state
// decides what a packet permits: payloads are read after a good header decode, and a verification
// value goes in after encoding. The window payloads made here have a fixed fill byte and serve as
// filler of a chosen size.
std::shared_ptr<Payload> window(unsigned n) {
    std::vector<uint8_t> bytes(n, 0x5A);
    return std::make_shared<PayloadWindow>(bytes.data(), n);
}

// The CP_REQ_SP request of the examples: TSI (1.0.9), a 13-byte CAPABILITY and a 20-byte WINDOW.
std::shared_ptr<Packet> cpReqSp() {
    auto p = std::make_shared<Packet>(Header::CP_REQ_SP, TSI(1, 0, 9));
    EXPECT_TRUE(p->insertPayload(std::make_shared<PayloadCapability>()));
    EXPECT_TRUE(p->insertPayload(window(16)));
    return p;
}

// The header takes 24 bytes, 16 fixed ones plus the 8-byte last identifier part that flag 0x80
// announces. With 13 bytes of CAPABILITY and 20 of WINDOW that makes 57, the 0x0039 in the length
// field.
const char* const cpReqSpBytes =
    "00000001 00000000 0b 02 00 80 0000 0039 0000000000000009"
    "3b 80 000d 00 00000000 00000000"
    "3d 00 0014 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

TEST(PacketBuild, CpReqSpLiteralBytes) {
    auto p = cpReqSp();
    EXPECT_EQ(0x80, p->header().flags());
    EXPECT_EQ(57u, p->lengthFromHeader());
    EXPECT_EQ(57u, p->length());
    EXPECT_EQ(hex(cpReqSpBytes), encoded(*p));
    EXPECT_EQ(Packet::ENCODED, p->state());
    EXPECT_EQ("57/2/CP_REQ_SP Request/0", p->getDesc());
}

TEST(PacketBuild, EncodeTwiceKeepsTheFirstBytes) {
    auto p = cpReqSp();
    const auto first = encoded(*p);
    // The insertion is still accepted after encoding, but the bytes are already fixed: encode()
    // reports success and leaves them as they were.
    EXPECT_TRUE(p->insertPayload(window(4)));
    EXPECT_TRUE(p->encode());
    EXPECT_EQ(first, encoded(*p));
}

TEST(PacketBuild, EncodeIntoACallersBufferRewindsOnFailure) {
    auto p = cpReqSp();
    // One byte less than the 57 needed. The failed attempt must leave nothing behind in the buffer
    // and keep the packet ENCODABLE.
    std::vector<uint8_t> buf(56);
    OBuffer small(buf.data(), 56);
    EXPECT_FALSE(p->encode(small));
    EXPECT_EQ(0u, small.used());
    EXPECT_EQ(Packet::ENCODABLE, p->state());
    // A payload that cannot be sent fails the packet.
    auto bad = received(hex("00000000 00000000 1f 02 00 00 0000 0016 60 80 0006 0102"));
    ASSERT_TRUE(bad->readPayloads(boost::shared_ptr<CryptoContext>()));
    Packet out(Header::STATS);
    // Insertion accepts the unknown payload; the refusal comes when the packet is asked whether it
    // can be encoded.
    ASSERT_TRUE(out.insertPayload(bad->getPayload(0x60)));
    EXPECT_FALSE(out.isEncodable());
    EXPECT_FALSE(out.encode());
}

TEST(PacketBuild, MicroInviteControllerFlag) {
    // A nonzero third identifier part sets flag 0x80 and adds its 8 bytes to the header, 16 + 8 =
    // 24. With zero there the flag stays clear and the header ends at 16.
    Packet with(2, Header::U_INVITE, TSI(1, 2, 7), 5, 0);
    EXPECT_EQ(0x80, with.header().flags());
    EXPECT_EQ(24u, with.lengthFromHeader());
    Packet without(2, Header::U_INVITE, TSI(1, 2, 0), 5, 0);
    EXPECT_EQ(0x00, without.header().flags());
    EXPECT_EQ(16u, without.lengthFromHeader());
    EXPECT_EQ(5, without.sequence());

    auto rsp = Packet::createMicroInviteResponsePacket();
    EXPECT_EQ(Header::U_INVITE, rsp->type());
    EXPECT_TRUE(rsp->isResponse());
    EXPECT_EQ(TSI(), rsp->tsi());
    EXPECT_EQ(16u, encoded(*rsp).size());
}

TEST(PacketBuild, PartConstructorPlacesThePart) {
    // The packet type decides where a single 32-bit number goes: second part for SP_ATTACH, first
    // part for CP_REQ_SP and PROBE.
    Packet attach(2, Header::SP_ATTACH, uint32_t(77));
    EXPECT_EQ(TSI(0, 77, 0), attach.tsi());
    Packet req(3, Header::CP_REQ_SP, uint32_t(78));
    EXPECT_EQ(TSI(78, 0, 0), req.tsi());
    EXPECT_EQ(3, req.version());
    Packet probe(2, Header::PROBE, uint32_t(79));
    EXPECT_EQ(79u, probe.tsiCP());
    EXPECT_TRUE(probe.hasValidIdentity());
}

TEST(PacketBuild, ResponsesCopyTheRequestHeader) {
    // The request carries a third part and so has flag 0x80. Its response drops that part: only
    // the response bit 0x01 is set and the header shrinks to 16 bytes.
    Packet invite(2, Header::U_INVITE, TSI(1, 0, 7), 5, 0);
    Packet inviteRsp(2, invite, uint32_t(0));
    EXPECT_EQ(0x01, inviteRsp.header().flags());
    EXPECT_EQ(16u, inviteRsp.lengthFromHeader());
    EXPECT_EQ(0u, inviteRsp.tsiSP());
    Packet inviteRsp2(2, invite, uint32_t(44));
    EXPECT_EQ(44u, inviteRsp2.tsiSP());

    auto req = cpReqSp();
    // The request's first and third parts are kept and 55 fills the second. The length is 24, the
    // header alone, because the request's payloads are not copied.
    Packet rsp(3, *req, uint32_t(55));
    EXPECT_EQ(0x81, rsp.header().flags());
    EXPECT_EQ(24u, rsp.lengthFromHeader());
    EXPECT_EQ(TSI(1, 55, 9), rsp.tsi());
    EXPECT_EQ(3, rsp.version());
    EXPECT_EQ(24u, encoded(rsp).size());

    // The integer width selects the constructor: uint32_t supplies the second identifier part,
    // uint64_t the third.
    Packet coRsp(2, *req, uint64_t(99));
    EXPECT_EQ(TSI(1, 0, 99), coRsp.tsi());
    EXPECT_TRUE(coRsp.isResponse());
    Packet stats(Header::STATS);
    Packet statsRsp(2, stats, uint64_t(0));  // the part is ignored for other types
    EXPECT_TRUE(statsRsp.hasValidIdentity());
}

// A zero identifier part taken from a peer's packet must not end the process: the packet is
// built, reports itself unusable and refuses to encode.
TEST(PacketBuild, ZeroIdentifierPartsGiveAnUnsendablePacket) {
    test::ScopedCapture log;
    auto req = cpReqSp();
    std::vector<std::unique_ptr<Packet>> bad;
    bad.emplace_back(new Packet(2, Header::SP_ATTACH, uint32_t(0)));
    bad.emplace_back(new Packet(2, *req, uint32_t(0)));
    bad.emplace_back(new Packet(2, *req, uint64_t(0)));
    for (auto& p : bad) {
        EXPECT_FALSE(p->hasValidIdentity());
        EXPECT_FALSE(p->isEncodable());
        EXPECT_FALSE(p->encode());
        EXPECT_FALSE(p->getEncodedBuffer());
    }
    EXPECT_TRUE(log->contains("Illegal TSI part (zero) in Packet Constructor"));
    EXPECT_TRUE(log->contains("Illegal TSI part (SP) in Packet Constructor"));
    EXPECT_TRUE(log->contains("Illegal TSI part (CO) in Packet Constructor"));
}

TEST(PacketPayloads, NothingFollowsVerifyAndNothingOverflowsTheLength) {
    Packet p(Header::STATS);
    auto v = std::make_shared<PayloadVerify>(32u);
    ASSERT_TRUE(p.insertPayload(v));
    // Taken after VERIFY went in, to show that a refused insertion does not touch the header
    // length.
    const unsigned len = p.lengthFromHeader();
    EXPECT_FALSE(p.insertPayload(window(2)));
    EXPECT_EQ(len, p.lengthFromHeader());
    EXPECT_EQ(1u, p.countPayloads());
    EXPECT_FALSE(p.insertPayload(nullptr));

    Packet big(Header::STATS);
    // The length is now 16 + 65004 = 65020. Another 604 bytes would exceed the 16-bit limit of
    // 65535, while 511 data bytes plus a 4-byte payload header fill it exactly. That fit also
    // needs the refused payload to have left the length alone.
    ASSERT_TRUE(big.insertPayload(window(65000)));
    EXPECT_FALSE(big.insertPayload(window(600)));
    EXPECT_TRUE(big.insertPayload(window(65535 - 16 - 65004 - 4)));
    EXPECT_EQ(65535u, big.lengthFromHeader());
    EXPECT_EQ(65535u, encoded(big).size());
}

TEST(PacketPayloads, VerificationIsAppendedAfterEncoding) {
    Packet p(Header::STATS);
    ASSERT_TRUE(p.insertPayload(window(4)));
    ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadVerify>(32u)));
    EXPECT_TRUE(p.hasVerify());
    EXPECT_EQ(32u, p.verificationLength());
    const std::vector<uint8_t> value(32, 0xC3);
    EXPECT_FALSE(p.insertVerification(value.data(), 32));  // not encoded yet
    ASSERT_TRUE(p.encode());
    // The header announces 16 + 8 + 36 = 60 bytes, but encoding writes 28. The 32 value bytes are
    // missing until insertVerification() appends them, since the value can only be computed over
    // finished bytes.
    EXPECT_EQ(p.lengthFromHeader() - 32, p.getOBuffer()->used());
    // The value must have exactly the announced size, or the header length would no longer match
    // the packet.
    EXPECT_FALSE(p.insertVerification(value.data(), 31));
    ASSERT_TRUE(p.insertVerification(value.data(), 32));
    const auto bytes = encoded(p);
    EXPECT_EQ(p.lengthFromHeader(), bytes.size());
    EXPECT_EQ(value, std::vector<uint8_t>(bytes.end() - 32, bytes.end()));

    auto back = received(bytes);
    ASSERT_TRUE(back->readPayloads(boost::shared_ptr<CryptoContext>()));
    EXPECT_TRUE(back->isValid());
    const uint8_t* got = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(back->getVerification(got, n));
    EXPECT_EQ(value, std::vector<uint8_t>(got, got + n));
}

TEST(PacketReceive, RoundTripAndSecondReadChangesNothing) {
    auto p = received(hex(cpReqSpBytes));
    EXPECT_EQ(Packet::DECODED, p->state());
    EXPECT_TRUE(p->isValid());
    ASSERT_TRUE(p->readPayloads(boost::shared_ptr<CryptoContext>()));
    EXPECT_EQ(2u, p->countPayloads());
    // A repeated read succeeds without decoding again; otherwise the count would grow to 4.
    EXPECT_TRUE(p->readPayloads(boost::shared_ptr<CryptoContext>()));
    EXPECT_EQ(2u, p->countPayloads());
    EXPECT_TRUE(p->isValid());
    EXPECT_EQ(TSI(1, 0, 9), p->tsi());
    EXPECT_TRUE(p->getPayload(Payload::CAPABILITY));
}

TEST(PacketReceive, PayloadAfterVerifyIsDropped) {
    // The length 0x1f is 31: header 16, VERIFY 6, TIME 9. The trailing TIME is left out without
    // failing the read.
    auto p = received(hex("00000000 00000000 1f 02 00 00 0000 001f 37 00 0006 abcd 3e 00 0009 00 00000001"));
    ASSERT_TRUE(p->readPayloads(boost::shared_ptr<CryptoContext>()));
    EXPECT_EQ(1u, p->countPayloads());
    EXPECT_TRUE(p->hasVerify());
}

TEST(PacketReceive, BadHeaderGivesDecodeError) {
    test::ScopedCapture log;
    Log::enableEnum(Log::PROTOCOL, LogMask::log, __FILE__, __LINE__);
    std::vector<uint8_t> bytes(40, 0);
    // The low byte of the length field: the header claims 44 bytes where 40 arrive.
    bytes[15] = 44;
    auto p = received(bytes);
    EXPECT_EQ(Packet::DECODE_ERROR, p->state());
    EXPECT_FALSE(p->readPayloads(boost::shared_ptr<CryptoContext>()));
    EXPECT_FALSE(p->isValid());
    EXPECT_TRUE(log->contains("Packet state != DECODED"));
    EXPECT_FALSE(p->forward());
    auto copy = Packet::createOutputPacketFromInputPacket(p);
    EXPECT_EQ(Packet::DECODE_ERROR, copy->state());
}

TEST(PacketReceive, HeaderOnlyPacketHasNothingToRead) {
    Header h(Header::STATS, 1, 2, 0);
    // Built from a header object, the packet counts as DECODED but has no received bytes from
    // which to read payloads.
    Packet p(h);
    EXPECT_EQ(Packet::DECODED, p.state());
    EXPECT_FALSE(p.readPayloads(boost::shared_ptr<CryptoContext>()));
}

TEST(PacketForward, SendsTheReceivedBytesUnchanged) {
    auto in = received(hex(cpReqSpBytes));
    auto out = Packet::createOutputPacketFromInputPacket(in);
    EXPECT_EQ(Packet::ENCODED, out->state());
    EXPECT_EQ(hex(cpReqSpBytes), encoded(*out));
    // Making the output packet does not use up the input, which can still be forwarded, but only
    // once.
    EXPECT_TRUE(in->forward());
    EXPECT_FALSE(in->forward());
}

TEST(PacketForward, SetCoRewritesOnlyTheHeader) {
    auto p = received(hex(cpReqSpBytes));
    ASSERT_TRUE(p->forward());
    p->setCO(0x0102030405060708ull);
    auto bytes = encoded(*p);
    auto expect = hex(cpReqSpBytes);
    const auto co = hex("0102030405060708");
    // The third identifier part sits right behind the 16 fixed header bytes, so bytes 16 to 23 are
    // the only ones that may differ.
    std::copy(co.begin(), co.end(), expect.begin() + 16);
    EXPECT_EQ(expect, bytes);

    // This header has no room for the third part: flag 0x80 is clear and the length is 16. The new
    // value is therefore visible through tsiCO() but not in the bytes.
    auto stats = received(hex("00000000 00000000 1f 02 00 00 0000 0010"));
    ASSERT_TRUE(stats->forward());
    stats->setCO(5);
    EXPECT_EQ(hex("00000000 00000000 1f 02 00 00 0000 0010"), encoded(*stats));
    EXPECT_EQ(5u, stats->tsiCO());
}

TEST(PacketStatic, LengthFromBuffer) {
    std::vector<uint8_t> b(20, 0);
    // Fifteen bytes cannot hold the 16-byte fixed header. Beyond that, a length is reported only
    // if the buffer holds that many bytes: 20 of 20 passes, 21 of 20 gives 0.
    EXPECT_EQ(0u, Packet::lengthFromBuffer(b.data(), 15));
    b[15] = 20;
    EXPECT_EQ(20u, Packet::lengthFromBuffer(b.data(), 20));
    b[15] = 21;
    EXPECT_EQ(0u, Packet::lengthFromBuffer(b.data(), 20));
    EXPECT_EQ(0u, Packet::lengthFromBuffer(nullptr, 20));
}

TEST(PacketHeaderAccess, FlagsAndRetransmission) {
    Packet p(Header::DATA);
    EXPECT_TRUE(p.isData());
    EXPECT_FALSE(p.isMicro());
    p.setException();
    EXPECT_TRUE(p.isException());
    // The field is too narrow for 10, binary 1010; only low bits survive and it reads back as 2.
    p.setHeaderRetrans(10);
    EXPECT_EQ(2, p.getHeaderRetrans());
    EXPECT_TRUE(Packet(Header::U_PUSH).isMicro());
}

}  // namespace
}  // namespace telvo
