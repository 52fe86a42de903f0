/*
 * Runs the stream code without a network or real time. The host functions the library calls are
 * defined at the end; they look up the endpoint registered for the stream and hand the call to it,
 * so a sent packet lands in that endpoint's outbox instead of on a wire. A test then takes packets
 * out and delivers them to the other end, or drops them to play a loss. The clock, the log and the
 * table of endpoints are shared by the whole program, and time moves only when a test moves it.
 */
#include "scripted_host.h"

#include "utelvo/utelvo_stream_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

namespace streamtest {
namespace {

// Not set back between tests, so times are to be taken relative to now().
uint64_t clockMs = 1000000;
bool capturing = true;
std::vector<std::string> lines;
// Keyed by the address of the stream inside the endpoint, so an endpoint has to stay where it was
// constructed.
std::map<const telvo_stream_s*, Endpoint*> endpoints;

Endpoint* find(const telvo_stream_s* s) {
    auto it = endpoints.find(s);
    return it == endpoints.end() ? nullptr : it->second;
}

// High byte first: 0x1234 is stored as 0x12, 0x34. put32() builds on this and writes the high half
// first.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x >> 16));
    put16(v, static_cast<uint16_t>(x));
}

// Stores "level|text", so logged() can match the level too. Text beyond 1023 characters is cut
// off.
void record(int level, const char* format, va_list args) {
    if (!capturing) return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    lines.push_back(std::to_string(level) + "|" + text);
}

}  // namespace

uint64_t now() { return clockMs; }
void setNow(uint64_t ms) { clockMs = ms; }
void advance(uint64_t ms) { clockMs += ms; }
void captureLog(bool on) { capturing = on; }
const std::vector<std::string>& logLines() { return lines; }
void clearLog() { lines.clear(); }
bool logged(const std::string& fragment) {
    for (const auto& l : lines)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

telvo_stream_config makeConfig(uint16_t packetSize, uint16_t window, bool wsrf, uint16_t maxRetrans,
                               uint16_t timeoutMsec) {
    telvo_stream_config c{};
    c.recvPacketSize = c.xmitPacketSize = packetSize;
    c.recvWinSize = c.xmitWinSize = window;
    c.maxRetrans = maxRetrans;
    c.timeoutMsec = timeoutMsec;
    // One flag switches both options, so a test cannot get selective acknowledgement alone from
    // here.
    c.enableWSRF = c.enableSACK = wsrf ? 1 : 0;
    return c;
}

Endpoint::Endpoint(const telvo_stream_config& cfg, uint16_t tag) {
    utelvo_stream_init_data_structure(&s);
    s.streamTag = tag;
    s.tcb.initialCfg = cfg;
    s.defaultTimeoutMsec = cfg.timeoutMsec;
    s.minRetrans = 6;
    s.maxRetransmissionTime = 16000;
    // Host calls reach the endpoint only from here on; before this find() returns null for its
    // stream.
    endpoints[&s] = this;
}

Endpoint::~Endpoint() {
    // Released while still registered, so a host call made during the release finds its endpoint.
    // The segment arrays are members and outlive this body.
    telvo_stream_tcb_release(&s);
    endpoints.erase(&s);
}

void Endpoint::open() { telvo_stream_tcb_open(&s); }
void Endpoint::check(bool timed, bool ackRequested) { telvo_stream_tcb_check_xmit(&s, timed, ackRequested); }

bool Endpoint::deliver(const Packet& p) {
    telvo_win_info w{};
    // The window goes through the library's own reader, so the bytes laid out in hostSend() have
    // to match what it expects. An unreadable window never reaches the stream.
    if (!telvo_stream_read_window(p.window.data(), p.window.size(), &w)) return false;
    telvo_stream_tcb_event(&s, &w, p.data.empty() ? nullptr : p.data.data(), p.data.size(), &p.sack);
    return true;
}

void Endpoint::deliverWindow(const telvo_win_info& w, const std::vector<uint8_t>& data,
                             const telvo_stream_sack_data* sack) {
    // Stands in when the caller gives no pairs: the stream gets a valid pointer with a count of
    // zero.
    telvo_stream_sack_data none{};
    telvo_stream_tcb_event(&s, &w, data.empty() ? nullptr : data.data(), data.size(), sack ? sack : &none);
}

// Empties the outbox but not sent, which keeps the full record. Ignoring the result is how a test
// loses packets.
std::vector<Packet> Endpoint::take() {
    std::vector<Packet> out;
    out.swap(outbox);
    return out;
}

uint64_t Endpoint::nextEvent() const {
    // If the stream leaves this untouched, the answer is five seconds from now.
    uint64_t next = clockMs + 5000;
    telvo_stream_tcb_update_next_event(&s, &next);
    return next;
}

size_t Endpoint::write(const std::string& bytes) {
    utelvo_stream_hint hint;
    // May accept less than offered when the window is full, so callers compare the returned count.
    return utelvo_stream_write(&s, bytes.data(), bytes.size(), &hint);
}

std::string Endpoint::readAll(utelvo_stream_hint* hintOut) {
    std::string out;
    char buffer[4096];
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    for (;;) {
        size_t n = utelvo_stream_read_buf(&s, buffer, sizeof buffer, &hint);
        // The hint comes from the final, empty read, so it tells why reading stopped:
        // UTELVO_STREAM_RW_ERROR there marks the end of the data.
        if (n == 0) break;
        out.append(buffer, n);
    }
    if (hintOut) *hintOut = hint;
    return out;
}

bool Endpoint::hostSend(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                        const uint8_t* data, uint16_t size, const telvo_stream_sack_data* sack) {
    // Both values are taken from the stream at the moment of sending, so a resent segment carries
    // the current acknowledgement, not that of its first transmission.
    uint32_t ack = utelvo_stream_ack_number_to_send(&s.tcb);
    uint16_t window = utelvo_stream_advertised_window_size(&s.tcb);
    telvoSetFutureStamp(&s.tcb.ackStamp, 2 * s.tcb.cfg.timeoutMsec);
    // A refused send leaves ackSent, the packet count and both packet lists as they were.
    if (sendFails) return false;
    Packet p;
    p.type = type;
    p.seq = seq;
    p.ack = ack;
    p.window.push_back(type);
    p.window.push_back(1);
    put16(p.window, s.idCP);
    put16(p.window, s.idSP);
    put32(p.window, seq);
    put32(p.window, ack);
    // The fixed part is 14 bytes; only a plain ACK adds the two-byte window, and options follow
    // after that. Selective pairs travel beside these bytes in the Packet.
    if (type == TELVO_WIN_ACK) {
        put16(p.window, window);
        p.advertisedWindow = window;
    }
    if (optionsLength) p.window.insert(p.window.end(), options, options + optionsLength);
    if (size) p.data.assign(data, data + size);
    if (sack) p.sack = *sack;
    s.statistics.packetsSent++;
    s.tcb.ackSent = ack;
    sent.push_back(p);
    outbox.push_back(p);
    return true;
}

bool Endpoint::hostInitBuffers() {
    if (initBuffersFails) return false;
    // The old segments are released before assign() overwrites or reallocates their arrays. The
    // sizes come from tcb.cfg, which must be settled by then; the vectors keep ownership and the
    // stream gets bare pointers.
    telvo_stream_tcb_release(&s);
    xmit_.assign(s.tcb.cfg.xmitWinSize, telvo_stream_xmit_segment{});
    recv_.assign(s.tcb.cfg.recvWinSize, telvo_stream_recv_segment{});
    s.tcb.xmitBuffers = xmit_.data();
    s.tcb.recvBuffers = recv_.data();
    return true;
}

telvo_win_info window(uint8_t type, uint32_t seq, uint32_t ack, uint16_t advertisedWindow) {
    telvo_win_info w{};
    w.type = type;
    w.version = 1;
    w.seq = seq;
    w.ack = ack;
    w.advertisedWindow = advertisedWindow;
    return w;
}

telvo_win_info synWindow(uint32_t seq, const telvo_stream_config& senderCfg) {
    // Encoded and decoded, so the receiver sees the sender's view turned round.
    telvo_win_info w = window(TELVO_WIN_SYN, seq, 0);
    w.cfg = senderCfg;
    uint8_t bytes[TELVO_WIN_MAX_LENGTH];
    uint16_t length = 0;
    telvo_stream_encode_window(&w, bytes, &length);
    telvo_win_info decoded{};
    telvo_stream_read_window(bytes, length, &decoded);
    return decoded;
}

std::vector<std::string> typeNames(const std::vector<Packet>& packets) {
    std::vector<std::string> names;
    for (const auto& p : packets) names.push_back(telvo_stream_window_type_name(p.type));
    return names;
}

size_t exchange(Endpoint& from, Endpoint& to) {
    // Taken before delivery, so replies wait in the other outbox for the next exchange.
    std::vector<Packet> packets = from.take();
    for (const auto& p : packets) to.deliver(p);
    return packets.size();
}

// Stops after a round in which neither end sent. The clock stands still throughout, so waiting
// timers do not fire; the limit keeps two ends that answer each other endlessly from hanging the
// test.
void settle(Endpoint& a, Endpoint& b) {
    for (int i = 0; i < 1000; ++i)
        if (exchange(a, b) + exchange(b, a) == 0) return;
}

std::unique_ptr<Endpoint> acceptedStream(bool wsrf, uint16_t packetSize) {
    auto e = std::make_unique<Endpoint>(makeConfig(packetSize, 8, wsrf));
    e->deliverWindow(synWindow(10, makeConfig(packetSize, 8, wsrf)));
    e->check();
    // The peer's SYN used 10, so it continues at 11; acknowledging 30 makes that the stream's
    // first data number. The SYN-ACK stays in sent, though the outbox is emptied.
    e->deliverWindow(window(TELVO_WIN_ACK, 11, 30, 8));
    e->take();
    e->takeEvents();
    return e;
}

std::string bytes(size_t n, char seed) {
    std::string s(n, 0);
    // The period of 23 does not divide a 100-byte segment: the second one starts 8 steps into the
    // pattern (100 % 23), so swapped neighbours show up in a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

std::vector<uint8_t> vec(const std::string& s) { return {s.begin(), s.end()}; }

void connect(Endpoint& a, Endpoint& b) {
    a.open();
    a.check();
    exchange(a, b);
    // b answers the SYN from its check(), not on delivery; settle() then carries the rest of the
    // handshake.
    b.check();
    settle(a, b);
}

}  // namespace streamtest

using streamtest::Endpoint;
using streamtest::find;

bool build_and_send_packet(telvo_stream_s* stream, uint8_t type, uint32_t seq, const uint8_t* options,
                           uint16_t optionsLength, const uint8_t* data, uint16_t size,
                           const telvo_stream_sack_data* sack) {
    Endpoint* e = find(stream);
    return e && e->hostSend(type, seq, options, optionsLength, data, size, sack);
}
void utelvo_stream_accept(telvo_stream_s* stream) {
    if (Endpoint* e = find(stream)) e->accepts++;
}
void stream_reset(telvo_stream_s* stream) {
    if (Endpoint* e = find(stream)) e->resets++;
}
bool utelvo_stream_init_buffers(telvo_stream_s* stream) {
    Endpoint* e = find(stream);
    return e && e->hostInitBuffers();
}
bool utelvo_stream_is_connection_reliable(telvo_stream_s* stream) {
    Endpoint* e = find(stream);
    return e && e->reliable;
}
void utelvo_stream_send_stats(telvo_stream_s*, int) {}
// The library reads the scripted clock here, so its time-outs run on advance() and setNow().
uint64_t telvoGetStamp() { return streamtest::now(); }

void stream_log(int level, const char*, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    streamtest::record(level, format, args);
    va_end(args);
}
void stream_log_fatal(const char*, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    streamtest::record(1, format, args);
    va_end(args);
}
// Only the message is kept; the logged bytes are dropped.
void stream_log_buffer(int level, const char*, int, const void*, size_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    streamtest::record(level, format, args);
    va_end(args);
}
