// Statistics items and the three payloads that carry lists of them.

#include <json/value.h>

#include <gtest/gtest.h>

#include <functional>

#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/stats_info.h"
#include "payload_test_util.h"
#include "support/log_capture.h"
#include "util/stun/stun_result.h"

namespace telvo {
namespace {

using test::encode;
using test::hex;

// Encodes a single item into a writer of exactly its own length. The item type cannot be deduced
// from a nested wire_type, so callers have to name it.
template <class Item>
std::vector<uint8_t> itemBytes(const typename Item::wire_type& v) {
    Item item(v);
    OBufferOwner out(static_cast<unsigned>(item.length()));
    EXPECT_TRUE(item.encode(out));
    return out.toVector();
}

// An item is one id byte, one length byte that counts both of these, and the value in big-endian
// order. A 16-bit value therefore has length 04, a 32-bit one 06 and an 8-bit one 03.
TEST(StatsItemTest, WireFormOfEachWidth) {
    // The extra parentheses around the call are required: the preprocessor would otherwise take
    // the commas between the template arguments for separators of macro arguments.
    EXPECT_EQ(hex("0A 04 12 34"), (itemBytes<StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_RTT_MIN>>(0x1234)));
    EXPECT_EQ(hex("01 06 00 00 00 07"),
              (itemBytes<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_DNS_LATENCY>>(7)));
    EXPECT_EQ(hex("05 03 01"),
              (itemBytes<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_MISSING_FIREWALL>>(1)));
    EXPECT_EQ(hex("08 06 C0 00 02 07"),
              (itemBytes<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DEVICE_IP>>(0xC0000207)));
    EXPECT_EQ(hex("07 04 61 62"), StatsInfoHelper::encodeHeader(7, hex("61 62")));
}

// The length byte includes the two leading bytes, so the longest value is 255 - 2 = 253. A value
// of 254 would need 256, which a single byte would store as 00.
TEST(StatsItemTest, LengthByteLimitsTheValue) {
    // A value the one-byte length cannot describe is refused rather than written with a wrong length.
    typedef StatsInfoTemplate<std::string, std::string, 1, tp_payload_stream_stats_e> TextItem;
    OBufferOwner out(400);
    EXPECT_TRUE(TextItem(std::string(253, 'x')).encode(out));
    // The position is remembered between the two calls because the refused item must not leave
    // even its id behind.
    uint8_t* const after = out.getPos();
    EXPECT_FALSE(TextItem(std::string(254, 'x')).encode(out));
    EXPECT_EQ(after, out.getPos());
    EXPECT_TRUE(StatsInfoHelper::encodeHeader(1, std::vector<uint8_t>(254)).empty());
}

// Equality in jsoncpp compares the type as well as the number, so these cases also fix how a value
// is represented: the tag is a signed integer, while a byte count is unsigned and keeps
// 0xFFFFFFFF. Codes without a name do not fail. The STUN mapping gives the bare number as text,
// and the connection type and stream status wrap it as unknown(n).
TEST(StatsItemTest, JsonRenderings) {
    struct Case {
        StatsInfoPtr item;
        std::string name;
        Json::Value json;
    };
    const Case cases[] = {
        {std::make_shared<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_HAIRPINNING>>(5),
         "stunHairPinning", Json::Value(true)},
        {std::make_shared<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_HAIRPINNING>>(0),
         "stunHairPinning", Json::Value(false)},
        {std::make_shared<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_MAPPING>>(5), "stunMapping",
         Json::Value("ADDRESS_DEPENDENT")},
        {std::make_shared<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_MAPPING>>(9), "stunMapping",
         Json::Value("9")},
        {std::make_shared<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_STUN_FILTERING>>(1), "stunFiltering",
         Json::Value("PENDING")},
        {std::make_shared<StatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_NAT64>>(3), "nat64",
         Json::Value("PREDICTABLE")},
        {std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_TYPE>>(9), "type",
         Json::Value("unknown(9)")},
        {std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_TYPE>>(6), "type",
         Json::Value("LOCAL_LEGACY")},
        {std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_CLIENT_IP>>(0xC0000207),
         "clientIp", Json::Value("192.0.2.7")},
        {std::make_shared<StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_STATUS>>(0), "status",
         Json::Value("unknown(0)")},
        {std::make_shared<StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_STATUS>>(3), "status",
         Json::Value("CLOSED_ABORTED")},
        {std::make_shared<StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_SENT_BYTES>>(0xFFFFFFFF), "sentBytes",
         Json::Value(Json::UInt(0xFFFFFFFF))},
        {std::make_shared<StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_TAG>>(7), "tag", Json::Value(7)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, c.item->name());
        EXPECT_EQ(c.json, c.item->toJson()) << c.name;
    }
    EXPECT_EQ("unknown(11)", SIName<tp_payload_system_info_e>::name(11));
    EXPECT_EQ("unknown(0)", SIName<tp_payload_stream_stats_e>::name(0));
    EXPECT_EQ("unknown(9)", SIName<tp_payload_connection_info_e>::name(9));
}

// Shared by the list tests below, which read the log as well as the items. The capture is declared
// last and so is destroyed first.
class StatsListTest : public ::testing::Test {
protected:
    void SetUp() override { Log::enableEnum(Log::DEFAULT, LogMask::user1, __FILE__, __LINE__); }

    LogSetting saved_{true};
    test::ScopedCapture capture_;
};

// Without items toJson gives a null value, not an empty object, so a caller can tell that there
// was nothing to report.
TEST_F(StatsListTest, EmptyListIsTheHeaderAlone) {
    PayloadSystemInfo p;
    EXPECT_EQ(hex("4A 00 00 04"), encode(p));
    EXPECT_TRUE(p.toJson().isNull());
    EXPECT_EQ("", test::printed(p));
}

TEST_F(StatsListTest, StreamStatsBodyDecodesThreeItems) {
    const auto wire = hex("4E 00 00 11 01 06 00 00 00 2A 0A 04 00 64 17 03 02");
    // The constructor expects the body without the four header bytes, so both the pointer and the
    // size are moved by 4. The final comparison still uses the whole wire, because encode writes
    // the header again.
    PayloadStreamStats p(IBuffer(wire.data() + 4, static_cast<unsigned>(wire.size() - 4)));
    ASSERT_TRUE(p.isValid());
    ASSERT_EQ(3u, p.items().size());
    const Json::Value j = p.toJson();
    EXPECT_EQ(42u, j["sentPackets"].asUInt());
    EXPECT_EQ(100, j["rttMin"].asInt());
    EXPECT_EQ("CLOSED", j["status"].asString());
    EXPECT_EQ(wire, encode(p));
}

// A null message is checked as the absence of "Unknown" in the log, so it marks inputs that are
// skipped without a report.
struct BodyCase {
    const char* name;
    const char* body;
    std::vector<std::string> members;  // JSON member names of the decoded items, in order
    const char* logged;                // error text expected, or null
};

// The parameter comes in through WithParamInterface because StatsListTest already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class StreamStatsBodyTest : public StatsListTest, public ::testing::WithParamInterface<BodyCase> {};

// Damaged items never make the payload invalid here. What can be read is kept in wire order, so
// the list of names shows where decoding picked up again after each bad item.
TEST_P(StreamStatsBodyTest, DecodesWhatItCanAndSkipsTheRest) {
    const BodyCase& c = GetParam();
    const auto body = hex(c.body);
    PayloadStreamStats p{IBuffer(body)};
    EXPECT_TRUE(p.isValid());
    std::vector<std::string> names;
    for (const auto& item : p.items()) names.push_back(item->name());
    EXPECT_EQ(c.members, names);
    if (c.logged)
        EXPECT_TRUE(capture_->contains(c.logged));
    else
        EXPECT_FALSE(capture_->contains("Unknown"));
}

// In the first case 1F 04 announces id 31 with length 4, so two value bytes are skipped and 0A
// starts the next item. In the last case the body ends after an id with no length byte, which is
// dropped silently.
INSTANTIATE_TEST_SUITE_P(
    Bodies, StreamStatsBodyTest,
    ::testing::Values(
        BodyCase{"unknown_id_between", "01 06 00 00 00 01 1F 04 00 00 0A 04 00 05", {"sentPackets", "rttMin"},
                 "Unknown stream stats type 31"},
        BodyCase{"id_zero", "00 03 09 0A 04 00 05", {"rttMin"}, "Unknown stream stats type 0"},
        // A 16-bit item whose length byte says 6: the first two value bytes count, two are skipped.
        BodyCase{"longer_item", "0B 06 00 09 FF FF 0C 04 00 01", {"rttMax", "rttAvg"}, nullptr},
        // A 32-bit item with only two value bytes gives nothing; decoding goes on after them.
        BodyCase{"short_value", "01 04 00 01 0A 04 00 05", {"rttMin"}, nullptr},
        // Length bytes of 0 and 1 cover no value; decoding resumes right after them.
        BodyCase{"length_zero", "0A 00 0A 04 00 05", {"rttMin"}, nullptr},
        BodyCase{"length_one", "0A 01 0A 04 00 05", {"rttMin"}, nullptr},
        // A length past the body's end: no item, resume after the length byte (which reads 0A 04 ...).
        BodyCase{"past_end", "0A 40 0A 04 00 05", {"rttMin"}, nullptr},
        BodyCase{"lone_id", "0A 04 00 05 0A", {"rttMin"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The firewall answer is left unset for the first payload, and this must leave item 5 out
// altogether instead of sending a default.
TEST_F(StatsListTest, SystemInfoFromStunResult) {
    stun::StunResult r;
    r.mappingType = stun::StunMappingType::PORT_DEPENDENT;
    r.filteringType = stun::StunFilteringType::ADDRESS_DEPENDENT;
    r.hairpin = true;
    r.dnsLatency = 25;
    r.udpLatency = 40;
    r.nat64.present = true;
    r.nat64.prefixPredictable = true;

    PayloadSystemInfo p;
    p.addStunResult(r);
    std::vector<unsigned> ids;
    const auto wire = encode(p);
    IBuffer in(wire);
    in.skip(4);
    // Walks the items after the header. The length includes the id and length bytes already read,
    // so len - 2 bytes of value remain to be skipped. The loop stops when no further id can be
    // read. The ids come out in the order they were added, not in numeric order.
    for (uint8_t id = 0, len = 0; in.read(id) && in.read(len); in.skip(len - 2u)) ids.push_back(id);
    EXPECT_EQ((std::vector<unsigned>{3, 4, 6, 7, 8, 10, 9, 1, 2}), ids);

    const Json::Value j = p.toJson();
    EXPECT_EQ("PORT_DEPENDENT", j["stunMapping"].asString());
    EXPECT_EQ("ADDRESS_DEPENDENT", j["stunFiltering"].asString());
    EXPECT_TRUE(j["stunHairPinning"].asBool());
    EXPECT_FALSE(j["stunGenericNatAlg"].asBool());
    EXPECT_EQ("PREDICTABLE", j["nat64"].asString());
    EXPECT_EQ(25u, j["stunDnsLatency"].asUInt());
    EXPECT_FALSE(j.isMember("stunMissingFirewall"));

    // With the firewall answer known, item 5 follows item 4; a second call appends a second set.
    r.missingRouterFirewall = false;
    r.nat64.prefixPredictable = true;
    // Absence takes precedence: the prefix is still marked predictable, but the JSON must say
    // NOT_PRESENT.
    r.nat64.present = false;
    PayloadSystemInfo q;
    q.addStunResult(r);
    q.addStunResult(r);
    // One call now adds ten items, the nine from before plus the firewall, so two calls give 20.
    // Index 2 is the firewall item, right after items 3 and 4.
    ASSERT_EQ(20u, q.items().size());
    EXPECT_EQ("stunMissingFirewall", q.items()[2]->name());
    EXPECT_EQ("NOT_PRESENT", q.toJson()["nat64"].asString());

    // Decoding the encoded payload gives the same JSON.
    const auto qwire = encode(q);
    PayloadSystemInfo back{IBuffer(qwire.data() + 4, static_cast<unsigned>(qwire.size() - 4))};
    EXPECT_EQ(q.toJson(), back.toJson());
}

// The decoders are wrapped in functions because the two payload classes differ in type. Each body
// holds three items with the unknown one in the middle, so a count of two proves that the item
// after it was still found.
TEST_F(StatsListTest, UnknownIdsAreSkippedAndReported) {
    const struct {
        std::function<size_t(const IBuffer&)> decodedItems;
        const char* body;
        const char* message;
    } cases[] = {
        {[](const IBuffer& in) { return PayloadSystemInfo(in).items().size(); }, "03 03 02 0B 03 01 07 03 01",
         "Unknown system info type 11"},
        {[](const IBuffer& in) { return PayloadConnectionInfo(in).items().size(); },
         "01 03 02 09 03 00 02 06 00 00 00 05", "Unknown connection info type 9"},
    };
    for (const auto& c : cases) {
        capture_->clear();
        // The temporary vector lives until the end of this full expression, which is long enough
        // for the decoder to read from it.
        EXPECT_EQ(2u, c.decodedItems(IBuffer(hex(c.body)))) << c.body;
        EXPECT_EQ(1u, capture_->count(c.message)) << c.body;
    }
}

// Items are written in the order they are added, here 2, 1 and 8, and are not sorted. The length
// is 4 + 6 + 3 + 6 = 19, or 00 13, and 1500 appears as 05 DC.
TEST_F(StatsListTest, ConnectionInfoAsTheReporterBuildsIt) {
    PayloadConnectionInfo p;
    EXPECT_TRUE(p.addConnectionInfo(
        std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DURATION>>(1500)));
    EXPECT_TRUE(p.addConnectionInfo(
        std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_TYPE>>(TP_CONNECTION_TYPE_P2P)));
    EXPECT_TRUE(p.addConnectionInfo(
        std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DEVICE_IP>>(0xC0000207)));
    EXPECT_EQ(hex("50 00 00 13 02 06 00 00 05 DC 01 03 02 08 06 C0 00 02 07"), encode(p));
    test::expectRefusesShortWriter(p);
    EXPECT_TRUE(capture_->contains("Could not encode payload"));

    // toJson merges into an object that already has members, so "event" must survive next to the
    // new ones. It changes the value passed in and also returns an equal one.
    Json::Value target(Json::objectValue);
    target["event"] = "x";
    const Json::Value copy = p.toJson(target);
    EXPECT_EQ("x", target["event"].asString());
    EXPECT_EQ(1500u, target["duration"].asUInt());
    EXPECT_EQ("P2P", target["type"].asString());
    EXPECT_EQ("192.0.2.7", target["deviceIp"].asString());
    EXPECT_EQ(target, copy);

    // Something that is not an object is left alone instead of failing.
    Json::Value number(5);
    EXPECT_EQ(Json::Value(5), p.toJson(number));
}

// The list itself accepts the same item twice. Only the JSON object has one member per name, and
// there the second value overwrites the first.
TEST_F(StatsListTest, LaterItemOfTheSameNameWins) {
    PayloadConnectionInfo p;
    p.addConnectionInfo(std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DURATION>>(1));
    p.addConnectionInfo(std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DURATION>>(2));
    EXPECT_EQ(2u, p.toJson()["duration"].asUInt());
    EXPECT_EQ(1u, p.toJson().size());
}


TEST_F(StatsListTest, RefusesItemsBeyondTheLengthField) {
    // 16383 items of 4 bytes fill the payload to 65536 bytes, one past the length field.
    PayloadStreamStats p;
    // One shared item is added again and again, since only the total size matters here. The loop
    // ends at the first refusal: 4 + 16382 * 4 = 65532 still fits into 16 bits, and the next item
    // would make 65536.
    const auto item = std::make_shared<StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_TAG>>(1);
    unsigned added = 0;
    while (p.addStreamStats(item)) ++added;
    EXPECT_EQ(16382u, added);
    EXPECT_EQ(65532u, p.length());
    EXPECT_FALSE(p.addStreamStats(nullptr));
    EXPECT_EQ(65532u, encode(p).size());
}

}  // namespace
}  // namespace telvo
