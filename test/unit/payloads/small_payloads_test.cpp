// PING, SACK, the fixed statistics payloads, SYSLOG_CONFIG, PUSH, PUSH_DATA and key/value payloads.

#include <chrono>

#include <boost/make_shared.hpp>
#include <json/value.h>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadping.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadstats.h"
#include "payload_test_util.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::decode;
using test::encode;
using test::hex;
using test::hexText;
using test::printed;

// Log lines of these payloads are at level user1 of module DEFAULT.
class SmallPayloadTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test and calls SetUp after the members below
    // are constructed, so the level is enabled with both the log setting and the capture already
    // in place.
    void SetUp() override { Log::enableEnum(Log::DEFAULT, LogMask::user1, __FILE__, __LINE__); }

    // Members are destroyed in reverse order, so the capture ends before this setting object goes
    // away. Keep this declaration order.
    LogSetting saved_{true};
    test::ScopedCapture capture_;
};

// ---- PING

TEST_F(SmallPayloadTest, PingRequestAndResponse) {
    // The clock is read before the request is made, which gives a lower bound for its time stamp
    // in nanoseconds.
    const uint64_t before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two arguments differ in every byte, which exposes their order on the wire: the second
    // one, 03 04, comes first and 01 02 follows.
    const auto request = PayloadPing::createPingRequest(0x0102, 0x0304);
    const auto wire = encode(*request);
    // The 17 bytes are 4 of header, 2 + 2 for the numbers, 1 that tells request from response, and
    // 8 of time stamp.
    ASSERT_EQ(17u, wire.size());
    EXPECT_EQ("47 00 00 11 03 04 01 02 00", hexText({wire.begin(), wire.begin() + 9}));
    EXPECT_EQ(0u, request->timeStamp() % 1000);
    // The stamp is a multiple of 1000 ns, so it may lie up to 999 ns before the clock reading.
    // With a reading of 5999 the stamp could be 5000, and adding 1000 gives 6000, which still
    // passes.
    EXPECT_GE(request->timeStamp() + 1000, before);

    // A response repeats the numbers and the time stamp of its request and differs only in byte 8,
    // which becomes 01. The comparison from byte 9 onwards covers the eight stamp bytes.
    const auto response = PayloadPing::createPingResponse(request);
    const auto rwire = encode(*response);
    EXPECT_EQ("47 00 00 11 03 04 01 02 01", hexText({rwire.begin(), rwire.begin() + 9}));
    EXPECT_TRUE(std::equal(wire.begin() + 9, wire.end(), rwire.begin() + 9));
    EXPECT_TRUE(response->isResponse());
    EXPECT_EQ("", printed(*response));
}

// The length field alone decides how many data bytes there are: 00 13 is 19, minus the fixed 17
// leaves the two bytes AA BB. The accessors also confirm the wire order, because first() returns
// the number that stands second.
TEST_F(SmallPayloadTest, PingBodies) {
    const auto withData = std::dynamic_pointer_cast<PayloadPing>(
        decode(hex("47 00 00 13 00 01 00 02 00 00 00 00 00 00 00 00 09 AA BB")));
    ASSERT_TRUE(withData);
    EXPECT_TRUE(withData->isValid());
    EXPECT_EQ(hex("AA BB"), withData->data());
    EXPECT_EQ(2u, withData->first());
    EXPECT_EQ(1u, withData->second());

    // Twelve bytes cannot hold the fixed part; a length field below 17 would ask for a negative
    // number of data bytes.
    for (const char* wire : {"47 00 00 10 00 01 00 02 00 00 00 00 00 00 00 00", "47 00 00 04"}) {
        // Clearing the capture ties the message to the current input; otherwise the line from the
        // first round would satisfy the second.
        capture_->clear();
        const auto p = decode(hex(wire));
        ASSERT_TRUE(p);
        EXPECT_EQ(Payload::DECODE_ERROR, p->state()) << wire;
        EXPECT_TRUE(capture_->contains("Can't read ping payload")) << wire;
    }
    // All 13 bytes of the fixed part are present here, so it is the length of 3 passed to the
    // constructor that must cause the error, not a lack of input.
    PayloadPing direct(IBuffer(hex("00 01 00 02 00 00 00 00 00 00 00 00 09")), 3);
    EXPECT_EQ(Payload::DECODE_ERROR, direct.state());
}

// ---- SACK

TEST_F(SmallPayloadTest, SackKeepsFourPairs) {
    // Pairs given by the caller are cut to four when the payload is built, so the length is 4 + 4
    // * 8 = 36 and not 52 for six pairs.
    PayloadSack six({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}});
    EXPECT_EQ(36u, six.length());
    EXPECT_EQ(36u, encode(six).size());
    PayloadSack none(PayloadSack::pairs_t{});
    EXPECT_EQ(hex("41 00 00 04"), encode(none));
    EXPECT_EQ("---- Payload : SACK l=4 f=- s=ENCODABLE\nPairs= 0\n - \n", printed(none));
    test::expectRefusesShortWriter(six);
}

// Each pair takes 8 bytes, so 20 bytes yield two pairs and the odd 4 bytes stay unread in the
// buffer.
TEST_F(SmallPayloadTest, ReceivedSackPairs) {
    const auto body = hex("00 00 00 01 00 00 00 05 00 00 00 09 00 00 00 0C 01 02 03 04");
    IBuffer in(body);
    PayloadSack two(in);
    EXPECT_EQ(4u, in.free());
    // The vector starts with three unrelated pairs to show that getSack replaces the contents
    // instead of appending to them.
    PayloadSack::pairs_t pairs{{7, 7}, {8, 8}, {9, 9}};
    EXPECT_TRUE(two.getSack(pairs));
    EXPECT_EQ((PayloadSack::pairs_t{{1, 5}, {9, 12}}), pairs);

    // The vector is zero-filled, so setting the last byte makes the sixth pair (0,6). The limit of
    // four applies to pairs being sent; received ones are all kept.
    std::vector<uint8_t> six(48);
    six[47] = 6;
    // The braces matter: with parentheses this line would declare a function named many that takes
    // an IBuffer.
    PayloadSack many{IBuffer(six)};
    EXPECT_TRUE(many.getSack(pairs));
    ASSERT_EQ(6u, pairs.size());
    EXPECT_EQ(6u, pairs[5].second);
}

// ---- fixed statistics payloads

TEST_F(SmallPayloadTest, StatsNames) {
    // The helper takes a non-const reference, which a plain temporary cannot bind to.
    // Dereferencing a temporary shared_ptr gives an lvalue that lives until the end of the full
    // expression. The same form is used further down.
    EXPECT_EQ(hex("42 00 00 05 04"), encode(*std::make_shared<PayloadStats>(4)));
    EXPECT_STREQ("CLIENT_CONNECTION_OPEN", PayloadStats(4).statsType());
    EXPECT_STREQ("UNKNOWN_EVENT", PayloadStats(0).statsType());
    EXPECT_STREQ("UNKNOWN_EVENT", PayloadStats(9).statsType());
    EXPECT_STREQ("DEVICE_STREAM_CLOSE", PayloadStats(8).statsType());
    EXPECT_STREQ("LOCAL_LEGACY", PayloadConnectStats(6).connectionTypeString());
    EXPECT_STREQ("UNKNOWN", PayloadConnectStats(7).connectionTypeString());
}

// The port counter is wider than its two wire bytes and only the low 16 bits are sent: 70000 -
// 65536 = 4464, or 11 70. The JSON shows the same reduced number. json() fills the value passed in
// and returns an equal one, and a null counter pointer gives version 1 followed by zeros.
TEST_F(SmallPayloadTest, RendezvousStatsFromCounters) {
    auto stats = boost::make_shared<RendezvousStats>();
    stats->portsOpened = 70000;
    stats->socketsOpened = 3;
    stats->clientNat = 7;
    stats->deviceNat = 0;
    PayloadRendezvousStats p(stats);
    EXPECT_EQ(hex("44 00 00 0B 01 07 00 11 70 00 03"), encode(p));
    Json::Value j;
    const Json::Value copy = p.json(j);
    EXPECT_EQ("SYMMETRIC", j["clientNat"].asString());
    EXPECT_EQ("UNKNOWN", j["deviceNat"].asString());
    EXPECT_EQ(4464, j["portsOpened"].asInt());
    EXPECT_EQ(3, j["socketsOpened"].asInt());
    EXPECT_EQ(j, copy);
    EXPECT_EQ(hex("44 00 00 0B 01 00 00 00 00 00 00"), encode(*std::make_shared<PayloadRendezvousStats>(nullptr)));
}

// A null message checks less than the field suggests: the test then only requires that no line
// contains "Can't read", so other log lines may appear.
struct StatsBodyCase {
    const char* wire;
    bool valid;
    const char* logged;  // or null: nothing logged
};

// Two kinds of rejection are kept apart. A body that ends early is invalid and logs which part
// could not be read. Version 2 makes types 44 and 46 invalid without such a message, while type 43
// accepts version 7 and reports it through version().
TEST_F(SmallPayloadTest, StatsBodies) {
    const StatsBodyCase cases[] = {
        {"42 00 00 04", false, "Can't read stats type"},
        {"43 00 00 04", false, "Can't read version"},
        {"43 00 00 05 01", false, "Can't read connection type"},
        {"44 00 00 0B 02 07 00 11 70 00 03", false, nullptr},
        {"44 00 00 08 01 07 00 11", false, "Can't read rendezvous stats packet"},
        {"45 00 00 09 01 00 00 00 01", false, "Can't read connection stats packet"},
        {"46 00 00 06 01 06", false, "Can't read attach stats packet"},
        {"46 00 00 07 02 06 03", false, nullptr},
        {"43 00 00 06 07 02", true, nullptr},
    };
    for (const StatsBodyCase& c : cases) {
        capture_->clear();
        const auto p = decode(hex(c.wire));
        ASSERT_TRUE(p);
        EXPECT_EQ(c.valid, p->isValid()) << c.wire;
        if (c.logged)
            EXPECT_TRUE(capture_->contains(c.logged)) << c.wire;
        else
            EXPECT_FALSE(capture_->contains("Can't read")) << c.wire;
    }
    const auto connect = std::dynamic_pointer_cast<PayloadConnectStats>(decode(hex("43 00 00 06 07 02")));
    EXPECT_EQ(7, connect->version());
    EXPECT_STREQ("P2P", connect->connectionTypeString());
}

// Three body bytes follow the header: the version, the status code and a byte for which 03 reads
// as encrypted and 02 as not. Status 0C has no name and gives an empty string, not a null pointer.
TEST_F(SmallPayloadTest, AttachAndConnectionStats) {
    const auto a = std::dynamic_pointer_cast<PayloadAttachStats>(decode(hex("46 00 00 07 01 06 03")));
    EXPECT_STREQ("CONTROLLER_INVITE_FAILE", a->statusCodeString());
    EXPECT_EQ("yes", a->json()["encrypted"].asString());
    EXPECT_EQ(hex("46 00 00 07 01 06 03"), encode(*a));
    const auto b = std::dynamic_pointer_cast<PayloadAttachStats>(decode(hex("46 00 00 07 01 0C 02")));
    EXPECT_STREQ("", b->statusCodeString());
    EXPECT_EQ("no", b->json()["encrypted"].asString());

    // Five different values are used so that two swapped fields would show both in the bytes and
    // in the JSON. The length is 4 + 1 version byte + 5 * 4 = 25, or 00 19.
    PayloadConnectionStats c(1, 2, 3, 4, 5);
    EXPECT_EQ(hex("45 00 00 19 01 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05"), encode(c));
    const Json::Value j = c.json();
    EXPECT_EQ(1u, j["duration"].asUInt());
    EXPECT_EQ(2u, j["receivedPackets"].asUInt());
    EXPECT_EQ(5u, j["sentBytes"].asUInt());
}

// Each payload gets a writer one byte shorter than its own length. It must write nothing at all,
// not a partial payload, and must log the failure.
TEST_F(SmallPayloadTest, FixedPayloadsRefuseShortWriters) {
    auto stats = boost::make_shared<RendezvousStats>();
    std::vector<std::shared_ptr<Payload>> payloads = {
        std::make_shared<PayloadStats>(1), std::make_shared<PayloadConnectStats>(2),
        std::make_shared<PayloadRendezvousStats>(stats), std::make_shared<PayloadConnectionStats>(1, 2, 3, 4, 5),
        decode(hex("46 00 00 07 01 06 03"))};
    for (const auto& p : payloads) {
        capture_->clear();
        test::expectRefusesShortWriter(*p);
        EXPECT_TRUE(capture_->contains("Could not encode payload")) << Payload::typeName(p->type());
    }
}

// ---- SYSLOG_CONFIG

SyslogConfig collector(const std::string& host) {
    SyslogConfig c;
    c.host = host;
    c.port = 514;
    c.facility = 16;
    c.enabled = true;
    c.lifetime = 3600;
    c.logSetting = "*.info";
    return c;
}

// After the header come the enabled byte 01, facility 10 (16), port 02 02 (514), the address 0A 00
// 00 05, the lifetime 00 00 0E 10 (3600) and a text with a two-byte length, 00 06 and "*.info".
// With the final 00 00 that makes 26 bytes, or 00 1A.
const char* const SYSLOG_WIRE = "48 80 00 1A 01 10 02 02 0A 00 00 05 00 00 0E 10 00 06 2A 2E 69 6E 66 6F 00 00";

// The wire has room for four address bytes only. Both IPv6 spellings that embed an IPv4 address
// are therefore reduced to it and must give the same bytes as the plain form.
TEST_F(SmallPayloadTest, SyslogConfigEncodes) {
    PayloadSyslogConfig p(collector("10.0.0.5"));
    EXPECT_EQ(hex(SYSLOG_WIRE), encode(p));
    PayloadSyslogConfig mapped(collector("::ffff:10.0.0.5"));
    EXPECT_EQ(hex(SYSLOG_WIRE), encode(mapped));
    PayloadSyslogConfig compatible(collector("::10.0.0.5"));
    EXPECT_EQ(hex(SYSLOG_WIRE), encode(compatible));
    test::expectRefusesShortWriter(p);
}

TEST_F(SmallPayloadTest, SyslogConfigRefusesHostsWithoutIpv4Form) {
    struct Case {
        const char* host;
        const char* logged;
    };
    const Case cases[] = {
        {"fe80::1", "ip address must be an ipv4 address"},
        {"::1", "ip address must be an ipv4 address"},
        {"collector.example.com",
         "syslog config packets must be used with an ip address but collector.example.comis not an ip address"},
    };
    for (const Case& c : cases) {
        capture_->clear();
        PayloadSyslogConfig p(collector(c.host));
        // The writer has the full length the payload asks for, so lack of space cannot be the
        // reason for the refusal.
        OBufferOwner out(p.length());
        EXPECT_FALSE(p.encode(out)) << c.host;
        EXPECT_EQ(out.start(), out.getPos());
        EXPECT_TRUE(capture_->contains(c.logged)) << c.host;
    }
}

TEST_F(SmallPayloadTest, SyslogConfigDecodes) {
    const auto p = std::dynamic_pointer_cast<PayloadSyslogConfig>(decode(hex(SYSLOG_WIRE)));
    ASSERT_TRUE(p && p->isValid());
    const SyslogConfig c = p->getSyslogConfig();
    EXPECT_EQ("10.0.0.5", c.host);
    EXPECT_EQ(514, c.port);
    EXPECT_EQ(16, c.facility);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(3600u, c.lifetime);
    EXPECT_EQ("*.info", c.logSetting);
    EXPECT_EQ("", c.headerHostName);

    // Byte 4 is the first one after the header. The value 02 shows that a non-zero byte is not
    // enough to count as enabled.
    auto disabled = hex(SYSLOG_WIRE);
    disabled[4] = 0x02;
    EXPECT_FALSE(std::dynamic_pointer_cast<PayloadSyslogConfig>(decode(disabled))->getSyslogConfig().enabled);

    capture_->clear();
    // This input stops after the address, at 4 + 8 = 12 bytes, so the lifetime and the texts are
    // missing. The object is still returned, and asking it for a configuration gives the port and
    // facility of the Configuration instance.
    const auto shortOne = std::dynamic_pointer_cast<PayloadSyslogConfig>(
        decode(hex("48 80 00 0C 01 10 02 02 0A 00 00 05")));
    EXPECT_EQ(Payload::DECODE_ERROR, shortOne->state());
    // Only the factory's note about the bytes the decoder left.
    for (const auto& line : capture_->lines()) EXPECT_NE(std::string::npos, line.find("Excess bytes")) << line;
    // Before the configuration file is read the built-in defaults stand in.
    EXPECT_EQ(Configuration::instance->syslogPort(true), shortOne->getSyslogConfig().port);
    EXPECT_EQ(Configuration::instance->syslogFacility(true), shortOne->getSyslogConfig().facility);
}

// ---- PUSH, PUSH_DATA

TEST_F(SmallPayloadTest, PushFlags) {
    // The last byte is built from the three booleans. The first one chooses between 0x10 when true
    // and 0x20 when false, the second adds 0x40 and the third adds 0x80. Here false, true, true
    // gives 0x20 + 0x40 + 0x80 = E0.
    PayloadPush p(7, 3, false, true, true);
    EXPECT_EQ(hex("4C 00 00 0B 00 00 00 07 00 03 E0"), encode(p));
    bool v = false;
    // The return value of getFlag says that the query worked; the state of the bit arrives in v.
    // That is why the query for 0x10 returns true and yet sets v to false.
    EXPECT_TRUE(p.getFlag(v, 0x40));
    EXPECT_TRUE(v);
    EXPECT_TRUE(p.getFlag(v, 0x10));
    EXPECT_FALSE(v);
    const std::pair<std::array<bool, 3>, uint8_t> flags[] = {
        {{true, true, false}, 0x50}, {{false, true, false}, 0x60}, {{true, false, false}, 0x10},
        {{false, false, false}, 0x20}, {{true, false, true}, 0x90}};
    // Index 10 is the flag byte, the last of the 11 bytes.
    for (const auto& f : flags)
        EXPECT_EQ(f.second, encode(*std::make_shared<PayloadPush>(0, 0, f.first[0], f.first[1], f.first[2]))[10]);
    uint32_t seq = 0;
    uint16_t pns = 0;
    EXPECT_TRUE(p.getSeq(seq));
    EXPECT_TRUE(p.getPnsId(pns));
    EXPECT_EQ(7u, seq);
    EXPECT_EQ(3u, pns);
    EXPECT_EQ(Payload::DECODE_ERROR, decode(hex("4C 00 00 0A 00 00 00 07 00 03"))->state());
}

TEST_F(SmallPayloadTest, PushData) {
    PayloadPushData p(1, 2, hex("41 42"));
    EXPECT_EQ(hex("4D 00 00 08 01 02 41 42"), encode(p));
    EXPECT_EQ("---- Payload : PUSH_DATA l=8 f=- s=ENCODABLE\nPurpose: 1, data type: 2, data:\nAB", printed(p));
    // The old contents must vanish: three bytes go in, and two bytes with a matching count come
    // out.
    std::vector<uint8_t> data{9, 9, 9};
    uint32_t n = 0;
    EXPECT_TRUE(p.getData(data, n));
    EXPECT_EQ(hex("41 42"), data);
    EXPECT_EQ(2u, n);
    // Missing leading bytes are not an error for this kind; the purpose and data type then read as
    // 0. Both variables start at 9 to prove that they are overwritten. Character 10 of the wire
    // text is the low digit of the length, so '5' marks the input that does carry a purpose byte.
    for (const char* wire : {"4D 00 00 04", "4D 00 00 05 07"}) {
        const auto q = decode(hex(wire));
        EXPECT_TRUE(q->isValid()) << wire;
        uint8_t purpose = 9, type = 9;
        EXPECT_TRUE(q->getPurpose(purpose) && q->getDataType(type));
        EXPECT_EQ(wire[10] == '5' ? 7 : 0, purpose);
        EXPECT_EQ(0, type);
    }
}

// ---- key/value

TEST_F(SmallPayloadTest, KeyValueOrderAndLimits) {
    // Repeated keys are kept, and records go out sorted by key, with equal keys in the order they
    // were added. Each record here is 2 + 1 + 2 + 1 bytes, so three of them and the header make
    // 22.
    EXPECT_EQ(hex("4F 00 00 04"), encode(*std::make_shared<PayloadBasestationAuth>(PayloadKeyValue::map_t{})));
    PayloadKeyValue::map_t pairs;
    pairs.emplace("b", "2");
    pairs.emplace("a", "1");
    pairs.emplace("a", "3");
    PayloadBasestationAuth p(pairs);
    EXPECT_EQ(22u, p.length());
    EXPECT_EQ(hex("4F 00 00 16 00 01 61 00 01 31 00 01 61 00 01 33 00 01 62 00 01 32"), encode(p));
    EXPECT_EQ("", printed(p));
    test::expectRefusesShortWriter(p);

    // An empty key with an empty value is still a record of two zero lengths, so it survives the
    // round trip. The constructor used for reading back takes the body only, hence the offset of
    // 4.
    PayloadKeyValue empty(0x60, PayloadKeyValue::map_t{{"", ""}});
    const auto wire = encode(empty);
    EXPECT_EQ(hex("60 00 00 08 00 00 00 00"), wire);
    PayloadKeyValue back(0x60, IBuffer(wire.data() + 4, 4));
    EXPECT_EQ(empty.pairs(), back.pairs());

    // Too large for the 16-bit length field: never sent, and the secret is not logged.
    PayloadBasestationAuth huge(PayloadKeyValue::map_t{{"token", std::string(70000, 's')}});
    EXPECT_FALSE(huge.isEncodable());
    OBufferOwner out(80000);
    EXPECT_FALSE(huge.encode(out));
    EXPECT_EQ(out.start(), out.getPos());
    EXPECT_TRUE(capture_->contains("too large"));
    EXPECT_FALSE(capture_->contains("sss"));
    // This is the largest payload that fits: 4 header bytes, 2 for the empty key's length, 2 for
    // the value's length and 65527 of value make 65535. One more byte would need 65536, which 16
    // bits cannot hold.
    PayloadBasestationAuth edge(PayloadKeyValue::map_t{{"", std::string(65527, 'v')}});
    EXPECT_TRUE(edge.isEncodable());
    EXPECT_EQ(65535u, encode(edge).size());
    PayloadBasestationAuth over(PayloadKeyValue::map_t{{"", std::string(65528, 'v')}});
    EXPECT_FALSE(over.isEncodable());
}

// The input ends after the key "b", where the length of its value should follow. The incomplete
// record is dropped, the one before it is kept and the payload still counts as valid.
TEST_F(SmallPayloadTest, KeyValueTruncatedRecord) {
    const auto body = hex("00 01 61 00 01 31 00 01 62");
    IBuffer in(body);
    PayloadBasestationAuth p(in);
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ((PayloadKeyValue::map_t{{"a", "1"}}), p.pairs());
}

}  // namespace
}  // namespace telvo
