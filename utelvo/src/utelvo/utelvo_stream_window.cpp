// The stream protocol machine: window codec, negotiation, states, data path and acknowledgements.
#include "utelvo/utelvo_stream_internal.h"

#include <atomic>
#include <cstring>

// Carries one stream from handshake to close, driven by the windows the peer sends. A received
// byte block is decoded, then telvo_stream_tcb_event picks a step by the stream's state; in the
// states that exchange data it goes through handle_data, which checks the sequence range, frees
// acknowledged send slots, stores payload, looks for losses and then gives the sender a chance to
// transmit. Both directions keep their segments in rings indexed by sequence number modulo the
// negotiated window, so the negotiation has to end with non-zero windows before a slot is touched.
// Results reach the application as event bits.
static const char* const kWindowFile = "utelvo/src/utelvo/utelvo_stream_window";
#define LOG(level, ...) UTELVO_LOG(kWindowFile, level, __VA_ARGS__)

namespace {

// Initiated and accepted streams count separately, so the same number can be in use once as idCP
// and once as idSP.
std::atomic<uint16_t> initiatorIds{0};
std::atomic<uint16_t> acceptorIds{0};

// Zero is skipped when the counter wraps: a previous value of 65535 gives 65536, which is cut to
// 0, so the loop runs again and returns 1. The atomic add lets threads draw ids at the same time
// without sharing a value, until the 16 bits wrap and numbers repeat.
uint16_t next_stream_id(std::atomic<uint16_t>& counter) {
    uint16_t id;
    do {
        id = static_cast<uint16_t>(counter.fetch_add(1) + 1);
    } while (id == 0);
    return id;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened before shifting because a plain byte is promoted to int, where a first
// byte of 128 or more shifted by 24 would not fit.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// Masking the FIN bit out lets one comparison accept both ACK and FIN|ACK.
bool is_ack_or_fin_ack(uint8_t type) { return (type & ~TELVO_WIN_FIN) == TELVO_WIN_ACK; }
// A zero window would become a zero divisor in the slot lookups, and a zero packet size leaves no
// room for payload, so all four values must be set.
bool config_usable(const telvo_stream_config& c) {
    return c.recvPacketSize && c.recvWinSize && c.xmitPacketSize && c.xmitWinSize;
}

}  // namespace

const char* telvo_stream_window_type_name(uint8_t type) {
    switch (type) {
    case TELVO_WIN_SYN: return "SYN";
    case TELVO_WIN_SYN_ACK: return "SYN|ACK";
    case TELVO_WIN_ACK: return "ACK";
    case TELVO_WIN_FIN_ACK: return "FIN|ACK";
    case TELVO_WIN_RST: return "RST";
    default:
        LOG(UTELVO_LOG_TRACE, "Type?: %u", type);
        return "?";
    }
}

// On false the fields read so far stay written, so info is usable only after true. Fields that a
// type does not carry are left as the caller had them: an RST, for one, sets neither
// advertisedWindow nor cfg.
bool telvo_stream_read_window(const uint8_t* bytes, size_t length, telvo_win_info* info) {
    if (!bytes || length < TELVO_WIN_HEADER_LENGTH) return false;
    info->type = bytes[0];
    info->version = bytes[1];
    info->idCP = get16(bytes + 2);
    info->idSP = get16(bytes + 4);
    info->seq = get32(bytes + 6);
    info->ack = get32(bytes + 10);
    if (info->type == 0) {
        LOG(UTELVO_LOG_ERROR, "failed to read window");
        return false;
    }
    // The comparison is exact, not a bit test: a FIN|ACK carries only the common header, so its
    // advertised window must not be read. telvo_stream_tcb_event makes the same exact test before
    // using it.
    if (info->type == TELVO_WIN_ACK) {
        if (length < 16) return false;
        info->advertisedWindow = get16(bytes + 14);
    } else if (info->type & TELVO_WIN_SYN) {
        if (length < TELVO_WIN_MAX_LENGTH) return false;
        uint16_t flags = get16(bytes + 14);
        // The sender's view turned round: what it receives is what we send.
        info->cfg.xmitPacketSize = get16(bytes + 16);
        // A peer that announces a receive window of 32 thus gives xmitWinSize 32 here. After this
        // swap telvo_limit_stream_config can compare fields of the same name.
        info->cfg.xmitWinSize = get16(bytes + 18);
        info->cfg.recvPacketSize = get16(bytes + 20);
        info->cfg.recvWinSize = get16(bytes + 22);
        info->cfg.maxRetrans = get16(bytes + 24);
        info->cfg.timeoutMsec = get16(bytes + 26);
        info->cfg.enableWSRF = (flags & 1) ? 1 : 0;
        info->cfg.enableSACK = (flags & 2) ? 1 : 0;
        if (info->cfg.enableWSRF) LOG(UTELVO_LOG_TRACE, "WSRF: Enabled by peer");
        if (info->cfg.enableSACK) LOG(UTELVO_LOG_TRACE, "SACK: Enabled by peer");
    }
    return true;
}

// Writes from our own point of view, without swapping; telvo_stream_read_window does the swap on
// the other side. Offsets here are relative to byte 14 of the window, so out + 2 is what the
// reader finds at byte 16. The order of fields and the flag bits must change in both functions
// together.
void telvo_stream_encode_options(const telvo_stream_config* cfg, uint8_t out[TELVO_WIN_OPTIONS_LENGTH]) {
    out[0] = 0;
    out[1] = static_cast<uint8_t>((cfg->enableWSRF ? 1 : 0) + (cfg->enableSACK ? 2 : 0));
    put16(out + 2, cfg->recvPacketSize);
    put16(out + 4, cfg->recvWinSize);
    put16(out + 6, cfg->xmitPacketSize);
    put16(out + 8, cfg->xmitWinSize);
    put16(out + 10, cfg->maxRetrans);
    put16(out + 12, cfg->timeoutMsec);
}

// The buffer must have room for TELVO_WIN_MAX_LENGTH bytes when the type has the SYN bit. Types
// other than ACK and the SYN kinds get the common header alone, matching what
// telvo_stream_read_window expects of them.
bool telvo_stream_encode_window(const telvo_win_info* info, uint8_t* out, uint16_t* outLength) {
    out[0] = info->type;
    out[1] = info->version;
    put16(out + 2, info->idCP);
    put16(out + 4, info->idSP);
    put32(out + 6, info->seq);
    put32(out + 10, info->ack);
    uint16_t length = TELVO_WIN_HEADER_LENGTH;
    if (info->type == TELVO_WIN_ACK) {
        put16(out + 14, info->advertisedWindow);
        length = 16;
    } else if (info->type & TELVO_WIN_SYN) {
        telvo_stream_encode_options(&info->cfg, out + 14);
        length = TELVO_WIN_MAX_LENGTH;
    }
    *outLength = length;
    return true;
}

// These are not the lengths telvo_stream_encode_window reports: an ACK counts 20 here against the
// 16 bytes written there. A change to the window layout has to be carried over to these constants
// too.
uint16_t telvo_stream_window_payload_length(const telvo_win_info* info) {
    if (info->type == TELVO_WIN_ACK) return 20;
    if (info->type & TELVO_WIN_SYN) return 32;
    return 18;
}

// Answers a window without needing a stream: the numbers are the received ones turned round. A
// window with seq 10 and ack 30 gets an RST with seq 30 and ack 11. The ids stay in their places
// because they name the two ends, not sender and receiver. Only the header fields are filled,
// which is all an RST encodes.
void telvo_stream_make_rst_response_window(const telvo_win_info* received, telvo_win_info* answer) {
    answer->type = TELVO_WIN_RST;
    answer->version = received->version;
    answer->idCP = received->idCP;
    answer->idSP = received->idSP;
    answer->seq = received->ack;
    answer->ack = received->seq + 1;
}

// Takes the smaller window, but raises a peer's 0 to 1 so that the slot modulus is not zero: own
// 64 gives 32 for a peer's 32, and 1 for a peer's 0. An own window of 0 stays 0 and is caught by
// config_usable.
static uint16_t limit_window(uint16_t own, uint16_t peer) {
    if (peer >= own) return own;
    return peer ? peer : 1;
}
static uint16_t smaller(uint16_t a, uint16_t b) { return a < b ? a : b; }

// Computes the working configuration from initialCfg, which stays as it was, so a second call
// starts from our full offer again and not from already reduced values. The time-out is a local
// matter and is not negotiated. The peer's values must already be turned round to our view.
void telvo_limit_stream_config(telvo_stream_tcb* tcb, const telvo_stream_config* peer) {
    const telvo_stream_config& own = tcb->initialCfg;
    telvo_stream_config& cfg = tcb->cfg;
    cfg.recvPacketSize = smaller(own.recvPacketSize, peer->recvPacketSize);
    cfg.recvWinSize = limit_window(own.recvWinSize, peer->recvWinSize);
    cfg.xmitPacketSize = smaller(own.xmitPacketSize, peer->xmitPacketSize);
    cfg.xmitWinSize = limit_window(own.xmitWinSize, peer->xmitWinSize);
    cfg.maxRetrans = smaller(own.maxRetrans, peer->maxRetrans);
    cfg.timeoutMsec = own.timeoutMsec;
    cfg.enableWSRF = peer->enableWSRF;
    cfg.enableSACK = peer->enableSACK;
}

// Copies initialCfg, so that must be filled in before the stream is opened. The SYN uses sequence
// number 10, and the first data segment will be 11.
void telvo_init_stream_state_initiator(telvo_stream_tcb* tcb) {
    tcb->xmitSeq = 10;
    tcb->retransCount = 0;
    tcb->cfg = tcb->initialCfg;
    utelvo_stream_congestion_control_init(tcb);
}

// The SYN took one number, so xmitSeq goes from 10 to 11. The SYN|ACK takes none: recvNext is its
// own seq, 30 when the peer runs telvo_init_stream_tcb_state, and the peer's first data segment
// carries that same 30. Setting xmitFirst equal to xmitLastSent means nothing is outstanding.
void telvo_limit_stream_config_syn_ack(telvo_stream_s* stream, const telvo_win_info* synAck) {
    telvo_stream_tcb* tcb = &stream->tcb;
    telvo_limit_stream_config(tcb, &synAck->cfg);
    stream->idSP = synAck->idSP;
    tcb->recvNext = tcb->recvInOrderNext = tcb->recvMax = synAck->seq;
    tcb->xmitSeq += 1;
    tcb->xmitFirst = tcb->xmitLastSent = tcb->xmitSeq;
    // The end is exclusive: ack 11 with a window of 32 gives 43.
    tcb->advertisedWindowEnd = synAck->ack + tcb->cfg.xmitWinSize;
}

void telvo_init_stream_tcb_state(telvo_stream_tcb* tcb, const telvo_win_info* syn, telvo_stream_s*) {
    telvo_limit_stream_config(tcb, &syn->cfg);
    tcb->xmitSeq = tcb->xmitFirst = tcb->xmitLastSent = 30;
    // Unlike the SYN|ACK on the other side, the SYN does take a number, so a SYN with seq 10 makes
    // 11 the next expected one. ST_SYN_RCVD later requires the handshake's ACK to carry exactly
    // this number and to acknowledge xmitSeq, 30.
    tcb->recvNext = tcb->recvInOrderNext = tcb->recvMax = syn->seq + 1;
    tcb->retransCount = 0;
    tcb->advertisedWindowEnd = syn->ack + tcb->cfg.xmitWinSize;
    utelvo_stream_congestion_control_init(tcb);
}

// With enableWSRF the acknowledgement follows arrival in order, otherwise it follows recvNext,
// which lags behind while data waits to be read. This and utelvo_stream_advertised_window_size
// must use the same condition, since the peer adds the two results. The comparison relies on the
// handshake states having the lowest values.
uint32_t utelvo_stream_ack_number_to_send(const telvo_stream_tcb* tcb) {
    if (tcb->cfg.enableWSRF && tcb->streamState > ST_SYN_RCVD) return tcb->recvInOrderNext;
    return tcb->recvNext;
}

// Takes off what has arrived in order but is still unread, so that acknowledgement plus window
// gives the same end in both modes. With recvNext 30, recvInOrderNext 35 and a window of 64, the
// peer gets 35 and 59, or 30 and 64 without enableWSRF: both end at 94. recvInOrderNext must not
// fall below recvNext, or the result would exceed the ring.
uint16_t utelvo_stream_advertised_window_size(const telvo_stream_tcb* tcb) {
    if (tcb->cfg.enableWSRF && tcb->streamState > ST_SYN_RCVD)
        return static_cast<uint16_t>(tcb->cfg.recvWinSize + tcb->recvNext - tcb->recvInOrderNext);
    return tcb->cfg.recvWinSize;
}

// ---------------------------------------------------------------------------------------------
// States

const char* telvo_stream_tcb_state_name(uint32_t state) {
    // Indexed directly by the state value, so the order must match the ST_ constants. A value
    // beyond the table gives the placeholder name.
    static const char* const names[] = {"wIDLE",       "wSYN_SENT",  "wSYN_RCVD",   "wOPEN",
                                        "wFIN_WAIT_1", "wFIN_WAIT_2", "wCLOSING",    "wTIME_WAIT",
                                        "wCLOSE_WAIT", "wLAST_ACK",  "wCLOSED",     "wCLOSED_ABORTED"};
    return state < sizeof names / sizeof names[0] ? names[state] : "w???";
}

const char* telvo_stream_state_name(const telvo_stream_s* stream) {
    return telvo_stream_tcb_state_name(stream->tcb.streamState);
}

// The result tells whether the state really changed; callers use it to raise an event or start a
// timer on entry and not again when the same state is set twice.
bool telvo_stream_set_state(telvo_stream_s* stream, uint32_t state) {
    uint32_t old = stream->tcb.streamState;
    LOG(UTELVO_LOG_TRACE, "%u STATE: %s -> %s", stream->streamTag, telvo_stream_tcb_state_name(old),
        telvo_stream_tcb_state_name(state));
    stream->tcb.streamState = state;
    return old != state;
}

void telvo_stream_enter_closed(telvo_stream_s* stream, uint32_t state) {
    if (telvo_stream_set_state(stream, state)) {
        stream->events |= TELVO_STREAM_EV_CLOSED;
        utelvo_stream_send_stats(stream, TELVO_STREAM_STATS_EVENT_CLOSED);
    }
}

// The caller must still hold a live stream: ids and sequence number are taken from it, so an RST
// goes out before a release.
void telvo_stream_send_rst(telvo_stream_s* stream) {
    build_and_send_packet(stream, TELVO_WIN_RST, stream->tcb.xmitSeq, nullptr, 0, nullptr, 0, nullptr);
    LOG(UTELVO_LOG_DEBUG, "%u <-- [%u,%u] RST ", stream->streamTag, stream->tcb.xmitSeq,
        utelvo_stream_ack_number_to_send(&stream->tcb));
}

// Does nothing when the stream already waits, so a further acknowledgement does not prolong the
// wait; a repeated FIN does, through handle_data. The wait is twice the larger of rto and
// timeoutMsec: 300 and 1000 give 2000 ms.
static void enter_time_wait(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    if (telvo_stream_set_state(stream, ST_TIME_WAIT)) {
        tcb->retransCount = 0;
        telvo_stream_start_time_wait(tcb);
        stream->events |= TELVO_STREAM_EV_RECV_END;
    }
}

// Clears the whole stream, including buffer pointers and initialCfg, so it is meant for a stream
// that owns nothing yet, and the configuration has to be set afterwards. The timers start at the
// present because a stamp of zero would lie far in the past.
void utelvo_stream_init_data_structure(telvo_stream_s* stream) {
    std::memset(stream, 0, sizeof *stream);
    uint64_t now = telvoGetStamp();
    stream->tcb.timeoutStamp = stream->tcb.retransStamp = stream->tcb.ackStamp = now;
    stream->statistics.startStamp = now;
}

// Only prepares the stream; the SYN is not built here. Setting timeoutStamp to the present makes
// the time-out due at once instead of after a full interval.
void telvo_stream_tcb_open(telvo_stream_s* stream) {
    telvo_init_stream_state_initiator(&stream->tcb);
    stream->idCP = next_stream_id(initiatorIds);
    stream->state = 1;
    telvo_stream_set_state(stream, ST_SYN_SENT);
    stream->tcb.timeoutStamp = telvoGetStamp();
}

// Ends a stream whose handshake cannot go on: every waiting call learns it from the closed event.
static void abort_and_release(telvo_stream_s* stream) {
    telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
    utelvo_stream_release(stream);
}

// The ids and sequence numbers are set before anything can be refused, because the RST that
// reports the refusal is built from them. After a refusal the stream has been released, so the
// caller must not go on using it.
static void accept_syn(telvo_stream_s* stream, const telvo_win_info* syn) {
    telvo_stream_tcb* tcb = &stream->tcb;
    stream->state = 1;
    stream->idCP = syn->idCP;
    stream->idSP = next_stream_id(acceptorIds);
    telvo_init_stream_tcb_state(tcb, syn, stream);
    // Both configurations need checking: limit_window hides a peer's zero window by making it 1,
    // so that shows only in the SYN's own values, while a zero of ours shows only in the
    // negotiated ones.
    if (!config_usable(syn->cfg) || !config_usable(tcb->cfg)) {
        LOG(UTELVO_LOG_ERROR, "%u refusing stream: zero segment size or window (peer %u*%u/%u*%u, own %u*%u/%u*%u)",
            stream->streamTag, syn->cfg.xmitWinSize, syn->cfg.xmitPacketSize, syn->cfg.recvWinSize,
            syn->cfg.recvPacketSize, tcb->initialCfg.xmitWinSize, tcb->initialCfg.xmitPacketSize,
            tcb->initialCfg.recvWinSize, tcb->initialCfg.recvPacketSize);
        telvo_stream_send_rst(stream);
        abort_and_release(stream);
        return;
    }
    if (!utelvo_stream_init_buffers(stream)) {
        telvo_stream_send_rst(stream);
        abort_and_release(stream);
        return;
    }
    telvo_stream_set_state(stream, ST_SYN_RCVD);
    tcb->timeoutStamp = telvoGetStamp();
}

// The limits are applied first because the checks, the buffers and the closing RST all depend on
// the negotiated values. Either failure falls through to the end, where the stream is closed as
// aborted and the peer is told.
static void syn_ack_received(telvo_stream_s* stream, const telvo_win_info* window) {
    telvo_stream_tcb* tcb = &stream->tcb;
    telvo_limit_stream_config_syn_ack(stream, window);
    if (!config_usable(window->cfg) || !config_usable(tcb->cfg)) {
        LOG(UTELVO_LOG_ERROR, "%u refusing stream: zero segment size or window in SYN|ACK", stream->streamTag);
    } else if (utelvo_stream_init_buffers(stream)) {
        // The state has to be ST_OPEN before the ACK is built, since the acknowledgement number
        // and window are chosen by state. This ACK is what takes the acceptor out of ST_SYN_RCVD.
        telvo_stream_set_state(stream, ST_OPEN);
        utelvo_stream_accept(stream);
        telvo_stream_sack_data sack;
        utelvo_stream_create_sack_pairs(stream, &sack);
        build_and_send_packet(stream, TELVO_WIN_ACK, tcb->xmitSeq, nullptr, 0, nullptr, 0, &sack);
        return;
    }
    telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
    telvo_stream_send_rst(stream);
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements received

static void mark_for_retransmission(telvo_stream_tcb* tcb, telvo_stream_xmit_segment* slot) {
    if (!slot->retransNeeded) {
        slot->retransNeeded = 1;
        tcb->retransPending++;
    }
}

// Acknowledgements of later segments before a segment counts as lost: three, as TCP's duplicate
// acknowledgement threshold, so that a segment merely overtaken by one or two others (reordering
// on the path) is not sent again and the window not halved for it.
static const uint16_t fastRetransmitThreshold = 3;

// Only marks the segment and tells congestion control; nothing is sent here. handle_data calls
// telvo_stream_tcb_check_xmit afterwards.
static void fast_retransmit(telvo_stream_s* stream, telvo_stream_xmit_segment* slot) {
    utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&stream->tcb);
    stream->statistics.fastRetransmits++;
    mark_for_retransmission(&stream->tcb, slot);
}

// Segments go out in sequence order, several within one clock tick; a repeated one is newer
// than everything sent before it in the same tick.
static bool sent_before(const telvo_stream_xmit_segment* earlier, const telvo_stream_xmit_segment* later) {
    if (earlier->sentStamp != later->sentStamp) return earlier->sentStamp < later->sentStamp;
    // Both stamps are equal here, and the caller passes the lower sequence number as the earlier
    // one. With both at 1000, a first transmission counts as earlier, but a segment repeated at
    // 1000 counts as later and is not blamed for the other's arrival.
    return earlier->nRetrans == 0;
}

// Once the round trip is measured in whole milliseconds of some size, losses are told by send
// time alone (below): counting later acknowledgements takes a segment overtaken by three others
// for lost, which a path that reorders by a few milliseconds does all the time. Below that the
// clock cannot tell a few milliseconds apart, and the count decides.
static bool loss_by_count(const telvo_stream_tcb* tcb) { return !telvo_stream_rtt_resolvable(tcb); }

// Counts an arrival against the holes below it. If 20 is missing and 21, 22 and 23 are selectively
// acknowledged, slot 20 reaches 3. The same pairs reported again add nothing, because handle_ack
// has made those slots idle. In a cumulative acknowledgement seq equals xmitFirst, so the loop is
// empty. It must run while the acknowledged slot still holds its send time.
static void update_ack_after_packet(telvo_stream_s* stream, uint32_t seq) {
    telvo_stream_tcb* tcb = &stream->tcb;
    const telvo_stream_xmit_segment* acked = telvo_stream_xmit_slot(tcb, seq);
    for (uint32_t i = tcb->xmitFirst; i < seq; ++i) {
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, i);
        if (slot->xstate != B_SENT || !sent_before(slot, acked)) continue;
        LOG(UTELVO_LOG_TRACE, "Increment ACK after for seq %i beacuse ack on %i was received", i, seq);
        // Testing for equality makes the third count trigger the repeat and a fourth or fifth not
        // trigger it again.
        if (++slot->ackAfter == fastRetransmitThreshold && loss_by_count(tcb)) fast_retransmit(stream, slot);
    }
}

// Handles a bare repeat of the same acknowledgement, which can only speak of the first outstanding
// segment. One that was already repeated is left out, since duplicates caused by the first loss
// may still be coming in.
static void update_triple_ack(telvo_stream_s* stream) {
    telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(&stream->tcb, stream->tcb.xmitFirst);
    if (slot->xstate == B_SENT && slot->nRetrans == 0 && ++slot->ackAfter == fastRetransmitThreshold &&
        loss_by_count(&stream->tcb))
        fast_retransmit(stream, slot);
}

// Remembers the send time of the newest segment known to have arrived. A retransmitted segment
// counts only when its acknowledgement came later than a round trip after the repeat: sooner,
// it may answer the first transmission.
static void note_delivered(telvo_stream_tcb* tcb, const telvo_stream_xmit_segment* slot) {
    uint64_t now = telvoGetStamp();
    if (slot->nRetrans && now - slot->sentStamp < tcb->minRtt) return;
    // The stamp only moves forward, so a late acknowledgement of an older segment does not hide a
    // newer arrival. On equal stamps the later acknowledgement wins and with it the longer round
    // trip.
    if (slot->sentStamp >= tcb->newestDeliveredStamp) {
        tcb->newestDeliveredStamp = slot->sentStamp;
        tcb->newestDeliveredRtt = static_cast<uint32_t>(now - slot->sentStamp);
    }
}

// A segment still outstanding is lost when one sent later than it by more than the reordering
// allowance (a quarter of the smallest round trip, at least one clock tick) has arrived, or when
// one sent no earlier has arrived and the segment has been out for that one's round trip plus
// the allowance (lossTimer wakes the stream for that). This finds every hole of a window within
// about a round trip, the next hole of a partial acknowledgement, and a lost retransmission,
// without a time-out, while a segment merely overtaken on the path is left alone.
void telvo_stream_mark_lost_by_time(telvo_stream_s* stream) {
    telvo_stream_tcb* tcb = &stream->tcb;
    // The timer is worked out afresh on each call and stays 0 when no segment is left waiting for
    // a verdict.
    tcb->lossTimer = 0;
    if (tcb->newestDeliveredStamp == 0 || !telvo_stream_rtt_resolvable(tcb)) return;
    const uint64_t allowance = tcb->minRtt / 4 > 1 ? tcb->minRtt / 4 : 1;
    const uint64_t now = telvoGetStamp();
    for (uint32_t s = tcb->xmitFirst; s < tcb->xmitLastSent; ++s) {
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, s);
        // Segments already marked are skipped, so one loss is reported to congestion control once
        // and not at each acknowledgement that follows.
        if (slot->xstate != B_SENT || slot->seq != s || slot->retransNeeded) continue;
        // Nothing sent later than this segment is known to have arrived, so its silence proves
        // nothing yet.
        if (slot->sentStamp > tcb->newestDeliveredStamp) continue;
        // With minRtt 40 the allowance is 10. Let the newest arrival be sent at 1000 with a round
        // trip of 50. A segment sent at 985 is lost at once, as 995 is below 1000. One sent at 995
        // is not, and falls due at 995 + 50 + 10 = 1055; if it is now 1050, lossTimer becomes
        // 1055.
        uint64_t due = slot->sentStamp + tcb->newestDeliveredRtt + allowance;
        if (slot->sentStamp + allowance < tcb->newestDeliveredStamp || due <= now) {
            fast_retransmit(stream, slot);
        } else if (tcb->lossTimer == 0 || due < tcb->lossTimer) {
            tcb->lossTimer = due;
        }
    }
}

// Acknowledges start up to but not including end, for both the cumulative number and the selective
// pairs. With 20 to 24 outstanding, ack 22 frees 20 and 21 and moves xmitFirst to 22; a pair
// 23..25 then frees 23 and 24 and leaves xmitFirst alone. Returns true if a slot was freed or
// xmitFirst moved. A range that is empty or begins below xmitFirst is ignored whole.
static bool handle_ack(telvo_stream_s* stream, uint32_t start, uint32_t end) {
    telvo_stream_tcb* tcb = &stream->tcb;
    if (end < start) return false;
    LOG(UTELVO_LOG_TRACE, "%u acking: [%u..%u] xmitFirstSeq: %u", stream->streamTag, start, end, tcb->xmitFirst);
    if (start < tcb->xmitFirst || end <= start) return false;
    bool acked = false;
    for (uint32_t seq = start; seq < end; ++seq) {
        // Slots from here on hold no segment of this number, so an acknowledgement that runs ahead
        // frees what was really sent and stops.
        if (seq >= tcb->xmitLastSent) {
            LOG(UTELVO_LOG_ERROR, "trying to ack segment which has not been sent yet");
            break;
        }
        telvo_stream_xmit_segment* slot = telvo_stream_xmit_slot(tcb, seq);
        // The slot's own number is compared too, because ring positions are reused: with a window
        // of 32, segments 20 and 52 share a slot.
        bool isSent = slot->xstate == B_SENT && slot->seq == seq;
        // The newest segment of the range was sent last and has just arrived (the peer answers
        // every segment): its round trip, unless it was sent more than once.
        if (seq == end - 1 && isSent && slot->nRetrans == 0)
            utelvo_stream_update_congestion_control_receive_stats(stream, slot);
        if (isSent) {
            // These three calls read the slot's send time and repeat count, so they come before
            // the slot is made idle. The last one is also told whether this is the front of the
            // window, which must be asked before xmitFirst moves.
            note_delivered(tcb, slot);
            update_ack_after_packet(stream, seq);
            utelvo_stream_congestion_control_handle_ack(tcb, slot, seq == tcb->xmitFirst);
            LOG(UTELVO_LOG_TRACE, "setting buffer %i for seq %i to IDLE",
                static_cast<int>(seq % tcb->cfg.xmitWinSize), seq);
            tcb->flightSize--;
            utelvo_stream_stats_observe_uint16(&tcb->flightSizeStats, tcb->flightSize);
            slot->xstate = B_IDLE;
            utelvo_stream_free_send_segment(slot->data);
            slot->data = nullptr;
            // A segment marked as lost has arrived after all, or its repeat has: the mark is
            // withdrawn so that it is not sent again and retransPending stays right.
            if (slot->retransNeeded) {
                slot->retransNeeded = 0;
                tcb->retransPending--;
            }
            acked = true;
        }
        // Outside the test for a sent slot on purpose: a segment freed earlier by a selective pair
        // is idle by now, yet xmitFirst has to step over it. The retransmission timer restarts
        // with each step because the front of the window is now another segment.
        if (seq == tcb->xmitFirst) {
            LOG(UTELVO_LOG_TRACE, "ix == tcb->xmitFirst");
            tcb->xmitFirst++;
            telvoSetFutureStamp(&tcb->retransStamp, tcb->rto);
            acked = true;
        }
    }
    return acked;
}

// ---------------------------------------------------------------------------------------------
// Data received

static bool same_bytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Expects a non-empty segment that handle_data has found to be within the negotiated packet size.
// A size of 0 marks a slot as free, so an empty segment stored here would look as if it had never
// come.
static void store_segment(telvo_stream_s* stream, const telvo_win_info* window, const uint8_t* data, size_t length) {
    telvo_stream_tcb* tcb = &stream->tcb;
    uint32_t seq = window->seq;
    uint32_t index = seq % tcb->cfg.recvWinSize;
    telvo_stream_recv_segment* slot = &tcb->recvBuffers[index];
    if (seq < tcb->recvNext) {
        LOG(UTELVO_LOG_DEBUG, "retransmission of %u which is consumed.", seq);
        stream->statistics.consumedRetransmissions++;
        // A consumed slot has given its buffer back; only a slot still being read can be compared.
        if (slot->size != length || !slot->data || !same_bytes(slot->data, data, length)) {
            LOG(UTELVO_LOG_DEBUG, "retransmitted data was wrong");
            if (slot->data)
                stream_log_buffer(UTELVO_LOG_BUFFER, kWindowFile, __LINE__, slot->data, slot->size, "data in window");
            stream_log_buffer(UTELVO_LOG_BUFFER, kWindowFile, __LINE__, data, length, "data in retransmission");
        }
    } else if (slot->size == 0) {
        // Buffers are taken as data arrives and given back as the application reads it, so a
        // stream holds memory for the data it has, not for its whole window. A segment that gets
        // no buffer is dropped as if it had been lost: the peer sends it again.
        if (!slot->data) slot->data = utelvo_stream_alloc_recv_segment(tcb->cfg.recvPacketSize);
        if (!slot->data) {
            LOG(UTELVO_LOG_WARN, "%u dropping segment seq %u: no receive buffer", stream->streamTag, seq);
            return;
        }
        LOG(UTELVO_LOG_DEBUG, "%u     Data=%i bytes, seq=%i inserted into slot=%i", stream->streamTag,
            static_cast<int>(length), seq, index);
        uint32_t before = stream->statistics.bytesReceived;
        stream->statistics.bytesReceived += static_cast<uint32_t>(length);
        // Catches the one segment that crosses 1 MiB: 1048000 bytes before and 1400 more give
        // 1049400. The byte counter has 32 bits and may wrap and cross again, so a time already
        // noted is kept.
        if (before <= 1048575 && stream->statistics.bytesReceived > 1048575 && !stream->statistics.msToFirstMiBReceived)
            stream->statistics.msToFirstMiBReceived = static_cast<uint32_t>(utelvo_stream_get_duration(stream));
        std::memcpy(slot->data, data, length);
        slot->used = 0;
        slot->size = static_cast<uint16_t>(length);
        slot->seq = seq;
        if (seq > tcb->recvMax) tcb->recvMax = seq;
    } else {
        // The slot is still held, so the first copy stays and the repeat is only compared for the
        // log.
        LOG(UTELVO_LOG_DEBUG, "Retransmission seq: %i", seq);
        if (slot->size != length)
            LOG(UTELVO_LOG_WARN, "Retransmission seq %u size mismatch, got: %u expect: %u", seq,
                static_cast<unsigned>(length), slot->size);
        else if (!same_bytes(slot->data, data, length))
            LOG(UTELVO_LOG_WARN, "Retransmission seq %u data mismatch, size: %u expect %u", seq,
                static_cast<unsigned>(length), slot->size);
    }
    tcb->ackSent--;
    uint32_t before = tcb->recvInOrderNext;
    // Moves over the segments that now form an unbroken run. If 31 and 32 were waiting and 30
    // arrives, recvInOrderNext goes from 30 to 33. The slot's number is checked because a ring
    // position may hold a segment of another lap.
    for (;;) {
        telvo_stream_recv_segment* next = telvo_stream_recv_slot(tcb, tcb->recvInOrderNext);
        if (next->size == 0 || next->seq != tcb->recvInOrderNext) break;
        if (tcb->recvInOrderNext - tcb->recvNext >= tcb->cfg.recvWinSize) break;
        tcb->recvInOrderNext++;
    }
    // A segment that arrives ahead of a gap raises no event, as there is nothing new to read in
    // order.
    if (tcb->recvInOrderNext != before) stream->events |= TELVO_STREAM_EV_READABLE;
}

// Returns whether the window lay inside the acceptable range and was used.
static bool handle_data(telvo_stream_s* stream, const telvo_win_info* window, const uint8_t* data, size_t length,
                        const telvo_stream_sack_data* sack) {
    telvo_stream_tcb* tcb = &stream->tcb;
    if (length > tcb->cfg.recvPacketSize) {
        // A receive slot holds recvPacketSize bytes; the peer broke the negotiated size.
        LOG(UTELVO_LOG_WARN, "%u dropping segment seq %u of %u bytes, larger than the negotiated %u",
            stream->streamTag, window->seq, static_cast<unsigned>(length), tcb->cfg.recvPacketSize);
        return false;
    }
    // An empty window may lie one past the end. With recvNext 10 and a window of 4, data is
    // accepted at 10 to 13; a peer that has sent all four then acknowledges with seq 14, which
    // must not be refused.
    uint32_t range = tcb->cfg.recvWinSize + (length == 0 ? 1u : 0u);
    LOG(UTELVO_LOG_TRACE, "Accept_xmit_seq, seq: %i, dlen %i ", window->seq, static_cast<int>(length));
    // The unsigned difference tests both ends at once. With recvNext 10 and range 4, seq 14 gives
    // 4 and fails, and seq 8 wraps to a huge number and fails too. The next test separates them:
    // 10 - 8 is 2, a plain repeat, while 10 - 14 wraps and is reported as bad.
    if (window->seq - tcb->recvNext >= range) {
        if (tcb->recvNext - window->seq <= range) {
            LOG(UTELVO_LOG_DEBUG, "Data retransmission, seq: %i, expect: [%i..%i]", window->seq, tcb->recvNext,
                tcb->recvNext + range - 1);
            // A repeated FIN means our acknowledgement of it got lost: answer it again.
            bool repeatedFin = (window->type & TELVO_WIN_FIN) && tcb->recvFinValid && window->seq == tcb->recvFinSeq;
            if (length > 0 || repeatedFin) tcb->ackSent = tcb->recvNext - 1;
            if (repeatedFin && tcb->streamState == ST_TIME_WAIT) telvo_stream_start_time_wait(tcb);
        } else {
            LOG(UTELVO_LOG_ERROR, "Bad seq: %u, expect: [%u..%u%s", window->seq, tcb->recvNext, tcb->recvNext + range,
                length == 0 ? "]" : "[");
        }
        telvo_stream_tcb_check_xmit(stream, false, false);
        // The caller must not use this window's FIN or acknowledgement, hence the inRange tests in
        // telvo_stream_tcb_event.
        return false;
    }
    LOG(UTELVO_LOG_TRACE, "xmitLastSent %u xmitFirst %u", tcb->xmitLastSent, tcb->xmitFirst);
    LOG(UTELVO_LOG_TRACE, "current advertisedWindow %u advertised window from packet %u", tcb->advertisedWindowEnd,
        window->ack + window->advertisedWindow);
    bool skipData = false;
    if (tcb->xmitLastSent != tcb->xmitFirst) {
        // Only a window that brings nothing new counts as a duplicate acknowledgement. One with
        // data is no sign of loss, since a peer that is itself sending repeats the same ack number
        // in segment after segment.
        if (window->ack != tcb->xmitFirst || sack->count || length > 0) {
            if (handle_ack(stream, tcb->xmitFirst, window->ack)) stream->events |= TELVO_STREAM_EV_WRITABLE;
        } else {
            update_triple_ack(stream);
            skipData = !handle_ack(stream, tcb->xmitFirst, tcb->xmitFirst);
        }
    }
    if (length > 0 && !skipData) store_segment(stream, window, data, length);
    bool sacked = false;
    // handle_ack stands to the left of the ||, so the remaining pairs are still processed after
    // one has freed something. The cumulative number was handled first, so the pairs are measured
    // against the new xmitFirst.
    for (unsigned i = 0; i < sack->count && i < TELVO_STREAM_MAX_SACK_PAIRS; ++i)
        sacked = handle_ack(stream, sack->pairs[i].start, sack->pairs[i].end) || sacked;
    if (sacked) stream->events |= TELVO_STREAM_EV_WRITABLE;
    // Order matters: congestion control and the loss search need the whole acknowledgement
    // applied, and segments marked lost here are already flagged when telvo_stream_tcb_check_xmit
    // runs.
    utelvo_stream_congestion_control_after_ack(tcb);
    telvo_stream_mark_lost_by_time(stream);
    telvo_stream_tcb_check_xmit(stream, false, false);
    return true;
}

// The FIN has a sequence number of its own. With recvNext 40, a FIN at 40 is taken at once and
// recvNext becomes 41. A FIN at 42 is only remembered, because 40 and 41 are still to be read;
// telvo_stream_peer_fin_consumed tells the two cases apart.
static void peer_fin_received(telvo_stream_s* stream, const telvo_win_info* window) {
    telvo_stream_tcb* tcb = &stream->tcb;
    tcb->recvFinSeq = window->seq;
    tcb->recvFinValid = 1;
    if (window->seq == tcb->recvNext) {
        tcb->recvNext++;
        // Keeps recvInOrderNext from falling behind recvNext, which the advertised window
        // calculation relies on.
        if (tcb->recvInOrderNext < tcb->recvNext) tcb->recvInOrderNext = tcb->recvNext;
    }
}

// Takes one decoded window through the stream. The advertised window is applied first, then resets
// and closed streams are dealt with, and only then does the state decide. The state is read once
// at the start, so a step taken here does not lead into the next state's case.
void telvo_stream_tcb_event(telvo_stream_s* stream, const telvo_win_info* window, const uint8_t* data, size_t length,
                            const telvo_stream_sack_data* sack) {
    telvo_stream_tcb* tcb = &stream->tcb;
    static const telvo_stream_sack_data noSack = {};
    if (!sack) sack = &noSack;
    if (!data) length = 0;
    LOG(UTELVO_LOG_DEBUG, "%u --> [%u,%u] %s, advertisedWindow %u, %d bytes", stream->streamTag, window->seq,
        window->ack, telvo_stream_window_type_name(window->type), window->advertisedWindow, static_cast<int>(length));
    uint32_t state = tcb->streamState;
    if (window->type == TELVO_WIN_ACK) {
        uint32_t end = window->ack + window->advertisedWindow;
        // The end only grows, so an ACK overtaken on the path cannot take room back: with the end
        // at 94, a late ACK for 30 with window 60 gives 90 and changes nothing.
        if (end > tcb->advertisedWindowEnd) {
            tcb->advertisedWindowEnd = end;
            stream->events |= TELVO_STREAM_EV_WRITABLE;
        }
    }
    // Tested before the closed states, so that an RST is never answered with an RST; two closed
    // ends would otherwise keep resetting each other.
    if (window->type & TELVO_WIN_RST) {
        // Both ends of data are exchanged and acknowledged: an RST now only answers a late
        // duplicate that reached a peer which has already closed, and must not turn this orderly
        // close into an abort.
        if (state == ST_TIME_WAIT) {
            LOG(UTELVO_LOG_DEBUG, "%u RST in TIME_WAIT ignored", stream->streamTag);
            return;
        }
        if (state != ST_CLOSED_ABORTED) telvo_stream_enter_closed(stream, ST_CLOSED_ABORTED);
        return;
    }
    if (state == ST_CLOSED || state == ST_CLOSED_ABORTED) {
        telvo_stream_send_rst(stream);
        return;
    }
    bool finAck = window->type == TELVO_WIN_FIN_ACK;
    bool ackLike = is_ack_or_fin_ack(window->type);
    switch (state) {
    case ST_IDLE:
        if (window->type == TELVO_WIN_SYN) {
            accept_syn(stream, window);
            return;
        }
        break;
    case ST_SYN_SENT:
        // Anything else is dropped without a log entry, and the stream goes on waiting.
        if (window->type == TELVO_WIN_SYN_ACK) syn_ack_received(stream, window);
        return;
    case ST_SYN_RCVD:
        if (window->type == TELVO_WIN_ACK || window->type == TELVO_WIN_SYN_ACK || finAck) {
            // Both numbers must match exactly: after a SYN with seq 10 that is seq 11 and ack 30.
            // Anything else is ignored and the stream stays in ST_SYN_RCVD.
            if (window->seq == tcb->recvNext && window->ack == tcb->xmitSeq) {
                if (finAck) {
                    telvo_stream_enter_closed(stream, ST_CLOSED);
                } else {
                    telvo_stream_set_state(stream, ST_OPEN);
                    utelvo_stream_accept(stream);
                    // A data segment may complete the handshake: use it.
                    if (length > 0) handle_data(stream, window, data, length, sack);
                }
            }
            return;
        }
        if (window->type == TELVO_WIN_SYN) {
            LOG(UTELVO_LOG_TRACE, "Syn packet retransmission");
            return;
        }
        break;
    case ST_OPEN:
        if (ackLike || window->type == TELVO_WIN_SYN_ACK) {
            bool inRange = handle_data(stream, window, data, length, sack);
            if (window->type == TELVO_WIN_SYN_ACK) {
                // Our handshake ACK got lost: the acceptor is still waiting for it.
                telvo_stream_tcb_check_xmit(stream, false, true);
            } else if (finAck && inRange) {
                peer_fin_received(stream, window);
                telvo_stream_set_state(stream, ST_CLOSE_WAIT);
                // The peer will send nothing beyond its FIN, but our side may still have data to
                // deliver, so the state is ST_CLOSE_WAIT and not a closed one.
                stream->events |= TELVO_STREAM_EV_RECV_END | TELVO_STREAM_EV_SEND_CLOSING;
                tcb->retransCount = 0;
                tcb->timeoutStamp = telvoGetStamp();
                telvo_stream_tcb_check_xmit(stream, false, false);
            }
            return;
        }
        break;
    case ST_FIN_WAIT_1:
        if (ackLike) {
            LOG(UTELVO_LOG_TRACE, "Got packet in ST_FIN_WAIT_1 ack: %i, seq: %i, type: %i", window->ack, window->seq,
                window->type);
            bool inRange = handle_data(stream, window, data, length, sack);
            // finSent is needed because ack equal to xmitSeq also holds when merely all the data
            // is acknowledged and our FIN has not gone out.
            bool finAcked = tcb->finSent && window->ack == tcb->xmitSeq && inRange;
            if (!finAck) {
                if (finAcked) {
                    telvo_stream_set_state(stream, ST_FIN_WAIT_2);
                } else if (!tcb->finSent && tcb->xmitFirst == tcb->xmitSeq) {
                    // All data is acknowledged and the FIN is still to be sent: making the
                    // time-out due now avoids waiting out the current interval.
                    tcb->timeoutStamp = telvoGetStamp();
                    telvo_stream_tcb_check_xmit(stream, false, false);
                }
            } else if (inRange) {
                peer_fin_received(stream, window);
                if (finAcked) {
                    // One window both acknowledged our FIN and brought the peer's, so
                    // ST_FIN_WAIT_2 is skipped.
                    enter_time_wait(stream);
                    telvo_stream_tcb_check_xmit(stream, false, false);
                } else {
                    telvo_stream_set_state(stream, ST_CLOSING);
                    stream->events |= TELVO_STREAM_EV_RECV_END;
                    // Simultaneous close: acknowledge the peer's FIN now and send (or repeat) ours.
                    tcb->retransCount = 0;
                    tcb->timeoutStamp = telvoGetStamp();
                    telvo_stream_tcb_check_xmit(stream, false, true);
                }
            }
            return;
        }
        break;
    case ST_FIN_WAIT_2:
        // Our FIN is acknowledged, but the peer may go on sending, so data is still taken in until
        // its FIN arrives.
        if (ackLike) {
            bool inRange = handle_data(stream, window, data, length, sack);
            if (finAck && inRange) {
                peer_fin_received(stream, window);
                enter_time_wait(stream);
                telvo_stream_tcb_check_xmit(stream, false, false);
            }
            return;
        }
        break;
    case ST_CLOSING:
        if (ackLike) {
            bool inRange = handle_data(stream, window, data, length, sack);
            // The peer's FIN is already here; only the acknowledgement of ours is awaited.
            if (inRange && tcb->finSent && window->ack == tcb->xmitSeq) enter_time_wait(stream);
            return;
        }
        break;
    case ST_TIME_WAIT:
    case ST_CLOSE_WAIT:
        if (ackLike) {
            // No change of state can come from the peer here, but acknowledgements still free send
            // slots, and a FIN repeated in ST_TIME_WAIT restarts the wait inside handle_data.
            handle_data(stream, window, data, length, sack);
            return;
        }
        break;
    case ST_LAST_ACK:
        if (ackLike) {
            // Payload is left out because the peer's FIN has already been received; only the
            // acknowledgement part of the window matters.
            bool inRange = handle_data(stream, window, nullptr, 0, sack);
            if (inRange && tcb->finSent) {
                if (tcb->xmitSeq == tcb->xmitFirst && window->ack == tcb->xmitSeq) {
                    // The peer's FIN is acknowledged only once the data before it was read: until
                    // then wait, answering the peer's repeats, as the closer-first side does.
                    if (telvo_stream_peer_fin_consumed(tcb))
                        telvo_stream_enter_closed(stream, ST_CLOSED);
                    else
                        enter_time_wait(stream);
                }
            } else if (inRange && window->ack == tcb->xmitSeq) {
                // Our FIN has not been sent and the peer has acknowledged everything before it, so
                // the time-out is made due at once, as in ST_FIN_WAIT_1.
                tcb->timeoutStamp = telvoGetStamp();
                telvo_stream_tcb_check_xmit(stream, false, false);
            }
            if (finAck) LOG(UTELVO_LOG_TRACE, "Retransmission of FIN|ACK");
            return;
        }
        break;
    default:
        break;
    }
    // Reached when the state has no use for this type of window, such as a plain SYN on an open
    // stream. It is logged and dropped without a reply or a change of state.
    LOG(UTELVO_LOG_ERROR, "Stream in state %i could not handle window of type %i, ack %i, seq %i", state, window->type,
        window->ack, window->seq);
}

// The files of this engine may share one translation unit (unity builds): the log macro is theirs alone.
#undef LOG
