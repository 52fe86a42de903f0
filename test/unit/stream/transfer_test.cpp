// Two engines over a simulated link with delay, jitter, loss, reordering and duplication: data
// crosses both ways intact and both streams end in an orderly close.
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace streamtest;

namespace {

// loss, reorder and duplicate are probabilities from 0 to 1, each checked against a fresh draw for
// a packet. A jitterMs of 0 means every packet takes exactly delayMs.
struct LinkCase {
    const char* name;
    unsigned seed;
    double loss, reorder, duplicate;
    uint32_t delayMs, jitterMs;
    bool wsrf;
    uint16_t window;
};

std::ostream& operator<<(std::ostream& os, const LinkCase& c) { return os << c.name; }

// One end of the link: the application's progress through its payload plus the timer for its
// engine. due_ is an absolute time on the simulated clock, not an interval.
class Side {
public:
    Side(Endpoint& e, std::string payload) : e_(e), payload_(std::move(payload)) {}
    Endpoint& e_;
    std::string payload_;
    size_t written_ = 0;
    bool closed_ = false;
    std::string received_;
    bool ended_ = false;
    uint64_t due_ = 0;

    // What the application does whenever it gets the chance: write what fits, close after the
    // last byte, read everything that has arrived.
    void act() {
        if (!utelvo_stream_is_open(&e_.s)) return;
        // A write may take only part of the rest, so written_ marks where to resume. A return of 0
        // ends this attempt and the next round tries again.
        while (written_ < payload_.size()) {
            utelvo_stream_hint hint;
            size_t n = utelvo_stream_write(&e_.s, payload_.data() + written_, payload_.size() - written_, &hint);
            if (n == 0) break;
            written_ += n;
        }
        // act() runs on every round, so closed_ keeps the close from being issued twice. Reading
        // goes on below after this side has closed.
        if (written_ == payload_.size() && !closed_) {
            utelvo_stream_close(&e_.s);
            closed_ = true;
        }
        if (!ended_) {
            utelvo_stream_hint hint;
            received_ += e_.readAll(&hint);
            // The error hint serves as the end-of-stream mark here, and bytes returned together
            // with it are still kept.
            ended_ = hint == UTELVO_STREAM_RW_ERROR;
        }
    }
    // The stream object's timer: never later than the engine asks.
    void lowerDue() {
        // Can only bring the deadline forward. Moving it back is left to the main loop, after it
        // has run check().
        uint64_t next = e_.nextEvent();
        if (next < due_) due_ = next;
    }
};

class StreamTransfer : public ::testing::TestWithParam<LinkCase> {};

}  // namespace

TEST_P(StreamTransfer, DataArrivesIntactBothWays) {
    const LinkCase& c = GetParam();
    captureLog(false);
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> chance(0, 1);
    telvo_stream_config cfg = makeConfig(1400, c.window, c.wsrf);
    Endpoint ea(cfg), eb(cfg);
    Side a(ea, bytes(300000, 'A')), b(eb, bytes(200000, 'b'));
    // Packets in flight, keyed by arrival time. A multimap lets several arrive in the same
    // millisecond, and equal keys keep their insertion order.
    std::multimap<uint64_t, std::pair<Side*, Packet>> wire;

    auto ship = [&](Side& from, Side& to) {
        for (auto& p : from.e_.take()) {
            if (chance(rng) < c.loss) continue;
            // With delay 20 and jitter 4, a packet sent at 100 arrives between 120 and 123. If
            // picked for reordering it gets 25 more, 145 to 148, so packets sent shortly after can
            // overtake it.
            uint64_t at = now() + c.delayMs + (c.jitterMs ? rng() % c.jitterMs : 0);
            if (chance(rng) < c.reorder) at += c.delayMs + 5;
            // The duplicate has to be copied before the next line moves the packet away.
            if (chance(rng) < c.duplicate) wire.emplace(at + 3, std::make_pair(&to, p));
            wire.emplace(at, std::make_pair(&to, std::move(p)));
        }
    };
    auto round = [&]() {
        // Both applications act before anything ships, so whatever they produce leaves at the
        // current simulated time. The timers come last because writes and reads may have made an
        // engine want attention sooner.
        a.act();
        b.act();
        ship(a, b);
        ship(b, a);
        a.lowerDue();
        b.lowerDue();
    };

    ea.open();
    // Both timers start out due, so the first pass calls check(), which is what sends the opening
    // SYN.
    a.due_ = b.due_ = now();
    const uint64_t deadline = now() + 600000;
    while (now() < deadline) {
        bool done = utelvo_stream_is_closed(&ea.s) && utelvo_stream_is_closed(&eb.s) && a.ended_ && b.ended_;
        if (done) break;
        uint64_t next = std::min(a.due_, b.due_);
        if (!wire.empty()) next = std::min(next, wire.begin()->first);
        // Jumps straight to the next timer or arrival instead of ticking, and never moves the
        // clock backwards.
        if (next > now()) setNow(next);
        while (!wire.empty() && wire.begin()->first <= now()) {
            // Copied out first, since erase destroys the element and round() may add new ones to
            // the map.
            auto item = wire.begin()->second;
            wire.erase(wire.begin());
            item.first->e_.deliver(item.second);
            round();
        }
        for (Side* s : {&a, &b}) {
            if (s->due_ <= now()) {
                s->e_.check(true);
                s->due_ = now() + 5000;
                s->lowerDue();
                // If the engine still wants attention at once, wait one millisecond. Otherwise the
                // clock could stand still and the loop would never reach its deadline.
                if (s->due_ <= now()) s->due_ = now() + 1;
            }
        }
        round();
    }
    captureLog(true);
    EXPECT_EQ(b.received_.size(), a.payload_.size());
    EXPECT_TRUE(b.received_ == a.payload_);
    EXPECT_EQ(a.received_.size(), b.payload_.size());
    EXPECT_TRUE(a.received_ == b.payload_);
    EXPECT_TRUE(a.ended_ && b.ended_);
    EXPECT_STREQ(telvo_stream_state_name(&ea.s), "wCLOSED");
    EXPECT_STREQ(telvo_stream_state_name(&eb.s), "wCLOSED");
    telvo_stream_statistics st{};
    utelvo_stream_get_stats(&ea.s, &st);
    // deadline minus the 600000 ms allowance gives back the start time, so this is the simulated
    // duration.
    RecordProperty("simulated_ms", std::to_string(now() - (deadline - 600000)));
    RecordProperty("retransmitted", std::to_string(st.segmentsRetransmitted));
}

INSTANTIATE_TEST_SUITE_P(
    Links, StreamTransfer,
    ::testing::Values(LinkCase{"clean", 1, 0, 0, 0, 20, 0, true, 64},
                      LinkCase{"loss1", 2, 0.01, 0, 0, 20, 0, true, 64},
                      LinkCase{"loss5_reorder2", 3, 0.05, 0.02, 0, 20, 4, true, 64},
                      LinkCase{"loss10_reorder10_dup5", 4, 0.10, 0.10, 0.05, 10, 10, true, 32},
                      LinkCase{"loss5_without_wsrf", 5, 0.05, 0.02, 0.01, 20, 4, false, 64},
                      LinkCase{"loss20_small_window", 6, 0.20, 0.05, 0.02, 5, 5, true, 4}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });
