// The retransmission schedule driven by a simulated clock.

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "comm/handshake/retransmission.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

// Runs a schedule against a clock that only moves when the test says so: each wait ends with a
// time-out, as when no answer ever comes. Returns the send times in milliseconds.
std::vector<uint64_t> sendTimes(Retransmission& r, bool jittered) {
    uint64_t now = 0;
    std::vector<uint64_t> sends{now};
    r.resetRetransmit();
    for (;;) {
        now += jittered ? r.jitteredInterval() : r.interval();
        if (!r.sendAfterTimeout()) break;
        sends.push_back(now);
    }
    return sends;
}

TEST(Retransmission, DoublesTwiceAndGivesUpAfterTheMaximum) {
    Retransmission r(2, 500, 4);
    test::ScopedCapture capture;
    Log::enableString("FACADE.debug", __FILE__, __LINE__);
    EXPECT_EQ((std::vector<uint64_t>{0, 500, 1500, 3500, 5500}), sendTimes(r, false));
    EXPECT_TRUE(capture->contains("Giving up, before retransmission no 4"));
    Log::enableString("FACADE.info", __FILE__, __LINE__);
    // The client's schedule with its defaults: 6 retransmissions from 500 ms.
    Retransmission client(2, 500, 6);
    EXPECT_EQ((std::vector<uint64_t>{0, 500, 1500, 3500, 5500, 7500, 9500}), sendTimes(client, false));
}

TEST(Retransmission, JitteredWaitsStayWithinAQuarter) {
    Retransmission r(2, 500, 4);
    const std::vector<uint64_t> plain{0, 500, 1500, 3500, 5500};
    for (int round = 0; round < 20; ++round) {
        const auto t = sendTimes(r, true);
        ASSERT_EQ(plain.size(), t.size());
        for (std::size_t i = 1; i < t.size(); ++i) {
            const uint64_t wait = t[i] - t[i - 1], base = plain[i] - plain[i - 1];
            EXPECT_GE(wait, base);
            EXPECT_LE(wait, base + base * 255 / 1024);
        }
    }
}

TEST(Retransmission, JitterBoundsAndLargeValues) {
    EXPECT_EQ(0u, Retransmission::jitter(0));
    EXPECT_EQ(1000u, Retransmission::jitter(1000, 0));
    EXPECT_EQ(1249u, Retransmission::jitter(1000, 255));
    for (int i = 0; i < 50; ++i) {
        const uint32_t j = Retransmission::jitter(1000);
        EXPECT_GE(j, 1000u);
        EXPECT_LE(j, 1249u);
    }
    // Above 2^24 the product is formed the other way round so that it does not overflow.
    EXPECT_EQ(0xF0000000u + 255u * (0xF0000000u >> 10), Retransmission::jitter(0xF0000000u, 255));
}

TEST(Retransmission, DoublingStopsNearTheTopOfTheRange) {
    Retransmission r(10, 858993459u, 3);
    r.resetRetransmit();
    ASSERT_TRUE(r.sendAfterTimeout());
    EXPECT_EQ(1717986918u, r.interval());
    ASSERT_TRUE(r.sendAfterTimeout());
    EXPECT_EQ(1717986918u, r.interval());
    // A schedule without retransmissions gives up at the first time-out.
    Retransmission none(2, 999999999u, 0);
    none.resetRetransmit();
    EXPECT_FALSE(none.sendAfterTimeout());
}

}  // namespace
}  // namespace telvo
