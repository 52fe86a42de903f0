// Faults of the plain algorithm, each shown by a case that fails on it.
#include "scripted_host.h"

#include <gtest/gtest.h>

using namespace streamtest;

// The 250 bytes go out as three segments (100, 100 and 50) with the FIN behind them. settle()
// moves packets but no time, so b is left in ST_FIN_WAIT_1 because a withholds the
// acknowledgement, not because a packet is still under way.
TEST(StreamMend, FinIsAcknowledgedOnceTheDataBeforeItWasRead) {
    Endpoint a(makeConfig(100, 8, true)), b(makeConfig(100, 8, true));
    connect(a, b);
    b.write(bytes(250));
    utelvo_stream_close(&b.s);
    settle(a, b);
    EXPECT_EQ(a.state(), ST_CLOSE_WAIT);
    EXPECT_EQ(b.state(), ST_FIN_WAIT_1);  // the FIN waits for the reader
    utelvo_stream_hint hint;
    EXPECT_EQ(a.readAll(&hint), bytes(250));
    EXPECT_EQ(hint, UTELVO_STREAM_RW_ERROR);
    ASSERT_FALSE(a.sent.empty());
    // No check() runs between the read and this line, so the read itself has to send the
    // acknowledgement. It is finSent + 1 because a FIN takes up one sequence number.
    EXPECT_EQ(a.sent.back().ack, b.tcb().finSent + 1);
    settle(a, b);
    EXPECT_EQ(b.state(), ST_FIN_WAIT_2);
}

// The reader is the end that closed first, so the data reaches it in ST_FIN_WAIT_2. At 1400 bytes
// a segment, 5000 bytes make four: three full ones and one of 800.
TEST(StreamMend, FirstCloserKeepsTheDataReceivedBeforeThePeersFin) {
    Endpoint a(makeConfig(1400, 64, true)), b(makeConfig(1400, 64, true));
    connect(a, b);
    utelvo_stream_close(&a.s);
    a.check(false);
    settle(a, b);
    ASSERT_EQ(a.state(), ST_FIN_WAIT_2);
    const std::string payload = bytes(5000);
    EXPECT_EQ(b.write(payload), payload.size());
    utelvo_stream_close(&b.s);
    settle(a, b);
    // The reader pauses for ten seconds while the timers run.
    for (int i = 0; i < 20; ++i) {
        advance(500);
        a.check();
        b.check();
        settle(a, b);
    }
    // After ten seconds of timer runs b must have neither finished nor given up: its FIN stays
    // unacknowledged for as long as a has unread data.
    EXPECT_FALSE(utelvo_stream_is_closed(&b.s));
    utelvo_stream_hint hint;
    EXPECT_EQ(a.readAll(&hint), payload);
    EXPECT_EQ(hint, UTELVO_STREAM_RW_ERROR);
    settle(a, b);
    EXPECT_EQ(b.state(), ST_CLOSED);
    // b closes on the acknowledgement with no time passing, while a is given five seconds of timer
    // runs to get there.
    for (int i = 0; i < 5; ++i) {
        advance(1000);
        a.check();
    }
    EXPECT_EQ(a.state(), ST_CLOSED);
    // The end of the data stays reported after the stream closed.
    EXPECT_EQ(a.readAll(&hint), "");
    EXPECT_EQ(hint, UTELVO_STREAM_RW_ERROR);
}

TEST(StreamMend, HalfClosedReaderKeepsItsDataAndBothEndOrderly) {
    // The reader closes its sending side before reading what arrived: its FIN goes out and is
    // acknowledged, but the stream waits for the read before it acknowledges the peer's FIN.
    Endpoint a(makeConfig(100, 8, true)), b(makeConfig(100, 8, true));
    connect(a, b);
    b.write("tail");
    utelvo_stream_close(&b.s);
    settle(a, b);
    ASSERT_EQ(a.state(), ST_CLOSE_WAIT);
    utelvo_stream_close(&a.s);
    a.check(false);
    settle(a, b);
    EXPECT_EQ(a.state(), ST_TIME_WAIT);
    // b has received a's FIN but no acknowledgement of its own, hence ST_CLOSING and not
    // ST_TIME_WAIT.
    EXPECT_EQ(b.state(), ST_CLOSING);
    // Five seconds pass with "tail" unread, longer than the three after which
    // LostFinalAckIsAnsweredInTimeWait finds its stream closed. The data has to outlast that wait.
    for (int i = 0; i < 5; ++i) {
        advance(1000);
        a.check();
        b.check();
        settle(a, b);
    }
    utelvo_stream_hint hint;
    EXPECT_EQ(a.readAll(&hint), "tail");
    EXPECT_EQ(hint, UTELVO_STREAM_RW_ERROR);
    settle(a, b);
    for (int i = 0; i < 5; ++i) {
        advance(1000);
        a.check();
        b.check();
        settle(a, b);
    }
    EXPECT_EQ(a.state(), ST_CLOSED);
    EXPECT_EQ(b.state(), ST_CLOSED);
}

TEST(StreamMend, LostFinalAckIsAnsweredInTimeWait) {
    Endpoint a(makeConfig(100, 8)), b(makeConfig(100, 8));
    connect(a, b);
    utelvo_stream_close(&a.s);
    a.check(false);
    settle(a, b);
    ASSERT_EQ(a.state(), ST_FIN_WAIT_2);
    utelvo_stream_close(&b.s);
    b.check(false);
    exchange(b, a);
    ASSERT_EQ(a.state(), ST_TIME_WAIT);
    a.take();  // the final ACK is lost
    // One second is enough for b to repeat its FIN while a is still in ST_TIME_WAIT. a runs its
    // timer as well, yet its outbox below holds a single ACK, so that one answers the repeat.
    advance(1000);
    a.check();
    b.check();
    ASSERT_EQ(typeNames(b.outbox), std::vector<std::string>{"FIN|ACK"});
    exchange(b, a);
    ASSERT_EQ(typeNames(a.outbox), std::vector<std::string>{"ACK"});
    exchange(a, b);
    EXPECT_EQ(b.state(), ST_CLOSED);
    EXPECT_EQ(a.state(), ST_TIME_WAIT);
    advance(2000);
    a.check();
    EXPECT_EQ(a.state(), ST_CLOSED);
}

TEST(StreamMend, SegmentsBehindASelectivelyAcknowledgedFirstSlotAreResent) {
    auto e = acceptedStream();
    e->write(bytes(400));  // 30..33
    telvo_stream_sack_data sack{};
    sack.count = 1;
    // The end of a pair is exclusive: 31 to 33 covers 31 and 32 and leaves 33 outstanding.
    sack.pairs[0].start = 31;
    sack.pairs[0].end = 33;
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), {}, &sack);
    // Acknowledging 30 moves xmitFirst to 31, whose slot the SACK has already emptied. A resend
    // that looked at the first slot alone would find nothing there, and 33 would never go out
    // again.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 31, 8));
    ASSERT_EQ(e->tcb().xmitFirst, 31u);  // freed by the SACK; 33 is still out
    // Drops the SYN-ACK and the first transmissions, so that the counts below cover only what the
    // timer sends.
    e->sent.clear();
    advance(e->tcb().rto);
    e->check(true);
    ASSERT_EQ(e->sent.size(), 1u);
    EXPECT_EQ(e->sent[0].seq, 33u);
    // Never acknowledged: the stream gives up with an RST instead of waiting for ever.
    for (int i = 0; i < 40 && !utelvo_stream_is_closed(&e->s); ++i) {
        // The time-out is read afresh on each pass because it grows as resends fail. The limit of
        // 40 passes ends the loop even if the stream never closes.
        advance(e->tcb().rto);
        e->check(true);
    }
    EXPECT_EQ(e->state(), ST_CLOSED_ABORTED);
    EXPECT_EQ(e->sent.back().type, TELVO_WIN_RST);
    EXPECT_EQ(e->sent.size(), 14u);  // 13 resends of 33, then the RST
}

// One handshake with a single zeroed field: peer is the configuration carried by the SYN, own that
// of the endpoint receiving it.
struct ZeroCase {
    const char* what;
    telvo_stream_config peer;
    telvo_stream_config own;
};

class StreamZeroConfig : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(StreamZeroConfig, SynIsRefusedWithRst) {
    const ZeroCase& c = GetParam();
    Endpoint e(c.own);
    // The log is shared by the whole test program, so a refusal logged by an earlier case would
    // satisfy logged() below.
    clearLog();
    e.deliverWindow(synWindow(10, c.peer));
    EXPECT_EQ(e.state(), ST_CLOSED_ABORTED) << c.what;
    EXPECT_EQ(typeNames(e.sent), std::vector<std::string>{"RST"});
    EXPECT_TRUE(logged("refusing stream")) << c.what;
    EXPECT_EQ(e.resets, 1);
    // A second later the count is still one: the RST is not repeated and no SYN-ACK follows it.
    advance(1000);
    e.check();
    EXPECT_EQ(e.sent.size(), 1u);
}

// Works on a copy, so the caller's configuration keeps its value; the member pointer selects which
// 16-bit field becomes zero.
static telvo_stream_config with(telvo_stream_config c, uint16_t telvo_stream_config::*field) {
    c.*field = 0;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamZeroConfig,
    ::testing::Values(
        ZeroCase{"peer recvPacketSize", with(makeConfig(100, 8), &telvo_stream_config::recvPacketSize), makeConfig(100, 8)},
        ZeroCase{"peer recvWinSize", with(makeConfig(100, 8), &telvo_stream_config::recvWinSize), makeConfig(100, 8)},
        ZeroCase{"peer xmitPacketSize", with(makeConfig(100, 8), &telvo_stream_config::xmitPacketSize), makeConfig(100, 8)},
        ZeroCase{"peer xmitWinSize", with(makeConfig(100, 8), &telvo_stream_config::xmitWinSize), makeConfig(100, 8)},
        ZeroCase{"own recvWinSize", makeConfig(100, 8), with(makeConfig(100, 8), &telvo_stream_config::recvWinSize)},
        ZeroCase{"own xmitPacketSize", makeConfig(100, 8), with(makeConfig(100, 8), &telvo_stream_config::xmitPacketSize)}));

TEST(StreamMend, SynAckWithZeroWindowIsRefused) {
    Endpoint a(makeConfig(100, 8));
    a.open();
    a.check();
    telvo_win_info w = synWindow(30, with(makeConfig(100, 8), &telvo_stream_config::recvWinSize));
    // The type is changed only after synWindow() has encoded and decoded the configuration as a
    // SYN. This puts the zero window before the opening end, where the cases above test the
    // accepting one.
    w.type = TELVO_WIN_SYN_ACK;
    w.ack = 11;
    a.deliverWindow(w);
    EXPECT_EQ(a.state(), ST_CLOSED_ABORTED);
    EXPECT_EQ(a.sent.back().type, TELVO_WIN_RST);
}

TEST(StreamMend, HandshakeAckLostThenDataOpensTheAcceptor) {
    Endpoint a(makeConfig(100, 8)), b(makeConfig(100, 8));
    a.open();
    a.check();
    exchange(a, b);
    b.check();
    exchange(b, a);
    a.take();  // the ACK completing the handshake is lost
    ASSERT_EQ(b.state(), ST_SYN_RCVD);
    // The write sends at once, and its segment carries a's acknowledgement number like other
    // packets, which does the work of the lost ACK.
    a.write("hello");
    exchange(a, b);
    EXPECT_EQ(b.state(), ST_OPEN);
    EXPECT_EQ(b.readAll(), "hello");
}
