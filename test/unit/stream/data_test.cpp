// Writing, sending, receiving, reading, acknowledgements, SACK pairs and window edges.
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace streamtest;

namespace {

// Each pair is half-open, the same form the engine reports: {32, 34} stands for segments 32 and
// 33, and {31, 32} for 31 alone.
telvo_stream_sack_data sackOf(std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
    telvo_stream_sack_data s{};
    for (auto& p : pairs) {
        s.pairs[s.count].start = p.first;
        s.pairs[s.count].end = p.second;
        s.count++;
    }
    return s;
}

}  // namespace

// Segments are cut at the negotiated 1400 bytes, so 3000 bytes become 1400 + 1400 + 200, and the
// short tail leaves without waiting for more data. The log of sent packets is cleared after
// connecting so that index 0 is the first data segment.
TEST(StreamData, WriteCutsSegmentsAndSendsThemWithinTheWindow) {
    Endpoint a(makeConfig(1400, 100)), b(makeConfig(1400, 100));
    connect(a, b);
    a.sent.clear();
    EXPECT_EQ(a.write(bytes(3000)), 3000u);
    ASSERT_EQ(a.sent.size(), 3u);
    EXPECT_EQ(a.sent[0].data.size(), 1400u);
    EXPECT_EQ(a.sent[1].data.size(), 1400u);
    EXPECT_EQ(a.sent[2].data.size(), 200u);
    EXPECT_EQ(a.sent[0].seq, 11u);
    // The window stays; the segments in flight count against it.
    EXPECT_EQ(utelvo_cwnd_get(&a.tcb()), 10u);
    EXPECT_EQ(a.tcb().flightSize, 3);
    exchange(a, b);
    EXPECT_EQ(b.readAll(), bytes(3000));
}

TEST(StreamData, WriteStopsAtThePeersWindow) {
    auto e = acceptedStream();
    // With the window's end moved down to the next number to be written, there is no room for even
    // one segment.
    e->tcb().advertisedWindowEnd = e->tcb().xmitSeq;
    // Preset to an error so that the OK expected below must have been written by the call. A full
    // window is no failure: the write takes 0 bytes and reports OK, unlike a stream that cannot be
    // written at all.
    utelvo_stream_hint hint = UTELVO_STREAM_ARG_ERROR;
    EXPECT_EQ(utelvo_stream_write(&e->s, "x", 1, &hint), 0u);
    EXPECT_EQ(hint, UTELVO_STREAM_OK);
    EXPECT_EQ(utelvo_stream_can_write(&e->s, &hint), 0u);
}

// The endpoint was never connected. The result is 0 as for a full window, so only the hint tells
// the two cases apart.
TEST(StreamData, WriteOnAStreamThatIsNotWriteable) {
    Endpoint e(makeConfig(100, 8));
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    EXPECT_EQ(utelvo_stream_write(&e.s, "x", 1, &hint), 0u);
    EXPECT_EQ(hint, UTELVO_STREAM_RW_ERROR);
}

// On an accepted stream the peer's data starts at 11 and the stream's own at 30. The arguments of
// window() are type, sequence number, acknowledgement and advertised window, so an acknowledgement
// of 30 here confirms nothing new.
TEST(StreamData, OutOfOrderSegmentsMakeSackPairsThenJoin) {
    auto e = acceptedStream();
    // Segment 12 arrives while 11 is missing: the cumulative acknowledgement has to stay at 11,
    // and 12 can only be reported as the pair 12 to 13.
    e->deliverWindow(window(TELVO_WIN_ACK, 12, 30, 8), vec("second"));
    ASSERT_FALSE(e->sent.empty());
    const Packet& ack = e->sent.back();
    EXPECT_EQ(ack.type, TELVO_WIN_ACK);
    EXPECT_EQ(ack.ack, 11u);
    ASSERT_EQ(ack.sack.count, 1);
    EXPECT_EQ(ack.sack.pairs[0].start, 12u);
    EXPECT_EQ(ack.sack.pairs[0].end, 13u);
    // Data behind a gap cannot be read yet, so no readable event may be raised until 11 has filled
    // it.
    EXPECT_FALSE(e->takeEvents() & TELVO_STREAM_EV_READABLE);
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec("first "));
    // Filling the gap moves the in-order edge over both segments at once, from 11 to 13, which
    // leaves nothing to report in SACK pairs.
    EXPECT_EQ(e->tcb().recvInOrderNext, 13u);
    EXPECT_TRUE(e->takeEvents() & TELVO_STREAM_EV_READABLE);
    EXPECT_EQ(e->sent.back().sack.count, 0);
    EXPECT_EQ(e->readAll(), "first second");
}

TEST(StreamData, AtMostFourSackPairsNewestFirst) {
    auto e = acceptedStream();
    // The receive window of eight covers 11 to 18, so these four segments, each with a gap before
    // it, are as many separate ranges as it can hold.
    for (uint32_t seq : {12u, 14u, 16u, 18u}) e->deliverWindow(window(TELVO_WIN_ACK, seq, 30, 8), vec("x"));
    telvo_stream_sack_data sack{};
    ASSERT_TRUE(utelvo_stream_create_sack_pairs(&e->s, &sack));
    ASSERT_EQ(sack.count, 4);
    EXPECT_EQ(sack.pairs[0].start, 18u);
    EXPECT_EQ(sack.pairs[3].start, 12u);
    // Segment 13 closes the gap between 12 and 14, so their two pairs merge into 12 to 15 and
    // three remain. The merged pair stays last although 13 arrived latest: the order goes by
    // sequence number, not by arrival.
    e->deliverWindow(window(TELVO_WIN_ACK, 13, 30, 8), vec("y"));
    ASSERT_TRUE(utelvo_stream_create_sack_pairs(&e->s, &sack));
    EXPECT_EQ(sack.count, 3);
    EXPECT_EQ(sack.pairs[2].start, 12u);
    EXPECT_EQ(sack.pairs[2].end, 15u);
}

TEST(StreamData, WithoutWsrfUnreadDataIsAcknowledgedOnEveryCheck) {
    auto e = acceptedStream(false);
    EXPECT_EQ(e->tcb().cfg.enableWSRF, 0);
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec("abc"));
    size_t before = e->sent.size();
    // Nothing has been read yet, so each check repeats the acknowledgement, still at 11. Once the
    // data is consumed it moves to 12 and a further check sends nothing.
    e->check(false);
    e->check(false);
    ASSERT_EQ(e->sent.size(), before + 2);
    EXPECT_EQ(e->sent.back().ack, 11u);
    EXPECT_EQ(e->readAll(), "abc");
    EXPECT_EQ(e->sent.back().ack, 12u);
    before = e->sent.size();
    e->check(false);
    EXPECT_EQ(e->sent.size(), before);
}

TEST(StreamData, WithWsrfAFullWindowReopenedIsAcknowledgedAtOnce) {
    auto e = acceptedStream(true);
    // Eight unread segments, 11 to 18, fill the window, so the last acknowledgement carries 19
    // with a window of 0. A peer that sees 0 has to stop sending.
    for (uint32_t seq = 11; seq < 19; ++seq) e->deliverWindow(window(TELVO_WIN_ACK, seq, 30, 8), vec("z"));
    EXPECT_EQ(e->sent.back().advertisedWindow, 0);
    EXPECT_EQ(e->sent.back().ack, 19u);
    size_t before = e->sent.size();
    const uint8_t* data = nullptr;
    utelvo_stream_hint hint;
    ASSERT_EQ(utelvo_stream_read(&e->s, &data, &hint), 1u);
    // Each segment holds one byte, so consuming one byte frees a whole slot. The window going from
    // 0 to 1 must be announced here, without waiting for a check, or the peer would stay stopped.
    ASSERT_TRUE(utelvo_stream_ack(&e->s, data, 1, &hint));
    ASSERT_EQ(e->sent.size(), before + 1);
    EXPECT_EQ(e->sent.back().advertisedWindow, 1);
}

TEST(StreamData, ConsumingMoreThanOfferedIsRefused) {
    auto e = acceptedStream();
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec("abcd"));
    const uint8_t* data = nullptr;
    utelvo_stream_hint hint;
    ASSERT_EQ(utelvo_stream_read(&e->s, &data, &hint), 4u);
    // Both refusals must leave the stream as it was: five bytes are more than the four offered,
    // and data + 1 is not where the offered data begins. The valid call after them still finds all
    // four bytes.
    EXPECT_FALSE(utelvo_stream_ack(&e->s, data, 5, &hint));
    EXPECT_FALSE(utelvo_stream_ack(&e->s, data + 1, 1, &hint));
    ASSERT_TRUE(utelvo_stream_ack(&e->s, data, 2, &hint));
    // Two of four bytes are consumed, so the segment is not finished and recvNext stays on it. The
    // next read starts in its middle.
    EXPECT_EQ(e->tcb().recvNext, 11u);
    EXPECT_EQ(e->readAll(), "cd");
    char buf[4];
    EXPECT_EQ(utelvo_stream_read_buf(&e->s, buf, 0, &hint), 0u);
    EXPECT_EQ(hint, UTELVO_STREAM_ARG_ERROR);
    EXPECT_EQ(utelvo_stream_read_buf(&e->s, nullptr, 4, &hint), 0u);
    EXPECT_EQ(hint, UTELVO_STREAM_ARG_ERROR);
}

TEST(StreamData, AckBeyondWhatWasSentStopsAtTheLastSent) {
    auto e = acceptedStream();
    e->write(bytes(250));  // 30, 31, 32
    ASSERT_EQ(e->tcb().xmitLastSent, 33u);
    clearLog();
    // An acknowledgement of 40 covers numbers never sent. It is cut back to 33, the number after
    // the last sent segment, so 30 to 32 count as delivered and the stream becomes writable again.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 40, 8));
    EXPECT_EQ(e->tcb().xmitFirst, 33u);
    EXPECT_TRUE(logged("trying to ack segment which has not been sent yet"));
    EXPECT_TRUE(e->takeEvents() & TELVO_STREAM_EV_WRITABLE);
}

TEST(StreamData, DuplicateAcksMarkTheFirstSegmentAndCutTheWindowOnce) {
    auto e = acceptedStream();
    // With the old threshold at 100, the 6 expected below shows that the cut is taken from the
    // window and not from the threshold.
    e->tcb().ssThreshold = 100;
    e->write(bytes(400));  // 30..33
    ASSERT_EQ(e->tcb().flightSize, 4);
    size_t before = e->sent.size();
    // A bare acknowledgement of 30, the oldest segment in flight, confirms nothing new and counts
    // as a duplicate. The third one marks segment 30 as lost.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8));
    EXPECT_EQ(e->tcb().retransPending, 0u);
    // Two are still reordering, not loss: nothing is sent again yet.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8));
    EXPECT_EQ(e->tcb().retransPending, 0u);
    EXPECT_EQ(e->s.statistics.fastRetransmits, 0u);
    EXPECT_EQ(e->sent.size(), before);
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8));
    // 0.7 of the window of eight, as no path model exists yet.
    EXPECT_EQ(e->tcb().ssThreshold, 6);
    EXPECT_EQ(utelvo_cwnd_get(&e->tcb()), 6u);
    EXPECT_EQ(e->s.statistics.fastRetransmits, 1u);
    // The fast retransmission leaves at once.
    ASSERT_EQ(e->sent.size(), before + 1);
    EXPECT_EQ(e->sent.back().seq, 30u);
    // A fourth duplicate belongs to the same loss, so it must not count as another fast
    // retransmission.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8));
    EXPECT_EQ(e->s.statistics.fastRetransmits, 1u);
}

// All four segments carry the same send time, so time cannot show that 30 left before the others.
// The SACK pairs for 31 and then for 32 and 33 must be enough to mark it.
TEST(StreamData, LaterSegmentsAcknowledgedTwiceMarkAnEarlierOneSentInTheSameTick) {
    auto e = acceptedStream();
    e->write(bytes(400));  // 30..33, all sent within one millisecond
    size_t before = e->sent.size();
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), {}, nullptr);
    telvo_stream_sack_data s1 = sackOf({{31, 32}});
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), {}, &s1);
    telvo_stream_sack_data s2 = sackOf({{32, 34}});
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), {}, &s2);
    EXPECT_EQ(e->s.statistics.fastRetransmits, 1u);
    ASSERT_GT(e->sent.size(), before);
    // Indexed from the old count, not from the back, because other segments may follow the
    // repeated one.
    EXPECT_EQ(e->sent[before].seq, 30u);
    EXPECT_EQ(e->sent[before].data.size(), 100u);
}

// When the transport itself is reliable, a repeat would only add a duplicate. The time-out is
// still counted and still doubles the next one, but no packet leaves.
TEST(StreamData, ReliableConnectionTimeoutResendsNothing) {
    auto e = acceptedStream();
    e->reliable = true;
    e->write(bytes(100));
    size_t before = e->sent.size();
    uint16_t rto = e->tcb().rto;
    advance(rto);
    e->check(true);
    EXPECT_EQ(e->sent.size(), before);
    EXPECT_EQ(e->tcb().rto, 2 * rto);
    EXPECT_EQ(e->s.statistics.timeouts, 1u);
}

TEST(StreamData, TimeoutResendsEverySegmentInFlight) {
    auto e = acceptedStream();
    e->write(bytes(300));
    size_t before = e->sent.size();
    advance(e->tcb().rto);
    e->check(true);
    // One segment of room after a time-out: the oldest goes first, the rest as acknowledgements return.
    ASSERT_EQ(e->sent.size(), before + 1);
    EXPECT_EQ(e->sent.back().seq, 30u);
    // Acknowledging 30 grows the window in slow start from one segment to two, so 31 and 32 go out
    // together.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 31, 8));
    ASSERT_EQ(e->sent.size(), before + 3);
    EXPECT_EQ(e->sent[before + 1].seq, 31u);
    EXPECT_EQ(e->sent[before + 2].seq, 32u);
}

// A receive slot holds a buffer only while it holds unread data: the engine takes it when a
// segment arrives and gives it back when the application has consumed the segment whole.
TEST(StreamData, ReceiveSlotsHoldBuffersOnlyForUnreadData) {
    auto e = acceptedStream();
    auto buffers = [&] {
        int n = 0;
        for (uint32_t i = 0; i < e->tcb().cfg.recvWinSize; ++i) n += e->tcb().recvBuffers[i].data != nullptr;
        return n;
    };
    EXPECT_EQ(buffers(), 0);
    e->deliverWindow(window(TELVO_WIN_ACK, 12, 30, 8), vec("second"));
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec("first "));
    EXPECT_EQ(buffers(), 2);
    // Half of the first segment consumed: its buffer stays until the rest is read.
    utelvo_stream_hint hint = UTELVO_STREAM_ARG_ERROR;
    const uint8_t* data = nullptr;
    ASSERT_EQ(telvo_stream_tcb_read(&e->s, &data, &hint), 6u);
    // Three bytes of "first " are consumed, so "st " is left in the slot and is read before
    // "second".
    ASSERT_TRUE(telvo_stream_tcb_ack(&e->s, data, 3));
    EXPECT_EQ(buffers(), 2);
    EXPECT_EQ(e->readAll(), "st second");
    EXPECT_EQ(buffers(), 0);
}

TEST(StreamData, SegmentsOutsideTheWindowAreNotStored) {
    auto e = acceptedStream();
    clearLog();
    // The window of eight starting at 11 ends at 18, so 19 is the first number outside it and 18
    // the last one inside. recvMax holds the highest number stored, not the one after it.
    e->deliverWindow(window(TELVO_WIN_ACK, 19, 30, 8), vec("far"));
    EXPECT_TRUE(logged("Bad seq: 19"));
    EXPECT_EQ(e->tcb().recvMax, 11u);
    e->deliverWindow(window(TELVO_WIN_ACK, 18, 30, 8), vec("edge"));
    EXPECT_EQ(e->tcb().recvMax, 18u);
}

TEST(StreamData, RetransmittedConsumedDataIsAcknowledgedAgain) {
    auto e = acceptedStream();
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec("abc"));
    EXPECT_EQ(e->readAll(), "abc");
    size_t before = e->sent.size();
    // A peer repeats 11 when the acknowledgement for it was lost. It has to be told 12 again, even
    // though the data was read long ago, or it would go on repeating.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec("abc"));
    ASSERT_EQ(e->sent.size(), before + 1);
    EXPECT_EQ(e->sent.back().ack, 12u);
}

TEST(StreamData, OversizedSegmentIsDropped) {
    // A peer that sends more than the negotiated size must not overrun the receive slot.
    auto e = acceptedStream(true, 100);
    clearLog();
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec(bytes(101)));
    EXPECT_EQ(e->tcb().recvInOrderNext, 11u);
    EXPECT_TRUE(logged("larger than the negotiated 100"));
    // The limit includes the negotiated size itself. The dropped segment left nothing behind, so
    // number 11 is still free for a correct one.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8), vec(bytes(100)));
    EXPECT_EQ(e->readAll(), bytes(100));
}

TEST(StreamData, SendFailureIsRetriedLater) {
    auto e = acceptedStream();
    e->sendFails = true;
    // The write succeeds although the send fails, because the bytes stay in the send ring.
    // xmitLastSent is the number after the last segment sent, so it stays at 30 until the check
    // sends that segment.
    EXPECT_EQ(e->write(bytes(100)), 100u);
    EXPECT_EQ(e->tcb().xmitLastSent, 30u);
    e->sendFails = false;
    e->check(false);
    EXPECT_EQ(e->tcb().xmitLastSent, 31u);
    EXPECT_EQ(e->sent.back().seq, 30u);
}
