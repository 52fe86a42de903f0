// The engine's API: writing, reading, closing and the state queries.
#include "utelvo/utelvo_stream_internal.h"

#include <cstring>

// Given to the log calls in place of the file name; LOG adds it by itself, while the fatal and
// buffer logs take it as an argument.
static const char* const kStreamFile = "utelvo/src/utelvo/utelvo_stream";
#define LOG(level, ...) UTELVO_LOG(kStreamFile, level, __VA_ARGS__)

// A range test, so it depends on the order of the state constants: the states from ST_OPEN to
// ST_LAST_ACK must stay next to each other.
bool utelvo_stream_is_open(const telvo_stream_s* stream) {
    return stream->tcb.streamState >= ST_OPEN && stream->tcb.streamState <= ST_LAST_ACK;
}
// In ST_CLOSE_WAIT the peer has finished sending, but this side may still write.
bool utelvo_stream_is_writeable(const telvo_stream_s* stream) {
    return stream->tcb.streamState == ST_OPEN || stream->tcb.streamState == ST_CLOSE_WAIT;
}
bool utelvo_stream_is_closed(const telvo_stream_s* stream) {
    return stream->tcb.streamState == ST_CLOSED || stream->tcb.streamState == ST_CLOSED_ABORTED;
}
// Not a pure query: it performs a read, which can consume the peer's FIN and trigger an
// acknowledgement. It is also true when no data is waiting, since an empty but live stream gives
// the same hint. Going to the inner read keeps it out of the readCalls count.
bool utelvo_stream_is_readable(telvo_stream_s* stream) {
    const uint8_t* data = nullptr;
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    telvo_stream_tcb_read(stream, &data, &hint);
    return hint == UTELVO_STREAM_OK;
}

// Stops at whichever limit comes first: send ring, peer's window, congestion window.
static bool send_space_full(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // Sequence numbers count segments, not bytes. With xmitFirst 10 and a ring of 4, numbers 10 to
    // 13 fit; 14 would fall on index 2, which still belongs to 10.
    if (tcb->xmitSeq >= tcb->xmitFirst + tcb->cfg.xmitWinSize || tcb->xmitSeq >= tcb->advertisedWindowEnd) return true;
    uint32_t notSent = tcb->xmitSeq - tcb->xmitLastSent;
    // The comparison is strict, so with a window of 2 a third unsent segment is still accepted and
    // the fourth is refused.
    if (notSent > utelvo_cwnd_get(tcb)) {
        LOG(UTELVO_LOG_TRACE, "Stream  does not accept more data notSent: %u, cwnd %u", notSent, utelvo_cwnd_get(tcb));
        return true;
    }
    return false;
}

// Cuts the data into segments of at most xmitPacketSize and returns the bytes taken, which can be
// fewer than offered. With a packet size of 1000, 2500 bytes become segments of 1000, 1000 and
// 500. A short last segment is not filled up by the next write, which begins a new one.
size_t telvo_stream_tcb_write(telvo_stream_s* stream, const uint8_t* data, size_t size) {
    telvo_stream_tcb* tcb = &stream->tcb;
    if (!data || size == 0 || !tcb->xmitBuffers) return 0;
    size_t done = 0;
    while (done < size && !send_space_full(stream)) {
        uint32_t index = tcb->xmitSeq % tcb->cfg.xmitWinSize;
        telvo_stream_xmit_segment* slot = &tcb->xmitBuffers[index];
        // A free sequence number must map to an idle slot. If it does not, the old buffer is given
        // back before the memset wipes the slot's pointer to it.
        if (slot->xstate != B_IDLE) {
            stream_log_fatal(kStreamFile, __LINE__, "xbuf->xstate != B_IDLE, xmitCount=%u finSent=%u",
                             tcb->xmitLastSent - tcb->xmitFirst, tcb->finSent);
            utelvo_stream_free_send_segment(slot->data);
        }
        std::memset(slot, 0, sizeof *slot);
        size_t chunk = size - done < tcb->cfg.xmitPacketSize ? size - done : tcb->cfg.xmitPacketSize;
        LOG(UTELVO_LOG_TRACE, "-------- telvo_stream_write %i bytes, seq=%i into ix=%i", static_cast<int>(chunk),
            tcb->xmitSeq, index);
        void* buffer = utelvo_stream_alloc_send_segment(tcb->cfg.xmitPacketSize);
        // Running out of buffers ends the write early but is no error: earlier chunks stay queued
        // and are counted in the result. The flag records that this stream is waiting for a
        // segment, and xmitSeq has not moved, so the next write uses the same slot.
        if (!buffer) {
            stream->sendSegmentWait = 1;
            stream->statistics.sendSegmentAllocFailures++;
            break;
        }
        std::memcpy(buffer, data + done, chunk);
        slot->data = buffer;
        slot->seq = tcb->xmitSeq;
        slot->size = static_cast<uint16_t>(chunk);
        slot->xstate = B_DATA;
        tcb->xmitSeq++;
        done += chunk;
        // True only when this segment is the sole one outstanding. The timer then starts from now;
        // with older segments outstanding it keeps running for them.
        if (tcb->xmitSeq - tcb->xmitFirst == 1) {
            LOG(UTELVO_LOG_TRACE, "restart retransmission timer %u", tcb->rto);
            telvoSetFutureStamp(&tcb->retransStamp, tcb->rto);
        }
    }
    if (done > 0) {
        LOG(UTELVO_LOG_TRACE, "-------- telvo_stream_write calls telvo_stream_tcb_check_xmit");
        // Called once after the loop, so that all new segments are considered together.
        telvo_stream_tcb_check_xmit(stream, false, false);
        uint32_t before = stream->statistics.bytesWritten;
        stream->statistics.bytesWritten += static_cast<uint32_t>(done);
        // 1048575 is one byte less than 1 MiB, so this catches the write that crosses the mark.
        // The byte counter has 32 bits and can wrap and cross again; the check for an unset time
        // keeps the first measurement.
        if (before <= 1048575 && stream->statistics.bytesWritten > 1048575 && !stream->statistics.msToFirstMiBWritten)
            stream->statistics.msToFirstMiBWritten = static_cast<uint32_t>(utelvo_stream_get_duration(stream));
    }
    return done;
}

// Returns the size of one segment as a sign that a write can proceed, not the total room. Like a
// failed write, an empty segment pool is counted and marks the stream as waiting.
size_t telvo_stream_tcb_can_write(telvo_stream_s* stream) {
    if (!stream->tcb.xmitBuffers || send_space_full(stream)) return 0;
    if (!utelvo_stream_can_alloc_send_segment()) {
        stream->sendSegmentWait = 1;
        stream->statistics.sendSegmentAllocFailures++;
        return 0;
    }
    return stream->tcb.cfg.xmitPacketSize;
}

// A result of 0 has two meanings that the hint tells apart: with UTELVO_STREAM_OK there is no room
// at the moment, with UTELVO_STREAM_RW_ERROR the state does not allow writing.
size_t utelvo_stream_write(telvo_stream_s* stream, const void* data, size_t size, utelvo_stream_hint* hint) {
    stream->statistics.writeCalls++;
    LOG(UTELVO_LOG_TRACE, "write size=%zu", size);
    if (!utelvo_stream_is_writeable(stream)) {
        *hint = UTELVO_STREAM_RW_ERROR;
        return 0;
    }
    size_t taken = telvo_stream_tcb_write(stream, static_cast<const uint8_t*>(data), size);
    stream_log_buffer(UTELVO_LOG_BUFFER, kStreamFile, __LINE__, data, taken, "Wrote on stream size %zu", taken);
    *hint = UTELVO_STREAM_OK;
    return taken;
}

size_t utelvo_stream_can_write(telvo_stream_s* stream, utelvo_stream_hint* hint) {
    if (!utelvo_stream_is_writeable(stream)) {
        *hint = UTELVO_STREAM_RW_ERROR;
        return 0;
    }
    *hint = UTELVO_STREAM_OK;
    return telvo_stream_tcb_can_write(stream);
}

// Offers the unread rest of the next segment as a pointer into the receive slot, without copying
// or consuming it. Until the caller acknowledges bytes, repeated reads offer the same ones. A
// result of 0 with UTELVO_STREAM_OK means nothing is ready, and dataOut is then left as it was.
size_t telvo_stream_tcb_read(telvo_stream_s* stream, const uint8_t** dataOut, utelvo_stream_hint* hint) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // An orderly closed stream still hands out what arrived before the peer's FIN.
    if (tcb->streamState == ST_CLOSED_ABORTED || (tcb->streamState == ST_CLOSED && !tcb->recvFinValid)) {
        *hint = UTELVO_STREAM_CLOSED;
        return 0;
    }
    // The FIN takes a sequence number of its own. If it is 7, the reader gets here after finishing
    // segment 6; recvNext becomes 8 and the in-order mark is raised to at least 8. This branch
    // therefore runs once, and later reads end at the check below.
    if (tcb->recvFinValid && tcb->recvNext == tcb->recvFinSeq) {
        tcb->recvNext++;
        // The FIN is acknowledged only now that everything before it was read.
        if (tcb->recvInOrderNext < tcb->recvNext) tcb->recvInOrderNext = tcb->recvNext;
        // The FIN is acknowledged only at this point, so the waiting period is started again from
        // here.
        if (tcb->streamState == ST_TIME_WAIT) telvo_stream_start_time_wait(tcb);
        telvo_stream_tcb_check_xmit(stream, false, true);
        *hint = UTELVO_STREAM_RW_ERROR;
        return 0;
    }
    if (telvo_stream_peer_fin_consumed(tcb)) {
        *hint = UTELVO_STREAM_RW_ERROR;
        return 0;
    }
    *hint = UTELVO_STREAM_OK;
    // Segments that arrived beyond a gap lie past recvInOrderNext and stay hidden until the gap is
    // filled.
    if (!tcb->recvBuffers || tcb->recvNext >= tcb->recvInOrderNext) return 0;
    uint32_t index = tcb->recvNext % tcb->cfg.recvWinSize;
    telvo_stream_recv_segment* slot = &tcb->recvBuffers[index];
    // The slot must hold exactly the expected number, because ring positions are reused, and must
    // still have unread bytes.
    if (slot->seq != tcb->recvNext || slot->size == slot->used) return 0;
    LOG(UTELVO_LOG_TRACE, "Retrieving data from slot=%i size=%i", index, slot->size - slot->used);
    *dataOut = static_cast<const uint8_t*>(slot->data) + slot->used;
    stream_log_buffer(UTELVO_LOG_BUFFER, kStreamFile, __LINE__, *dataOut, slot->size - slot->used, "Read from stream");
    return slot->size - slot->used;
}

// Consumes bytes from the front of the segment that the last read offered. The pointer must be the
// one that was handed out, and the size may not exceed what was left. Nothing changes when it
// returns false.
bool telvo_stream_tcb_ack(telvo_stream_s* stream, const uint8_t* data, size_t size) {
    telvo_stream_tcb* tcb = &stream->tcb;
    if (!tcb->recvBuffers) return false;
    uint32_t index = tcb->recvNext % tcb->cfg.recvWinSize;
    telvo_stream_recv_segment* slot = &tcb->recvBuffers[index];
    size_t left = tcb->recvNext < tcb->recvInOrderNext && slot->seq == tcb->recvNext ? slot->size - slot->used : 0;
    const uint8_t* expected = static_cast<const uint8_t*>(slot->data) + slot->used;
    if (size > left) {
        LOG(UTELVO_LOG_ERROR, "Trying to acknowledge %u bytes from %p, but only %u was retrieved in last telvo_stream_read()",
            static_cast<unsigned>(size), static_cast<const void*>(data), static_cast<unsigned>(left));
        return false;
    }
    if (data != expected) {
        LOG(UTELVO_LOG_ERROR, "Trying to acknowledge %u bytes from %p , but %p is awaiting acknowledgement",
            static_cast<unsigned>(size), static_cast<const void*>(data), static_cast<const void*>(expected));
        return false;
    }
    stream_log_buffer(UTELVO_LOG_BUFFER, kStreamFile, __LINE__, data, size, "Ack on stream");
    // A partial acknowledgement keeps the buffer. After 300 of 1000 bytes, used is 300 and the
    // next read offers the remaining 700 from that position.
    if (size < left) {
        slot->used = static_cast<uint16_t>(slot->used + size);
        return true;
    }
    // The segment is used up: its buffer goes back, and the cleared pointer keeps the release from
    // freeing it again.
    slot->size = 0;
    slot->used = 0;
    utelvo_stream_free_recv_segment(slot->data);
    slot->data = nullptr;
    tcb->recvNext++;
    LOG(UTELVO_LOG_TRACE, "slot %i is now empty, next slot %i, tcb->recvNext %u", index,
        static_cast<int>(tcb->recvNext % tcb->cfg.recvWinSize), tcb->recvNext);
    // True when this acknowledgement freed the first slot of a full window. With a window of 8 and
    // recvInOrderNext 20, recvNext going from 12 to 13 leaves 8 - 7 = 1. A peer that stopped at
    // the full window needs to hear of the new room.
    bool reopened = tcb->cfg.enableWSRF && tcb->cfg.recvWinSize - (tcb->recvInOrderNext - tcb->recvNext) == 1;
    telvo_stream_tcb_check_xmit(stream, false, reopened);
    return true;
}

size_t utelvo_stream_read(telvo_stream_s* stream, const uint8_t** dataOut, utelvo_stream_hint* hint) {
    stream->statistics.readCalls++;
    return telvo_stream_tcb_read(stream, dataOut, hint);
}

// Success or refusal is in the return value alone; the hint is the same in both cases.
bool utelvo_stream_ack(telvo_stream_s* stream, const uint8_t* data, size_t size, utelvo_stream_hint* hint) {
    *hint = UTELVO_STREAM_OK;
    return telvo_stream_tcb_ack(stream, data, size);
}

// Copies across segment borders until the buffer is full or nothing more is ready, acknowledging
// as it goes. For 1500 bytes and segments of 1000 it takes one whole segment and half of the next,
// whose other half stays for the next call.
size_t utelvo_stream_read_buf(telvo_stream_s* stream, void* buffer, size_t size, utelvo_stream_hint* hint) {
    if (!buffer || size == 0) {
        *hint = UTELVO_STREAM_ARG_ERROR;
        return 0;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    do {
        const uint8_t* data = nullptr;
        utelvo_stream_hint readHint = UTELVO_STREAM_OK;
        size_t offered = utelvo_stream_read(stream, &data, &readHint);
        // Reached in the first round, before anything was copied, since later rounds start only
        // after the stream was found readable. If the loop condition meets the FIN after data was
        // copied, the loop ends, the bytes are returned with an OK hint, and the next call reports
        // the end.
        if (readHint != UTELVO_STREAM_OK) {
            *hint = readHint;
            return 0;
        }
        if (offered == 0) break;
        size_t n = offered < size - total ? offered : size - total;
        std::memcpy(out + total, data, n);
        if (!telvo_stream_tcb_ack(stream, data, n)) {
            *hint = UTELVO_STREAM_ACK_ERROR;
            return 0;
        }
        total += n;
    } while (total < size && utelvo_stream_is_readable(stream));
    *hint = UTELVO_STREAM_OK;
    return total;
}

// Starts an orderly close and returns true only if the stream is closed already on return. From an
// open state it returns false, and the closing goes on later. Repeated calls change nothing and
// just report the state.
bool utelvo_stream_close(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    switch (tcb->streamState) {
    case ST_OPEN:
    case ST_CLOSE_WAIT:
        // If the peer has not closed yet, its FIN is still to come; if it has, only the
        // acknowledgement of ours is missing.
        telvo_stream_set_state(stream, tcb->streamState == ST_OPEN ? ST_FIN_WAIT_1 : ST_LAST_ACK);
        tcb->retransCount = 0;
        // Set to the present moment, not a future one. Nothing is sent here: the event flag leaves
        // the sending to the later processing of the stream.
        tcb->timeoutStamp = telvoGetStamp();
        stream->events |= TELVO_STREAM_EV_SEND_CLOSING;
        break;
    case ST_IDLE:
    case ST_SYN_SENT:
    case ST_SYN_RCVD:
        // No connection was established yet, so there is no exchange to finish.
        telvo_stream_enter_closed(stream, ST_CLOSED);
        break;
    default:
        break;
    }
    return utelvo_stream_is_closed(stream);
}

bool utelvo_stream_force_close(telvo_stream_s* stream) {
    if (!utelvo_stream_is_closed(stream)) {
        // The reset is sent before the state changes to aborted, while the stream still has its
        // live state.
        telvo_stream_send_rst(stream);
        telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
    }
    return true;
}

// Gives the segment buffers back but leaves the rings themselves in place. The configured window
// sizes are the loop bounds, so they must still match the rings. Slots are marked empty as they
// are freed, so a second call frees nothing twice.
void telvo_stream_tcb_release(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    if (!utelvo_stream_is_closed(stream))
        LOG(UTELVO_LOG_TRACE, "Releasing stream in state %d - %s", tcb->streamState, telvo_stream_state_name(stream));
    if (tcb->xmitBuffers) {
        for (uint32_t i = 0; i < tcb->cfg.xmitWinSize; ++i) {
            telvo_stream_xmit_segment* slot = &tcb->xmitBuffers[i];
            if (slot->xstate != B_IDLE) {
                utelvo_stream_free_send_segment(slot->data);
                slot->data = nullptr;
                slot->xstate = B_IDLE;
            }
        }
    }
    if (tcb->recvBuffers) {
        for (uint32_t i = 0; i < tcb->cfg.recvWinSize; ++i) {
            telvo_stream_recv_segment* slot = &tcb->recvBuffers[i];
            if (slot->data) {
                utelvo_stream_free_recv_segment(slot->data);
                slot->data = nullptr;
                slot->size = slot->used = 0;
            }
        }
    }
}

void utelvo_stream_release(telvo_stream_s* stream) {
    // The segments are returned before the reset, which must not come first because the slots hold
    // the pointers to them.
    telvo_stream_tcb_release(stream);
    stream_reset(stream);
}

// Shared ending for a lost connection. A stream that was never open is released completely, and an
// open or closing one becomes aborted. One that is closed already is left alone, so data received
// before an orderly end can still be read.
static void connection_lost(telvo_stream_s* stream, bool sendRst) {
    uint32_t state = stream->tcb.streamState;
    // Relies on the states before the open one having smaller values.
    if (state < ST_OPEN) {
        utelvo_stream_release(stream);
    } else if (state != ST_CLOSED && state != ST_CLOSED_ABORTED) {
        if (sendRst) telvo_stream_send_rst(stream);
        telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
    }
}

// The two callbacks differ only in whether a reset is sent to the peer before the stream is
// aborted.
void telvo_stream_tcb_on_connection_closed(telvo_stream_s* stream) { connection_lost(stream, true); }
void telvo_stream_tcb_on_connection_released(telvo_stream_s* stream) { connection_lost(stream, false); }

// Reads the stream without changing it and writes everything at trace level, so nothing appears
// unless that level is enabled.
void utelvo_stream_dump_state(const telvo_stream_s* stream) {
    const telvo_stream_tcb* tcb = &stream->tcb;
    LOG(UTELVO_LOG_TRACE, "stream_s");
    LOG(UTELVO_LOG_TRACE, " streamTag %i", stream->streamTag);
    LOG(UTELVO_LOG_TRACE, " state %i", stream->state);
    LOG(UTELVO_LOG_TRACE, " idCP %i, idSP %i", stream->idCP, stream->idSP);
    LOG(UTELVO_LOG_TRACE, " tcb ");
    LOG(UTELVO_LOG_TRACE, "  streamState %i", tcb->streamState);
    LOG(UTELVO_LOG_TRACE, "  retransCount %i", tcb->retransCount);
    LOG(UTELVO_LOG_TRACE, "  xmitSeq %i", tcb->xmitSeq);
    LOG(UTELVO_LOG_TRACE, "  finSent %i", tcb->finSent);
    LOG(UTELVO_LOG_TRACE, "  xmitLastSent %i", tcb->xmitLastSent);
    LOG(UTELVO_LOG_TRACE, "  xmitFirst %i", tcb->xmitFirst);
    LOG(UTELVO_LOG_TRACE, "  ackWSRFcount %i", tcb->ackWSRFcount);
    LOG(UTELVO_LOG_TRACE, "  recvNext %i", tcb->recvNext);
    LOG(UTELVO_LOG_TRACE, "  ackSent %i", tcb->ackSent);
    LOG(UTELVO_LOG_TRACE, " congestion control");
    LOG(UTELVO_LOG_TRACE, "  srtt %u", tcb->srtt);
    LOG(UTELVO_LOG_TRACE, "  rttVar %u", tcb->rttVar);
    LOG(UTELVO_LOG_TRACE, "  rto %u", tcb->rto);
    LOG(UTELVO_LOG_TRACE, "  cwnd %u", utelvo_cwnd_get(tcb));
    LOG(UTELVO_LOG_TRACE, "  ssThreshold %u", tcb->ssThreshold);
    LOG(UTELVO_LOG_TRACE, "  flightSize %u", tcb->flightSize);
}

// The files of this engine may share one translation unit (unity builds): the log macro is theirs alone.
#undef LOG
