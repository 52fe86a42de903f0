// Congestion window, round-trip estimate, statistics accumulators and stamp arithmetic.
#include "utelvo/utelvo_stream_internal.h"

#include <cstring>

static const char* const kCcFile = "utelvo/src/utelvo/utelvo_stream_window";
#define LOG(level, ...) UTELVO_LOG(kCcFile, level, __VA_ARGS__)

static const uint32_t kOneSegment = 65536;

bool telvoIsStampPassed(uint64_t stamp) { return stamp <= telvoGetStamp(); }
void telvoSetFutureStamp(uint64_t* stamp, int32_t ms) { *stamp = telvoGetStamp() + static_cast<int64_t>(ms); }
int64_t telvoStampDiff(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }
int32_t telvoStampDiff2ms(int64_t difference) { return static_cast<int32_t>(static_cast<uint32_t>(difference)); }
bool telvoStampLess(uint64_t a, uint64_t b) { return a < b; }
bool telvoStampLessOrEqual(uint64_t a, uint64_t b) { return a <= b; }
void telvo_update_min_stamp(uint64_t* stamp, uint64_t other) {
    if (other < *stamp) *stamp = other;
}

uint32_t utelvo_cwnd_get(const telvo_stream_tcb* tcb) { return tcb->cwnd >> 16; }
void utelvo_cwnd_set(telvo_stream_tcb* tcb, uint16_t segments) { tcb->cwnd = static_cast<uint32_t>(segments) << 16; }
void utelvo_cwnd_add(telvo_stream_tcb* tcb, uint16_t segments) { tcb->cwnd += static_cast<uint32_t>(segments) << 16; }
void utelvo_cwnd_sub_one(telvo_stream_tcb* tcb) { tcb->cwnd = tcb->cwnd >= kOneSegment ? tcb->cwnd - kOneSegment : 0; }

void utelvo_stat_time_init(telvo_stream_stat_time* acc) { std::memset(acc, 0, sizeof *acc); }
void utelvo_stat_uint16_init(telvo_stream_stat_uint16* acc) { std::memset(acc, 0, sizeof *acc); }

template <class Acc, class T>
static void add_sample(Acc* acc, T sample) {
    if (acc->sum > 2147483648u || acc->count == 4294967295u) {
        acc->sum /= 2;
        acc->count /= 2;
    }
    acc->sum += sample;
    acc->count += 1;
}

void utelvo_stream_stats_observe_time(telvo_stream_stat_time* acc, uint32_t sample) {
    if (acc->min == 0 && acc->max == 0) {
        acc->min = acc->max = sample;
    } else {
        if (acc->min != 0 && sample < acc->min) acc->min = sample;
        if (sample > acc->max) acc->max = sample;
    }
    add_sample(acc, sample);
}

void utelvo_stream_stats_observe_uint16(telvo_stream_stat_uint16* acc, uint16_t sample) {
    if (acc->min == 0 && acc->max == 0) {
        acc->min = acc->max = sample;
    } else {
        if (sample < acc->min) acc->min = sample;
        if (sample > acc->max) acc->max = sample;
    }
    add_sample(acc, sample);
}

uint32_t utelvo_stream_stats_get_time_avg(const telvo_stream_stat_time* acc) {
    return acc->count ? acc->sum / acc->count : 0;
}
uint32_t utelvo_stream_stats_get_uint16_avg(const telvo_stream_stat_uint16* acc) {
    return acc->count ? acc->sum / acc->count : 0;
}

// Window after a loss: 0.7 of it (16.16), a gentler cut than halving, so that a random loss on
// a long path does not empty the queue in front of the bottleneck.
static const uint32_t kLossBeta = 45875;
// Initial window in segments: ten, as TCP's (a 14 KB burst on the usual segment sizes).
static const uint16_t kInitialWindow = 10;
// Smallest retransmission time-out: the clock has whole milliseconds and the peer may hold an
// acknowledgement for a scheduling round; 200 ms as common TCP stacks.
static const uint32_t kMinRtoMs = 200;
// Once slow start has ended, the window is at most twice the measured bandwidth-delay product
// (16.16), or what the ceiling below allows beside another flow: the bottleneck stays busy while
// repairs are in flight, at most one product waits in its queue, and a path that can carry more
// shows it in the next rounds' delivery rate. The ceiling caps the window at once; it is raised
// only by what acknowledgements prove delivered.
static const uint32_t kModelGain = 2 * kOneSegment;
// The smallest round trip expires after this long, so that a changed path is noticed.
static const uint64_t kMinRttLifetimeMs = 10000;
// Delivery rate samples are kept for two buckets of this many rounds.
static const uint16_t kRoundsPerBucket = 5;

static uint32_t window_limit(const telvo_stream_tcb* tcb) {
    return static_cast<uint32_t>(tcb->cfg.xmitWinSize ? tcb->cfg.xmitWinSize : 1) * kOneSegment;
}

static void observe_cwnd(telvo_stream_tcb* tcb) { utelvo_stream_stats_observe_time(&tcb->cwndStats, utelvo_cwnd_get(tcb)); }

void utelvo_stream_congestion_control_init(telvo_stream_tcb* tcb) {
    tcb->firstRttSample = 1;
    utelvo_cwnd_set(tcb, kInitialWindow);
    if (tcb->cfg.xmitWinSize && tcb->cwnd > window_limit(tcb)) tcb->cwnd = window_limit(tcb);
    tcb->srtt = tcb->cfg.timeoutMsec;
    tcb->rto = tcb->cfg.timeoutMsec;
    tcb->ssThreshold = tcb->cfg.xmitWinSize;
    tcb->lossRecovery = 0;
    tcb->slowStartOver = 0;
    tcb->recoveryRetransmitted = 0;
    tcb->newestDeliveredStamp = 0;
    tcb->newestDeliveredRtt = 0;
    tcb->lossTimer = 0;
    tcb->minRtt = 0;
    tcb->minRttStamp = 0;
    tcb->roundStamp = 0;
    tcb->roundCount = 0;
    tcb->roundMinRtt = tcb->previousRoundMinRtt = 0xffffffffu;
    tcb->roundRttSamples = 0;
    tcb->bandwidth = tcb->previousBandwidth = 0;
    utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
}

void utelvo_stream_secondary_data_structure_init(telvo_stream_s* stream) {
    utelvo_stream_congestion_control_init(&stream->tcb);
}

static uint16_t ceiling_rto(const telvo_stream_s* stream, uint32_t rto) {
    if (rto < kMinRtoMs) rto = kMinRtoMs;
    if (rto > 0xffff) rto = 0xffff;
    uint16_t limited = static_cast<uint16_t>(rto);
    if (stream->maxRetransmissionTime && limited > stream->maxRetransmissionTime) limited = stream->maxRetransmissionTime;
    return limited;
}

void utelvo_stream_update_congestion_control_receive_stats(telvo_stream_s* stream, telvo_stream_xmit_segment* slot) {
    telvo_stream_tcb* tcb = &stream->tcb;
    uint64_t now = telvoGetStamp();
    uint32_t sample = static_cast<uint32_t>(telvoStampDiff2ms(telvoStampDiff(now, slot->sentStamp)));
    if (tcb->firstRttSample) {
        tcb->srtt = sample;
        tcb->rttVar = sample / 2;
        tcb->firstRttSample = 0;
    } else {
        uint32_t delta = tcb->srtt > sample ? tcb->srtt - sample : sample - tcb->srtt;
        tcb->rttVar = (3 * tcb->rttVar + delta) / 4;
        tcb->srtt = (7 * tcb->srtt + sample) / 8;
    }
    utelvo_stream_stats_observe_time(&tcb->rttStats, sample);
    if (sample < tcb->roundMinRtt) tcb->roundMinRtt = sample;
    if (tcb->roundRttSamples < 0xffff) tcb->roundRttSamples++;
    if (tcb->minRttStamp == 0 || sample <= tcb->minRtt || now - tcb->minRttStamp > kMinRttLifetimeMs) {
        tcb->minRtt = sample;
        tcb->minRttStamp = now;
    }
    // Mean plus four deviations, the deviation term at least one clock tick.
    uint32_t rto = tcb->srtt + (4 * tcb->rttVar > 1 ? 4 * tcb->rttVar : 1);
    tcb->rto = ceiling_rto(stream, rto);
    LOG(UTELVO_LOG_TRACE, "packet time %u, tcb->srtt %u, tcb->rttVar %u, tcb->rto %u", sample, tcb->srtt,
        tcb->rttVar, tcb->rto);
}

// Twice the measured bandwidth-delay product, 16.16 segments; 0 before the first round and on
// a path too short for the clock.
static uint32_t model_window(const telvo_stream_tcb* tcb) {
    if (!telvo_stream_rtt_resolvable(tcb)) return 0;
    uint32_t bandwidth = tcb->bandwidth > tcb->previousBandwidth ? tcb->bandwidth : tcb->previousBandwidth;
    uint64_t window = (static_cast<uint64_t>(bandwidth) * tcb->minRtt * kModelGain) >> 16;
    return window > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(window);
}

// The ceiling the model puts on the window: the model's window, or 5/4 of what the last rounds
// delivered per smoothed round trip when that is more. The model measures the product with the
// smallest round trip seen; beside a flow that keeps the bottleneck's queue full every round trip
// is longer than that, and a window held to twice the measured product would carry less than
// the stream's share, measure less and shrink round after round without a loss. The second term
// always leaves room above what the stream carries now; alone on the path it is below the model
// until the stream's own queue passes one product. Past that, alone, the stream's own queue is
// what lengthens the round trip, so 5/4 of the rate over it would always lie a quarter above the
// window and the window would grow until the queue overflows, however deep: the round trip it
// counts is therefore at most three of the smallest. Beside a flow that holds a queue of two
// products (the round trip three of the smallest) that still leaves the quarter's room; alone
// the window stops at 3.75 products.
static const uint32_t kHeldRoundTrips = 3;
static uint32_t ceiling_window(const telvo_stream_tcb* tcb) {
    uint32_t model = model_window(tcb);
    uint32_t bandwidth = tcb->bandwidth > tcb->previousBandwidth ? tcb->bandwidth : tcb->previousBandwidth;
    uint64_t rtt = tcb->srtt;
    if (telvo_stream_rtt_resolvable(tcb) && rtt > static_cast<uint64_t>(kHeldRoundTrips) * tcb->minRtt)
        rtt = static_cast<uint64_t>(kHeldRoundTrips) * tcb->minRtt;
    uint64_t held = (static_cast<uint64_t>(bandwidth) * rtt * 5 / 4);
    if (held > 0xffffffffu) held = 0xffffffffu;
    return model > held ? model : static_cast<uint32_t>(held);
}

// The model sets the window after slow start, once it holds at least two segments.
static bool window_from_model(const telvo_stream_tcb* tcb) {
    return tcb->slowStartOver && model_window(tcb) >= 2 * kOneSegment;
}

// Whether a queue is building at the bottleneck: the last whole round's smallest round trip, or
// the round trip of the newest segment delivered, lies above the path's smallest by more than an
// eighth of it (4 to 16 ms). The newest segment tells within the round, so that growth stops
// about a round trip sooner. Without a whole round (none ended yet, or no sample in it) a queue
// is assumed.
static bool queue_shows(const telvo_stream_tcb* tcb) {
    if (tcb->previousRoundMinRtt == 0xffffffffu || tcb->minRttStamp == 0) return true;
    uint32_t threshold = tcb->minRtt / 8;
    threshold = threshold < 4 ? 4 : threshold > 16 ? 16 : threshold;
    if (tcb->newestDeliveredStamp != 0 && tcb->newestDeliveredRtt >= tcb->minRtt + threshold) return true;
    return tcb->previousRoundMinRtt >= tcb->minRtt + threshold;
}

bool utelvo_stream_congestion_control_can_send(const telvo_stream_tcb* tcb) {
    // The retransmission that opens a fast recovery leaves whatever the window says.
    if (tcb->lossRecovery == 1 && !tcb->recoveryRetransmitted) return true;
    return telvo_stream_live_flight(tcb) < utelvo_cwnd_get(tcb);
}

void utelvo_stream_congestion_control_on_sent(telvo_stream_tcb* tcb) {
    tcb->recoveryRetransmitted = 1;
    tcb->sentTotal++;
}

void utelvo_stream_congestion_control_handle_ack(telvo_stream_tcb* tcb, const telvo_stream_xmit_segment* slot,
                                                 bool) {
    if (slot->xstate == B_SENT) {
        tcb->deliveredTotal++;
        if (static_cast<int32_t>(slot->seq - tcb->highestDelivered) > 0 || tcb->deliveredTotal == 1)
            tcb->highestDelivered = slot->seq;
        // No growth while a loss is repaired (the window was just cut for it). Under the path
        // model the window regains one segment per segment delivered up to one measured product
        // (what the path has shown it carries), and on up to the model as long as the last round
        // trip shows no queue (a random loss, not a full queue, cut it: the path still carries
        // more, and growing one segment per window would leave it idle while losses keep
        // cutting). Once a queue shows, one segment per window up to the model.
        if (tcb->lossRecovery != 1 && window_from_model(tcb)) {
            uint32_t model = model_window(tcb);
            if (model > window_limit(tcb)) model = window_limit(tcb);
            uint32_t ceiling = ceiling_window(tcb);
            if (ceiling > window_limit(tcb)) ceiling = window_limit(tcb);
            if (tcb->cwnd < model / 2 || (tcb->cwnd < model && !queue_shows(tcb))) {
                tcb->cwnd += kOneSegment;
            } else if (tcb->cwnd < ceiling) {
                uint64_t step = static_cast<uint64_t>(kOneSegment) * kOneSegment / (tcb->cwnd ? tcb->cwnd : 1);
                tcb->cwnd += static_cast<uint32_t>(step ? step : 1);
            }
            if (tcb->cwnd > ceiling && ceiling > 0) tcb->cwnd = ceiling;
        } else if (tcb->lossRecovery != 1) {
            if (tcb->cwnd < static_cast<uint32_t>(tcb->ssThreshold) * kOneSegment) {
                LOG(UTELVO_LOG_TRACE, "slow starting! %u", utelvo_cwnd_get(tcb));
                tcb->cwnd += kOneSegment;
            } else {
                // One segment more per window's worth of acknowledgements.
                uint64_t step = static_cast<uint64_t>(kOneSegment) * kOneSegment / (tcb->cwnd ? tcb->cwnd : 1);
                tcb->cwnd += static_cast<uint32_t>(step ? step : 1);
            }
            if (tcb->cwnd > window_limit(tcb)) tcb->cwnd = window_limit(tcb);
        }
        observe_cwnd(tcb);
    }
    LOG(UTELVO_LOG_TRACE, "adjusting cwnd: %u, ssThreshold: %u, flightSize %u", utelvo_cwnd_get(tcb),
        tcb->ssThreshold, tcb->flightSize);
}

// A round's delivery rate, never above its send rate: after a repair, or when acknowledgements
// were lost, one acknowledgement reports many segments at once, which says nothing about the path.
static void sample_round(telvo_stream_tcb* tcb, uint64_t now) {
    uint32_t delivered = tcb->deliveredTotal - tcb->roundDelivered;
    uint32_t sent = tcb->sentTotal - tcb->roundSent;
    if (delivered > sent) delivered = sent;
    uint64_t elapsed = now - tcb->roundStamp;
    if (elapsed == 0) elapsed = 1;
    uint64_t rate = (static_cast<uint64_t>(delivered) << 16) / elapsed;
    uint32_t sample = rate > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rate);
    if (++tcb->roundCount % kRoundsPerBucket == 0) {
        tcb->previousBandwidth = tcb->bandwidth;
        tcb->bandwidth = 0;
    }
    if (sample > tcb->bandwidth) tcb->bandwidth = sample;
}

// Slow start ends as soon as the smallest of eight or more round trips of this round has grown
// by an eighth over the round before (4 to 16 ms): the queue at the bottleneck is filling, and
// doubling once more would overflow it and lose half a window.
static const uint16_t kRttSamplesForDelayCheck = 8;
static void leave_slow_start_on_delay(telvo_stream_tcb* tcb) {
    if (tcb->cwnd >= static_cast<uint32_t>(tcb->ssThreshold) * kOneSegment || !telvo_stream_rtt_resolvable(tcb)) return;
    if (tcb->roundRttSamples < kRttSamplesForDelayCheck || tcb->previousRoundMinRtt == 0xffffffffu) return;
    uint32_t threshold = tcb->previousRoundMinRtt / 8;
    threshold = threshold < 4 ? 4 : threshold > 16 ? 16 : threshold;
    if (tcb->roundMinRtt >= tcb->previousRoundMinRtt + threshold) {
        tcb->ssThreshold = static_cast<uint16_t>(utelvo_cwnd_get(tcb) > 2 ? utelvo_cwnd_get(tcb) : 2);
        tcb->slowStartOver = 1;
        utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
        LOG(UTELVO_LOG_TRACE, "slow start ends at cwnd %u: round trip %u after %u", utelvo_cwnd_get(tcb),
            tcb->roundMinRtt, tcb->previousRoundMinRtt);
    }
}

void utelvo_stream_congestion_control_after_ack(telvo_stream_tcb* tcb) {
    if (tcb->lossRecovery && static_cast<int32_t>(tcb->xmitFirst - tcb->recoveryPoint) >= 0) {
        LOG(UTELVO_LOG_TRACE, "loss recovery ends at %u, cwnd %u", tcb->xmitFirst, utelvo_cwnd_get(tcb));
        tcb->lossRecovery = 0;
    }
    uint64_t now = telvoGetStamp();
    // A round trip ends when a segment sent after it began has arrived.
    if (tcb->roundStamp == 0 || (tcb->deliveredTotal != tcb->roundDelivered &&
                                 static_cast<int32_t>(tcb->highestDelivered - tcb->roundEnd) >= 0)) {
        if (tcb->roundStamp) sample_round(tcb, now);
        if (tcb->roundMinRtt != 0xffffffffu) tcb->previousRoundMinRtt = tcb->roundMinRtt;
        tcb->roundMinRtt = 0xffffffffu;
        tcb->roundRttSamples = 0;
        tcb->roundStamp = now;
        tcb->roundEnd = tcb->xmitLastSent;
        tcb->roundDelivered = tcb->deliveredTotal;
        tcb->roundSent = tcb->sentTotal;
    }
    leave_slow_start_on_delay(tcb);
    uint32_t model = model_window(tcb);
    if (model > window_limit(tcb)) model = window_limit(tcb);
    // In the first slow start, before any loss, the measured window is taken at once. Once
    // slow start is over (a loss, or the queue showed in the round trip) the ceiling only lowers
    // the window; acknowledgements raise it (utelvo_stream_congestion_control_handle_ack).
    uint32_t ceiling = ceiling_window(tcb);
    if (ceiling > window_limit(tcb)) ceiling = window_limit(tcb);
    if (window_from_model(tcb) && tcb->cwnd > ceiling) {
        tcb->cwnd = ceiling;
        observe_cwnd(tcb);
    } else if (!tcb->slowStartOver && tcb->cwnd < model) {
        tcb->cwnd = model;
        observe_cwnd(tcb);
    }
}

// The window a loss episode starts from: 0.7 of the window, never below two segments. Every
// episode cuts, the model's window included: a queue that overflows at it (one shorter than a
// bandwidth-delay product, a competing flow) would otherwise overflow again every round.
static uint16_t reduced_window(const telvo_stream_tcb* tcb) {
    uint32_t reduced = static_cast<uint32_t>((static_cast<uint64_t>(tcb->cwnd) * kLossBeta + (1ull << 31)) >> 32);
    if (reduced > tcb->cfg.xmitWinSize) reduced = tcb->cfg.xmitWinSize;
    return static_cast<uint16_t>(reduced < 2 ? 2 : reduced);
}

static void begin_episode(telvo_stream_tcb* tcb, uint8_t kind) {
    tcb->slowStartOver = 1;
    tcb->lossRecovery = kind;
    tcb->recoveryPoint = tcb->xmitLastSent;
    tcb->recoveryRetransmitted = 0;
}

void utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(telvo_stream_tcb* tcb) {
    // One cut per episode: further losses among the segments sent before it are repaired under
    // the window already cut.
    if (tcb->lossRecovery) return;
    tcb->ssThreshold = reduced_window(tcb);
    utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
    utelvo_cwnd_set(tcb, tcb->ssThreshold);
    observe_cwnd(tcb);
    begin_episode(tcb, 1);
}

bool utelvo_stream_congestion_control_timeout(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    LOG(UTELVO_LOG_TRACE, "utelvo_stream_congestion_control_timeout");
    // A time-out during an episode (a lost retransmission) does not cut the threshold again.
    if (!tcb->lossRecovery) {
        tcb->ssThreshold = reduced_window(tcb);
        utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
    }
    utelvo_cwnd_set(tcb, 1);
    begin_episode(tcb, 2);
    tcb->rto = ceiling_rto(stream, 2u * tcb->rto);
    stream->statistics.timeouts++;
    // The oldest segment still outstanding decides: the slot of xmitFirst may already be free
    // through a selective acknowledgement.
    telvo_stream_xmit_segment* oldest = nullptr;
    for (uint32_t s = tcb->xmitFirst; s < tcb->xmitLastSent; ++s) {
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, s);
        if (slot->xstate == B_SENT && slot->seq == s) {
            oldest = slot;
            break;
        }
    }
    if (oldest) {
        LOG(UTELVO_LOG_TRACE, "timeout, nretrans: %u, seq: %u", oldest->nRetrans, oldest->seq);
        if (oldest->nRetrans > tcb->cfg.maxRetrans) {
            LOG(UTELVO_LOG_ERROR, "The stream has closed due to too many retransmissions of segment %u", oldest->seq);
            telvo_stream_send_rst(stream);
            telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
            return true;
        }
    }
    LOG(UTELVO_LOG_TRACE, "%s, ssthres: %u, cwnd: %u, srtt: %u, rttVar: %u", "Stream data timeout:",
        tcb->ssThreshold, utelvo_cwnd_get(tcb), tcb->srtt, tcb->rttVar);
    return false;
}

int utelvo_stream_get_stats(telvo_stream_s* stream, telvo_stream_statistics* out) {
    telvo_stream_statistics* st = &stream->statistics;
    const telvo_stream_tcb* tcb = &stream->tcb;
    st->rttMin = tcb->rttStats.min & 0xffff;
    st->rttMax = tcb->rttStats.max & 0xffff;
    st->rttAvg = utelvo_stream_stats_get_time_avg(&tcb->rttStats) & 0xffff;
    st->cwndMin = tcb->cwndStats.min & 0xffff;
    st->cwndMax = tcb->cwndStats.max & 0xffff;
    st->cwndAvg = utelvo_stream_stats_get_time_avg(&tcb->cwndStats) & 0xffff;
    st->ssThresholdMin = tcb->ssThresholdStats.min;
    st->ssThresholdMax = tcb->ssThresholdStats.max;
    st->ssThresholdAvg = utelvo_stream_stats_get_uint16_avg(&tcb->ssThresholdStats) & 0xffff;
    st->flightSizeMin = tcb->flightSizeStats.min;
    st->flightSizeMax = tcb->flightSizeStats.max;
    st->flightSizeAvg = utelvo_stream_stats_get_uint16_avg(&tcb->flightSizeStats) & 0xffff;
    st->recvWinSize = tcb->cfg.recvWinSize;
    st->recvPacketSize = tcb->cfg.recvPacketSize;
    st->xmitWinSize = tcb->cfg.xmitWinSize;
    st->xmitPacketSize = tcb->cfg.xmitPacketSize;
    *out = *st;
    return 0;
}

uint64_t utelvo_stream_get_duration(const telvo_stream_s* stream) {
    return telvoGetStamp() - stream->statistics.startStamp;
}

// The files of this engine may share one translation unit (unity builds): the log macro is theirs alone.
#undef LOG
