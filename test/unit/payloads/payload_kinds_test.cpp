// Every payload kind through the factory: decoded into its own class, printed, and encoded back
// to the same bytes.

#include <sstream>
#include <typeinfo>

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "util/buffer_printers.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadping.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "payload_test_util.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::hex;
using test::text;

// Expected dumps are produced by the BufPH printer itself instead of being spelled out as
// literals, so the cases below pin the dumped bytes and the text around them, not the layout of
// the dump. The bytes sit in a named local because the printer is handed a raw pointer and a size,
// and they have to stay alive until the stream has been written.
std::string dump(const char* bytes) {
    const auto b = hex(bytes);
    std::ostringstream os;
    os << BufPH(b.data(), static_cast<unsigned>(b.size()), 0);
    return os.str();
}

// The wire text is a complete payload: one type byte, one flag byte, a 16-bit big-endian length
// that counts these four header bytes too, then the body. The CERT case has length 00 08, which is
// 4 header bytes plus 4 body bytes. The kind is held as a pointer because a type_info object
// cannot be copied. An empty printed text means that printing must write nothing.
struct KindCase {
    const char* name;
    std::string wire;
    const std::type_info* kind;
    std::string printed;
};

// GoogleTest uses this operator to show the parameter in failure messages; without it a failing
// case would appear as a raw byte dump of the struct.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

class PayloadKindTest : public ::testing::TestWithParam<KindCase> {};

// One input goes through decode, print and encode in turn, so a field that is read but not written
// back shows up as a byte difference in the last check. The pointer is asserted before anything
// dereferences it.
TEST_P(PayloadKindTest, DecodesPrintsAndEncodesBack) {
    const KindCase& c = GetParam();
    const auto wire = hex(c.wire);
    const std::shared_ptr<Payload> p = test::decode(wire);
    ASSERT_TRUE(p);
    // typeid reports the dynamic class only when it is given the polymorphic object, here through
    // a reference; applied to the shared_ptr it would name the pointer type for every case.
    const Payload& payload = *p;
    EXPECT_EQ(*c.kind, typeid(payload)) << typeid(payload).name();
    EXPECT_EQ(wire[0], p->type());
    EXPECT_TRUE(p->isValid()) << p->stateName();
    // The length must cover the header as well, because test::encode sizes its writer from exactly
    // this value.
    EXPECT_EQ(wire.size(), p->length());
    EXPECT_EQ(c.printed, test::printed(*p));
    // Both sides are turned into hex text so that a mismatch is reported as readable bytes.
    EXPECT_EQ(test::hexText(wire), test::hexText(test::encode(*p)));
}

const std::string GW_ID = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13";

// Decodes the 20 bytes of GW_ID and prints them with the id's own stream operator. The GW and GWWS
// cases embed the result, so they follow the printer if the text form of an id changes.
std::string gatewayIdText() {
    GatewayConnectionId id;
    id.decode(IBuffer(hex(GW_ID)));
    return text(id);
}

std::string ipxText() {
    using boost::asio::ip::make_address;
    return text(IPXdata({make_address("10.0.0.2"), 40000}, {make_address("198.51.100.4"), 40001}, 0xA7));
}

const std::string SYSLOG_CONFIG_WIRE = "48 80 00 1A 01 10 02 02 0A 00 00 05 00 00 0E 10 00 06 2A 2E 69 6E 66 6F 00 00";

// When adding a case, keep the length field in step with the body, since the decode helper expects
// all input to be consumed. For GW the sum is 4 header bytes, 4 for the address, 2 for port 443
// (01 BB), 4 for tsi 5 and 20 for the id, giving 34 or 00 22. A flag byte of 80 prints as f=O and
// 00 as f=-. The lambda at the end turns the case name into the test name, so names must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PayloadKindTest,
    ::testing::Values(
        KindCase{"CERT", "30 00 00 08 01 30 03 02", &typeid(PayloadCert),
                 "---- Payload : CERT l=8 f=- s=DECODED\nData Type    : X509 (1)\nData (len=  3);\n" +
                     dump("30 03 02")},
        KindCase{"SP_ID", "31 00 00 13 01 64 65 76 40 65 78 61 6D 70 6C 65 2E 69 6F", &typeid(PayloadSPId),
                 "---- Payload : SP_ID l=19 f=- s=DECODED\nData Type    : MAIL (1)\nData (len= 14);\n" +
                     dump("64 65 76 40 65 78 61 6D 70 6C 65 2E 69 6F")},
        KindCase{"NONCE", "32 00 00 08 01 02 03 04", &typeid(PayloadNonce),
                 "---- Payload : NONCE l=8 f=- s=DECODED\nData         : (4 bytes, not shown)\n"},
        KindCase{"NONCE_ID", "33 00 00 0A 00 00 00 07 AA BB", &typeid(PayloadNonceId),
                 "---- Payload : NONCE_ID l=10 f=- s=DECODED\nNonce Id     : 7\nNonce (len= 2):\n" +
                     dump("AA BB")},
        KindCase{"NOTIFY", "34 00 00 08 00 00 80 04", &typeid(PayloadNotify),
                 "---- Payload : NOTIFY l=8 f=- s=DECODED\nNotification : ERROR_CP_ACCESS (no data)\n"},
        KindCase{"IPX", "35 00 00 11 0A 00 00 02 9C 40 C6 33 64 04 9C 41 A7", &typeid(PayloadIPX),
                 "---- Payload : IPX l=17 f=- s=DECODED\nIP's         : " + ipxText() + "\n"},
        KindCase{"GW", "38 00 00 22 C0 00 02 01 01 BB 00 00 00 05 " + GW_ID, &typeid(PayloadGW),
                 "---- Payload : GW l=34 f=- s=DECODED\ngateway      : 192.0.2.1:443  tsi: 5 (" + gatewayIdText() +
                     ")\n"},
        KindCase{"EP", "39 80 00 0A C0 00 02 01 13 88", &typeid(PayloadEP),
                 "---- Payload : EP l=10 f=O s=DECODED\nendpoint     : 192.0.2.1:5000\n"},
        KindCase{"CAPABILITY", "3B 80 00 11 00 00 00 01 05 00 00 01 01 00 01 23 0A", &typeid(PayloadCapability),
                 "---- Payload : CAPABILITY l=17 f=O s=DECODED\nCapabilities : (0:0x105/0x101) Dir Asy Code: 0x230a\n"},
        KindCase{"PIGGY", "3C 00 00 0A 00 00 00 09 01 02", &typeid(PayloadPiggy),
                 "---- Payload : PIGGY l=10 f=- s=DECODED\nPiggyID      : 9\nPiggy. data  : length:  2:\n" +
                     dump("01 02")},
        KindCase{"CP_ID", "3F 00 00 08 02 61 62 63", &typeid(PayloadCPId),
                 "---- Payload : CP_ID l=8 f=- s=DECODED\nData Type    : URL (2)\nData (len=  3);\n" +
                     dump("61 62 63")},
        KindCase{"DESCR", "40 80 00 06 02 41", &typeid(PayloadDescr),
                 "---- Payload : DESCR l=6 f=O s=DECODED\nData Type    : URL (2)\nData (len=  1);\n" + dump("41")},
        KindCase{"SACK", "41 00 00 14 00 00 00 01 00 00 00 05 00 00 00 09 00 00 00 0C", &typeid(PayloadSack),
                 "---- Payload : SACK l=20 f=- s=DECODED\nPairs= 2\n -  [1,5] [9,12]\n"},
        KindCase{"STATS", "42 00 00 05 04", &typeid(PayloadStats), "---- Payload : STATS l=5 f=- s=DECODED\n"},
        KindCase{"CONNECT_STATS", "43 00 00 06 07 02", &typeid(PayloadConnectStats),
                 "---- Payload : CONNECT_STATS l=6 f=- s=DECODED\n"},
        KindCase{"RENDEZVOUS_STATS", "44 00 00 0B 01 07 00 11 70 00 03", &typeid(PayloadRendezvousStats),
                 "---- Payload : RENDEZVOUS_STATS l=11 f=- s=DECODED\n"},
        KindCase{"CONNECTION_STATS",
                 "45 00 00 19 01 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05",
                 &typeid(PayloadConnectionStats), "---- Payload : CONNECTION_STATS l=25 f=- s=DECODED\n"},
        KindCase{"ATTACH_STATS", "46 00 00 07 01 06 03", &typeid(PayloadAttachStats),
                 "---- Payload : ATTACH_STATS l=7 f=- s=DECODED\n"},
        KindCase{"PING", "47 00 00 11 03 04 01 02 00 00 00 00 00 00 00 03 E8", &typeid(PayloadPing), ""},
        KindCase{"PING_DATA", "47 00 00 13 03 04 01 02 01 00 00 00 00 00 00 03 E8 AA BB", &typeid(PayloadPing), ""},
        KindCase{"SYSLOG_CONFIG", SYSLOG_CONFIG_WIRE, &typeid(PayloadSyslogConfig),
                 "---- Payload : SYSLOG_CONFIG l=26 f=O s=DECODED\n"},
        KindCase{"GWWS", "49 80 00 24 00 06 77 73 3A 2F 2F 67 00 00 00 05 " + GW_ID, &typeid(PayloadGWWS),
                 "Payload GW WS url: ws://g tsi: 5 gwID " + gatewayIdText()},
        KindCase{"SYSTEM_INFO", "4A 00 00 07 03 03 04", &typeid(PayloadSystemInfo), ""},
        KindCase{"FINGERPRINT", "4B 00 00 15 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
                 &typeid(PayloadFingerprint),
                 "---- Payload : FINGERPRINT l=21 f=- s=DECODED\nData Type    : Truncated SHA256 (1)\n"
                 "Data (len= 16);\n" +
                     dump("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")},
        KindCase{"PUSH", "4C 00 00 0B 00 00 00 07 00 03 E0", &typeid(PayloadPush),
                 "---- Payload : Push l=11 f=- s=DECODED\nSequence number: 7, pnsId: 3\n"},
        KindCase{"PUSH_DATA", "4D 00 00 08 01 02 41 42", &typeid(PayloadPushData),
                 "---- Payload : PUSH_DATA l=8 f=- s=DECODED\nPurpose: 1, data type: 2, data:\nAB"},
        KindCase{"STREAM_STATS", "4E 00 00 11 01 06 00 00 00 2A 0A 04 00 64 17 03 02", &typeid(PayloadStreamStats),
                 ""},
        KindCase{"BASESTATION_AUTH", "4F 00 00 16 00 01 61 00 01 31 00 01 61 00 01 33 00 01 62 00 01 32",
                 &typeid(PayloadBasestationAuth), ""},
        KindCase{"CONNECTION_INFO", "50 00 00 13 02 06 00 00 05 DC 01 03 02 08 06 C0 00 02 07",
                 &typeid(PayloadConnectionInfo), ""},
        KindCase{"RANDOM", "51 00 00 06 01 02", &typeid(PayloadRandom),
                 "---- Payload : NONCE l=6 f=- s=DECODED\nData         : (2 bytes, not shown)\n"},
        KindCase{"KEY_ID", "52 00 00 04", &typeid(PayloadKeyId), "---- Payload : NONCE l=4 f=- s=DECODED\nnone\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the factory's log rather than the payloads, so the decoded results are dropped. The SACK
// and SYSTEM_INFO inputs are bare headers of length 4, which is enough for the kind to be reached.
TEST(PayloadFactoryLogTest, NamesTheDecodedKind) {
    LogSetting saved(true);
    Log::enableEnum(Log::PROTOCOL, LogMask::log, __FILE__, __LINE__);
    // The capture has to exist before the first decode, or the lines it counts would already be
    // gone.
    test::ScopedCapture capture;
    test::decode(hex("47 00 00 11 03 04 01 02 00 00 00 00 00 00 00 03 E8"));
    test::decode(hex("41 00 00 04"));
    test::decode(hex("4A 00 00 04"));
    EXPECT_EQ(1u, capture->count(" - payload PING: "));
    EXPECT_EQ(1u, capture->count("- payload SACK: "));
    // Kinds from SYSTEM_INFO on are decoded without a line.
    EXPECT_EQ(2u, capture->count("- payload "));
}

}  // namespace
}  // namespace telvo
