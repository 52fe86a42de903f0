// The discovery request bytes and the reading of device answers, case by case.
#include <gtest/gtest.h>

#include "comm/local_connection/discovery_utility.h"
#include "peers/local_device/sim_local_device.h"

namespace telvo {
namespace {

namespace ip = boost::asio::ip;
using sim::DiscoveryAnswer;

// Differs in both address and port from what the answers announce, so a test can tell which of the
// two the parser took.
const ip::udp::endpoint kSource(ip::make_address("127.0.0.9"), 40001);
const ip::address kLocal = ip::make_address("127.0.0.1");

// A valid answer that the cases below spoil in one respect at a time. The address is a number with
// the first octet on top: 0x7F000002 is 127.0.0.2.
DiscoveryAnswer answer(const std::string& id) {
    DiscoveryAnswer a;
    a.address = 0x7F000002;
    a.port = 5570;
    a.id = id;
    a.items = {{MicroInfo::LOCAL_CONNECTION, "1"}, {MicroInfo::FP, "fp"}};
    return a;
}

// For a refused case only accepted is checked. The id, endpoint and info are then left empty.
struct ParserCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    std::string id;
    ip::udp::endpoint endpoint;
    MicroInfo info;
};

// insert keeps the first of two equal keys, the opposite of what the parser is expected to do, so
// an expected list should name each key once.
MicroInfo items(std::initializer_list<std::pair<const uint8_t, std::string>> list) {
    MicroInfo info;
    for (const auto& i : list) info.insert(i);
    return info;
}

std::vector<ParserCase> parserCases() {
    std::vector<ParserCase> cases;
    const ip::udp::endpoint announced(ip::make_address("127.0.0.2"), 5570);
    cases.push_back({"well_formed", answer("dev").encode(), true, "dev", announced,
                     items({{MicroInfo::LOCAL_CONNECTION, "1"}, {MicroInfo::FP, "fp"}})});
    DiscoveryAnswer zero = answer("dev");
    // With address zero the whole source endpoint is expected, port 40001 included, and not the
    // announced port 5570.
    zero.address = 0;
    cases.push_back({"address_zero_takes_the_source", zero.encode(), true, "dev", kSource,
                     items({{MicroInfo::LOCAL_CONNECTION, "1"}, {MicroInfo::FP, "fp"}})});
    DiscoveryAnswer noNul = answer("dev");
    noNul.idTerminated = false;
    // Item bytes would follow the id, and an item's own terminator could then end it. Without
    // items no NUL is left to find, and the answer is still accepted, with an empty id.
    noNul.items.clear();
    cases.push_back({"missing_nul_gives_an_empty_id", noNul.encode(), true, "", announced, MicroInfo()});
    DiscoveryAnswer twice = answer("dev");
    twice.items = {{MicroInfo::LOCAL_CONNECTION, "x"}, {MicroInfo::LOCAL_CONNECTION, "y"}};
    cases.push_back({"later_item_replaces", twice.encode(), true, "dev", announced,
                     items({{MicroInfo::LOCAL_CONNECTION, "y"}})});
    DiscoveryAnswer truncated = answer("dev");
    truncated.items = {{MicroInfo::VERSION, "1.2"}, {MicroInfo::URL, "cut"}};
    // The URL value has no terminator, so it is dropped as a whole instead of being kept as "cut".
    // The complete item before it stays.
    truncated.lastItemTerminated = false;
    cases.push_back({"truncated_item_dropped", truncated.encode(), true, "dev", announced,
                     items({{MicroInfo::VERSION, "1.2"}})});
    std::vector<uint8_t> trailingKey = answer("dev").encode();
    // A key as the very last byte has no value to read. It adds no entry, not even an empty one.
    trailingKey.push_back(MicroInfo::LOCAL_CONNECTION_PSK);
    cases.push_back({"trailing_key_without_value", trailingKey, true, "dev", announced,
                     items({{MicroInfo::LOCAL_CONNECTION, "1"}, {MicroInfo::FP, "fp"}})});
    std::vector<uint8_t> shortAnswer = answer("").encode();
    // An empty id is no ground for refusal, as the missing NUL case shows, so this one is about
    // the length.
    shortAnswer.resize(19);
    cases.push_back({"nineteen_bytes", shortAnswer, false, "", {}, {}});
    DiscoveryAnswer request = answer("dev");
    // The same first word that buildRequest writes: a search request arriving on the socket must
    // not be read as a device.
    request.code = 0x00000001;
    cases.push_back({"request_code", request.encode(), false, "", {}, {}});
    DiscoveryAnswer second = answer("dev");
    second.second = 1;
    cases.push_back({"second_word_not_zero", second.encode(), false, "", {}, {}});
    cases.push_back({"empty", {}, false, "", {}, {}});
    return cases;
}

class DiscoveryParser : public ::testing::TestWithParam<ParserCase> {};

TEST_P(DiscoveryParser, ReadsAnswer) {
    const ParserCase& c = GetParam();
    // For the empty case data() may be a null pointer, with a size of zero.
    auto peer = DiscoveryUtility::parseAnswer(c.bytes.data(), c.bytes.size(), kSource, kLocal, "*");
    // Has to stop the test on a mismatch, since the lines after it read through peer.
    ASSERT_EQ(c.accepted, static_cast<bool>(peer));
    if (!peer) return;
    EXPECT_EQ(c.id, peer->deviceId);
    EXPECT_EQ(c.endpoint, peer->endpoint);
    typedef std::map<uint8_t, std::string> Items;
    EXPECT_EQ(static_cast<const Items&>(c.info), static_cast<const Items&>(peer->info));
    EXPECT_EQ(kLocal, peer->localAddress);
    // Set by the parser; a default peer has 0, as the last test of this file shows.
    EXPECT_EQ(1, peer->peerType);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, DiscoveryParser, ::testing::ValuesIn(parserCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A search for one device takes only answers carrying its id; the search for all takes any.
TEST(DiscoveryMatch, OneIdTakesOnlyItsOwnAnswer) {
    // "dev2" guards against matching by prefix, and the empty id is what an answer without a
    // terminator yields.
    struct Case {
        const char* searched;
        const char* answered;
        bool taken;
    } cases[] = {{"dev", "dev", true}, {"dev", "other", false}, {"dev", "", false}, {"dev", "dev2", false},
                 {"*", "other", true},  {"*", "dev", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.taken, DiscoveryUtility::answerMatches(c.searched, c.answered)) << c.searched << " / " << c.answered;
    }
}

TEST(DiscoveryRequest, BytesAndIdLimit) {
    const std::vector<uint8_t> all = DiscoveryUtility::buildRequest("*");
    // Twelve fixed bytes, the first word being 1 with its high byte first, then the id and a NUL.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, '*', 0}), all);
    const std::vector<uint8_t> longest = DiscoveryUtility::buildRequest(std::string(300, 'a'));
    // 12 + 255 + 1: an id of 300 characters is cut to 255. Index 266 is its last character and 267
    // the NUL.
    ASSERT_EQ(268u, longest.size());
    EXPECT_EQ(0, longest.back());
    EXPECT_EQ('a', longest[266]);
}

TEST(DiscoveredPeer, DefaultAndOrder) {
    LocalDiscoveredPeer peer;
    EXPECT_TRUE(peer.deviceId.empty());
    EXPECT_EQ(ip::udp::endpoint(ip::address_v4::any(), 0), peer.endpoint);
    LocalDiscoveredPeers set;
    LocalDiscoveredPeer a, b, again;
    a.deviceId = "b";
    b.deviceId = "a";
    again.deviceId = "b";
    // Only the id decides order and equality. This second "b" is therefore turned away despite its
    // other peerType, and the entry found at the end still has 0.
    again.peerType = 7;
    set.insert(a);
    set.insert(b);
    set.insert(again);
    ASSERT_EQ(2u, set.size());
    EXPECT_EQ("a", set.begin()->deviceId);
    EXPECT_EQ(0, std::next(set.begin())->peerType);
}

}  // namespace
}  // namespace telvo
