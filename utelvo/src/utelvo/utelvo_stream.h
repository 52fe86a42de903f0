// Reliable stream engine: free functions over plain records. The engine owns no thread, clock,
// allocator, socket or log; it asks its host for them (utelvo_stream_host.h).
#ifndef UTELVO_STREAM_H
#define UTELVO_STREAM_H

#include <cstddef>
#include <cstdint>

enum utelvo_stream_hint {
    UTELVO_STREAM_OK = 0,
    UTELVO_STREAM_CLOSED = 1,
    UTELVO_STREAM_INVALID = 2,
    UTELVO_STREAM_RW_ERROR = 3,
    UTELVO_STREAM_ARG_ERROR = 4,
    UTELVO_STREAM_ACK_ERROR = 5,
    UTELVO_STREAM_ACK_TOO_MUCH = 6
};

// Window types (a bit set).
enum {
    TELVO_WIN_SYN = 0x80,
    TELVO_WIN_FIN = 0x40,
    TELVO_WIN_RST = 0x20,
    TELVO_WIN_ACK = 0x10,
    TELVO_WIN_SYN_ACK = 0x90,
    TELVO_WIN_FIN_ACK = 0x50
};

enum {
    TELVO_WIN_HEADER_LENGTH = 14,
    TELVO_WIN_OPTIONS_LENGTH = 14,
    TELVO_WIN_MAX_LENGTH = 28,
    TELVO_STREAM_MAX_SACK_PAIRS = 4
};

enum telvo_stream_state_e {
    ST_IDLE = 0,
    ST_SYN_SENT = 1,
    ST_SYN_RCVD = 2,
    ST_OPEN = 3,
    ST_FIN_WAIT_1 = 4,
    ST_FIN_WAIT_2 = 5,
    ST_CLOSING = 6,
    ST_TIME_WAIT = 7,
    ST_CLOSE_WAIT = 8,
    ST_LAST_ACK = 9,
    ST_CLOSED = 10,
    ST_CLOSED_ABORTED = 11
};

enum telvo_stream_xstate_e { B_IDLE = 0, B_DATA = 1, B_SENT = 2 };

// Event bits for the host.
enum {
    TELVO_STREAM_EV_READABLE = 0x01,
    TELVO_STREAM_EV_WRITABLE = 0x02,
    TELVO_STREAM_EV_RECV_END = 0x04,
    TELVO_STREAM_EV_SEND_CLOSING = 0x08,
    TELVO_STREAM_EV_CLOSED = 0x10
};

// Statistics event number handed to utelvo_stream_send_stats when a stream ends.
enum { TELVO_STREAM_STATS_EVENT_CLOSED = 8 };

struct telvo_stream_config {
    uint16_t recvPacketSize;
    uint16_t recvWinSize;
    uint16_t xmitPacketSize;
    uint16_t xmitWinSize;
    uint16_t maxRetrans;
    uint16_t timeoutMsec;
    uint8_t enableWSRF;
    uint8_t enableSACK;
};

struct telvo_win_info {
    uint8_t type;
    uint8_t version;
    uint16_t idCP;
    uint16_t idSP;
    uint32_t seq;
    uint32_t ack;
    uint16_t advertisedWindow;
    telvo_stream_config cfg;
};

struct telvo_stream_sack_data {
    uint8_t count;
    struct {
        uint32_t start;
        uint32_t end;
    } pairs[TELVO_STREAM_MAX_SACK_PAIRS];
};

struct telvo_stream_xmit_segment {
    uint32_t seq;
    uint16_t size;
    void* data;
    int32_t xstate;
    uint16_t nRetrans;
    uint64_t sentStamp;
    uint16_t ackAfter;
    uint8_t retransNeeded;
};

struct telvo_stream_recv_segment {
    uint32_t seq;
    uint16_t size;
    uint16_t used;
    void* data;
};

struct telvo_stream_stat_time {
    uint32_t min, max, sum, count;
};

struct telvo_stream_stat_uint16 {
    uint16_t min, max;
    uint32_t sum, count;
};

struct telvo_stream_statistics {
    uint32_t packetsSent;
    uint32_t bytesWritten;
    uint32_t segmentsRetransmitted;
    uint32_t bytesReceived;
    uint32_t consumedRetransmissions;
    uint32_t fastRetransmits;
    uint32_t writeCalls;
    uint32_t readCalls;
    uint64_t startStamp;
    uint32_t timeouts;
    uint32_t msToFirstMiBReceived;
    uint32_t msToFirstMiBWritten;
    uint32_t rttMin, rttMax, rttAvg;
    uint32_t cwndMin, cwndMax, cwndAvg;
    uint32_t ssThresholdMin, ssThresholdMax, ssThresholdAvg;
    uint32_t flightSizeMin, flightSizeMax, flightSizeAvg;
    uint32_t sendSegmentAllocFailures;
    uint32_t recvWinSize, recvPacketSize, xmitWinSize, xmitPacketSize;
};

struct telvo_stream_tcb {
    uint32_t streamState;
    telvo_stream_config initialCfg;
    telvo_stream_config cfg;
    uint16_t retransCount;
    uint64_t timeoutStamp;
    uint64_t retransStamp;
    uint64_t ackStamp;
    uint32_t advertisedWindowEnd;
    uint32_t finSent;
    uint32_t xmitFirst;
    uint32_t xmitLastSent;
    uint32_t xmitSeq;
    telvo_stream_xmit_segment* xmitBuffers;
    uint32_t retransPending;
    uint16_t ackWSRFcount;
    uint32_t recvNext;
    uint32_t recvInOrderNext;
    uint32_t recvMax;
    uint32_t ackSent;
    uint32_t recvFinSeq;
    telvo_stream_recv_segment* recvBuffers;
    uint32_t srtt, rttVar;
    uint16_t rto;
    uint8_t firstRttSample;
    uint32_t cwnd;
    uint16_t ssThreshold, flightSize;
    uint8_t lossRecovery;
    telvo_stream_stat_time rttStats, cwndStats;
    telvo_stream_stat_uint16 ssThresholdStats, flightSizeStats;
    // recvFinSeq is meaningful only once the peer's FIN arrived; sequence numbers may wrap to any value.
    uint8_t recvFinValid;
    // Loss episode: lossRecovery is 1 in fast recovery, 2 after a retransmission time-out; the
    // episode ends once everything sent before it began (up to recoveryPoint) is acknowledged,
    // and the window is cut once per episode.
    uint32_t recoveryPoint;
    uint8_t recoveryRetransmitted;
    // Send time of the newest segment known to have arrived and its round trip: what was sent well
    // before it, or before it and a round trip ago, and is still outstanding is lost; lossTimer
    // is when the next outstanding segment will be.
    uint64_t newestDeliveredStamp;
    uint32_t newestDeliveredRtt;
    uint64_t lossTimer;
    // Path model: the smallest round trip seen lately and the largest delivery rate of the last
    // rounds (segments per ms, 16.16), sampled once per round trip.
    uint32_t minRtt;
    uint64_t minRttStamp;
    uint32_t deliveredTotal, sentTotal;
    uint32_t highestDelivered;
    uint32_t roundEnd;
    uint32_t roundDelivered, roundSent;
    uint64_t roundStamp;
    uint16_t roundCount;
    uint32_t roundMinRtt, previousRoundMinRtt;
    uint16_t roundRttSamples;
    uint32_t bandwidth, previousBandwidth;
    // Slow start has ended (rising delay, a loss or a time-out): from then on the model sets the window.
    uint8_t slowStartOver;
};

struct telvo_stream_s {
    uint16_t streamTag;
    int32_t state;
    uint16_t idCP;
    uint16_t idSP;
    uint16_t defaultTimeoutMsec;
    uint16_t minRetrans;
    uint16_t maxRetransmissionTime;
    uint8_t sendSegmentWait;
    uint8_t events;
    telvo_stream_statistics statistics;
    telvo_stream_tcb tcb;
};

// Wire format and negotiation.
bool telvo_stream_read_window(const uint8_t* bytes, size_t length, telvo_win_info* info);
bool telvo_stream_encode_window(const telvo_win_info* info, uint8_t* out, uint16_t* outLength);
uint16_t telvo_stream_window_payload_length(const telvo_win_info* info);
void telvo_stream_make_rst_response_window(const telvo_win_info* received, telvo_win_info* answer);
void telvo_stream_encode_options(const telvo_stream_config* cfg, uint8_t out[TELVO_WIN_OPTIONS_LENGTH]);
void telvo_limit_stream_config(telvo_stream_tcb* tcb, const telvo_stream_config* peer);
void telvo_limit_stream_config_syn_ack(telvo_stream_s* stream, const telvo_win_info* synAck);
void telvo_init_stream_state_initiator(telvo_stream_tcb* tcb);
void telvo_init_stream_tcb_state(telvo_stream_tcb* tcb, const telvo_win_info* syn, telvo_stream_s* stream);
uint32_t utelvo_stream_ack_number_to_send(const telvo_stream_tcb* tcb);
uint16_t utelvo_stream_advertised_window_size(const telvo_stream_tcb* tcb);
const char* telvo_stream_window_type_name(uint8_t type);

// Control block and state machine.
void utelvo_stream_init_data_structure(telvo_stream_s* stream);
void telvo_stream_tcb_open(telvo_stream_s* stream);
void telvo_stream_tcb_event(telvo_stream_s* stream, const telvo_win_info* window, const uint8_t* data,
                            size_t length, const telvo_stream_sack_data* sack);
void telvo_stream_tcb_check_xmit(telvo_stream_s* stream, bool isTimedEvent, bool ackIsRequested);
void telvo_stream_tcb_update_next_event(const telvo_stream_s* stream, uint64_t* stamp);
bool utelvo_stream_close(telvo_stream_s* stream);
bool utelvo_stream_force_close(telvo_stream_s* stream);
void utelvo_stream_release(telvo_stream_s* stream);
void telvo_stream_tcb_release(telvo_stream_s* stream);
void telvo_stream_tcb_on_connection_closed(telvo_stream_s* stream);
void telvo_stream_tcb_on_connection_released(telvo_stream_s* stream);
bool utelvo_stream_is_open(const telvo_stream_s* stream);
bool utelvo_stream_is_writeable(const telvo_stream_s* stream);
bool utelvo_stream_is_closed(const telvo_stream_s* stream);
bool utelvo_stream_is_readable(telvo_stream_s* stream);
const char* telvo_stream_tcb_state_name(uint32_t state);
const char* telvo_stream_state_name(const telvo_stream_s* stream);
void utelvo_stream_dump_state(const telvo_stream_s* stream);

// Data transfer.
size_t utelvo_stream_write(telvo_stream_s* stream, const void* data, size_t size, utelvo_stream_hint* hint);
size_t utelvo_stream_can_write(telvo_stream_s* stream, utelvo_stream_hint* hint);
size_t utelvo_stream_read(telvo_stream_s* stream, const uint8_t** dataOut, utelvo_stream_hint* hint);
bool utelvo_stream_ack(telvo_stream_s* stream, const uint8_t* data, size_t size, utelvo_stream_hint* hint);
size_t utelvo_stream_read_buf(telvo_stream_s* stream, void* buffer, size_t size, utelvo_stream_hint* hint);
size_t telvo_stream_tcb_write(telvo_stream_s* stream, const uint8_t* data, size_t size);
size_t telvo_stream_tcb_can_write(telvo_stream_s* stream);
size_t telvo_stream_tcb_read(telvo_stream_s* stream, const uint8_t** dataOut, utelvo_stream_hint* hint);
bool telvo_stream_tcb_ack(telvo_stream_s* stream, const uint8_t* data, size_t size);
bool utelvo_stream_create_sack_pairs(const telvo_stream_s* stream, telvo_stream_sack_data* pairs);

// Congestion control and statistics.
uint32_t utelvo_cwnd_get(const telvo_stream_tcb* tcb);
void utelvo_cwnd_set(telvo_stream_tcb* tcb, uint16_t segments);
void utelvo_cwnd_add(telvo_stream_tcb* tcb, uint16_t segments);
void utelvo_cwnd_sub_one(telvo_stream_tcb* tcb);
bool utelvo_stream_congestion_control_can_send(const telvo_stream_tcb* tcb);
void utelvo_stream_congestion_control_init(telvo_stream_tcb* tcb);
void utelvo_stream_secondary_data_structure_init(telvo_stream_s* stream);
void utelvo_stream_update_congestion_control_receive_stats(telvo_stream_s* stream, telvo_stream_xmit_segment* slot);
void utelvo_stream_congestion_control_handle_ack(telvo_stream_tcb* tcb, const telvo_stream_xmit_segment* slot,
                                                 bool isXmitFirst);
void utelvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(telvo_stream_tcb* tcb);
// True when the stream was aborted because its oldest outstanding segment was sent too often.
bool utelvo_stream_congestion_control_timeout(telvo_stream_s* stream);
void utelvo_stream_stats_observe_time(telvo_stream_stat_time* acc, uint32_t sample);
void utelvo_stream_stats_observe_uint16(telvo_stream_stat_uint16* acc, uint16_t sample);
uint32_t utelvo_stream_stats_get_time_avg(const telvo_stream_stat_time* acc);
uint32_t utelvo_stream_stats_get_uint16_avg(const telvo_stream_stat_uint16* acc);
void utelvo_stat_time_init(telvo_stream_stat_time* acc);
void utelvo_stat_uint16_init(telvo_stream_stat_uint16* acc);
int utelvo_stream_get_stats(telvo_stream_s* stream, telvo_stream_statistics* out);
uint64_t utelvo_stream_get_duration(const telvo_stream_s* stream);

#endif
