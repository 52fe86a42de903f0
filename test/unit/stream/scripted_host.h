// A host for the stream engine with a clock the test moves and a link the test scripts: every
// packet an engine sends is kept as a record the test can inspect, drop, reorder or deliver.
#pragma once

#include "utelvo/utelvo_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace streamtest {

struct Packet {
    uint8_t type = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t advertisedWindow = 0;
    std::vector<uint8_t> window;  // the window body as it goes on the wire
    std::vector<uint8_t> data;
    telvo_stream_sack_data sack{};
};

// The injected clock (milliseconds).
uint64_t now();
void setNow(uint64_t ms);
void advance(uint64_t ms);

// Log lines of the engine, "<level>|<text>", kept while capturing is on.
void captureLog(bool on);
const std::vector<std::string>& logLines();
void clearLog();
bool logged(const std::string& fragment);

telvo_stream_config makeConfig(uint16_t packetSize, uint16_t window, bool wsrf = true, uint16_t maxRetrans = 12,
                               uint16_t timeoutMsec = 1000);

// One stream record with its host state.
class Endpoint {
public:
    explicit Endpoint(const telvo_stream_config& cfg, uint16_t tag = 4096);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    telvo_stream_s s{};
    telvo_stream_tcb& tcb() { return s.tcb; }
    uint32_t state() const { return s.tcb.streamState; }

    bool reliable = false;
    bool sendFails = false;
    bool initBuffersFails = false;
    int resets = 0;
    int accepts = 0;
    std::vector<Packet> sent;  // every packet that went out, in order
    std::vector<Packet> outbox;  // packets not yet taken by the link

    void open();
    void check(bool timed = true, bool ackRequested = false);
    // Decodes the packet's window as the stream object does and hands it to the engine.
    bool deliver(const Packet& p);
    void deliverWindow(const telvo_win_info& w, const std::vector<uint8_t>& data = {},
                       const telvo_stream_sack_data* sack = nullptr);
    std::vector<Packet> take();
    // Engine's next due time, capped 5 s ahead as the stream object does.
    uint64_t nextEvent() const;
    size_t write(const std::string& bytes);
    std::string readAll(utelvo_stream_hint* hint = nullptr);
    uint8_t takeEvents() {
        uint8_t e = s.events;
        s.events = 0;
        return e;
    }

    // Host callbacks.
    bool hostSend(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength, const uint8_t* data,
                  uint16_t size, const telvo_stream_sack_data* sack);
    bool hostInitBuffers();

private:
    std::vector<telvo_stream_xmit_segment> xmit_;
    std::vector<telvo_stream_recv_segment> recv_;
};

// Window builders for scripted peers.
telvo_win_info window(uint8_t type, uint32_t seq, uint32_t ack, uint16_t advertisedWindow = 0);
telvo_win_info synWindow(uint32_t seq, const telvo_stream_config& senderCfg);

std::vector<std::string> typeNames(const std::vector<Packet>& packets);

// Hands every packet waiting in from's outbox to `to`; returns how many.
size_t exchange(Endpoint& from, Endpoint& to);
// Exchanges both ways until neither side has anything waiting.
void settle(Endpoint& a, Endpoint& b);
// A stream accepted from a scripted initiator (whose data starts at 11; ours at 30), window 8,
// with the peer's window open and the handshake's packets and events taken.
std::unique_ptr<Endpoint> acceptedStream(bool wsrf = true, uint16_t packetSize = 100);
std::string bytes(size_t n, char seed = 'a');
std::vector<uint8_t> vec(const std::string& s);

// a opens, b accepts; both end in ST_OPEN.
void connect(Endpoint& a, Endpoint& b);

}  // namespace streamtest
