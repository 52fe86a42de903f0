// The client peer's message factory, the error ranking of a connect, the local attempt's error
// mapping and the device certificate id rule.

#include <gtest/gtest.h>

#include <vector>

#include "app/clientpeer/clientpeer_messages.h"
#include "app/clientpeer/cp_connect_automata.h"
#include "app/clientpeer/cp_connect_base_automata.h"
#include "comm/packet/packet.h"
#include "util/tsi.h"

namespace {

// Feeds fixed inputs to the client peer's decision functions and compares the results, without
// running a connect. For the message factory, headerBytes() builds a packet around a connect
// number and a type, and the test checks that both come back in the message. The ranking and
// certificate tests pass their table rows straight to the function under test, so a new case there
// is one more row.
std::vector<uint8_t> headerBytes(uint8_t type, uint32_t cp, std::size_t length) {
    // A packet header: client part, server part, type, version, retransmission, flags, sequence,
    // length, then the controller part (flag 0x80).
    std::vector<uint8_t> b(length, 0);
    // The client part is big-endian: 4711 is 0x1267, so the first four bytes become 00 00 12 67.
    // The writes reach index 15, so length must be at least 16; the shortest case uses 23.
    b[0] = uint8_t(cp >> 24);
    b[1] = uint8_t(cp >> 16);
    b[2] = uint8_t(cp >> 8);
    b[3] = uint8_t(cp);
    b[8] = type;
    b[9] = 2;
    b[11] = 0x81;
    // The length field has 16 bits, high byte first: 40 is stored as 00 28. It equals the buffer's
    // real size, so these cases never disagree about the length.
    b[14] = uint8_t(length >> 8);
    b[15] = uint8_t(length);
    return b;
}

struct FactoryCase {
    const char* name;
    uint8_t type;
    std::size_t length;
    // Keeping the address is fine because a type_info object lives until the program ends.
    const std::type_info* expected;  // null: no message
};

class MessageFactory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(MessageFactory, TurnsAReceivedPacketIntoTheMessageForItsConnect) {
    const auto& c = GetParam();
    const auto bytes = headerBytes(c.type, 4711, c.length);
    ClientPeerFacadeMessageFactory factory;
    auto message = factory.createMessage(bytes.data(), bytes.size(), telvo::Endpoint());
    // Rows without an expected type stop here, since the checks below dereference the message.
    if (c.expected == nullptr) {
        EXPECT_FALSE(message);
        return;
    }
    ASSERT_TRUE(message);
    // typeid on the dereferenced pointer gives the dynamic type, so a class derived from the
    // expected one would fail.
    EXPECT_EQ(*c.expected, typeid(*message));
    EXPECT_TRUE(message->getZink().empty());
    // The two kinds of message carry the packet differently. A PacketMessage holds a parsed packet
    // and is addressed with 99, while the other kind must keep the received bytes unchanged and is
    // addressed with 109. Both carry 4711, which ties the message to its connect.
    if (auto packetMessage = boost::dynamic_pointer_cast<PacketMessage>(message)) {
        EXPECT_EQ(AutomataId(99, 4711, 0), message->getAutomataId());
        ASSERT_TRUE(packetMessage->packet());
        EXPECT_EQ(c.type, packetMessage->packet()->type());
    } else {
        auto local = boost::dynamic_pointer_cast<LocalMicroConnectPacket>(message);
        ASSERT_TRUE(local);
        EXPECT_EQ(AutomataId(109, 4711, 0), message->getAutomataId());
        EXPECT_EQ(bytes, local->bytes());
    }
}

// The first two rows share type 11 and differ by one byte, which pins the minimum length at 24.
// The last row has that length too, so only its type can be the reason for refusing it. The names
// become part of the test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFactory,
    ::testing::Values(FactoryCase{"too_short", 11, 23, nullptr},
                      FactoryCase{"req_sp_answer", 11, 24, &typeid(CpReqSpResponse)},
                      FactoryCase{"conn_sp_answer", 12, 40, &typeid(CpConnSpResponse)},
                      FactoryCase{"rendezvous", 131, 32, &typeid(LocalMicroConnectPacket)},
                      FactoryCase{"data_is_not_for_the_automata", 22, 40, nullptr},
                      FactoryCase{"other_type", 3, 24, nullptr}),
    [](const ::testing::TestParamInfo<FactoryCase>& i) { return std::string(i.param.name); });

TEST(MessageFactory, AGarbledHeaderGivesNoMessageAndNoCrash) {
    ClientPeerFacadeMessageFactory factory;
    // With every byte 0xFF the length field claims 65535 bytes while 30 are present. The null call
    // below claims 100 bytes, so the pointer has to be tested before anything is read.
    std::vector<uint8_t> bytes(30, 0xFF);
    EXPECT_FALSE(factory.createMessage(bytes.data(), bytes.size(), telvo::Endpoint()));
    EXPECT_FALSE(factory.createMessage(nullptr, 100, telvo::Endpoint()));
}

struct RankingCase {
    // Order matters, because a tie goes to the earlier code.
    std::vector<int> codes;
    int best;
};

class ErrorRanking : public ::testing::TestWithParam<RankingCase> {};

TEST_P(ErrorRanking, TheMostTellingCodeWins) { EXPECT_EQ(GetParam().best, findBestErrorReason(GetParam().codes)); }

// Rows whose winner is not first prove a strictly higher score: {1000026, 1000011, 1} puts 1000011
// above 1000026, and {1000012, 0} puts success above a failure. Where the first code wins, a tie
// would pass as well. An empty list gives 1, the same as a list holding nothing but 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorRanking,
    ::testing::Values(
        RankingCase{{}, 1}, RankingCase{{1, 1}, 1},
        // Local "not found" beats a silent basestation, which the ranking does not know.
        RankingCase{{1000015, 1000023}, 1000015}, RankingCase{{1000009, 1000009}, 1000009},
        // A time limit with the local attempt refused and the remote one still running.
        RankingCase{{1000026, 1000011, 1}, 1000011}, RankingCase{{1000026, 1, 1}, 1000026},
        // Certificate failures rank with the other refusals, above the time limit.
        RankingCase{{1000026, 1000015, 1000013}, 1000013}, RankingCase{{1000026, 1, 1000014}, 1000014},
        RankingCase{{1000009, 1000014}, 1000014},
        // Equal scores: the first wins.
        RankingCase{{1000011, 1000020}, 1000011}, RankingCase{{1000009, 1000021, 1000033}, 1000009},
        RankingCase{{1000012, 0}, 0}, RankingCase{{1000034, 1000015}, 1000034}, RankingCase{{1000033, 1000023}, 1000033},
        RankingCase{{1000023, 1}, 1000023}));

TEST(ErrorRanking, OnlySuccessEndsAConnectAtOnce) {
    EXPECT_TRUE(isImediatelyEndReason(0));
    // A failed attempt must not end the connect while another may still succeed, so even specific
    // failures have to return false here.
    for (int code : {1, 1000009, 1000011, 1000015, 1000020, 1000021, 1000027, 1000034, 1000023}) {
        EXPECT_FALSE(isImediatelyEndReason(code)) << code;
    }
}

TEST(LocalAttempt, ErrorCodesMapToEventCodes) {
    // 18, 0 and 99 share 1000009, the result for numbers without an event code of their own. Note
    // that 0 maps to an error here, not to success.
    const std::vector<std::pair<int, int>> table{{16, 1000015}, {23, 1000026}, {24, 1000021}, {25, 1000011},
                                                 {26, 1000020}, {31, 1000033}, {32, 1000029}, {33, 1000034},
                                                 {34, 1000030}, {35, 1000031}, {36, 1000032}, {18, 1000009},
                                                 {0, 1000009},  {99, 1000009}};
    for (const auto& row : table) EXPECT_EQ(row.second, mapLocalConnectError(row.first)) << row.first;
}

struct IdCase {
    const char* certificateId;
    const char* deviceId;
    bool accepted;
};

class CertificateId : public ::testing::TestWithParam<IdCase> {};

TEST_P(CertificateId, MatchesTheDeviceOnlyWithinItsGroup) {
    const auto& c = GetParam();
    // The certificate's id comes first, and it is the side that carries the wildcard in these
    // rows.
    EXPECT_EQ(c.accepted, ClientPeerConnectAutomata::certificateIdMatches(c.certificateId, c.deviceId))
        << c.certificateId << " for " << c.deviceId;
}

// A leading "*." needs at least one character before the rest: "a.devices.test" leaves "a" in
// front of ".devices.test", while ".devices.test" leaves nothing. More than one label may stand
// there, as in "x.y". Without a wildcard the comparison is exact, including case. Two empty ids
// are equal and still refused. The last row shows that an address is matched as plain text.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateId,
    ::testing::Values(IdCase{"lamp-1", "lamp-1", true}, IdCase{"lamp-1", "Lamp-1", false},
                      IdCase{"lamp-1", "lamp-10", false}, IdCase{"*.devices.test", "a.devices.test", true},
                      IdCase{"*.devices.test", "x.y.devices.test", true},
                      // The group itself, or a name that only shares the last characters, is not in it.
                      IdCase{"*.devices.test", ".devices.test", false}, IdCase{"*.devices.test", "evildevices.test", false},
                      IdCase{"*devices.test", "evildevices.test", false}, IdCase{"*", "lamp-1", false},
                      IdCase{"*.", "lamp.", false}, IdCase{"", "", false}, IdCase{"lamp-1", "", false},
                      IdCase{"*.0.0.1", "127.0.0.1", true}));

}  // namespace
