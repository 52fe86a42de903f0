// Shared by the engine's own source files only.
#ifndef UTELVO_STREAM_INTERNAL_H
#define UTELVO_STREAM_INTERNAL_H

#include "utelvo/utelvo_stream_host.h"

#define UTELVO_LOG(file, level, ...) stream_log(level, file, __LINE__, __VA_ARGS__)

// Sends an RST carrying xmitSeq.
void telvo_stream_send_rst(telvo_stream_s* stream);
// Moves to ST_CLOSED or ST_CLOSED_ABORTED, raising the closed event once.
void telvo_stream_enter_closed(telvo_stream_s* stream, uint32_t state);
bool telvo_stream_set_state(telvo_stream_s* stream, uint32_t state);

inline telvo_stream_xmit_segment* telvo_stream_xmit_slot(telvo_stream_tcb* tcb, uint32_t seq) {
    return &tcb->xmitBuffers[seq % tcb->cfg.xmitWinSize];
}
inline telvo_stream_recv_segment* telvo_stream_recv_slot(telvo_stream_tcb* tcb, uint32_t seq) {
    return &tcb->recvBuffers[seq % tcb->cfg.recvWinSize];
}
// Segments sent and not presumed lost: the flight that slow start compares with ssThreshold.
inline uint32_t telvo_stream_live_flight(const telvo_stream_tcb* tcb) {
    return tcb->flightSize > tcb->retransPending ? tcb->flightSize - tcb->retransPending : 0;
}

// Whether the round trip is long enough for the millisecond clock to measure it usefully (8 ms
// and more): the send-time loss rules and the path model need that; a shorter path (loopback, a
// LAN) falls back to counting acknowledgements and to a window driven by losses alone.
inline bool telvo_stream_rtt_resolvable(const telvo_stream_tcb* tcb) {
    return tcb->minRttStamp != 0 && tcb->minRtt >= 8;
}

inline bool telvo_stream_peer_fin_consumed(const telvo_stream_tcb* tcb) {
    return tcb->recvFinValid && tcb->recvNext == tcb->recvFinSeq + 1;
}
// TIME_WAIT lasts long enough for the peer to repeat a FIN whose acknowledgement got lost: two of
// our retransmission time-outs, and at least two of the FIN repeat interval.
inline void telvo_stream_start_time_wait(telvo_stream_tcb* tcb) {
    uint32_t base = tcb->rto > tcb->cfg.timeoutMsec ? tcb->rto : tcb->cfg.timeoutMsec;
    telvoSetFutureStamp(&tcb->timeoutStamp, static_cast<int32_t>(2 * base));
}
void telvo_stream_check_new_data_xmit(telvo_stream_s* stream);
// Marks the outstanding segments that the send times of the arrived ones show lost.
void telvo_stream_mark_lost_by_time(telvo_stream_s* stream);

// Congestion control hooks of the data path: a data segment went out; an acknowledgement (with
// its selective pairs) was processed: ends a loss episode whose segments are all acknowledged,
// samples the path once per round trip and keeps the window at the path's measured capacity.
void utelvo_stream_congestion_control_on_sent(telvo_stream_tcb* tcb);
void utelvo_stream_congestion_control_after_ack(telvo_stream_tcb* tcb);

#endif
