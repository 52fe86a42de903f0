// Packet printed forms, the raw-byte packet printer and the transport log lines.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "comm/packet/logutil.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadwindow.h"
#include "comm/packet/telvopacketph.h"
#include "crypto/cryptocontext.h"
#include "packet_test_util.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::hex;
using test::printed;
using test::received;

// A STATS packet of `total` bytes holding one WINDOW payload.
std::vector<uint8_t> statsPacket(unsigned total) {
    // The template is the 20 bytes up to the start of the WINDOW contents; the packet length goes
    // big-endian into bytes 14 and 15, the payload length into 18 and 19. With total 40 these
    // become 00 28 and 00 18, since the payload takes the 24 bytes after the 16-byte header. The
    // total must be at least 20, or the resize would cut into the payload header.
    std::vector<uint8_t> b = hex("00000001 00000002 1f 02 00 00 0000 0000 3d 00 0000");
    b[14] = static_cast<uint8_t>(total >> 8);
    b[15] = static_cast<uint8_t>(total);
    const unsigned win = total - 16;
    b[18] = static_cast<uint8_t>(win >> 8);
    b[19] = static_cast<uint8_t>(win);
    b.resize(total, 0x77);
    return b;
}

// Here count is the number of bytes offered to the printer and maxSize the limit for a dump, so a
// test can shorten the dump without shortening the input.
std::string rawPrinted(const std::vector<uint8_t>& bytes, unsigned count, unsigned maxSize) {
    std::ostringstream os;
    packet_printer(os, TelvoBufPH(bytes.data(), count, 1, maxSize));
    return os.str();
}

class PacketPrinting : public ::testing::Test {
protected:
    // The log levels belong to the process, not to a test, and the printed form depends on them.
    // They are cleared before each test so that the exact strings hold, and again afterwards
    // through TearDown, so that a level enabled here does not lengthen the output of a later test.
    void SetUp() override { Log::disableEnum(Log::PROTOCOL, LogMask::verb1 | LogMask::verb2, __FILE__, __LINE__); }
    void TearDown() override { SetUp(); }
};

TEST_F(PacketPrinting, ReceivedPacketBeforeReadingShowsNoComputedLength) {
    auto p = received(statsPacket(40));
    // L=40 comes from the header bytes alone. The payloads have not been read, so there is no
    // second length to compare and no PL= part.
    EXPECT_EQ("==== Packet  : STATS Request L=40 (1.2.0) l=16 v=2 s=0 f= S=DECODED", printed(*p));
}

TEST_F(PacketPrinting, RemovedPayloadShowsTheComputedLength) {
    Packet p(Header::STATS);
    auto a = std::make_shared<PayloadTime>();
    ASSERT_TRUE(p.insertPayload(a));
    ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadTime>()));
    ASSERT_TRUE(p.removePayload(a));
    // Two time payloads of 9 bytes each brought the packet to 16 + 9 + 9 = 34. Removing one leaves
    // that L as it was, while the length computed from the remaining payload is 16 + 9 = 25, so
    // the two differ and PL= appears.
    EXPECT_NE(std::string::npos, printed(p).find("L=34 (0.0.0) l=16 v=2 s=0 f= S=ENCODABLE  PL=25")) << printed(p);
}

TEST_F(PacketPrinting, VerboseLevelsAddPayloadsAndBytes) {
    // With 21 bytes the WINDOW payload is 5 long: its 4-byte header and a single 77. That is the
    // l=5 expected below.
    auto p = received(statsPacket(21));
    ASSERT_TRUE(p->readPayloads(boost::shared_ptr<CryptoContext>()));
    EXPECT_EQ(std::string::npos, printed(*p).find("---- Payload"));
    // The levels are added one on top of the other: verb1 brings the payload lines but no bytes,
    // verb2 then adds the encoded dump to them.
    Log::enableEnum(Log::PROTOCOL, LogMask::verb1, __FILE__, __LINE__);
    EXPECT_NE(std::string::npos, printed(*p).find("\n---- Payload : WINDOW l=5"));
    EXPECT_EQ(std::string::npos, printed(*p).find("Encoded"));
    Log::enableEnum(Log::PROTOCOL, LogMask::verb2, __FILE__, __LINE__);
    const std::string s = printed(*p);
    EXPECT_NE(std::string::npos, s.find("-------- Encoded: --------\n0000:  00 00 00 01")) << s;
}

// The byte dump at verb2 hides what the payload printers hide: the contents of NONCE, RANDOM,
// KEY_ID and key/value payloads, also inside a CRYPTO payload of a null suite, where they
// travel in clear. Every secret byte is A5; nothing else in these packets is.
struct SecretCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture; they reach SECRET
    // because it has namespace scope. Each call makes a new payload, which keeps packets from
    // sharing one.
    std::shared_ptr<Payload> (*make)();
};

const std::vector<uint8_t> SECRET(20, 0xA5);

const SecretCase secretCases[] = {
    {"KEY_ID", [] { return std::shared_ptr<Payload>(std::make_shared<PayloadKeyId>(20, SECRET.data())); }},
    {"RANDOM", [] { return std::shared_ptr<Payload>(std::make_shared<PayloadRandom>(20, SECRET.data())); }},
    {"NONCE", [] { return std::shared_ptr<Payload>(std::make_shared<PayloadNonce>(20, SECRET.data())); }},
    {"BASESTATION_AUTH",
     [] {
         // The map carries the secret bytes both as key and as value, and a second key has no
         // value at all, so hiding the values alone would not pass.
         const std::string secret(SECRET.begin(), SECRET.end());
         return std::shared_ptr<Payload>(std::make_shared<PayloadBasestationAuth>(
             PayloadKeyValue::map_t{{secret, secret}, {"\xA5\xA5", ""}}));
     }},
};

TEST_F(PacketPrinting, ByteDumpHidesSecretContents) {
    Log::enableEnum(Log::PROTOCOL, LogMask::verb2, __FILE__, __LINE__);
    const uint8_t w[] = {0x01, 0x02, 0x03};
    for (const auto& c : secretCases) {
        // Suite 0 stands for no CRYPTO payload: the secret payload then sits directly in the
        // packet. The other two wrap it, together with a WINDOW payload, under a null crypto
        // context.
        for (CryptoContext::code_t suite : {0u, CryptoContext::SIGN_W_NULL, CryptoContext::CRYPT_W_NULL_DATA}) {
            Packet out(Header::STATS, TSI(1, 2, 0));
            if (suite == 0) {
                ASSERT_TRUE(out.insertPayload(c.make()));
            } else {
                auto crypto = std::make_shared<PayloadCrypto>(suite, CryptoContext::createNullCrypto());
                ASSERT_TRUE(crypto->insertPayload(c.make()));
                ASSERT_TRUE(crypto->insertPayload(std::make_shared<PayloadWindow>(w, 3)));
                ASSERT_TRUE(out.insertPayload(crypto));
            }
            ASSERT_TRUE(out.insertPayload(std::make_shared<PayloadWindow>(w, 3)));
            const auto bytes = test::encoded(out);
            ASSERT_FALSE(bytes.empty());
            auto in = received(bytes);
            auto read = received(bytes);
            read->readPayloads(CryptoContext::createNullCrypto());
            // The same bytes are printed from three states: the packet that was encoded, one
            // received but not read, and one on which readPayloads was called. The unread one has
            // no payloads read from it, so the dump must find the secret parts in the bytes
            // themselves.
            for (const Packet* p : std::vector<const Packet*>{&out, in.get(), read.get()}) {
                const std::string s = printed(*p);
                const auto at = s.find("-------- Encoded: --------\n");
                ASSERT_NE(std::string::npos, at) << s;
                // The search starts at the dump heading so that text printed before it cannot
                // affect the result. The search for a5 is case-sensitive and relies on the dump
                // writing hex in lower case.
                const std::string dump = s.substr(at);
                EXPECT_EQ(std::string::npos, dump.find("a5")) << c.name << " suite " << suite << "\n" << dump;
                // Without this check the search for a5 would also pass if the dump had simply left
                // the payload out without saying so.
                EXPECT_NE(std::string::npos, dump.find("bytes, not shown)")) << dump;
                // The header and the payload after the hidden ones are still there.
                EXPECT_NE(std::string::npos, dump.find("0000:  00 00 00 01 00 00 00 02")) << dump;
                // This is the header of the WINDOW payload: type byte 3d and length 4 + 3 = 7.
                EXPECT_NE(std::string::npos, dump.find("3d 00 00 07")) << dump;
            }
        }
    }
}

TEST_F(PacketPrinting, HeaderWrapperForms) {
    Packet p(2, Header::CP_REQ_SP, TSI(1, 2, 3), 7, 0);
    EXPECT_EQ("(1.2.3) CP_REQ_SP Request[v2,#7], 24 bytes", printed(PacketHdrPH(p, false)));
    p.setHeaderRetrans(2);
    // The retransmission number joins the brackets once it is set to 2; while it was 0 the form
    // ended after #7. The short form below leaves out the address and the brackets altogether.
    EXPECT_EQ("(1.2.3) CP_REQ_SP Request[v2,#7,2], 24 bytes", printed(PacketHdrPH(p, false)));
    EXPECT_EQ("CP_REQ_SP Request, 24 bytes", printed(PacketHdrPH(p, true)));
    EXPECT_EQ(printed(p), printed(PacketPH(p)));
    EXPECT_EQ(printed(p), printed(PacketBodyPH(p)));
}

TEST_F(PacketPrinting, RawPrinterSplitsConsecutivePackets) {
    auto bytes = statsPacket(40);
    auto second = statsPacket(30);
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The 70 bytes are 40 + 30, so the printer has to use the length in the first header to find
    // where the second packet begins. The missing 0000: shows that no part fell back to a plain
    // dump.
    const std::string s = rawPrinted(bytes, 70, 256);
    EXPECT_NE(std::string::npos, s.find("STATS Request L=40"));
    EXPECT_NE(std::string::npos, s.find("STATS Request L=30"));
    EXPECT_EQ(std::string::npos, s.find("0000:"));
}

TEST_F(PacketPrinting, RawPrinterDumpsWhatIsNoPacket) {
    auto bytes = statsPacket(50);
    // The header now claims 60 bytes where 50 are given, so the bytes do not hold a whole packet
    // and are dumped instead. The last row starts at 0x30 = 48 and holds just bytes 48 and 49,
    // hence the two 77.
    bytes[15] = 60;
    const std::string s = rawPrinted(bytes, 50, 256);
    EXPECT_EQ(std::string::npos, s.find("Packet"));
    EXPECT_NE(std::string::npos, s.find("0030:  77 77"));
    // The dump stops at the maximum size.
    const std::string cut = rawPrinted(bytes, 50, 20);
    // Twenty bytes fill row 0000 and four places of row 0010, so a row 0020 would mean that the
    // limit was ignored.
    EXPECT_EQ(std::string::npos, cut.find("0020:"));
}

TEST(PacketPrinterInstall, TelvoBufPHUsesThePacketPrinterOnceInstalled) {
    auto bytes = statsPacket(40);
    // The installed printer is shared by the whole process. The text is made while it is
    // installed, and the previous one is put back before anything is checked.
    const auto previous = installPacketPrinter();
    const std::string s = printed(TelvoBufPH(bytes.data(), 40, 1, 256));
    TelvoBufPH::install(previous);
    EXPECT_NE(std::string::npos, s.find("STATS Request L=40")) << s;
}

TEST(LogUtilTest, LinesFollowTheLevels) {
    test::ScopedCapture log;
    const boost::asio::ip::udp::endpoint remote(boost::asio::ip::make_address("192.0.2.7"), 5570);
    const auto bytes = statsPacket(40);
    Log::disableEnum(Log::PROTOCOL, LogMask::trace | LogMask::trffc | LogMask::info, __FILE__, __LINE__);
    // With trace, traffic and info all off, nothing may be logged; the steps below enable one
    // level at a time, and each new line depends on the level just added.
    LogUtil::logReceiver(4000, remote, bytes.data(), 40);
    EXPECT_EQ(0u, log->count("<---"));

    Log::enableEnum(Log::PROTOCOL, LogMask::info, __FILE__, __LINE__);
    Packet p(Header::STATS, TSI(1, 2, 0));
    LogUtil::logSender(4000, remote, p, true);
    EXPECT_TRUE(log->contains("(1.2.0) STATS Request[v2,#0], 16 bytes, :4000 ---> 192.0.2.7:5570"));

    Log::enableEnum(Log::PROTOCOL, LogMask::trace, __FILE__, __LINE__);
    LogUtil::logReceiver(4000, remote, bytes.data(), 40);
    EXPECT_TRUE(log->contains("(1.2.0) STATS Request[v2,#0], 40 bytes, :4000 <--- 192.0.2.7:5570"));
    const boost::asio::ip::tcp::endpoint a(boost::asio::ip::make_address("127.0.0.1"), 1), b(boost::asio::ip::make_address("127.0.0.1"), 2);
    // Two endpoints with the same address and different ports show which is which: the local one
    // stays on the left for sending and receiving, and the arrow alone turns round.
    LogUtil::logSender(a, b, bytes.data(), 40);
    EXPECT_TRUE(log->contains(", 127.0.0.1:1 ---> 127.0.0.1:2"));

    Log::enableEnum(Log::PROTOCOL, LogMask::trffc, __FILE__, __LINE__);
    LogUtil::logReceiver(a, b, bytes.data(), 40);
    // The dump's lines stay in its one record: the outputs show its line breaks escaped.
    EXPECT_TRUE(log->contains("127.0.0.1:1 <--- 127.0.0.1:2\\n==== Packet  : STATS"));
    Log::disableEnum(Log::PROTOCOL, LogMask::trace | LogMask::trffc, __FILE__, __LINE__);
}

}  // namespace
}  // namespace telvo
