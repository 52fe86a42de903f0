// Payload base, list and factory rules, and the TIME, VERIFY, VERSION and WINDOW kinds.

#include <ctime>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/payloadwindow.h"
#include "packet_test_util.h"
#include "support/log_capture.h"
#include "util/programversion.h"

namespace telvo {
namespace {

using test::decodeOne;
using test::encoded;
using test::hex;
using test::printed;

// Decodes every payload of the bytes the way a packet does.
std::vector<std::shared_ptr<Payload>> decodeAll(const std::vector<uint8_t>& bytes) {
    IBuffer in(bytes);
    std::vector<std::shared_ptr<Payload>> out;
    // A null result means that a malformed piece was skipped, not that the input ended, so the
    // loop goes by the bytes left. It ends because each factory call consumes something, which the
    // check inside asserts.
    while (in.free() > 0) {
        const unsigned before = in.free();
        auto p = Payload::create(in, boost::shared_ptr<CryptoContext>());
        EXPECT_LT(in.free(), before) << "the factory must consume";
        if (p) out.push_back(p);
    }
    return out;
}

TEST(PayloadFactory, MalformedHeadersNeverStopTheList) {
    // length 2: skipped as four bytes; then a TIME; then three stray bytes.
    auto list = decodeAll(hex("3e 00 0002  3e 00 0009 00 00000005  41 42 43"));
    // Only the TIME remains. A length of 2 is smaller than the 4-byte payload header itself, and
    // the three stray bytes are too few to form a header; neither yields a payload object.
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(Payload::TIME, list[0]->type());
    EXPECT_TRUE(list[0]->isValid());
}

TEST(PayloadFactory, LengthPastTheEndSwallowsTheRest) {
    std::vector<uint8_t> bytes = hex("3e 00 0064");  // says 100
    bytes.resize(24, 0xAA);                         // 20 body bytes remain
    auto list = decodeAll(bytes);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(Payload::DECODE_ERROR, list[0]->state());
    // The length is cut from the claimed 100 to the 24 bytes present. Nothing is left over, so the
    // filler is not mistaken for further payload headers.
    EXPECT_EQ(24u, list[0]->length());
    EXPECT_FALSE(list[0]->isValid());
}

TEST(PayloadFactory, UnknownCodesFollowTheOptionalFlag) {
    // Flag 0x80 marks the payload as optional. An unknown code with it is tolerated as valid,
    // though it cannot be encoded; the same code without it makes the whole packet invalid, as the
    // second half shows.
    auto optional = decodeOne(hex("60 80 0006 0102"));
    ASSERT_TRUE(optional);
    EXPECT_EQ(Payload::DECODE_UNKNOWN_OPTIONAL, optional->state());
    EXPECT_TRUE(optional->isValid());
    EXPECT_FALSE(optional->isEncodable());

    auto mandatory = decodeOne(hex("60 00 0006 0102"));
    EXPECT_EQ(Payload::DECODE_UNKNOWN, mandatory->state());
    test::ScopedCapture log;
    auto pkt = test::received(hex("00000000 00000000 1f 02 00 00 0000 0016 60 00 0006 0102"));
    ASSERT_TRUE(pkt->readPayloads(boost::shared_ptr<CryptoContext>()));
    // The warning is written while isValid() runs, so the level is set just before that call. The
    // logged 96 is the code 0x60 in decimal.
    Log::enableEnum(Log::PROTOCOL, LogMask::warn, __FILE__, __LINE__);
    EXPECT_FALSE(pkt->isValid());
    EXPECT_TRUE(log->contains("Payload invalid, type: '96'"));
}

TEST(PayloadFactory, ReceivedFlagsAreKeptButOnlyTwoBitsAreSent) {
    // 0x85 is 0x80 + 0x04 + 0x01. The object and its printed form keep all three bits, while the
    // encoded header carries 0x81, without 0x04.
    auto p = decodeOne(hex("3e 85 0009 00 00000005"));
    ASSERT_TRUE(p);
    EXPECT_EQ(0x85, p->flags());
    EXPECT_NE(std::string::npos, printed(*p).find(" f=O (85) s=DECODED"));
    std::vector<uint8_t> buf(4);
    // Four bytes are enough because encodeHeader() writes the payload header without the body.
    OBuffer out(buf.data(), 4);
    ASSERT_TRUE(p->encodeHeader(out));
    EXPECT_EQ(hex("3e 81 0009"), buf);
}

TEST(PayloadFactory, ExcessBodyBytesAreSkippedAndLogged) {
    test::ScopedCapture log;
    Log::enableEnum(Log::PROTOCOL, LogMask::warn, __FILE__, __LINE__);
    // The first TIME claims 11 bytes: 4 of header, 5 of content and 2 extra. The extra ones must
    // be skipped for the second payload to start at the right place, and length() goes on
    // reporting the received 11.
    auto list = decodeAll(hex("3e 00 000b 00 00000005 ffff  3e 00 0009 01 00000006"));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(11u, list[0]->length());
    long t = 0;
    EXPECT_TRUE(list[0]->getTime(t));
    EXPECT_EQ(5, t);
    int type = 0;
    EXPECT_TRUE(list[1]->getTimeType(type));
    EXPECT_EQ(1, type);
    EXPECT_TRUE(log->contains("Excess bytes in payload type 'TIME', 2 bytes ignored"));
}

TEST(PayloadFactory, SecretKindsArePrintedWithoutTheirBytes) {
    for (uint8_t code : {Payload::NONCE, Payload::RANDOM, Payload::KEY_ID, Payload::BASESTATION_AUTH}) {
        // The zero in front is a placeholder that the loop replaces with the code under test, so
        // the four kinds share one recognizable body.
        auto bytes = hex("00 00 0008 de ad be ef");
        bytes[0] = code;
        auto p = decodeOne(bytes);
        ASSERT_TRUE(p);
        const std::string s = printed(*p);
        EXPECT_EQ(std::string::npos, s.find("de ad")) << s;
        // The key/value kind prints nothing at all.
        if (code != Payload::BASESTATION_AUTH) {
            EXPECT_NE(std::string::npos, s.find("not shown")) << s;
        }
    }
    // The counterpart: an unknown kind does print its body in this very form, so the searches
    // above look for text that a dump would really contain.
    auto plain = decodeOne(hex("60 80 0008 de ad be ef"));
    EXPECT_NE(std::string::npos, printed(*plain).find("de ad be ef"));
}

TEST(PayloadPrint, UnknownPayloadForm) {
    // The 45 blanks pad the hex column after a row of two bytes, whose hex digits take five
    // characters, so that the readable text lines up with that of a full row.
    auto p = decodeOne(hex("07 80 0006 4142"));
    EXPECT_EQ(
        "---- Payload : Unknown (0x07) l=6 f=O s=DECODE_UNKNOWN_OPTIONAL\n"
        "Size         : 2\n"
        "Data         : \n"
        "0000:  41 42" + std::string(45, ' ') + "AB\n",
        printed(*p));
}

TEST(PayloadList, SearchCountsInnerPayloadsInOrder) {
    // A plain TIME, then two CRYPTO payloads (no context: closed) ... the search must look inside
    // the CRYPTO payloads that were opened; use null-suite payloads built for sending.
    auto ctx = boost::shared_ptr<CryptoContext>();
    auto c1 = std::make_shared<PayloadCrypto>(1, ctx);
    auto c2 = std::make_shared<PayloadCrypto>(1, ctx);
    auto t0 = std::make_shared<PayloadTime>();
    auto t1 = std::make_shared<PayloadTime>();
    auto t2 = std::make_shared<PayloadTime>();
    ASSERT_TRUE(c1->insertPayload(t1));
    ASSERT_TRUE(c2->insertPayload(std::make_shared<PayloadWindow>(reinterpret_cast<const uint8_t*>("w"), 1)));
    ASSERT_TRUE(c2->insertPayload(t2));
    // The packet holds t0, then c1 with t1, then c2 with a WINDOW and t2. Searching by type goes
    // depth first through the opened CRYPTO payloads, so the TIME payloads have the indexes 0, 1
    // and 2.
    Packet p(Header::STATS);
    ASSERT_TRUE(p.insertPayload(t0));
    ASSERT_TRUE(p.insertPayload(c1));
    ASSERT_TRUE(p.insertPayload(c2));

    std::shared_ptr<Payload> container;
    EXPECT_EQ(t0, p.getPayload(Payload::TIME, container, 0));
    // The container is set only for a payload found inside a CRYPTO payload; a top-level one such
    // as t0 leaves it empty.
    EXPECT_FALSE(container);
    EXPECT_EQ(t1, p.getPayload(Payload::TIME, container, 1));
    EXPECT_EQ(c1, container);
    EXPECT_EQ(t2, p.getPayload(Payload::TIME, container, 2));
    EXPECT_EQ(c2, container);
    EXPECT_FALSE(p.getPayload(Payload::TIME, 3));
    EXPECT_FALSE(p.getPayload(Payload::TIME, -1));
    // CRYPTO payloads are themselves found by type, besides being searched.
    EXPECT_EQ(c2, p.getPayload(Payload::CRYPTO, 1));
    // When the index is out of range the count still receives the number of matches seen, here 3.
    // The start value of -1 shows that it was written.
    int count = -1;
    EXPECT_FALSE(p.payloads().getPayload(Payload::TIME, 7, container, &count));
    EXPECT_EQ(3, count);
}

TEST(PayloadList, VerifyCountsOnlyInLastPosition) {
    Payloads list;
    auto v = std::make_shared<PayloadVerify>(4u);
    list.push_back(v);
    EXPECT_EQ(v, list.getVerify());
    // The bare list accepts a payload behind VERIFY, unlike Packet::insertPayload(). getVerify()
    // looks at the last entry, so the VERIFY is no longer reported although it is still in the
    // list.
    list.push_back(std::make_shared<PayloadTime>());
    EXPECT_FALSE(list.getVerify());
    EXPECT_TRUE(list.removePayload(v));
    EXPECT_FALSE(list.removePayload(v));
    EXPECT_EQ(1u, list.size());
}

TEST(PayloadList, ForwardStopsAtAnUndecodablePayload) {
    // The second payload is unknown but optional, with an empty body, and does not stop the
    // forwarding. The decoded TIME becomes ENCODABLE.
    auto good = decodeAll(hex("3e 00 0009 00 00000005  60 80 0004"));
    Payloads ok;
    for (auto& p : good) ok.push_back(p);
    EXPECT_TRUE(ok.forward());
    EXPECT_EQ(Payload::ENCODABLE, good[0]->state());

    // The second TIME has one body byte where five are needed, so it fails to decode and the list
    // as a whole refuses.
    auto bad = decodeAll(hex("3e 00 0009 00 00000005  3e 00 0005 00"));
    Payloads broken;
    for (auto& p : bad) broken.push_back(p);
    EXPECT_FALSE(broken.forward());
    EXPECT_EQ(Payload::DECODE_ERROR, bad[1]->state());
}

// ---- the four small kinds

TEST(PayloadTimeKind, RoundTripAndTimeType) {
    PayloadTime t;
    // Read after the payload was built and before it is encoded, as the lower bound for the time
    // on the wire. The payload must afterwards report the same second that it sent.
    const auto before = static_cast<long>(std::time(nullptr));
    auto bytes = encoded(t);
    ASSERT_EQ(9u, bytes.size());
    auto back = decodeOne(bytes);
    long sent = 0;
    long got = 0;
    ASSERT_TRUE(t.getTime(sent));
    ASSERT_TRUE(back->getTime(got));
    EXPECT_EQ(sent, got);
    EXPECT_GE(got, before);

    // Type 1 is not a plain time: getTime() refuses it, while getTimeType() and the printed form
    // still give the type.
    auto typed = decodeOne(hex("3e 00 0009 01 00000005"));
    EXPECT_FALSE(typed->getTime(got));
    int type = 0;
    EXPECT_TRUE(typed->getTimeType(type));
    EXPECT_EQ(1, type);
    EXPECT_EQ("---- Payload : TIME l=9 f=- s=DECODED\nTime         : (1) 5\n", printed(*typed));
    // Length 8 leaves four body bytes, one short of the type byte and the 4-byte value.
    EXPECT_EQ(Payload::DECODE_ERROR, decodeOne(hex("3e 00 0008 01 000000"))->state());
}

TEST(PayloadVerifyKind, ReservesItsValueAndWritesOnlyTheHeader) {
    PayloadVerify v(16u);
    EXPECT_EQ(20u, v.length());
    // The length 0x14 is 20 and already counts the 16 value bytes, yet only the 4 header bytes are
    // written. The value is stored separately, and its size must match the reserved one.
    EXPECT_EQ(hex("37 00 0014"), encoded(v));
    const std::vector<uint8_t> twelve(12, 1), sixteen(16, 2);
    EXPECT_FALSE(v.insertVerification(twelve.data(), 12));
    EXPECT_TRUE(v.insertVerification(sixteen.data(), 16));
    const uint8_t* data = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(v.getVerification(data, n));
    EXPECT_EQ(sixteen, std::vector<uint8_t>(data, data + n));
    // With no room for a value the payload never gets past CREATED, so it does not become
    // encodable.
    EXPECT_EQ(Payload::CREATED, PayloadVerify(0u).state());
}

TEST(PayloadVersionKind, WireFormWithBuildTail) {
    PayloadVersion v(ProgramVersion(ProgramVersion::CLIENT_PEER, Version(4, 4, 0, std::string("+24823"))));
    // 24 is 4 for the header, 2 for the program type, 12 for three version numbers and 6 for the
    // text "+24823", whose plus sign is sent too.
    EXPECT_EQ(24u, v.length());
    const auto bytes = encoded(v);
    EXPECT_EQ(hex("3a 80 0018 0001 00000004 00000004 00000000 2b3234383233"), bytes);
    auto back = decodeOne(bytes);
    ProgramVersion pv;
    ASSERT_TRUE(back->getVersion(pv));
    EXPECT_EQ("CP-4.4.0+24823", printed(pv));
    EXPECT_EQ("---- Payload : VERSION l=24 f=O s=DECODED\nVersion      : CP-4.4.0+24823\n", printed(*back));
}

TEST(PayloadVersionKind, ShortBodies) {
    ProgramVersion pv;
    // Length 14 ends after the minor number. A missing patch number reads as 0, whereas a minor
    // number cut in half, as in the 12-byte form below, is a decode error.
    auto noPatch = decodeOne(hex("3a 80 000e 0003 00000001 00000002"));
    ASSERT_TRUE(noPatch->getVersion(pv));
    EXPECT_EQ("CO-1.2.0", printed(pv));
    EXPECT_EQ(Payload::DECODE_ERROR, decodeOne(hex("3a 80 000c 0003 00000001 0000"))->state());
    auto tail = decodeOne(hex("3a 80 0017 0005 00000001 00000002 00000003 2d72632b37"));
    ASSERT_TRUE(tail->getVersion(pv));
    EXPECT_EQ("UD-1.2.3-rc+7", printed(pv));
}

// The received text after the patch number is kept byte for byte: split into prerelease and
// build without losing a character, sent on unchanged, and printed with every byte outside
// printable ASCII (and the backslash) escaped.
struct VersionTailCase {
    std::string tail;
    boost::optional<std::string> prerelease;
    boost::optional<std::string> build;
    std::string printedTail;
};

// GoogleTest uses this to describe a parameter; giving the size keeps control and non-ASCII bytes
// of the tail out of the test output.
void PrintTo(const VersionTailCase& c, std::ostream* os) { *os << "tail of " << c.tail.size() << " bytes"; }

class PayloadVersionTail : public ::testing::TestWithParam<VersionTailCase> {};

TEST_P(PayloadVersionTail, ReceivedTextIsKept) {
    const VersionTailCase& c = GetParam();
    std::vector<uint8_t> bytes = hex("3a 80 0000 0005 00000001 00000002 00000003");
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    // Fills in the length left as zero above. Only the low byte is set, so header, numbers and
    // tail must stay below 256 bytes together; "-rc+7" gives 18 + 5 = 23.
    bytes[3] = static_cast<uint8_t>(bytes.size());
    auto p = decodeOne(bytes);
    ASSERT_TRUE(p);
    ASSERT_EQ(Payload::DECODED, p->state());
    ProgramVersion pv;
    ASSERT_TRUE(p->getVersion(pv));
    EXPECT_EQ(c.prerelease, pv.version().getPrerelease());
    EXPECT_EQ(c.build, pv.version().getBuild());
    EXPECT_EQ("---- Payload : VERSION l=" + std::to_string(bytes.size()) + " f=O s=DECODED\nVersion      : UD-1.2.3" +
                  c.printedTail + "\n",
              printed(*p));
    // The received bytes must come back exactly, even for a tail that gave neither prerelease nor
    // build.
    EXPECT_EQ(bytes, encoded(*p));
}

// A leading minus starts the prerelease and the first plus starts the build, so "-a+b+c" splits
// into "a" and "b+c". "beta" begins with neither sign: both parts stay unset, but the text is
// still printed and sent on.
INSTANTIATE_TEST_SUITE_P(
    Tails, PayloadVersionTail,
    ::testing::Values(VersionTailCase{"-rc+7", std::string("rc"), std::string("7"), "-rc+7"},
                      VersionTailCase{"+24823", boost::none, std::string("24823"), "+24823"},
                      VersionTailCase{"", boost::none, boost::none, ""},
                      VersionTailCase{"-rc_1+build 7", std::string("rc_1"), std::string("build 7"), "-rc_1+build 7"},
                      VersionTailCase{"-a+b+c", std::string("a"), std::string("b+c"), "-a+b+c"},
                      VersionTailCase{"-a\n+b\\", std::string("a\n"), std::string("b\\"), "-a\\x0a+b\\x5c"},
                      VersionTailCase{"-\xff\x01", std::string("\xff\x01"), boost::none, "-\\xff\\x01"},
                      VersionTailCase{"beta", boost::none, boost::none, "beta"}));

TEST(PayloadWindowKind, RoundTripEmptyAndPrinter) {
    const uint8_t w[] = {1, 2, 3};
    PayloadWindow win(w, 3);
    EXPECT_EQ(hex("3d 00 0007 010203"), encoded(win));
    auto back = decodeOne(encoded(win));
    const uint8_t* data = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(back->getWindowInfo(data, n));
    EXPECT_EQ(3u, n);
    // An empty body is a decode error for WINDOW and VERIFY alike, and a WINDOW built with no data
    // stays CREATED.
    EXPECT_EQ(Payload::DECODE_ERROR, decodeOne(hex("3d 00 0004"))->state());
    EXPECT_EQ(Payload::DECODE_ERROR, decodeOne(hex("37 00 0004"))->state());
    EXPECT_EQ(Payload::CREATED, PayloadWindow(w, 0).state());

    auto custom = [](std::ostream& os, const uint8_t*, unsigned n) -> std::ostream& { return os << " <" << n << ">\n"; };
    // The printer is shared by all WINDOW payloads, so the previous one is kept and put back at
    // the end. In the expected text the first 3 comes from the payload itself and "<3>" from the
    // custom printer.
    auto previous = PayloadWindow::setPrinter(custom);
    EXPECT_EQ("---- Payload : WINDOW l=7 f=- s=DECODED\nSize/data    : 3 <3>\n", printed(*back));
    PayloadWindow::setPrinter(previous);
}

TEST(PayloadLimits, NothingLongerThanTheLengthFieldIsEncoded) {
    std::vector<uint8_t> big(70000, 1);
    PayloadWindow win(big.data(), 65532);  // 65536 on the wire
    EXPECT_FALSE(win.isEncodable());
    EXPECT_TRUE(encoded(win).empty());
    // 65531 data bytes plus the 4-byte header give 65535, the largest value the 16-bit length
    // field can hold. The test buffer has room for 70000, so the field is the limit here, not the
    // buffer.
    PayloadWindow fits(big.data(), 65531);
    EXPECT_TRUE(fits.isEncodable());
    EXPECT_EQ(65535u, encoded(fits).size());
    // Encoding a VERIFY writes just its 4-byte header, yet this one is refused because the length
    // it would announce is 65536.
    PayloadVerify verify(65532u);
    EXPECT_TRUE(encoded(verify).empty());
}

}  // namespace
}  // namespace telvo
