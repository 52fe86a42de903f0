// Congestion window, round-trip estimate, statistics accumulators and stamp arithmetic.
#include "utelvo/utelvo_stream_internal.h"

#include <cstring>

static const char* const kFile = "utelvo/src/utelvo/utelvo_stream_window";
#define LOG(level, ...) UTELVO_LOG(kFile, level, __VA_ARGS__)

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
bool utelvo_stream_congestion_control_can_send(const telvo_stream_tcb* tcb) { return utelvo_cwnd_get(tcb) >= 1; }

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

void utelvo_stream_congestion_control_init(telvo_stream_tcb* tcb) {
    tcb->firstRttSample = 1;
    utelvo_cwnd_set(tcb, 4);
    tcb->srtt = tcb->cfg.timeoutMsec;
    tcb->rto = tcb->cfg.timeoutMsec;
    tcb->ssThreshold = tcb->cfg.xmitWinSize;
    utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
}

void utelvo_stream_secondary_data_structure_init(telvo_stream_s* stream) {
    utelvo_stream_congestion_control_init(&stream->tcb);
}

static uint16_t ceiling_rto(const telvo_stream_s* stream, uint32_t rto) {
    uint16_t limited = static_cast<uint16_t>(rto);
    if (stream->maxRetransmissionTime && limited > stream->maxRetransmissionTime) limited = stream->maxRetransmissionTime;
    return limited;
}

void utelvo_stream_update_congestion_control_receive_stats(telvo_stream_s* stream, telvo_stream_xmit_segment* slot) {
    telvo_stream_tcb* tcb = &stream->tcb;
    uint32_t sample = static_cast<uint32_t>(telvoStampDiff2ms(telvoStampDiff(telvoGetStamp(), slot->sentStamp)));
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
    tcb->rto = static_cast<uint16_t>(tcb->srtt + 4 * tcb->rttVar);
    LOG(UTELVO_LOG_TRACE, "packet time %u, tcb->srtt %u, tcb->rttVar %u, tcb->rto %u", sample, tcb->srtt,
        tcb->rttVar, tcb->rto);
    tcb->rto = ceiling_rto(stream, static_cast<uint16_t>(tcb->rto + 500));
}

void utelvo_stream_congestion_control_handle_ack(telvo_stream_tcb* tcb, const telvo_stream_xmit_segment* slot,
                                                 bool isXmitFirst) {
    if (slot->xstate == B_SENT) {
        bool grown = false;
        if (isXmitFirst) {
            tcb->lossRecovery = 0;
        } else if (tcb->lossRecovery) {
            // While a loss is being repaired every acknowledgement returns half a segment, so the
            // flight drains to half its size within one round trip.
            tcb->cwnd += kOneSegment / 2;
            grown = true;
        }
        if (!grown) {
            if (telvo_stream_live_flight(tcb) < tcb->ssThreshold) {
                LOG(UTELVO_LOG_TRACE, "slow starting! %u", utelvo_cwnd_get(tcb));
                utelvo_cwnd_add(tcb, 2);
            } else {
                // One segment back for the one that left the network, plus 1/flightSize of a segment:
                // one segment more per round trip.
                uint32_t flight = tcb->flightSize ? tcb->flightSize : 1;
                tcb->cwnd += kOneSegment + kOneSegment / flight;
            }
        }
        uint16_t allowed = static_cast<uint16_t>(tcb->advertisedWindowEnd - tcb->xmitFirst);
        if (allowed < utelvo_cwnd_get(tcb)) utelvo_cwnd_set(tcb, allowed);
        utelvo_stream_stats_observe_time(&tcb->cwndStats, utelvo_cwnd_get(tcb));
    }
    LOG(UTELVO_LOG_TRACE, "adjusting cwnd: %u, ssThreshold: %u, flightSize %u", utelvo_cwnd_get(tcb),
        tcb->ssThreshold, tcb->flightSize);
}

static uint16_t halved_flight(const telvo_stream_tcb* tcb) {
    return tcb->flightSize > 5 ? static_cast<uint16_t>(tcb->flightSize / 2) : 2;
}

void utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(telvo_stream_tcb* tcb) {
    if (tcb->lossRecovery) return;
    tcb->ssThreshold = halved_flight(tcb);
    utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
    tcb->lossRecovery = 1;
    // Room for the fast retransmission itself; anything more comes back with the acknowledgements.
    utelvo_cwnd_set(tcb, 1);
}

bool utelvo_stream_congestion_control_timeout(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    LOG(UTELVO_LOG_TRACE, "utelvo_stream_congestion_control_timeout");
    tcb->ssThreshold = halved_flight(tcb);
    utelvo_stream_stats_observe_uint16(&tcb->ssThresholdStats, tcb->ssThreshold);
    utelvo_cwnd_set(tcb, 1);
    tcb->lossRecovery = 0;
    tcb->rto = ceiling_rto(stream, static_cast<uint16_t>(tcb->rto + tcb->rto / 2));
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
