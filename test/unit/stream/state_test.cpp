// The state machine as a table: a stream brought into a state by a scripted peer, one window or
// timer event, then the state reached and the packets sent.
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <memory>

using namespace streamtest;

namespace {

// The default arguments of makeConfig fill in the rest: 12 retransmissions and a 1000 ms time-out.
// The rows of the timer table and the retry counts further down depend on both.
const telvo_stream_config kCfg = makeConfig(1400, 8);

// The scripted peer is an initiator: its SYN has seq 10, its first data would be 11; the stream
// under test accepts and numbers from 30.
std::unique_ptr<Endpoint> bring(uint32_t target) {
    auto e = std::make_unique<Endpoint>(kCfg);
    Endpoint& a = *e;
    if (target == ST_IDLE) return e;
    if (target == ST_SYN_SENT) {
        a.open();
        a.check();
        return e;
    }
    a.deliverWindow(synWindow(10, kCfg));
    // The SYN alone sends nothing. This check sends the SYN|ACK, so a stream brought to
    // ST_SYN_RCVD or beyond already has one packet in `sent`.
    a.check();
    if (target == ST_SYN_RCVD) return e;
    a.deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8));
    if (target == ST_OPEN) return e;
    if (target == ST_CLOSED_ABORTED) {
        a.deliverWindow(window(TELVO_WIN_RST, 11, 30));
        return e;
    }
    // Here the peer closes first. Its FIN at 11 takes up a sequence number, so its next window
    // carries 12, and an ack of 31 covers our own FIN at 30.
    if (target == ST_CLOSE_WAIT || target == ST_LAST_ACK || target == ST_CLOSED) {
        a.deliverWindow(window(TELVO_WIN_FIN_ACK, 11, 30));
        if (target == ST_CLOSE_WAIT) return e;
        utelvo_stream_close(&a.s);
        a.check();
        if (target == ST_LAST_ACK) return e;
        a.deliverWindow(window(TELVO_WIN_ACK, 12, 31, 8));
        return e;
    }
    utelvo_stream_close(&a.s);
    a.check();  // our FIN: seq 30
    if (target == ST_FIN_WAIT_1) return e;
    // The peer's FIN still acknowledges 30, so it left before our FIN arrived and the two closes
    // cross. With an ack of 31 the same FIN would lead to ST_TIME_WAIT.
    if (target == ST_CLOSING) {
        a.deliverWindow(window(TELVO_WIN_FIN_ACK, 11, 30));
        return e;
    }
    a.deliverWindow(window(TELVO_WIN_ACK, 11, 31, 8));
    if (target == ST_FIN_WAIT_2) return e;
    // A target without a branch of its own also ends up here. The two table tests assert the state
    // reached before they go on, so such a row fails there instead of testing the wrong state.
    a.deliverWindow(window(TELVO_WIN_FIN_ACK, 11, 31));  // TIME_WAIT
    return e;
}

// PrintTo writes an event as its number, from SYN as 0 to ACK_WRONG as 8, so inserting one in the
// middle renumbers the printed rows.
enum Event { SYN, SYN_ACK, ACK, FIN, FIN_OLD_ACK, FIN_OUT_OF_RANGE, FIN_REPEATED, RST, ACK_WRONG };

// Builds the window from the stream's current numbers, so that one event fits whatever state
// bring() reached. In ST_FIN_WAIT_1, for instance, `own` is 31 and covers our FIN, which is why a
// plain ACK moves the stream on, while ACK_WRONG with 36 acknowledges something never sent.
telvo_win_info make(Event ev, Endpoint& a) {
    uint32_t next = a.tcb().recvNext, own = a.tcb().xmitSeq;
    switch (ev) {
    case SYN: return synWindow(10, kCfg);
    case SYN_ACK: {
        telvo_win_info w = synWindow(30, kCfg);
        w.type = TELVO_WIN_SYN_ACK;
        w.ack = 11;
        // A stream in ST_SYN_RCVD opens on an acknowledgement of its own SYN|ACK, so both numbers
        // come from the stream. The 30 and 11 set above suit a stream that sent the SYN itself.
        if (a.state() == ST_SYN_RCVD) w.seq = next, w.ack = own;
        return w;
    }
    case ACK: return window(TELVO_WIN_ACK, next, own, 8);
    case ACK_WRONG: return window(TELVO_WIN_ACK, next, own + 5, 8);
    case FIN: return window(TELVO_WIN_FIN_ACK, next, own);
    // While our FIN is unacknowledged, xmitFirst is still 30, so this FIN says nothing about ours
    // and drives the simultaneous close.
    case FIN_OLD_ACK: return window(TELVO_WIN_FIN_ACK, next, a.tcb().xmitFirst);
    // The window is 8 segments, so 1000 past the next expected number lies far outside it.
    case FIN_OUT_OF_RANGE: return window(TELVO_WIN_FIN_ACK, next + 1000, own);
    // The number is fixed because recvNext has moved on to 12 once the peer's FIN at 11 was taken.
    // Using `next` here would make a new FIN, not a repeated one.
    case FIN_REPEATED: return window(TELVO_WIN_FIN_ACK, 11, own);
    case RST: return window(TELVO_WIN_RST, next, own);
    }
    return {};
}

// `sent` lists what goes out while the window is handled, without a check() afterwards. That is
// why a SYN in ST_IDLE has an empty list although the stream then owes a SYN|ACK.
struct Row {
    uint32_t from;
    Event event;
    uint32_t to;
    std::vector<std::string> sent;
};

// Apart from ST_SYN_SENT, the states past ST_IDLE are reached as the acceptor, so the ST_OPEN row
// for a repeated SYN|ACK also runs on an accepted stream.
const Row kRows[] = {
    {ST_IDLE, SYN, ST_SYN_RCVD, {}},
    {ST_IDLE, ACK, ST_IDLE, {}},
    {ST_IDLE, RST, ST_CLOSED_ABORTED, {}},
    {ST_SYN_SENT, SYN_ACK, ST_OPEN, {"ACK"}},
    {ST_SYN_SENT, ACK, ST_SYN_SENT, {}},
    {ST_SYN_SENT, RST, ST_CLOSED_ABORTED, {}},
    {ST_SYN_RCVD, ACK, ST_OPEN, {}},
    {ST_SYN_RCVD, SYN_ACK, ST_OPEN, {}},
    {ST_SYN_RCVD, ACK_WRONG, ST_SYN_RCVD, {}},
    {ST_SYN_RCVD, SYN, ST_SYN_RCVD, {}},
    {ST_SYN_RCVD, FIN, ST_CLOSED, {}},
    {ST_OPEN, ACK, ST_OPEN, {}},
    {ST_OPEN, FIN, ST_CLOSE_WAIT, {"ACK"}},
    // A FIN outside the receive window is not the end of the peer's data.
    {ST_OPEN, FIN_OUT_OF_RANGE, ST_OPEN, {}},
    {ST_OPEN, SYN, ST_OPEN, {}},
    {ST_OPEN, RST, ST_CLOSED_ABORTED, {}},
    // Our handshake ACK was lost and the acceptor repeats its SYN|ACK: answer it.
    {ST_OPEN, SYN_ACK, ST_OPEN, {"ACK"}},
    {ST_FIN_WAIT_1, ACK, ST_FIN_WAIT_2, {}},
    {ST_FIN_WAIT_1, ACK_WRONG, ST_FIN_WAIT_1, {}},
    // Simultaneous close: the peer's FIN is acknowledged and ours repeated at once.
    {ST_FIN_WAIT_1, FIN_OLD_ACK, ST_CLOSING, {"FIN|ACK", "ACK"}},
    {ST_FIN_WAIT_1, FIN, ST_TIME_WAIT, {"ACK"}},
    {ST_FIN_WAIT_1, FIN_OUT_OF_RANGE, ST_FIN_WAIT_1, {}},
    {ST_FIN_WAIT_2, FIN, ST_TIME_WAIT, {"ACK"}},
    {ST_FIN_WAIT_2, FIN_OUT_OF_RANGE, ST_FIN_WAIT_2, {}},
    {ST_CLOSING, ACK, ST_TIME_WAIT, {}},
    // A FIN repeated because our ACK of it got lost is answered, not turned into an error.
    {ST_TIME_WAIT, FIN_REPEATED, ST_TIME_WAIT, {"ACK"}},
    {ST_TIME_WAIT, SYN, ST_TIME_WAIT, {}},
    // A late duplicate reached a peer that has closed and drew an RST: the close stays orderly.
    {ST_TIME_WAIT, RST, ST_TIME_WAIT, {}},
    {ST_CLOSE_WAIT, FIN_REPEATED, ST_CLOSE_WAIT, {"ACK"}},
    {ST_CLOSE_WAIT, ACK, ST_CLOSE_WAIT, {}},
    {ST_LAST_ACK, ACK, ST_CLOSED, {}},
    {ST_LAST_ACK, ACK_WRONG, ST_LAST_ACK, {}},
    {ST_LAST_ACK, RST, ST_CLOSED_ABORTED, {}},
    {ST_CLOSED, ACK, ST_CLOSED, {"RST"}},
    {ST_CLOSED, RST, ST_CLOSED_ABORTED, {}},
    {ST_CLOSED_ABORTED, RST, ST_CLOSED_ABORTED, {}},
    {ST_CLOSED_ABORTED, ACK, ST_CLOSED_ABORTED, {"RST"}},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// row type. Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << telvo_stream_tcb_state_name(r.from) << " event " << r.event << " -> " << telvo_stream_tcb_state_name(r.to);
}

class StreamStateTable : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(StreamStateTable, WindowEvent) {
    const Row& row = GetParam();
    auto e = bring(row.from);
    ASSERT_EQ(e->state(), row.from) << telvo_stream_tcb_state_name(row.from);
    e->take();
    // `sent` still holds the packets of the way into the state, so the comparison starts at this
    // mark. It is an index because an iterator would be invalidated when the vector grows.
    size_t before = e->sent.size();
    e->deliverWindow(make(row.event, *e));
    // Comparing names instead of numbers makes a failure show both states in words.
    EXPECT_STREQ(telvo_stream_state_name(&e->s), telvo_stream_tcb_state_name(row.to));
    std::vector<Packet> out(e->sent.begin() + static_cast<long>(before), e->sent.end());
    EXPECT_EQ(typeNames(out), row.sent);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamStateTable, ::testing::ValuesIn(kRows));

// `after` counts from the moment the state was reached, as bring() does not move the clock.
struct TimerRow {
    uint32_t from;
    uint64_t after;
    uint32_t to;
    std::vector<std::string> sent;
};

// With the 1000 ms time-out of kCfg a repeat is due at exactly 1000, and ST_TIME_WAIT ends at 2 *
// 1000: 1999 still holds it, 2000 closes it.
const TimerRow kTimerRows[] = {
    {ST_SYN_SENT, 1000, ST_SYN_SENT, {"SYN"}},
    {ST_SYN_RCVD, 1000, ST_SYN_RCVD, {"SYN|ACK"}},
    {ST_FIN_WAIT_1, 1000, ST_FIN_WAIT_1, {"FIN|ACK"}},
    {ST_LAST_ACK, 1000, ST_LAST_ACK, {"FIN|ACK"}},
    {ST_CLOSING, 1000, ST_CLOSING, {"FIN|ACK"}},
    // TIME_WAIT lasts twice the retransmission time-out, not just until the next check.
    {ST_TIME_WAIT, 0, ST_TIME_WAIT, {}},
    {ST_TIME_WAIT, 1999, ST_TIME_WAIT, {}},
    {ST_TIME_WAIT, 2000, ST_CLOSED, {}},
    {ST_OPEN, 1000, ST_OPEN, {}},
    {ST_CLOSED, 5000, ST_CLOSED, {}},
};

void PrintTo(const TimerRow& r, std::ostream* os) {
    *os << telvo_stream_tcb_state_name(r.from) << " +" << r.after << "ms -> " << telvo_stream_tcb_state_name(r.to);
}

class StreamTimerTable : public ::testing::TestWithParam<TimerRow> {};

TEST_P(StreamTimerTable, TimedCheck) {
    const TimerRow& row = GetParam();
    auto e = bring(row.from);
    ASSERT_EQ(e->state(), row.from);
    size_t before = e->sent.size();
    // The clock jumps once and one check follows, so a row sees a single timer step, such as one
    // repeated SYN.
    advance(row.after);
    e->check(true);
    EXPECT_STREQ(telvo_stream_state_name(&e->s), telvo_stream_tcb_state_name(row.to));
    std::vector<Packet> out(e->sent.begin() + static_cast<long>(before), e->sent.end());
    EXPECT_EQ(typeNames(out), row.sent);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamTimerTable, ::testing::ValuesIn(kTimerRows));

TEST(StreamState, CloseBeforeOpenClosesWithoutSending) {
    for (uint32_t from : {ST_IDLE, ST_SYN_SENT, ST_SYN_RCVD}) {
        auto e = bring(from);
        // Two of these streams have already sent a SYN or SYN|ACK, so the count must stay the same
        // rather than be zero.
        size_t before = e->sent.size();
        EXPECT_TRUE(utelvo_stream_close(&e->s));
        EXPECT_EQ(e->state(), ST_CLOSED);
        EXPECT_EQ(e->sent.size(), before);
        EXPECT_TRUE(e->takeEvents() & TELVO_STREAM_EV_CLOSED);
    }
}

TEST(StreamState, ForceCloseSendsRstOnce) {
    auto e = bring(ST_OPEN);
    size_t before = e->sent.size();
    EXPECT_TRUE(utelvo_stream_force_close(&e->s));
    // The repeated call still reports success but sends nothing, so the count below grows by one,
    // not two.
    EXPECT_TRUE(utelvo_stream_force_close(&e->s));
    EXPECT_EQ(e->state(), ST_CLOSED_ABORTED);
    ASSERT_EQ(e->sent.size(), before + 1);
    EXPECT_EQ(e->sent.back().type, TELVO_WIN_RST);
    EXPECT_EQ(e->sent.back().seq, e->tcb().xmitSeq);
}

TEST(StreamState, QueriesAndNames) {
    auto e = bring(ST_CLOSE_WAIT);
    // The peer has ended its direction in ST_CLOSE_WAIT but ours still carries data, so the stream
    // counts as open and writeable. ST_FIN_WAIT_2 below is the reverse: we have ended ours and may
    // only read.
    EXPECT_TRUE(utelvo_stream_is_open(&e->s));
    EXPECT_TRUE(utelvo_stream_is_writeable(&e->s));
    EXPECT_FALSE(utelvo_stream_is_closed(&e->s));
    EXPECT_TRUE(e->takeEvents() & TELVO_STREAM_EV_RECV_END);
    EXPECT_STREQ(telvo_stream_tcb_state_name(12), "w???");
    auto f = bring(ST_FIN_WAIT_2);
    EXPECT_TRUE(utelvo_stream_is_open(&f->s));
    EXPECT_FALSE(utelvo_stream_is_writeable(&f->s));
}

TEST(StreamState, SynRetriesThenAbortedOnce) {
    // Exhausted handshake: aborted (so every waiting call completes), released once, then silent.
    Endpoint a(makeConfig(1400, 8, true, 12));
    a.open();
    // The SYNs leave at 0, 1000 and so on up to 12000 ms: the first one and 12 retransmissions.
    // The last advance brings the clock to 13000, where the next check finds the retries used up
    // and aborts.
    for (int i = 0; i < 13; ++i) {
        a.check();
        advance(1000);
    }
    EXPECT_EQ(typeNames(a.sent), std::vector<std::string>(13, "SYN"));
    EXPECT_EQ(a.state(), ST_SYN_SENT);
    a.check();
    EXPECT_EQ(a.state(), ST_CLOSED_ABORTED);
    EXPECT_TRUE(a.takeEvents() & TELVO_STREAM_EV_CLOSED);
    EXPECT_EQ(a.resets, 1);
    for (int i = 0; i < 5; ++i) {
        advance(1000);
        a.check();
    }
    EXPECT_EQ(a.resets, 1);
    EXPECT_EQ(a.sent.size(), 13u);
    utelvo_stream_hint hint;
    char buf[10];
    EXPECT_EQ(utelvo_stream_read_buf(&a.s, buf, sizeof buf, &hint), 0u);
    EXPECT_EQ(hint, UTELVO_STREAM_CLOSED);
    EXPECT_TRUE(utelvo_stream_close(&a.s));
}

TEST(StreamState, SynAckRetriesThenAbortedOnce) {
    auto e = bring(ST_SYN_RCVD);  // one SYN|ACK out
    // The clock moves before the check here because bring() has already sent the first SYN|ACK.
    // Twelve repeats make 13 packets, and the check one time-out later aborts.
    for (int i = 0; i < 12; ++i) {
        advance(1000);
        e->check();
    }
    EXPECT_EQ(e->sent.size(), 13u);
    advance(1000);
    e->check();
    EXPECT_EQ(e->state(), ST_CLOSED_ABORTED);
    EXPECT_EQ(e->resets, 1);
    advance(1000);
    e->check();
    EXPECT_EQ(e->resets, 1);
}

TEST(StreamState, NextEventIsTheHandshakeTimer) {
    Endpoint a(kCfg);
    a.open();
    // The call pulls a distant time closer when the stream has something due earlier. Right after
    // open() the SYN is due at once, so the result is now; once it is sent, the retransmission
    // timer sets the next time.
    uint64_t far = now() + 100000;
    telvo_stream_tcb_update_next_event(&a.s, &far);
    EXPECT_EQ(far, now());
    a.check();
    EXPECT_EQ(a.nextEvent(), now() + 1000);
}

TEST(StreamState, LossOfTheConnection) {
    // The two kinds of loss differ in what is still sent: on the close an open stream sends an
    // RST, on the release it aborts silently. A stream in ST_SYN_RCVD keeps its state and counts
    // one reset instead, and a closed stream is left alone.
    struct Case {
        uint32_t from;
        bool closed;  // telvo_stream_tcb_on_connection_closed, else ..._released
        uint32_t to;
        std::vector<std::string> sent;
        int resets;
    } cases[] = {
        {ST_SYN_RCVD, true, ST_SYN_RCVD, {}, 1},  {ST_OPEN, true, ST_CLOSED_ABORTED, {"RST"}, 0},
        {ST_OPEN, false, ST_CLOSED_ABORTED, {}, 0}, {ST_CLOSED, true, ST_CLOSED, {}, 0},
        {ST_FIN_WAIT_2, false, ST_CLOSED_ABORTED, {}, 0},
    };
    for (const auto& c : cases) {
        auto e = bring(c.from);
        size_t before = e->sent.size();
        if (c.closed)
            telvo_stream_tcb_on_connection_closed(&e->s);
        else
            telvo_stream_tcb_on_connection_released(&e->s);
        EXPECT_EQ(e->state(), c.to) << telvo_stream_tcb_state_name(c.from);
        std::vector<Packet> out(e->sent.begin() + static_cast<long>(before), e->sent.end());
        EXPECT_EQ(typeNames(out), c.sent) << telvo_stream_tcb_state_name(c.from);
        EXPECT_EQ(e->resets, c.resets) << telvo_stream_tcb_state_name(c.from);
    }
}
