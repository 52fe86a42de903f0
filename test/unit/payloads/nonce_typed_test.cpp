// Nonce-shaped and typed-buffer payloads.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "util/buffer_printers.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/certificate.h"
#include "payload_test_util.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::decode;
using test::encode;
using test::hex;
using test::printed;

// Formats the first n bytes with the same printer the payloads use, so the tests fix how many
// bytes appear and not how a dump looks. Only the pointer is passed on, so n must not exceed the
// vector's size.
std::string dumpOf(const std::vector<uint8_t>& b, unsigned n) {
    std::ostringstream os;
    os << BufPH(b.data(), n, 0);
    return os.str();
}

// ---- nonce-shaped

TEST(NoncePayloadTest, NotifyWithoutData) {
    PayloadNotify n(PayloadNotify::ERROR_CP_ACCESS, 0, nullptr);
    EXPECT_EQ(8u, n.length());
    // The length of 8 is the 4-byte header and the 4-byte code 0x8004; without data nothing
    // follows the code.
    EXPECT_EQ(hex("34 00 00 08 00 00 80 04"), encode(n));
    EXPECT_NE(std::string::npos, printed(n).find("Notification : ERROR_CP_ACCESS (no data)\n"));
    const auto unknown = decode(hex("34 00 00 08 00 00 80 10"));
    // Codes without a name print in decimal: 0x8010 is 32784.
    EXPECT_NE(std::string::npos, printed(*unknown).find("Notification : Unknown(32784) (no data)"));
    EXPECT_EQ("MICRO_NO_ANSWER", PayloadNotify::codeName(5));
    EXPECT_EQ("Unknown(0)", PayloadNotify::codeName(0));
    EXPECT_EQ("Unknown(32782)", PayloadNotify::codeName(0x800E));
}

// NONCE_ID, NOTIFY and PIGGY share one body, a 4-byte value followed by bytes. All of them answer
// the general accessors, and the specific ones tell the kinds apart.
TEST(NoncePayloadTest, AccessorsByKind) {
    const uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
    PayloadNonceId nonceId(7, 3, bytes);
    PayloadNotify notify(0x8001, 3, bytes);
    PayloadPiggy piggy(9, 3, bytes);
    uint32_t v = 0;
    unsigned n = 0;
    const uint8_t* d = nullptr;

    // The nonce accessor gives the bytes after the value, never the value itself.
    for (const Payload* p : {static_cast<const Payload*>(&nonceId), static_cast<const Payload*>(&notify),
                             static_cast<const Payload*>(&piggy)}) {
        // This must be an ASSERT, as must the length check: d[0] is read next, and d may still be
        // null if the call failed.
        ASSERT_TRUE(p->getNonce(n, d));
        ASSERT_EQ(3u, n);
        EXPECT_EQ(0xAA, d[0]);
        EXPECT_TRUE(p->getNonceId(v, n, d));
    }
    EXPECT_FALSE(nonceId.getNotification(v, n, d));
    EXPECT_TRUE(notify.getNotification(v, n, d));
    EXPECT_EQ(0x8001u, v);
    EXPECT_FALSE(notify.getPiggyback(v, n, d));
    EXPECT_TRUE(piggy.getPiggyback(v, n, d));
    EXPECT_EQ(9u, v);
    // A piggyback also answers as a notification, but not the other way round. Code that has to
    // tell them apart must ask for the piggyback first.
    EXPECT_TRUE(piggy.getNotification(v, n, d));

    // Seen as a plain Payload, the source is asked for its nonce, so only the bytes after the
    // value are taken over. The code 0x8001 is gone from the 7-byte result.
    PayloadNonce copy(static_cast<const Payload&>(notify));
    EXPECT_EQ(hex("32 00 00 07 AA BB CC"), encode(copy));
    EXPECT_EQ(hex("AA BB CC"), *copy.toBytes());
    // The claimed length of 4 is dropped along with the missing pointer, so the wire form is the
    // bare header with length 4.
    PayloadRandom none(4, nullptr);  // no pointer: no data
    EXPECT_EQ(hex("51 00 00 04"), encode(none));
    EXPECT_TRUE(none.toBytes()->empty());
}

TEST(NoncePayloadTest, EmptyAndShortBodies) {
    const auto empty = decode(hex("32 00 00 04"));
    EXPECT_TRUE(empty->isValid());
    // The 99 shows that a successful call really writes the zero count.
    unsigned n = 99;
    const uint8_t* d = nullptr;
    EXPECT_TRUE(empty->getNonce(n, d));
    EXPECT_EQ(0u, n);

    // A NONCE_ID whose body cannot hold its id is broken, and answers no questions: a count
    // taken from the length field would describe bytes that are not there.
    for (const char* wire : {"33 00 00 07 00 00 01", "34 00 00 04", "3C 00 00 06 00 01"}) {
        // The bodies hold 3, 0 and 2 bytes, each less than the 4 the value needs.
        const auto p = decode(hex(wire));
        ASSERT_TRUE(p);
        EXPECT_EQ(Payload::DECODE_ERROR, p->state()) << wire;
        uint32_t v = 0;
        EXPECT_FALSE(p->getNonce(n, d)) << wire;
        EXPECT_FALSE(p->getNonceId(v, n, d)) << wire;
    }
}

class NotifyPrintTest : public ::testing::Test {
protected:
    LogSetting saved_{true};
};

// The data is longer than both cut-offs, so the three levels give three different dumps: 16 bytes,
// 32 with verb1 and all 40 with verb2.
TEST_F(NotifyPrintTest, LongDataIsCutUnlessVerbose) {
    std::vector<uint8_t> data(40);
    for (unsigned i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    PayloadNotify p(1, static_cast<unsigned>(data.size()), data.data());
    const std::string lead = "Notification : ATTACH_OK data(40) ";
    // Both levels are turned off first, because what an earlier setting left on would change the
    // first result.
    Log::disableEnum(Log::DEFAULT, LogMask::verb1 | LogMask::verb2, __FILE__, __LINE__);
    EXPECT_NE(std::string::npos, printed(p).find(lead + dumpOf(data, 16)));
    Log::enableEnum(Log::DEFAULT, LogMask::verb1, __FILE__, __LINE__);
    EXPECT_NE(std::string::npos, printed(p).find(lead + "\n" + dumpOf(data, 32)));
    // verb1 stays on here, so verb2 has to win when both are set.
    Log::enableEnum(Log::DEFAULT, LogMask::verb2, __FILE__, __LINE__);
    EXPECT_NE(std::string::npos, printed(p).find(lead + "\n" + dumpOf(data, 40)));
}

// ---- typed buffers

TEST(TypedBufPayloadTest, BuiltForms) {
    PayloadSPId sp(PayloadSPId::MAIL, "dev@example.io");
    // Header 4, type byte 1 and 14 characters make 19; no terminator is sent.
    EXPECT_EQ(19u, sp.length());
    EXPECT_EQ(hex("31 00 00 13 01 64 65 76 40 65 78 61 6D 70 6C 65 2E 69 6F"), encode(sp));
    int type = 0;
    std::string id;
    EXPECT_TRUE(sp.getSPId(type, id));
    EXPECT_EQ(1, type);
    EXPECT_EQ("dev@example.io", id);

    PayloadCPId cp(PayloadSPId::URL, "u");
    EXPECT_TRUE(cp.getCPId(type, id));
    EXPECT_EQ(2, type);
    // Both id payloads have the same layout and share their type numbers, but each answers only to
    // its own accessor.
    EXPECT_FALSE(sp.getCPId(type, id));

    PayloadDescr descr(PayloadDescr::VERSION_TEXT, "4.4");
    EXPECT_EQ(hex("40 80 00 08 01 34 2E 34"), encode(descr));

    std::array<uint8_t, 32> digest{};
    for (unsigned i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i);
    PayloadFingerprint fp(digest);
    // Of the 32 digest bytes only the first 16 travel: 4 + 1 + 16 = 21.
    EXPECT_EQ(21u, fp.length());
    const auto f = fp.toFingerprint();
    ASSERT_TRUE(f);
    EXPECT_EQ(15, (*f)[15]);
    // A fingerprint read back and wrapped again must give the same bytes, so building from 16
    // bytes and building from the full digest have to agree.
    EXPECT_EQ(encode(fp), encode(*std::make_shared<PayloadFingerprint>(*f)));
}

TEST(TypedBufPayloadTest, ReceivedForms) {
    const auto descr = decode(hex("40 80 00 05 02"));
    ASSERT_TRUE(descr->isValid());
    uint8_t t = 0;
    // The vector starts with one element, so an accessor that appended or left it alone would not
    // pass the check for emptiness.
    std::vector<uint8_t> text{1};
    EXPECT_TRUE(descr->getDescr(t, text));
    EXPECT_EQ(2, t);
    EXPECT_TRUE(text.empty());

    for (const char* wire : {"30 00 00 04", "31 00 00 04", "3F 00 00 04", "40 80 00 04", "4B 00 00 04"}) {
        // Length 4 leaves no room for the type byte, which is an error, while a type byte with
        // nothing after it is accepted above. The broken payload must still print, with a data
        // length of 0 and not one below it.
        const auto p = decode(hex(wire));
        ASSERT_TRUE(p);
        EXPECT_EQ(Payload::DECODE_ERROR, p->state()) << wire;
        EXPECT_NE(std::string::npos, printed(*p).find("Data (len=  0);")) << wire;
    }

    // The length 0x0F leaves 10 bytes after the type, too few for a fingerprint. The payload
    // itself is still built, and only the conversion gives nothing.
    const auto shortFp = std::dynamic_pointer_cast<PayloadFingerprint>(
        decode(hex("4B 00 00 0F 01 00 01 02 03 04 05 06 07 08 09")));
    ASSERT_TRUE(shortFp);
    EXPECT_FALSE(shortFp->toFingerprint());
    // Here all 16 bytes are present, so the type byte 02 alone is what makes the conversion
    // refuse.
    const auto otherType = std::dynamic_pointer_cast<PayloadFingerprint>(
        decode(hex("4B 00 00 15 02 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")));
    EXPECT_FALSE(otherType->toFingerprint());
}

TEST(TypedBufPayloadTest, LongDataPrintsThirtyTwoBytes) {
    // The length 0x2D is 45: header 4, type byte 1 and the 40 bytes added below.
    std::vector<uint8_t> wire = hex("30 00 00 2D 01");
    for (unsigned i = 0; i < 40; ++i) wire.push_back(static_cast<uint8_t>(i));
    const auto cert = decode(wire);
    // The first five bytes are skipped because the printed data begins after the type byte.
    const std::vector<uint8_t> data(wire.begin() + 5, wire.end());
    EXPECT_NE(std::string::npos, printed(*cert).find("Data (len= 40, 32 bytes printed);\n" + dumpOf(data, 32)));
    // The payload keeps whatever bytes arrive; whether they form a certificate is found out only
    // when one is asked for.
    EXPECT_FALSE(cert->getCert()) << "junk is no certificate";
}

TEST(TypedBufPayloadTest, CertificateTravelsAsDer) {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/telvo_cert_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string pem = std::string(dir) + "/c.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=peer -days 1 -keyout " +
                            std::string(dir) + "/k.pem -out " + pem + " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    const auto certificate = Certificate::createFromFile(pem, false);
    ASSERT_TRUE(certificate);

    PayloadCert out(certificate);
    EXPECT_TRUE(out.isEncodable());
    const auto wire = encode(out);
    ASSERT_FALSE(wire.empty());
    // The certificate travels as bare DER, so apart from the header and the type byte nothing is
    // added.
    EXPECT_EQ(certificate->getDER().size() + 5, wire.size());
    const auto received = decode(wire);
    const auto back = received->getCert();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->DERcompare(*certificate));

    // A payload may be built around no certificate, but it reports that it cannot be encoded, so
    // callers can ask before sending.
    EXPECT_FALSE(PayloadCert(nullptr).isEncodable());
    std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace telvo
