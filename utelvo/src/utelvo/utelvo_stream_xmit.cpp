// Timers and sending: handshake and FIN repeats, TIME_WAIT, retransmission, new data, ACKs, SACK pairs.
#include "utelvo/utelvo_stream_internal.h"

// Drives the sending side of a stream. telvo_stream_tcb_check_xmit is the central pass: it acts on
// the stream state, repeating a SYN or FIN or ending TIME_WAIT, then marks overdue segments,
// resends marked ones, sends new data and finally acknowledges. The passes share the tcb:
// xmitFirst to xmitLastSent is sent and unacknowledged, xmitLastSent to xmitSeq is queued, and the
// stamps say when something falls due. Counters and sequence numbers move on only after a packet
// was built and sent, so a failed send is tried again later. telvo_stream_tcb_update_next_event
// reports the stamps to whoever schedules the next pass.
static const char* const kXmitFile = "utelvo/src/utelvo/utelvo_stream_window";
#define LOG(level, ...) UTELVO_LOG(kXmitFile, level, __VA_ARGS__)

// Walks down from recvMax to recvInOrderNext and reports runs of received segments as half-open
// pairs, highest first. With recvInOrderNext 10 and segments 12, 13 and 15 held, 14 closes the
// pair (15,16) and 11 closes (12,14). A run is written only when a gap below it is met.
bool utelvo_stream_create_sack_pairs(const telvo_stream_s* stream, telvo_stream_sack_data* pairs) {
    // Cleared before the early return, because send_segment and check_ack ignore the result and
    // pass the struct on in either case.
    pairs->count = 0;
    const telvo_stream_tcb* tcb = &stream->tcb;
    if (tcb->streamState < ST_OPEN || !tcb->recvBuffers) return false;
    bool inRun = false;
    uint32_t high = 0;
    // The signed difference keeps the comparison right when sequence numbers wrap past zero.
    for (uint32_t s = tcb->recvMax; static_cast<int32_t>(s - tcb->recvInOrderNext) >= 0; --s) {
        const telvo_stream_recv_segment* slot = &tcb->recvBuffers[s % tcb->cfg.recvWinSize];
        // Slots are reused modulo recvWinSize, so a filled slot may hold a segment from another
        // lap; only a matching seq proves that s itself is here.
        bool present = slot->size > 0 && slot->seq == s;
        if (present && !inRun) {
            inRun = true;
            high = s;
        } else if (!present && inRun) {
            inRun = false;
            LOG(UTELVO_LOG_TRACE, "inserting sack pair (%u,%u)", s + 1, high + 1);
            // When there are more runs than room, the lowest ones are dropped, since the walk
            // starts at the top.
            if (pairs->count < TELVO_STREAM_MAX_SACK_PAIRS) {
                pairs->pairs[pairs->count].start = s + 1;
                pairs->pairs[pairs->count].end = high + 1;
                pairs->count++;
            }
        }
        if (s == tcb->recvInOrderNext) break;
    }
    return pairs->count > 0;
}

static void log_data_sent(const telvo_stream_s* stream, uint32_t seq, uint16_t nRetrans, uint16_t size, int index) {
    const telvo_stream_tcb* tcb = &stream->tcb;
    LOG(UTELVO_LOG_DEBUG,
        "%u <-- [%u,%u] DATA(isRetrans: %u), %u bytes from ix=%i (xmitFirst/Count/flightSize = %u/%u/%u), "
        "advertisedWindow %u",
        stream->streamTag, seq, utelvo_stream_ack_number_to_send(tcb), nRetrans, size, index, tcb->xmitFirst,
        tcb->xmitLastSent - tcb->xmitFirst, tcb->flightSize, utelvo_stream_advertised_window_size(tcb));
}

// Serves first sends and repeats alike, with SACK pairs built afresh so that a repeat reports the
// present receive state. It leaves slot and counters alone; the caller updates them after success.
static bool send_segment(telvo_stream_s* stream, telvo_stream_xmit_segment* slot) {
    telvo_stream_sack_data sack;
    utelvo_stream_create_sack_pairs(stream, &sack);
    return build_and_send_packet(stream, TELVO_WIN_ACK, slot->seq, nullptr, 0, static_cast<const uint8_t*>(slot->data),
                                 slot->size, &sack);
}

// Sends queued segments in sequence order and stops at the first that cannot go. xmitLastSent then
// still points at that segment, so the next call resumes there without a gap.
void telvo_stream_check_new_data_xmit(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    for (uint32_t i = tcb->xmitLastSent; i < tcb->xmitSeq; ++i) {
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, i);
        if (slot->xstate != B_DATA) break;
        if (!utelvo_stream_congestion_control_can_send(tcb)) {
            LOG(UTELVO_LOG_TRACE, "Congestion control limits data sending");
            break;
        }
        if (!send_segment(stream, slot)) {
            LOG(UTELVO_LOG_TRACE, "Failed to send stream data packet!");
            LOG(UTELVO_LOG_TRACE, "Cannot send data, probably because of congestion.");
            break;
        }
        // The retransmission timer runs from the first segment of a flight.
        if (tcb->xmitFirst == tcb->xmitLastSent) telvoSetFutureStamp(&tcb->retransStamp, tcb->rto);
        utelvo_stream_congestion_control_on_sent(tcb);
        log_data_sent(stream, i, 0, slot->size, static_cast<int>(i % tcb->cfg.xmitWinSize));
        tcb->flightSize++;
        utelvo_stream_stats_observe_uint16(&tcb->flightSizeStats, tcb->flightSize);
        // B_SENT makes the segment eligible for the marking and resending loops, which skip other
        // states.
        slot->xstate = B_SENT;
        slot->retransNeeded = 0;
        slot->ackAfter = 0;
        slot->sentStamp = telvoGetStamp();
        // Must come after the timer test above, which recognises an empty flight by xmitFirst
        // being equal to xmitLastSent.
        tcb->xmitLastSent = i + 1;
    }
}

// Returns false when the stream was aborted.
static bool check_retransmission_timer(telvo_stream_s* stream, bool isTimedEvent) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // An expired stamp counts only on a timed event and while something is unacknowledged.
    if (!isTimedEvent || tcb->xmitFirst >= tcb->xmitLastSent || !telvoIsStampPassed(tcb->retransStamp)) return true;
    if (utelvo_stream_congestion_control_timeout(stream)) return false;
    telvoSetFutureStamp(&tcb->retransStamp, tcb->rto);
    for (uint32_t s = tcb->xmitFirst; s < tcb->xmitLastSent; ++s) {
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, s);
        // Segments already marked are passed over, because retransPending counts marks and would
        // otherwise count one twice. Nothing is sent here; retransmit_marked does that later in
        // the same pass.
        if (slot->xstate == B_SENT && slot->seq == s && !slot->retransNeeded) {
            slot->retransNeeded = 1;
            tcb->retransPending++;
        }
    }
    return true;
}

// Resends every marked segment still unacknowledged. Returns false when sending must pause.
static bool retransmit_marked(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // On a reliable connection marks are ignored, and true lets new data go on.
    if (tcb->retransPending == 0 || tcb->xmitFirst >= tcb->xmitLastSent || utelvo_stream_is_connection_reliable(stream))
        return true;
    // Stops early once the last pending mark has been served.
    for (uint32_t j = tcb->xmitFirst; j < tcb->xmitLastSent && tcb->retransPending > 0; ++j) {
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, j);
        if (slot->xstate != B_SENT || slot->seq != j || !slot->retransNeeded) continue;
        // False holds back new data as well, so that repeats still waiting go first when sending
        // resumes.
        if (!utelvo_stream_congestion_control_can_send(tcb)) return false;
        slot->nRetrans++;
        if (!send_segment(stream, slot)) {
            LOG(UTELVO_LOG_TRACE, "Failed to send stream data packet!");
            // Takes back the increment, so nRetrans counts only repeats that went out; the mark
            // stays for the next try.
            slot->nRetrans--;
            return false;
        }
        utelvo_stream_congestion_control_on_sent(tcb);
        // The oldest segment went again: its repeat gets a whole time-out, so that a lost repeat
        // is found by later arrivals, not by a time-out that ran from before it.
        if (j == tcb->xmitFirst) telvoSetFutureStamp(&tcb->retransStamp, tcb->rto);
        log_data_sent(stream, j, slot->nRetrans, slot->size, static_cast<int>(j % tcb->cfg.xmitWinSize));
        stream->statistics.segmentsRetransmitted++;
        slot->retransNeeded = 0;
        tcb->retransPending--;
        slot->sentStamp = telvoGetStamp();
        slot->ackAfter = 0;
    }
    return true;
}

static void send_syn_or_syn_ack(telvo_stream_s* stream, uint8_t type) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // With maxRetrans 2, packets go out at counts 0, 1 and 2, and the next expiry closes the
    // stream.
    if (tcb->retransCount > tcb->cfg.maxRetrans) {
        LOG(type == TELVO_WIN_SYN ? UTELVO_LOG_ERROR : UTELVO_LOG_INFO,
            "retransCount > tcb->cfg.maxRetrans, releasing the stream");
        // Every call waiting on the stream learns from the closed event that it will not open.
        telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
        utelvo_stream_release(stream);
        return;
    }
    uint8_t options[TELVO_WIN_OPTIONS_LENGTH];
    telvo_stream_encode_options(&tcb->cfg, options);
    bool sent = build_and_send_packet(stream, type, tcb->xmitSeq, options, sizeof options, nullptr, 0, nullptr);
    if (sent) {
        LOG(UTELVO_LOG_DEBUG, "%u <-- [%u,%u] %s (xmitFirst/Count/flightSize = %u/%u/%u), advertisedWindow %u",
            stream->streamTag, tcb->xmitSeq, utelvo_stream_ack_number_to_send(tcb), telvo_stream_window_type_name(type),
            tcb->xmitFirst, tcb->xmitLastSent - tcb->xmitFirst, tcb->flightSize,
            utelvo_stream_advertised_window_size(tcb));
    }
    LOG(UTELVO_LOG_DEBUG, type == TELVO_WIN_SYN ? "%u <-- [%u,%u] SYN (RETRANS: %u)" : "%u <-- [%u,%u] SYN|ACK (RETRANS: %u)",
        stream->streamTag, tcb->xmitSeq, tcb->recvNext, tcb->retransCount);
    telvoSetFutureStamp(&tcb->timeoutStamp, stream->defaultTimeoutMsec);
    telvoSetFutureStamp(&tcb->ackStamp, 2 * stream->defaultTimeoutMsec);
    // A failed send does not use up an attempt, but the stamps above were still set, so the next
    // try waits its turn.
    if (sent) tcb->retransCount++;
}

// The FIN is repeated as data is: after the retransmission time-out the round trips measured,
// doubled for every repeat, up to the stream's ceiling. A fixed second made every lost FIN or
// final acknowledgement cost a second of the close.
static int32_t fin_repeat_interval(const telvo_stream_s* stream) {
    const telvo_stream_tcb* tcb = &stream->tcb;
    // A maxRetransmissionTime of zero means no ceiling was set, and 0xffff takes its place.
    uint32_t limit = stream->maxRetransmissionTime ? stream->maxRetransmissionTime : 0xffff;
    uint32_t interval = tcb->rto ? tcb->rto : tcb->cfg.timeoutMsec;
    // Doubling ends once the limit is reached: from 300 with three repeats and a limit of 1000 it
    // goes 600, 1200, stops, and 1000 is returned.
    for (uint16_t i = 0; i < tcb->retransCount && interval < limit; ++i) interval *= 2;
    return static_cast<int32_t>(interval < limit ? interval : limit);
}

static void check_fin(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // The first FIN waits until xmitFirst has caught up with xmitSeq, that is, until no data is
    // queued or unacknowledged. A nonzero finSent means the FIN has gone out, and only the stamp
    // then decides on a repeat.
    if (!(tcb->finSent || tcb->xmitFirst == tcb->xmitSeq) || !telvoIsStampPassed(tcb->timeoutStamp)) return;
    if (tcb->retransCount > tcb->cfg.maxRetrans) {
        LOG(UTELVO_LOG_INFO, "retransCount > tcb->cfg.maxRetrans, releasing the stream");
        telvo_stream_enter_closed(stream, ST_CLOSED);
        return;
    }
    // Saved so that a failed first FIN can be undone entirely; for a repeat the values do not
    // change.
    uint32_t finSent = tcb->finSent, xmitFirst = tcb->xmitFirst, xmitSeq = tcb->xmitSeq;
    if (!tcb->finSent) {
        // The FIN takes a sequence number of its own: with xmitSeq 50, finSent and xmitFirst
        // become 50 and xmitSeq 51, and after sending xmitLastSent is 51 too. Repeats reuse
        // finSent.
        tcb->finSent = tcb->xmitSeq;
        tcb->xmitFirst = tcb->xmitSeq;
        tcb->xmitSeq++;
    }
    if (build_and_send_packet(stream, TELVO_WIN_FIN_ACK, tcb->finSent, nullptr, 0, nullptr, 0, nullptr)) {
        LOG(UTELVO_LOG_DEBUG, "%i <-- [%i,%i] FIN|ACK, RETRANS: %i", stream->streamTag, tcb->finSent, tcb->recvNext,
            tcb->retransCount);
        tcb->xmitLastSent = tcb->finSent + 1;
        // Computed before the count is raised, so a FIN sent at count 0 waits the undoubled
        // interval.
        telvoSetFutureStamp(&tcb->timeoutStamp, fin_repeat_interval(stream));
        tcb->retransCount++;
    } else {
        // timeoutStamp stays expired here; the end of telvo_stream_tcb_check_xmit moves it on,
        // which spaces the next attempt.
        tcb->finSent = finSent;
        tcb->xmitFirst = xmitFirst;
        tcb->xmitSeq = xmitSeq;
    }
}

// Sends a bare ACK for one of three reasons: the in-order position moved since the last
// acknowledgement, the caller asked for one, or an extra one is due under enableWSRF.
static void check_ack(telvo_stream_s* stream, bool ackIsRequested) {
    telvo_stream_tcb* tcb = &stream->tcb;
    bool stale = tcb->recvInOrderNext != tcb->ackSent;
    bool extra = tcb->cfg.enableWSRF && tcb->ackWSRFcount < tcb->cfg.maxRetrans && telvoIsStampPassed(tcb->ackStamp);
    if (!stale && !ackIsRequested && !extra) return;
    telvo_stream_sack_data sack;
    utelvo_stream_create_sack_pairs(stream, &sack);
    if (!build_and_send_packet(stream, TELVO_WIN_ACK, tcb->xmitLastSent, nullptr, 0, nullptr, 0, &sack)) {
        LOG(UTELVO_LOG_TRACE, "Failed to send stream data packet!");
        return;
    }
    log_data_sent(stream, tcb->xmitLastSent, 0, 0, 0);
    if (stale) {
        tcb->ackWSRFcount = 0;
    } else {
        // Requested ACKs that report nothing new are counted here too, so they use up the
        // allowance of extra ones. Only a moved in-order position resets it.
        tcb->ackWSRFcount++;
        LOG(UTELVO_LOG_TRACE, "WSRF: EXTRA ACK (%i) %i", tcb->ackWSRFcount, tcb->recvNext);
    }
}

// The order matters: marking comes before resending, resending before new data, and the ACK
// follows the data. Returns in between leave a closed or aborted stream untouched by the later
// steps.
void telvo_stream_tcb_check_xmit(telvo_stream_s* stream, bool isTimedEvent, bool ackIsRequested) {
    telvo_stream_tcb* tcb = &stream->tcb;
    switch (tcb->streamState) {
    case ST_CLOSED:
    case ST_CLOSED_ABORTED:
        return;
    case ST_SYN_SENT:
    case ST_SYN_RCVD:
        if (telvoIsStampPassed(tcb->timeoutStamp)) {
            send_syn_or_syn_ack(stream, tcb->streamState == ST_SYN_SENT ? TELVO_WIN_SYN : TELVO_WIN_SYN_ACK);
            if (tcb->streamState == ST_CLOSED_ABORTED) return;
        }
        break;
    case ST_TIME_WAIT:
        // The peer's data stays readable: TIME_WAIT ends only after its FIN was read and acknowledged.
        if (telvoIsStampPassed(tcb->timeoutStamp) && telvo_stream_peer_fin_consumed(tcb)) {
            telvo_stream_enter_closed(stream, ST_CLOSED);
            return;
        }
        break;
    case ST_FIN_WAIT_1:
    case ST_CLOSING:
    case ST_LAST_ACK:
        check_fin(stream);
        // check_fin gives up with ST_CLOSED, not with the aborted state the handshake uses.
        if (tcb->streamState == ST_CLOSED) return;
        break;
    default:
        break;
    }
    // Read after the switch, since the steps there can change the state.
    uint32_t st = tcb->streamState;
    bool dataState = st == ST_OPEN || st == ST_FIN_WAIT_1 || st == ST_CLOSING || st == ST_CLOSE_WAIT || st == ST_LAST_ACK;
    // While closing, remaining data is still sent and repeated until the FIN goes out. After that
    // there is none left, and timeoutStamp alone drives the repeats.
    if (dataState && !tcb->finSent) {
        if (isTimedEvent && tcb->lossTimer && telvoIsStampPassed(tcb->lossTimer)) telvo_stream_mark_lost_by_time(stream);
        if (!check_retransmission_timer(stream, isTimedEvent)) return;
        if (retransmit_marked(stream)) telvo_stream_check_new_data_xmit(stream);
    }
    if (st > ST_SYN_RCVD) check_ack(stream, ackIsRequested);
    uint64_t now = telvoGetStamp();
    // A stamp left in the past would be reported as the next event again at once. With now 10000
    // and timeoutMsec 1000, a stamp of 9990 becomes 11000.
    if (tcb->timeoutStamp <= now) tcb->timeoutStamp = now + tcb->cfg.timeoutMsec;
    // Spaces the extra ACKs, which check_ack allows only once this stamp has passed.
    if (tcb->ackStamp <= now) tcb->ackStamp = now + tcb->cfg.timeoutMsec;
}

void telvo_stream_tcb_update_next_event(const telvo_stream_s* stream, uint64_t* stamp) {
    const telvo_stream_tcb* tcb = &stream->tcb;
    // An idle record has no timer yet: its configuration, and with it the tick, is not known.
    if (tcb->streamState == ST_IDLE || tcb->streamState == ST_CLOSED || tcb->streamState == ST_CLOSED_ABORTED) return;
    telvo_update_min_stamp(stamp, tcb->timeoutStamp);
    // The retransmission and loss stamps are offered only while data is in flight and no FIN was
    // sent, matching when the pass above acts on them; otherwise they would cause wake-ups with
    // nothing to do.
    if (tcb->xmitFirst < tcb->xmitLastSent && !tcb->finSent && tcb->streamState > ST_SYN_RCVD) {
        telvo_update_min_stamp(stamp, tcb->retransStamp);
        if (tcb->lossTimer) telvo_update_min_stamp(stamp, tcb->lossTimer);
    }
}

// The files of this engine may share one translation unit (unity builds): the log macro is theirs alone.
#undef LOG
