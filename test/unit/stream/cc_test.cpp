// Congestion window, round-trip estimate, time-outs and statistics.
#include "scripted_host.h"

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
};

}  // namespace

TEST_F(CcFixture, InitialValues) {
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 4u);
    EXPECT_EQ(s.tcb.ssThreshold, 8);
    EXPECT_EQ(s.tcb.srtt, 1000u);
    EXPECT_EQ(s.tcb.rto, 1000);
    EXPECT_EQ(s.tcb.firstRttSample, 1);
}

TEST_F(CcFixture, RoundTripSamples) {
    sample(100);
    EXPECT_EQ(s.tcb.srtt, 100u);
    EXPECT_EQ(s.tcb.rttVar, 50u);
    EXPECT_EQ(s.tcb.rto, 800);
    sample(200);
    EXPECT_EQ(s.tcb.rttVar, 62u);
    EXPECT_EQ(s.tcb.srtt, 112u);
    EXPECT_EQ(s.tcb.rto, 860);
}

TEST_F(CcFixture, RtoCeiling) {
    sample(5500);
    EXPECT_EQ(s.tcb.rto, 16000);
}

TEST_F(CcFixture, TimeoutsBackOff) {
    const uint16_t expected[] = {1500, 2250, 3375, 5062, 7593, 11389, 16000, 16000};
    for (uint16_t rto : expected) {
        EXPECT_FALSE(utelvo_stream_congestion_control_timeout(&s));
        EXPECT_EQ(s.tcb.rto, rto);
    }
    EXPECT_EQ(s.statistics.timeouts, 8u);
}

TEST_F(CcFixture, SlowStartAddsTwoSegments) {
    s.tcb.flightSize = 3;
    s.tcb.cwnd = 0;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 2u * 65536);
}

TEST_F(CcFixture, CongestionAvoidanceGrowsOneSegmentPerFlight) {
    // Four acknowledgements of a flight of four: four segments back plus one more.
    s.tcb.flightSize = 4;
    s.tcb.ssThreshold = 2;
    s.tcb.cwnd = 0;
    for (int i = 0; i < 4; ++i) utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 5u * 65536);
    s.tcb.flightSize = 10;
    s.tcb.cwnd = 0;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.cwnd, 65536u + 6553);
}

TEST_F(CcFixture, WindowNeverPastThePeersWindow) {
    s.tcb.xmitFirst = 997;
    s.tcb.cwnd = 10u * 65536;
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(utelvo_cwnd_get(&s.tcb), 3u);
}

TEST_F(CcFixture, TripleAckHalvesOnceAndCutsTheWindow) {
    s.tcb.flightSize = 12;
    s.tcb.cwnd = 9u * 65536;
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 6);
    EXPECT_EQ(s.tcb.cwnd, 65536u);
    EXPECT_EQ(s.tcb.lossRecovery, 1);
    s.tcb.flightSize = 4;
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 6);
    // During recovery each acknowledgement returns half a segment.
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, false);
    EXPECT_EQ(s.tcb.cwnd, 65536u + 32768);
    utelvo_stream_congestion_control_handle_ack(&s.tcb, &slot, true);
    EXPECT_EQ(s.tcb.lossRecovery, 0);
    s.tcb.flightSize = 5;
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s.tcb);
    EXPECT_EQ(s.tcb.ssThreshold, 2);
}

TEST_F(CcFixture, TimeoutRestartsFromOneSegmentWithHalfTheFlight) {
    s.tcb.flightSize = 10;
    s.tcb.cwnd = 7u * 65536;
    utelvo_stream_congestion_control_timeout(&s);
    EXPECT_EQ(s.tcb.ssThreshold, 5);
    EXPECT_EQ(s.tcb.cwnd, 65536u);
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
