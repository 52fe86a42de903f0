/*
 * Pins down how an IPXdata, which is a private and a global UDP endpoint plus one type byte,
 * appears as text, as JSON and as 13 bytes on the wire. The type byte carries a NAT type in its
 * low four bits and flags above them, and the tests cover how the setters change it. Small helpers
 * build endpoints and render values, so that each table row reads as input and expected output.
 * The wire tests run encode and then decode on the same bytes, and also check that a buffer one
 * byte short is refused without side effects.
 */
#include <gtest/gtest.h>

#include <json/value.h>
#include <json/writer.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "util/ipxdata.h"

namespace telvo {
namespace {

namespace ip = boost::asio::ip;

IPXdata::UdpEndpoint ep(const char* address, uint16_t port) {
    return IPXdata::UdpEndpoint(ip::make_address(address), port);
}

std::string text(const IPXdata& d) {
    std::ostringstream os;
    os << d;
    return os.str();
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    // An empty indentation makes the writer put everything on one line, so the result compares as
    // a plain string.
    b["indentation"] = "";
    return Json::writeString(b, v);
}

TEST(IPXdata, TypeNames) {
    // The name depends on the low four bits alone: 0xA7 gives 7, SymNAT, and 0x50 gives 0,
    // Unknown. 0xF9 gives 9, which is past the last name and prints as a question mark.
    const std::pair<uint8_t, const char*> cases[] = {
        {0, "Unknown"}, {1, "Failure"}, {2, "Open"},     {3, "Blocked"}, {4, "ConeNAT"}, {5, "RstrcNAT"},
        {6, "PortRNAT"}, {7, "SymNAT"}, {8, "Firewall"}, {9, "?"},       {15, "?"},      {0xA7, "SymNAT"},
        {0xF9, "?"},     {0x50, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, IPXdata(ep("0.0.0.0", 0), ep("0.0.0.0", 0), c.first).natTypeAsString())
            << int(c.first);
    }
}

TEST(IPXdata, FlagsAndTypeByte) {
    IPXdata d;
    EXPECT_EQ(0, d.typeNAT());
    d.setNoRendezvous();
    EXPECT_EQ(0x80, d.typeNAT());
    d.setAsync();
    EXPECT_EQ(0xA0, d.typeNAT());
    // The flag setters add bits (0x80, then 0x20, making 0xA0), but setType replaces the whole
    // byte. Flags set before it are lost.
    d.setType(4);
    EXPECT_EQ(0x04, d.typeNAT());

    IPXdata e(ep("10.0.0.1", 1), ep("198.51.100.1", 2), 0x17);
    e.updateGlobalEndpoint(ep("198.51.100.9", 9));
    EXPECT_EQ(ep("10.0.0.1", 1), e.Private());
    EXPECT_EQ(ep("198.51.100.9", 9), e.Global());
    EXPECT_EQ(0x17, e.typeNAT());
}

TEST(IPXdata, TextForm) {
    const std::pair<IPXdata, std::string> cases[] = {
        {IPXdata(), "private/global: 0.0.0.0:0/0.0.0.0:0/Unknown"},
        {IPXdata(ep("0.0.0.0", 0), ep("0.0.0.0", 0), 0xA0),
         "private/global: 0.0.0.0:0/0.0.0.0:0/Unknown no-rendez-vous cp-async"},
        {IPXdata(ep("192.168.1.2", 5570), ep("2001:db8::1", 40000), 0x27),
         "private/global: 192.168.1.2:5570/[2001:db8::1]:40000/SymNAT cp-async"},
        {IPXdata(ep("10.0.0.1", 1), ep("10.0.0.2", 2), 0x83),
         "private/global: 10.0.0.1:1/10.0.0.2:2/Blocked no-rendez-vous"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, text(c.first));
}

TEST(IPXdata, JsonForm) {
    EXPECT_EQ(R"({"global":{"addr":"0.0.0.0","port":0},"private":{"addr":"0.0.0.0","port":0}})",
              compact(IPXdata().toJson()));
    const IPXdata scoped(ep("fe80::1%3", 7), ep("2001:db8::2", 8), 0xFF);
    const Json::Value v = scoped.toJson();
    // The scope after the percent sign can print as a number or as an interface name, depending on
    // the host, so the comparison stops there.
    EXPECT_EQ(0u, v["private"]["addr"].asString().find("fe80::1%"));
    EXPECT_EQ(7, v["private"]["port"].asInt());
    EXPECT_EQ("2001:db8::2", v["global"]["addr"].asString());
    EXPECT_FALSE(v.isMember("type"));
}

struct WireCase {
    IPXdata value;
    std::vector<uint8_t> bytes;
    IPXdata decoded;  // what the bytes read back as
};

TEST(IPXdata, WireForm) {
    const WireCase cases[] = {
        {IPXdata(ep("192.168.1.2", 5570), ep("198.51.100.7", 0x1234), 0xA7),
         {192, 168, 1, 2, 0x15, 0xC2, 198, 51, 100, 7, 0x12, 0x34, 0xA7},
         IPXdata(ep("192.168.1.2", 5570), ep("198.51.100.7", 0x1234), 0xA7)},
        {IPXdata(ep("::ffff:10.1.2.3", 1), ep("::10.4.5.6", 2), 0),
         {10, 1, 2, 3, 0, 1, 10, 4, 5, 6, 0, 2, 0},
         IPXdata(ep("10.1.2.3", 1), ep("10.4.5.6", 2), 0)},
        // No IPv4 form: sent as no endpoint at all, never as a made-up address or 0.0.0.0 with
        // the real port.
        {IPXdata(ep("2001:db8::1", 80), ep("0.0.0.0", 0), 2),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
         IPXdata(ep("0.0.0.0", 0), ep("0.0.0.0", 0), 2)},
        {IPXdata(ep("::1", 5570), ep("fe80::1%3", 7), 7),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         IPXdata(ep("0.0.0.0", 0), ep("0.0.0.0", 0), 7)},
        {IPXdata(ep("::", 5570), ep("::ffff:127.0.0.1", 1), 0),
         {0, 0, 0, 0, 0x15, 0xC2, 127, 0, 0, 1, 0, 1, 0},
         IPXdata(ep("0.0.0.0", 5570), ep("127.0.0.1", 1), 0)},
    };
    for (const WireCase& c : cases) {
        OBufferOwner out(13);
        ASSERT_TRUE(c.value.encode(out));
        EXPECT_EQ(c.bytes, out.toVector());
        std::vector<uint8_t> withTail = c.bytes;
        // The extra byte shows that decode takes 13 bytes and leaves whatever follows for the next
        // reader.
        withTail.push_back(0xEE);
        const IBuffer in(withTail);
        IPXdata back;
        ASSERT_TRUE(back.decode(in));
        EXPECT_EQ(1u, in.free());
        EXPECT_EQ(c.decoded, back) << text(back);
    }

    OBufferOwner small(12);
    EXPECT_FALSE(IPXdata().encode(small));
    EXPECT_EQ(0u, small.used());
    const std::vector<uint8_t> twelve(12, 1);
    const IBuffer shortIn(twelve);
    // Starts from values unlike the defaults, so a decode that stored anything before noticing the
    // missing byte would show up.
    IPXdata untouched(ep("10.0.0.1", 1), ep("10.0.0.2", 2), 5);
    EXPECT_FALSE(untouched.decode(shortIn));
    EXPECT_EQ(0u, shortIn.used());
    EXPECT_EQ(IPXdata(ep("10.0.0.1", 1), ep("10.0.0.2", 2), 5), untouched);
}

}  // namespace
}  // namespace telvo
