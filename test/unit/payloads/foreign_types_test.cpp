// The small value types the payloads read from the STUN analysis and the rendezvous.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "comm/framing/rendezvous_stats.h"
#include "util/stun/stun_result.h"

namespace telvo {
namespace {

using boost::asio::ip::address_v6;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;

// Prints through the type's own stream operator, so the tests compare exactly what a log line
// would show. It needs nothing but operator<< and therefore serves enums, endpoints and whole
// reports.
template <class T>
std::string text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST(StunEnumsTest, NamesAndNumbersForOtherValues) {
    EXPECT_EQ("BLOCKED", text(stun::StunMappingType::BLOCKED));
    EXPECT_EQ("PORT_DEPENDENT", text(stun::StunMappingType::PORT_DEPENDENT));
    // A value without a name prints as its number and not as an empty string or a wrong name.
    // Nine, and below zero and four, are such values for their enums.
    EXPECT_EQ("9", text(static_cast<stun::StunMappingType>(9)));
    EXPECT_EQ("PENDING", text(stun::StunFilteringType::PENDING));
    EXPECT_EQ("ADDRESS_DEPENDENT", text(stun::StunFilteringType::ADDRESS_DEPENDENT));
    EXPECT_EQ("0", text(static_cast<stun::StunFilteringType>(0)));
    EXPECT_EQ("UNPREDICTABLE", text(stun::Nat64Type::UNPREDICTABLE));
    EXPECT_EQ("4", text(static_cast<stun::Nat64Type>(4)));
}

// One set of DNS answers and what must be made of it. A null first means no answers at all, and
// prefix is "::" where no prefix is kept.
struct Nat64Case {
    const char* first;
    const char* second;  // null: a single answer
    bool present;
    bool predictable;
    const char* prefix;
    const char* printed;
};

class Nat64ResultTest : public ::testing::TestWithParam<Nat64Case> {};

TEST_P(Nat64ResultTest, BuildsAndPrints) {
    const Nat64Case& c = GetParam();
    std::vector<address_v6> answers;
    // Null entries are left out, so the constructor sees a vector of zero, one or two addresses.
    if (c.first) answers.push_back(make_address_v6(c.first));
    if (c.second) answers.push_back(make_address_v6(c.second));
    stun::Nat64TestResult r(answers);
    EXPECT_EQ(c.present, r.present);
    EXPECT_EQ(c.predictable, r.prefixPredictable);
    EXPECT_EQ(c.prefix, r.prefix.to_string());
    EXPECT_EQ(c.printed, text(r));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Nat64ResultTest,
    ::testing::Values(
        Nat64Case{nullptr, nullptr, false, false, "::", "No Nat64 available."},
        Nat64Case{"64:ff9b::c000:aa", nullptr, true, false, "::",
                  "Nat64 Present the Nat64 prefix is not predictable"},
        Nat64Case{"64:ff9b::c000:aa", "64:ff9b::c000:ab", true, true, "64:ff9b::",
                  "Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::"},
        // Different prefixes: the first answer's prefix is still kept.
        Nat64Case{"2001:db8:1::c000:aa", "2001:db8:2::c000:ab", true, false, "2001:db8:1::",
                  "Nat64 Present the Nat64 prefix is not predictable"},
        // The embedded address is not one of the well-known ones.
        Nat64Case{"64:ff9b::a00:1", "64:ff9b::a00:2", true, false, "64:ff9b::",
                  "Nat64 Present the Nat64 prefix is not predictable"}));

TEST(StunResultTest, DefaultsAndNat64Classification) {
    stun::StunResult r;
    EXPECT_EQ(stun::StunMappingType::BLOCKED, r.mappingType);
    EXPECT_EQ(stun::StunFilteringType::PENDING, r.filteringType);
    // Empty means not determined, which a plain bool could not tell from a firewall that was
    // looked for and not found.
    EXPECT_FALSE(r.missingRouterFirewall.has_value());
    EXPECT_EQ("0.0.0.0:0", text(r.mappedAddress));
    EXPECT_EQ(stun::Nat64Type::NOT_PRESENT, r.nat64Type());
    r.nat64.present = true;
    // The type is worked out from the two flags at each call and not stored, so changing a flag
    // shows at once. Presence is decisive: the prefix flag only chooses between unpredictable and
    // predictable.
    EXPECT_EQ(stun::Nat64Type::UNPREDICTABLE, r.nat64Type());
    r.nat64.prefixPredictable = true;
    EXPECT_EQ(stun::Nat64Type::PREDICTABLE, r.nat64Type());
    r.nat64.present = false;  // a prefix flag without NAT64 means nothing
    EXPECT_EQ(stun::Nat64Type::NOT_PRESENT, r.nat64Type());
}

TEST(StunResultTest, ReportListsServersInOrder) {
    stun::StunResult r;
    r.mappingType = stun::StunMappingType::INDEPENDENT;
    r.filteringType = stun::StunFilteringType::PORT_DEPENDENT;
    // The higher address goes in first and yet is printed second, so the order of the report comes
    // from the container and not from the order of insertion.
    r.knownStunServers.insert({make_address("192.0.2.9"), 3478});
    r.knownStunServers.insert({make_address("192.0.2.1"), 3478});
    r.fastestStunServer = {make_address("192.0.2.9"), 3478};
    r.dnsLatency = 12;
    r.udpLatency = 30;
    r.hairpin = true;
    r.localAddress = {make_address("10.0.0.2"), 40000};
    r.mappedAddress = {make_address("198.51.100.4"), 40000};
    EXPECT_EQ(
        "STUN client was examined with success and is P2P enabled\n"
        "Known STUN servers: \n"
        " - 192.0.2.1:3478\n"
        " - 192.0.2.9:3478\n"
        "Fastest responding STUN server : 192.0.2.9:3478\n"
        "DNS latency         : 12ms\n"
        "UDP latency         : 30ms\n"
        "Stun mapping type   : INDEPENDENT\n"
        "Stun filtering type : PORT_DEPENDENT\n"
        "Hairpin             : 1\n"
        "Generic nat alg     : 0\n"
        "Port preserving nat : 0\n"
        "Global IP Changes   : 0\n"
        "Local address                  : 10.0.0.2:40000\n"
        "Mapped address                 : 198.51.100.4:40000\n"
        "Mapped address changed address : 0.0.0.0:0\n"
        "Mapped address changed port    : 0.0.0.0:0\n"
        "No Nat64 available.\n",
        text(r));
    // The first report announced success with serverAnswered still false, since a proven mapping
    // settles the matter. Only with BLOCKED does that flag choose between the two failure
    // headlines.
    r.mappingType = stun::StunMappingType::BLOCKED;
    // No server answered: the report says so, not that the examination succeeded.
    EXPECT_EQ(0u, text(r).find("The STUN server did not answer: the client is not P2P enabled (is UDP blocked?)\n"));
    EXPECT_EQ(std::string::npos, text(r).find("success"));
    // Servers answered, but nothing they said proved a mapping of this client.
    r.serverAnswered = true;
    // A find result of 0 means that the text starts with this headline; anywhere else in the
    // report would not do.
    EXPECT_EQ(0u, text(r).find("STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n"));
}

TEST(RendezvousStatsTest, StartsZeroedAndPrints) {
    RendezvousStats s;
    EXPECT_EQ(0, s.portsOpened);
    EXPECT_TRUE(s.deviceAddress.is_v4());
    EXPECT_TRUE(s.deviceAddress.is_unspecified());
    // 70000 is more than 65535, so this count would come out wrong if the field were narrowed to
    // 16 bits.
    s.portsOpened = 70000;
    s.socketsOpened = 3;
    s.rendezvousType = 1;
    EXPECT_EQ("Rendezvous stats. Ports opened 70000, Sockets opened 3, rendezvous type 1", text(s));
}

}  // namespace
}  // namespace telvo
