// The framing factory: names, which transceivers a framing gets, and its refusals.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "comm/framing/framing_factory.h"
#include "support/log_capture.h"
#include "unit/framing/framing_fakes.h"
#include "unit/framing_xcv/fake_relay.h"

namespace telvo {
namespace {

struct IdCase {
    TSI tsi;
    const char* name;
    const char* id;
};

class FactoryId : public ::testing::TestWithParam<IdCase> {};

TEST_P(FactoryId, IsThePrintedTsiAndTheName) {
    EXPECT_EQ(GetParam().id, FramingFactory::makeId(GetParam().tsi, GetParam().name));
}

// An empty name must leave no blank after the closing bracket. The last case puts 2^32-1 and
// 2^64-1 into the first and third numbers, so a signed or narrower conversion would change the
// text.
INSTANTIATE_TEST_SUITE_P(Cases, FactoryId,
                         ::testing::Values(IdCase{TSI(1, 2, 3), "conn", "(1.2.3) conn"},
                                           IdCase{TSI(1, 2, 3), "", "(1.2.3)"},
                                           IdCase{TSI(4294967295u, 0, 18446744073709551615ull), "x",
                                                  "(4294967295.0.18446744073709551615) x"}));

// Each call builds a fresh pair and keeps only its client helper, so a sequence number set in one
// case cannot reach the next. Without the relay the fallback set stays empty.
FramingInputs inputs(bool tags, bool withRelay) {
    FramingInputs in;
    in.crypto = test::CryptoPair().client;
    in.tsi = TSI(1, 2, 3);
    in.peerSupportsTags = tags;
    if (withRelay) in.fallbacks.insert(boost::make_shared<test::FakeRelay>());
    return in;
}

struct FallbackCase {
    bool client, tags, relay;
    const char* line;
};

class FactoryFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FactoryFallback, MakesAFallbackFramingOrRefusesWithTheLine) {
    const FallbackCase c = GetParam();
    test::ScopedCapture log;
    test::ScopedAllLevels levels({Log::FRAMING});
    const FramingInputs in = inputs(c.tags, c.relay);
    auto framing = c.client ? FramingFactory::createClientFraming(in, "conn")
                            : FramingFactory::createServerFraming(in, "conn");
    // The relay flag doubles as the expected outcome: a framing exists exactly when the inputs
    // held a fallback. The tags flag changes only the expected line.
    EXPECT_EQ(c.relay, static_cast<bool>(framing));
    if (framing) {
        EXPECT_EQ(c.client, framing->clientRole());
        EXPECT_EQ("(1.2.3) conn", framing->name());
        framing->framingClose();
    }
    EXPECT_TRUE(log->contains(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryFallback,
    ::testing::Values(FallbackCase{true, false, false, "(1.2.3) conn No Transceiver created: fb=0"},
                      FallbackCase{false, false, false, "(1.2.3) connNo Transceiver created: fb=0"},
                      FallbackCase{true, false, true, "(1.2.3) conn Connecting using Standard Framing with no tags and TCP"},
                      FallbackCase{true, true, true, "(1.2.3) conn Connecting using Standard Framing with TAGs and TCP"},
                      FallbackCase{false, true, true, "(1.2.3) conn Connecting using Standard Framing with TAGs and TCP"}));

// Without known tag support no fallback joins the UDP candidate: its failure fails the framing.
TEST(FactoryMicro, NumbersFromThreeAndAddsAFallbackOnlyForATagCapableDevice) {
    for (bool tags : {false, true}) {
        FramingInputs in = inputs(tags, true);
        // Starting from 900 proves that creation itself sets the number to 3 rather than finding
        // it there.
        in.crypto->setNextSequence(900);
        auto udp = std::make_shared<test::FakeTransceiver>(5);
        auto framing = FramingFactory::createMicroFraming(in, "m", udp);
        ASSERT_TRUE(framing);
        EXPECT_EQ(3, in.crypto->nextSequence());
        EXPECT_TRUE(framing->clientRole());
        // The connect handler runs on this thread, and nothing happens if none was registered, so
        // creation must already have called asyncConnect. The state is read below without waiting,
        // so the failure has to take effect within this call.
        udp->verdict(false);
        auto packetFraming = std::dynamic_pointer_cast<PacketFraming>(framing);
        ASSERT_TRUE(packetFraming);
        // With tags the relay is still a candidate after the UDP failure, giving state 1; without
        // them nothing is left and the state is 3.
        EXPECT_EQ(tags ? 1 : 3, packetFraming->connectionState()) << tags;
        framing->framingClose();
    }
}

}  // namespace
}  // namespace telvo
