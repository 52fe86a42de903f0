// IPX, EP, GW and GWWS payloads.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "comm/packet/payloadipx.h"
#include "payload_test_util.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using boost::asio::ip::make_address;
using test::decode;
using test::encode;
using test::hex;
using test::text;
using test::printed;
typedef boost::asio::ip::udp::endpoint udp_ep;
typedef boost::asio::ip::tcp::endpoint tcp_ep;

// Twenty bytes, the full length of an id. The expected wire images append the same text, so the id
// and its encoding cannot drift apart.
const char* const ID_BYTES = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13";

// The id is filled by decoding because a default-constructed one is not whole, and a gateway
// payload refuses to encode that.
GatewayConnectionId gatewayId() {
    GatewayConnectionId id;
    const auto bytes = hex(ID_BYTES);
    EXPECT_TRUE(id.decode(IBuffer(bytes)));
    return id;
}

// Both fields are built before SetUp changes the log levels and destroyed after the test, so
// saved_ exists while the levels are still those from before. capture_ holds the messages that the
// decode failures are checked against.
class AddressPayloadTest : public ::testing::Test {
protected:
    void SetUp() override { Log::enableEnum(Log::PROTOCOL, LogMask::user1, __FILE__, __LINE__); }

    LogSetting saved_{true};
    test::ScopedCapture capture_;
};

TEST_F(AddressPayloadTest, IpxWithAndWithoutExtraBytes) {
    const IPXdata ipx(udp_ep(make_address("10.0.0.2"), 40000), udp_ep(make_address("198.51.100.4"), 40001), 0xA7);
    PayloadIPX plain(ipx, nullptr, 0);
    // Four header bytes, two endpoints of six bytes each and one last byte make 17.
    EXPECT_EQ(17u, plain.length());
    const auto wire = encode(plain);
    // After the type comes a zero flag byte and the length 0x0011. Each endpoint is four address
    // bytes and a port in network order: 9C 40 is 40000 and 9C 41 is 40001.
    EXPECT_EQ(hex("35 00 00 11 0A 00 00 02 9C 40 C6 33 64 04 9C 41 A7"), wire);
    EXPECT_EQ("---- Payload : IPX l=17 f=- s=ENCODABLE\nIP's         : " + text(ipx) + "\n", printed(plain));

    const auto back = decode(wire);
    ASSERT_TRUE(back->isValid());
    IPXdata out;
    // The outputs start with values no correct call leaves behind, so a getIPX that forgot to set
    // the count would show 5. The made-up pointer is not dereferenced.
    const uint8_t* extra = reinterpret_cast<const uint8_t*>(1);
    unsigned n = 5;
    EXPECT_TRUE(back->getIPX(out, &extra, &n));
    EXPECT_EQ(text(ipx), text(out));
    EXPECT_EQ(0u, n);

    const uint8_t more[] = {1, 2, 3};
    PayloadIPX withExtra(ipx, more, 3);
    const auto extraWire = encode(withExtra);
    EXPECT_EQ(20u, extraWire.size());
    const auto extraBack = decode(extraWire);
    EXPECT_TRUE(extraBack->getIPX(out, &extra, &n));
    ASSERT_EQ(3u, n);
    EXPECT_EQ(3, extra[2]);
    // The extra bytes are a client's key seed: counted, never shown, whatever the log level.
    Log::enableEnum(Log::PROTOCOL, LogMask::all, __FILE__, __LINE__);
    EXPECT_NE(std::string::npos, printed(*extraBack).find(", extra(3 bytes, not shown)"));
    EXPECT_EQ(std::string::npos, printed(*extraBack).find("01 02 03"));
    // Everything is switched off first and then four levels are switched on again, because
    // enabling adds to what is set and would not take the verbose levels away.
    Log::disableEnum(Log::PROTOCOL, LogMask::all, __FILE__, __LINE__);
    Log::enableEnum(Log::PROTOCOL, LogMask::fatal | LogMask::error | LogMask::warn | LogMask::info, __FILE__, __LINE__);
    test::expectRefusesShortWriter(withExtra);
}

TEST_F(AddressPayloadTest, IpxTravelsIpv4Only) {
    // A mapped address travels as IPv4; a native IPv6 address as no endpoint (0.0.0.0:0), the rest
    // of the value intact.
    const IPXdata ipx(udp_ep(make_address("::ffff:10.0.0.2"), 1), udp_ep(make_address("2001:db8::1"), 2), 7);
    // The native IPv6 endpoint loses its port along with its address: port 2 becomes 00 00. The
    // last byte 07 still arrives.
    EXPECT_EQ(hex("35 00 00 11 0A 00 00 02 00 01 00 00 00 00 00 00 07"), encode(*std::make_shared<PayloadIPX>(ipx, nullptr, 0)));
    // The length 0x10 is 16, so both endpoints are complete and only the final byte is lacking.
    const auto shortBody = decode(hex("35 00 00 10 0A 00 00 02 9C 40 C6 33 64 04 9C 41"));
    EXPECT_EQ(Payload::DECODE_ERROR, shortBody->state());
    EXPECT_TRUE(capture_->contains("Can't read IPX"));
}

TEST_F(AddressPayloadTest, Endpoint) {
    PayloadEP ep(udp_ep(make_address("::ffff:192.0.2.1"), 5000));
    const auto wire = encode(ep);
    EXPECT_EQ(hex("39 80 00 0A C0 00 02 01 13 88"), wire);
    const auto back = decode(wire);
    udp_ep u;
    tcp_ep t;
    // The wire form does not say which protocol the endpoint belongs to, so one payload answers
    // for UDP and TCP alike.
    EXPECT_TRUE(back->getEP(u));
    EXPECT_TRUE(back->getEP(t));
    EXPECT_EQ(udp_ep(make_address("192.0.2.1"), 5000), u);
    EXPECT_EQ(tcp_ep(make_address("192.0.2.1"), 5000), t);
    EXPECT_EQ("---- Payload : EP l=10 f=O s=DECODED\nendpoint     : 192.0.2.1:5000\n", printed(*back));

    PayloadEP v6(tcp_ep(make_address("2001:db8::1"), 1));
    OBufferOwner out(v6.length());
    EXPECT_FALSE(v6.encode(out));
    // A refused encode leaves the writer at its start, so no header without a body is left in the
    // buffer.
    EXPECT_EQ(out.start(), out.getPos());

    // The length 8 leaves four body bytes, enough for the address but not for the port.
    EXPECT_EQ(Payload::DECODE_ERROR, decode(hex("39 80 00 08 C0 00 02 01"))->state());
    EXPECT_TRUE(capture_->contains("Can't read EP"));
}

TEST_F(AddressPayloadTest, Gateway) {
    PayloadGW gw(tcp_ep(make_address("192.0.2.1"), 443), 5, gatewayId());
    // The header takes 4 bytes, the endpoint 6, the tsi 4 and the id 20.
    EXPECT_EQ(34u, gw.length());
    const auto wire = encode(gw);
    EXPECT_EQ(hex(std::string("38 00 00 22 C0 00 02 01 01 BB 00 00 00 05 ") + ID_BYTES), wire);
    const auto back = decode(wire);
    ASSERT_TRUE(back->isValid());
    tcp_ep ep;
    uint32_t tsi = 0;
    GatewayConnectionId id;
    EXPECT_TRUE(back->getGW(ep, &tsi, &id));
    EXPECT_EQ(tcp_ep(make_address("192.0.2.1"), 443), ep);
    EXPECT_EQ(5u, tsi);
    EXPECT_EQ(gatewayId().toString(), id.toString());
    // The tsi and the id are optional outputs; null skips them.
    EXPECT_TRUE(back->getGW(ep, nullptr, nullptr));
    EXPECT_TRUE(back->getEP(ep));  // a gateway answers as an endpoint too
    EXPECT_EQ("---- Payload : GW l=34 f=- s=DECODED\ngateway      : 192.0.2.1:443  tsi: 5 (" + text(id) + ")\n",
              printed(*back));

    // The body ends inside the id.
    auto cut = wire;
    cut.resize(30);
    // The length field must shrink together with the buffer, so that the id is what fails. Of 30
    // bytes, 14 go to the header, endpoint and tsi, which leaves 16 of the id's 20.
    cut[3] = 30;
    EXPECT_EQ(Payload::DECODE_ERROR, decode(cut)->state());
    // An id that is not whole is not sent.
    PayloadGW empty(tcp_ep(make_address("192.0.2.1"), 443), 5, GatewayConnectionId());
    OBufferOwner out(empty.length());
    EXPECT_FALSE(empty.encode(out));
    EXPECT_EQ(out.start(), out.getPos());
}

TEST_F(AddressPayloadTest, WebSocketGateway) {
    PayloadGWWS gw("ws://g", 5, gatewayId());
    const auto wire = encode(gw);
    // The url is preceded by its own two-byte length, 00 06. The total of 0x24 is 4 + 2 + 6 + 4 +
    // 20 = 36.
    EXPECT_EQ(hex(std::string("49 80 00 24 00 06 77 73 3A 2F 2F 67 00 00 00 05 ") + ID_BYTES), wire);
    const auto back = std::dynamic_pointer_cast<PayloadGWWS>(decode(wire));
    ASSERT_TRUE(back && back->isValid());
    std::string url;
    uint32_t tsi = 0;
    GatewayConnectionId id;
    EXPECT_TRUE(back->getGWWS(url, tsi, id));
    EXPECT_EQ("ws://g", url);
    EXPECT_EQ(5u, tsi);
    EXPECT_EQ("Payload GW WS url: ws://g tsi: 5 gwID " + text(id), printed(*back));

    struct Case {
        const char* wire;
        const char* logged;
    };
    // Each row breaks off one field later: a url that claims 9 bytes and has 2, a tsi with 3 of
    // its 4 bytes, then an id with 2 of its 20.
    const Case bad[] = {
        {"49 80 00 08 00 09 77 73", "Can't read url"},
        {"49 80 00 0A 00 01 77 00 00 00", "Can't read GW"},
        {"49 80 00 0D 00 01 77 00 00 00 05 01 02", "Can't read GW id"},
    };
    for (const Case& c : bad) {
        // Without this, a message left by an earlier row could satisfy the check of a later one.
        capture_->clear();
        EXPECT_EQ(Payload::DECODE_ERROR, decode(hex(c.wire))->state()) << c.wire;
        EXPECT_TRUE(capture_->contains(c.logged)) << c.wire;
    }
}

}  // namespace
}  // namespace telvo
