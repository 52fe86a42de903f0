// Congestion window, round-trip estimate, time-outs and statistics.
#include "scripted_host.h"
#include "utelvo/utelvo_stream_internal.h"

#include <gtest/gtest.h>

using namespace streamtest;

namespace {

struct CcFixture : ::testing::Test {
    telvo_stream_s s{};
    telvo_stream_xmit_segment slot{};
    void SetUp() override {
        utelvo_stream_init_data_structure(&s);
        s.maxRetransmissionTime = 16000;
        s.tcb.cfg = makeConfig(1400, 8);
        utelvo_stream_congestion_control_init(&s.tcb);
        s.tcb.advertisedWindowEnd = 1000;
        slot.xstate = B_SENT;
    }
    void sample(uint32_t ms) {
        slot.sentStamp = now() - ms;
        utelvo_stream_update_congestion_control_receive_stats(&s, &slot);
    }
    // A round of `ms` that sent `sent` and saw `delivered` segments arrive ends now.
    void round(uint32_t ms, uint32_t delivered, uint32_t sent) {
        s.tcb.roundStamp = now() - ms;
        s.tcb.roundEnd = 50;
        s.tcb.roundDelivered = s.tcb.roundSent = 0;
        s.tcb.deliveredTotal = delivered;
        s.tcb.sentTotal = sent;
        s.tcb.highestDelivered = 50;
        utelvo_stream_congestion_control_after_ack(&s.tcb);
    }
    // A 40 ms path delivering half a segment per ms (one product: 20 segments) whose first round
    // has set the window at the model, 40 segments; `ring` segments of send ring.
    void modelPath(uint32_t ring) {
        s.tcb.cfg = makeConfig(1400, ring);
        s.tcb.cwnd = 10u * 65536;
        sample(40);
        s.tcb.xmitFirst = s.tcb.xmitLastSent = 51;
        round(40, 20, 20);
    }
    // A loss episode over `sent` more segments, recovered at once.
    void lossEpisode(uint32_t sent) {
        s.tcb.xmitLastSent += sent;
        utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
        s.tcb.xmitFirst = s.tcb.recoveryPoint;
        utelvo_stream_congestion_control_after_ack(&s.tcb);
    }
};

}  // namespace

TEST_F(CcFixture, InitialValues) {
    // Ten segments, but never more than the send ring holds.
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 8u);
    EXPECT_EQ(s.tcb.ssThreshold, 8);
    EXPECT_EQ(s.tcb.srtt, 1000u);
    EXPECT_EQ(s.tcb.rto, 1000);
    EXPECT_EQ(s.tcb.firstRttSample, 1);
    s.tcb.cfg = makeConfig(1400, 100);
    utelvo_stream_congestion_control_init(&s.tcb);
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 10u);
}

TEST_F(CcFixture, RoundTripSamples) {
    sample(100);
    EXPECT_EQ(s.tcb.srtt, 100u);
    EXPECT_EQ(s.tcb.rttVar, 50u);
    EXPECT_EQ(s.tcb.rto, 300);  // srtt + 4 rttVar
    sample(200);
    EXPECT_EQ(s.tcb.rttVar, 62u);
    EXPECT_EQ(s.tcb.srtt, 112u);
    EXPECT_EQ(s.tcb.rto, 360);
    EXPECT_EQ(s.tcb.minRtt, 100u);
    // A steady short path: the time-out does not go below its floor.
    for (int i = 0; i < 40; ++i) sample(10);
    EXPECT_EQ(s.tcb.rto, 200);
    EXPECT_EQ(s.tcb.minRtt, 10u);
}

TEST_F(CcFixture, RtoCeiling) {
    sample(5500);
    EXPECT_EQ(s.tcb.rto, 16000);
}

TEST_F(CcFixture, TimeoutsDoubleTheTimeOut) {
    const uint16_t expected[] = {2000, 4000, 8000, 16000, 16000};
    for (uint16_t rto : expected) {
        EXPECT_FALSE(utelvo_stream_congestion_control_timeout(&s));
        EXPECT_EQ(s.tcb.rto, rto);
    }
    EXPECT_EQ(s.statistics.timeouts, 5u);
}

TEST_F(CcFixture, SlowStartAddsOneSegmentPerAcknowledgedSegment) {
    s.tcb.cwnd = 3u * 65536;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 4u * 65536);
}

TEST_F(CcFixture, CongestionAvoidanceGrowsOneSegmentPerWindow) {
    s.tcb.cfg = makeConfig(1400, 100);
    s.tcb.ssThreshold = 2;
    s.tcb.cwnd = 10u * 65536;
    for (int i = 0; i < 10; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_GT(s.tcb.cwnd, 10u * 65536 + 60000);
    EXPECT_LT(s.tcb.cwnd, 11u * 65536 + 100);
}

TEST_F(CcFixture, WindowNeverPastTheSendRing) {
    s.tcb.cwnd = 8u * 65536;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 8u * 65536);
}

TEST_F(CcFixture, OneCutPerLossEpisodeAndNoGrowthDuringIt) {
    s.tcb.cfg = makeConfig(1400, 100);
    s.tcb.cwnd = 20u * 65536;
    s.tcb.xmitFirst = 100;
    s.tcb.xmitLastSent = 120;
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 14);  // 0.7 of the window
    EXPECT_EQ(s.tcb.cwnd, 14u * 65536);
    EXPECT_EQ(s.tcb.lossRecovery, 1);
    EXPECT_EQ(s.tcb.recoveryPoint, 120u);
    // A second loss among the segments sent before the episode began cuts nothing more.
    s.tcb.xmitLastSent = 125;
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 14);
    EXPECT_EQ(s.tcb.cwnd, 14u * 65536);
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 14u * 65536);
    // A partial acknowledgement keeps the episode; one past its start ends it.
    s.tcb.xmitFirst = 119;
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.lossRecovery, 1);
    s.tcb.xmitFirst = 120;
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.lossRecovery, 0);
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 10);
}

TEST_F(CcFixture, FirstRetransmissionOfAnEpisodeLeavesWhateverTheWindow) {
    s.tcb.cwnd = 4u * 65536;
    s.tcb.flightSize = 8;
    s.tcb.retransPending = 1;
    EXPECT_FALSE(utelvo_stream_congestion_control_can_send(&s.tcb));
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_TRUE(utelvo_stream_congestion_control_can_send(&s.tcb));
    utelvo_stream_congestion_control_on_sent(&s.tcb);
    EXPECT_FALSE(utelvo_stream_congestion_control_can_send(&s.tcb));
}

TEST_F(CcFixture, TimeoutRestartsFromOneSegmentAndCutsOncePerEpisode) {
    s.tcb.cfg = makeConfig(1400, 100);
    s.tcb.cwnd = 10u * 65536;
    utelvo_stream_congestion_control_timeout(&s);
    EXPECT_EQ(s.tcb.ssThreshold, 7);
    EXPECT_EQ(s.tcb.cwnd, 65536u);
    EXPECT_EQ(s.tcb.lossRecovery, 2);
    // The repeat is lost too: the threshold stays, the window restarts again.
    s.tcb.cwnd = 3u * 65536;
    utelvo_stream_congestion_control_timeout(&s);
    EXPECT_EQ(s.tcb.ssThreshold, 7);
    EXPECT_EQ(s.tcb.cwnd, 65536u);
    // After a time-out the window grows in slow start again.
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 2u * 65536);
}

TEST_F(CcFixture, PathModelCapsTheWindowAndEveryLossEpisodeStillCutsIt) {
    // One round: 20 segments delivered in 40 ms, half a segment per ms.
    modelPath(200);
    EXPECT_EQ(s.tcb.bandwidth, 32768u);
    // The first slow start takes the measured window at once: 2 x 0.5 segments/ms x 40 ms.
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 40u);
    // Three loss episodes in a row: each cuts to 0.7, and the model gives nothing back.
    for (uint32_t cut : {28u, 20u, 14u}) {
        SCOPED_TRACE(cut);
        s.tcb.xmitLastSent += 10;
        utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
        EXPECT_EQ(utelvo_cwnd_get(&s.tcb), cut);
        s.tcb.xmitFirst = s.tcb.recoveryPoint;
        utelvo_stream_congestion_control_after_ack(&s.tcb);
        ASSERT_EQ(s.tcb.lossRecovery, 0);
        EXPECT_EQ(s.tcb.cwnd, cut * 65536u);
    }
    // While the round trip shows a queue (10 ms over the path's 40), delivery raises it again one
    // segment per segment up to the measured product (20), then one per window up to the model.
    s.tcb.previousRoundMinRtt = 50;
    for (int i = 0; i < 6; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 20u * 65536);
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_GT(s.tcb.cwnd, 20u * 65536);
    EXPECT_LT(s.tcb.cwnd, 21u * 65536);
    // A path that delivers less lowers the window at once.
    s.tcb.bandwidth = s.tcb.previousBandwidth = 8192;
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.cwnd, 10u * 65536);
    // A time-out goes to the loss window, and the next acknowledgement adds one segment, not
    // the model's window.
    utelvo_stream_congestion_control_timeout(&s);
    EXPECT_EQ(s.tcb.cwnd, 65536u);
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.cwnd, 2u * 65536);
}

// Beside a flow that keeps the bottleneck's queue full every round trip is longer than the
// smallest one, so the stream's window must carry more than twice its measured product to hold
// its share: the ceiling leaves a quarter more than what the stream delivers per smoothed round
// trip, and a round that delivers less (the other flow took more) lowers the window no further.
TEST_F(CcFixture, BesideAFlowHoldingTheQueueTheWindowGrowsPastTheModel) {
    modelPath(400);
    ASSERT_EQ(utelvo_cwnd_get(&s.tcb), 40u);
    // Slow start ends on a loss; the queue shows in every round trip from then on.
    lossEpisode(40);
    ASSERT_EQ(s.tcb.lossRecovery, 0);
    ASSERT_EQ(utelvo_cwnd_get(&s.tcb), 28u);
    for (int i = 0; i < 40; ++i) sample(120);
    ASSERT_GE(s.tcb.srtt, 110u);
    s.tcb.previousRoundMinRtt = 120;
    s.tcb.newestDeliveredStamp = now();
    s.tcb.newestDeliveredRtt = 120;
    // Each window's worth of acknowledgements adds one segment, past the model's 40 as below it,
    // up to 5/4 of 0.5 segments per ms over the smoothed round trip (about 70).
    struct Step {
        uint32_t from, to;
    };
    for (const Step step : {Step{28, 29}, Step{39, 40}, Step{40, 41}, Step{60, 61}}) {
        SCOPED_TRACE(step.from);
        s.tcb.cwnd = step.from * 65536u;
        for (uint32_t i = 0; i < step.from; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
        EXPECT_GE(s.tcb.cwnd, step.to * 65536u - 65536u / 8);
        EXPECT_LE(s.tcb.cwnd, step.to * 65536u);
        utelvo_stream_congestion_control_after_ack(&s.tcb);
        EXPECT_LE(s.tcb.cwnd, step.to * 65536u);
        EXPECT_GE(s.tcb.cwnd, step.to * 65536u - 65536u / 8);
    }
    const uint32_t ceiling = static_cast<uint32_t>(32768ull * s.tcb.srtt * 5 / 4);
    s.tcb.cwnd = ceiling - 65536;
    for (int i = 0; i < 200; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, ceiling);
    // A round that delivered a quarter of a segment per ms (the other flow's share grew) lowers
    // the window to 5/4 of that over the round trip, not to twice the product at the smallest
    // round trip (20).
    s.tcb.bandwidth = s.tcb.previousBandwidth = 16384;
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.cwnd, static_cast<uint32_t>(16384ull * s.tcb.srtt * 5 / 4));
    EXPECT_GT(utelvo_cwnd_get(&s.tcb), 30u);
}

// Alone on a path the stream's own queue lengthens the round trip: its window is then its
// delivery rate times that round trip, so a ceiling of 5/4 of rate x round trip never binds.
// The round trip it counts is at most three of the smallest, and on a deep queue the window
// stops at 5/4 x rate x 3 x the smallest round trip (75 here) instead of filling the queue.
TEST_F(CcFixture, AloneOnADeepQueueTheCeilingStopsTheWindow) {
    modelPath(400);
    ASSERT_EQ(utelvo_cwnd_get(&s.tcb), 40u);
    lossEpisode(40);
    ASSERT_EQ(s.tcb.lossRecovery, 0);
    s.tcb.roundEnd = s.tcb.highestDelivered + 100000;  // no round ends: the rate stays measured
    for (int i = 0; i < 20000; ++i) {
        // Every segment above one product waits in the queue: 2 ms each at 0.5 segments per ms.
        const uint32_t rtt = 2 * utelvo_cwnd_get(&s.tcb);
        s.tcb.srtt = s.tcb.previousRoundMinRtt = s.tcb.newestDeliveredRtt = rtt;
        s.tcb.newestDeliveredStamp = now();
        utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
        utelvo_stream_congestion_control_after_ack(&s.tcb);
    }
    EXPECT_GE(utelvo_cwnd_get(&s.tcb), 74u);
    EXPECT_LE(utelvo_cwnd_get(&s.tcb), 75u);
}

// A random loss on a path without a queue: the window is cut, then every delivered segment adds
// one up to the model, so that losses that keep coming do not leave the path idle. As soon as
// the round trip shows a queue, growth above one product is one segment per window again.
TEST_F(CcFixture, WithoutAQueueDeliveryRegainsTheModelOneSegmentPerSegment) {
    modelPath(200);
    ASSERT_EQ(utelvo_cwnd_get(&s.tcb), 40u);
    ASSERT_EQ(s.tcb.previousRoundMinRtt, 40u);
    const auto episode = [&] {
        lossEpisode(10);
        ASSERT_EQ(s.tcb.lossRecovery, 0);
    };
    episode();
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 28u);
    for (int i = 0; i < 11; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 39u * 65536);
    // Never past the model.
    for (int i = 0; i < 3; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 40u * 65536);
    // 4 ms over the path's 40 is no queue yet (the threshold is 5); 5 ms is, shown by the last
    // whole round or by the newest segment delivered.
    s.tcb.previousRoundMinRtt = 44;
    episode();
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 28u);
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 29u * 65536);
    s.tcb.newestDeliveredStamp = now();
    s.tcb.newestDeliveredRtt = 45;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_GT(s.tcb.cwnd, 29u * 65536);
    EXPECT_LT(s.tcb.cwnd, 30u * 65536);
    s.tcb.newestDeliveredRtt = 44;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_GT(s.tcb.cwnd, 30u * 65536);
    EXPECT_LT(s.tcb.cwnd, 31u * 65536);
    s.tcb.previousRoundMinRtt = 45;
    const uint32_t before = s.tcb.cwnd;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_GT(s.tcb.cwnd, before);
    EXPECT_LT(s.tcb.cwnd, 31u * 65536);
}

TEST_F(CcFixture, DeliveryRateNeverAboveTheSendRateOfTheRound) {
    // A repair lets one acknowledgement report 60 segments in a round that sent 20.
    round(40, 60, 20);
    EXPECT_EQ(s.tcb.bandwidth, 32768u);
}

TEST_F(CcFixture, PathTooShortForTheClockHasNoModel) {
    s.tcb.cfg = makeConfig(1400, 200);
    s.tcb.cwnd = 10u * 65536;
    sample(4);
    round(4, 40, 40);
    EXPECT_EQ(s.tcb.bandwidth, 10u * 65536);
    // 2 x 10 segments/ms x 4 ms would be 80: the 4 ms are not measured finely enough to use.
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 10u);
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 7);
}

TEST_F(CcFixture, SlowStartEndsWhenTheRoundTripGrows) {
    s.tcb.cfg = makeConfig(1400, 200);
    s.tcb.ssThreshold = 200;
    s.tcb.previousRoundMinRtt = 40;
    s.tcb.roundStamp = now();
    s.tcb.roundEnd = 1000;
    for (int i = 0; i < 8; ++i) sample(44);  // 4 ms more: not yet
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 200);
    s.tcb.cwnd = 30u * 65536;
    s.tcb.roundMinRtt = 0xffffffffu;
    for (int i = 0; i < 8; ++i) sample(46);
    utelvo_stream_congestion_control_after_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 30);
}

TEST(StreamStats, Accumulators) {
    telvo_stream_stat_time t{};
    utelvo_stream_stats_observe_time(&t, 0);
    EXPECT_EQ(t.min, 0u);
    EXPECT_EQ(t.max, 0u);
    utelvo_stream_stats_observe_time(&t, 7);
    EXPECT_EQ(t.min, 7u);
    EXPECT_EQ(t.max, 7u);
    utelvo_stream_stats_observe_time(&t, 3);
    utelvo_stream_stats_observe_time(&t, 9);
    EXPECT_EQ(t.min, 3u);
    EXPECT_EQ(t.max, 9u);
    EXPECT_EQ(utelvo_stream_stats_get_time_avg(&t), 19u / 4);
    t.sum = 2147483649u;
    t.count = 10;
    utelvo_stream_stats_observe_time(&t, 1);
    EXPECT_EQ(t.sum, 1073741824u + 1);
    EXPECT_EQ(t.count, 6u);

    telvo_stream_stat_uint16 u{};
    EXPECT_EQ(utelvo_stream_stats_get_uint16_avg(&u), 0u);
    utelvo_stream_stats_observe_uint16(&u, 5);
    utelvo_stream_stats_observe_uint16(&u, 2);
    EXPECT_EQ(u.min, 2);
    EXPECT_EQ(u.max, 5);
}

TEST(StreamStats, TransferFillsTheStatistics) {
    Endpoint a(makeConfig(1000, 16)), b(makeConfig(1000, 16));
    connect(a, b);
    a.write(bytes(5000));
    settle(a, b);
    EXPECT_EQ(b.readAll(), bytes(5000));
    settle(a, b);
    telvo_stream_statistics st{};
    EXPECT_EQ(utelvo_stream_get_stats(&a.s, &st), 0);
    EXPECT_EQ(st.bytesWritten, 5000u);
    EXPECT_EQ(st.writeCalls, 1u);
    EXPECT_GE(st.packetsSent, 6u);
    EXPECT_EQ(st.xmitPacketSize, 1000u);
    EXPECT_EQ(st.recvWinSize, 16u);
    EXPECT_GE(st.flightSizeMax, 1u);
    telvo_stream_statistics rs{};
    utelvo_stream_get_stats(&b.s, &rs);
    EXPECT_EQ(rs.bytesReceived, 5000u);
    EXPECT_GE(rs.readCalls, 5u);
}
