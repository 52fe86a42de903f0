// Loss recovery over a scripted link with a 40 ms round trip: which segments are sent again and
// when, and how often the window is cut.
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace streamtest;

namespace {

class Recovery : public ::testing::Test {
protected:
    Endpoint a{makeConfig(100, 64)}, b{makeConfig(100, 64)};

    void SetUp() override {
        connect(a, b);
        // One segment across: the sender learns the 40 ms round trip.
        a.write(bytes(100));
        forward();
        back();
        b.readAll();
        a.sent.clear();
    }
    // Half a round trip later the receiver gets a's packets, except the data segments in drop.
    void forward(const std::set<uint32_t>& drop = {}) {
        advance(20);
        for (const Packet& p : a.take())
            if (p.data.empty() || !drop.count(p.seq)) b.deliver(p);
    }
    // Half a round trip later a gets the receiver's acknowledgements.
    void back() {
        advance(20);
        exchange(b, a);
    }
    // Data segments a sent from index `from` of its record on.
    std::vector<uint32_t> dataSent(size_t from = 0) const {
        std::vector<uint32_t> seqs;
        for (size_t i = from; i < a.sent.size(); ++i)
            if (!a.sent[i].data.empty()) seqs.push_back(a.sent[i].seq);
        return seqs;
    }
    uint32_t cuts() const { return a.s.tcb.ssThresholdStats.count; }
};

}  // namespace

TEST_F(Recovery, InitialWindowIsTenSegments) {
    Endpoint c(makeConfig(100, 64)), d(makeConfig(100, 64));
    connect(c, d);
    c.sent.clear();
    c.write(bytes(2000));
    size_t data = std::count_if(c.sent.begin(), c.sent.end(), [](const Packet& p) { return !p.data.empty(); });
    EXPECT_EQ(data, 10u);
}

TEST_F(Recovery, TwoLossesInOneWindowAreResentUnderOneCut) {
    const uint32_t first = a.tcb().xmitSeq;  // ten segments sent in one tick: first .. first + 9
    a.write(bytes(1000));
    ASSERT_EQ(dataSent().size(), 10u);
    const uint32_t cutsBefore = cuts();
    forward({first + 2, first + 8});
    back();
    // Segments of the same tick arrived: the holes are lost once they have been out for that
    // round trip and the reordering allowance; the stream asks to be woken then.
    EXPECT_TRUE(dataSent(10).empty());
    const uint64_t due = a.nextEvent();
    EXPECT_EQ(due, now() + 10);
    setNow(due);
    a.check(true);
    EXPECT_EQ(dataSent(10), (std::vector<uint32_t>{first + 2, first + 8}));
    EXPECT_EQ(cuts(), cutsBefore + 1);
    EXPECT_EQ(a.tcb().lossRecovery, 1);
    forward();
    back();
    EXPECT_EQ(a.tcb().xmitFirst, first + 10);
    EXPECT_EQ(a.tcb().lossRecovery, 0);
    EXPECT_EQ(cuts(), cutsBefore + 1);
    EXPECT_EQ(a.s.statistics.timeouts, 0u);
    EXPECT_EQ(b.readAll(), bytes(1000));
}

TEST_F(Recovery, PartialAcknowledgementResendsTheNextHoleAtOnce) {
    const uint32_t first = a.tcb().xmitSeq;
    a.write(bytes(1000));  // first .. first + 9
    std::vector<Packet> wire = a.take();
    advance(5);
    a.write(bytes(100, 'z'));  // first + 10, the last of the flight
    for (const Packet& p : a.take()) wire.push_back(p);
    advance(15);
    for (const Packet& p : wire)
        if (p.seq != first + 2 && p.seq != first + 10) b.deliver(p);
    back();
    setNow(a.nextEvent());
    a.check(true);
    const uint32_t cutsBefore = cuts();
    ASSERT_EQ(dataSent(11), std::vector<uint32_t>{first + 2});
    // Nothing sent after the last segment has arrived: it is not known lost yet. The repeat's
    // acknowledgement stops at it, sent long before the repeat: it goes at once, under the same cut.
    size_t mark = a.sent.size();
    forward();
    back();
    EXPECT_EQ(a.tcb().xmitFirst, first + 10);
    EXPECT_EQ(dataSent(mark), std::vector<uint32_t>{first + 10});
    EXPECT_EQ(cuts(), cutsBefore);
    EXPECT_EQ(a.s.statistics.timeouts, 0u);
    forward();
    back();
    EXPECT_EQ(b.readAll(), bytes(1000) + bytes(100, 'z'));
}

TEST_F(Recovery, HoleOfASmallFlightIsResentWithoutWaitingForTheTimeOut) {
    // Three segments written 15 ms apart; the first is lost: too few follow it for three
    // acknowledgements, but the later ones were sent well after it.
    const uint32_t first = a.tcb().xmitSeq;
    a.write(bytes(100));
    std::vector<Packet> wire = a.take();
    advance(15);
    a.write(bytes(100, 'x'));
    advance(15);
    a.write(bytes(100, 'y'));
    for (const Packet& p : a.take()) wire.push_back(p);
    advance(5);
    for (const Packet& p : wire)
        if (p.seq != first) b.deliver(p);
    back();
    EXPECT_EQ(dataSent(3), std::vector<uint32_t>{first});
    EXPECT_EQ(a.s.statistics.timeouts, 0u);
    forward();
    back();
    EXPECT_EQ(b.readAll(), bytes(100) + bytes(100, 'x') + bytes(100, 'y'));
}

TEST_F(Recovery, EveryHoleOfAWindowIsResentAtOnce) {
    a.tcb().cwnd = 30u * 65536;
    const uint32_t first = a.tcb().xmitSeq;
    a.write(bytes(3000));
    ASSERT_EQ(dataSent().size(), 30u);
    const std::set<uint32_t> lost = {first + 3, first + 9, first + 15, first + 21};
    const uint32_t cutsBefore = cuts();
    forward(lost);
    back();
    setNow(a.nextEvent());
    a.check(true);
    std::vector<uint32_t> resent = dataSent(30);
    EXPECT_EQ(std::set<uint32_t>(resent.begin(), resent.end()), lost);
    EXPECT_EQ(resent.size(), lost.size());
    EXPECT_EQ(cuts(), cutsBefore + 1);
    forward();
    back();
    EXPECT_EQ(a.tcb().xmitFirst, first + 30);
    EXPECT_EQ(b.readAll(), bytes(3000));
}

TEST_F(Recovery, SelectivelyAcknowledgedSegmentsLetNewDataOutBeforeALossIsDeclared) {
    const uint32_t first = a.tcb().xmitSeq;
    a.tcb().ssThreshold = 4;
    a.tcb().cwnd = 4u * 65536;
    EXPECT_EQ(a.write(bytes(600)), 500u);  // four go, one waits for room
    ASSERT_EQ(dataSent().size(), 4u);
    forward({first});
    advance(20);
    std::vector<Packet> acks = b.take();
    ASSERT_EQ(acks.size(), 3u);
    a.deliver(acks[0]);
    // One later segment arrived: the waiting segment may leave; nothing is resent yet.
    EXPECT_EQ(dataSent(4), std::vector<uint32_t>{first + 4});
    a.deliver(acks[1]);
    EXPECT_EQ(a.write(bytes(100)), 100u);
    EXPECT_EQ(dataSent(4), (std::vector<uint32_t>{first + 4, first + 5}));
    EXPECT_EQ(a.s.statistics.fastRetransmits, 0u);
}

TEST_F(Recovery, TimeOutResendsFromOneSegmentAndDoublesTheTimeOut) {
    const uint32_t first = a.tcb().xmitSeq;
    a.write(bytes(300));
    a.take();  // all lost
    const uint16_t rto = a.tcb().rto;
    EXPECT_GE(rto, 200);
    advance(rto);
    a.check(true);
    EXPECT_EQ(dataSent(3), std::vector<uint32_t>{first});
    EXPECT_EQ(a.tcb().rto, 2 * rto);
    EXPECT_EQ(utelvo_cwnd_get(&a.tcb()), 1u);
    forward();
    back();
    // Slow start again: two more for the one acknowledged.
    EXPECT_EQ(dataSent(4), (std::vector<uint32_t>{first + 1, first + 2}));
}

TEST_F(Recovery, LostFinIsRepeatedAfterTheTimeOutDoubling) {
    utelvo_stream_close(&a.s);
    a.check(false);
    auto fins = [&] {
        return std::count_if(a.sent.begin(), a.sent.end(), [](const Packet& p) { return p.type == TELVO_WIN_FIN_ACK; });
    };
    ASSERT_EQ(fins(), 1);
    a.take();  // lost
    const uint16_t rto = a.tcb().rto;
    ASSERT_LT(rto, 1000);
    advance(rto);
    a.check(true);
    EXPECT_EQ(fins(), 2);
    a.take();  // lost again: the next repeat waits twice as long
    advance(rto);
    a.check(true);
    EXPECT_EQ(fins(), 2);
    advance(rto);
    a.check(true);
    EXPECT_EQ(fins(), 3);
    forward();
    back();
    EXPECT_EQ(a.state(), ST_FIN_WAIT_2);
}

TEST_F(Recovery, SegmentOvertakenOnThePathIsNotResent) {
    const uint32_t first = a.tcb().xmitSeq;
    a.write(bytes(500));
    std::vector<Packet> wire = a.take();
    advance(20);
    // Four later segments arrive first; the first comes 3 ms late, within the allowance.
    for (const Packet& p : wire)
        if (p.seq != first) b.deliver(p);
    advance(3);
    for (const Packet& p : wire)
        if (p.seq == first) b.deliver(p);
    // The four acknowledgements with their selective pairs come back first, then the cumulative one.
    advance(20);
    std::vector<Packet> acks = b.take();
    ASSERT_EQ(acks.size(), 5u);
    for (size_t i = 0; i < 4; ++i) a.deliver(acks[i]);
    EXPECT_TRUE(dataSent(5).empty());
    a.deliver(acks[4]);
    setNow(std::max(now(), a.nextEvent()));
    a.check(true);
    EXPECT_EQ(a.tcb().xmitFirst, first + 5);
    EXPECT_TRUE(dataSent(5).empty());
    EXPECT_EQ(a.s.statistics.fastRetransmits, 0u);
    EXPECT_EQ(a.tcb().lossRecovery, 0);
}

TEST(RecoveryLongPath, LostRepeatOfTheOldestSegmentIsFoundWithoutATimeOut) {
    // 90 ms round trip: the time-out (270 ms) is not much longer than a repeat's round trip.
    Endpoint a(makeConfig(100, 64)), b(makeConfig(100, 64));
    connect(a, b);
    auto across = [](Endpoint& from, Endpoint& to, uint32_t dropSeq) {
        for (const Packet& p : from.take())
            if (p.data.empty() || p.seq != dropSeq) to.deliver(p);
    };
    a.write(bytes(100));
    advance(45);
    across(a, b, 0);
    advance(45);
    exchange(b, a);
    b.readAll();
    ASSERT_EQ(a.tcb().rto, 270);
    const uint32_t first = a.tcb().xmitSeq;
    a.write(bytes(1000));
    advance(45);
    across(a, b, first);
    advance(45);
    exchange(b, a);
    setNow(a.nextEvent());  // the hole is lost once out for a round trip and the allowance
    a.check(true);
    size_t repeats = std::count_if(a.sent.begin(), a.sent.end(), [&](const Packet& p) { return p.seq == first; });
    ASSERT_EQ(repeats, 2u);
    // The repeat is lost too; new data written a little later arrives and shows it.
    advance(15);
    a.write(bytes(100, 'n'));
    advance(45);
    across(a, b, first);
    advance(45);
    exchange(b, a);
    setNow(a.nextEvent());
    a.check(true);
    repeats = std::count_if(a.sent.begin(), a.sent.end(), [&](const Packet& p) { return p.seq == first; });
    EXPECT_EQ(repeats, 3u);
    // The third goes through; its acknowledgement comes after a time-out counted from before the
    // repeats would have run out.
    advance(45);
    across(a, b, 0);
    advance(45);
    a.check(true);
    exchange(b, a);
    EXPECT_EQ(a.s.statistics.timeouts, 0u);
    EXPECT_EQ(a.tcb().xmitFirst, first + 11);
}
