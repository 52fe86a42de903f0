#pragma once

// The device's data phase: after a handshake, the client's DATA packets reach a server-role
// packet framing per connection, whose user messages are answered by handlers registered by tag.
// Other test code adds its services here (RPC answers on tag 0, its own tags, a stream manager).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "comm/framing/framing.h"
#include "peers/common/udp_peer_loop.h"

namespace telvo {
class CryptoHelper;
class PacketFraming;
class Transceiver;
struct TSI;
}  // namespace telvo

namespace telvo::peers {

class DeviceHandshake;

// What a handler throws to refuse a request with a device application exception: the client's
// dialogue gets a notification with the code instead of an answer.
struct DeviceException {
    uint32_t code = 0;
};

// Handlers of user messages by tag: the request's bytes in, the answer's bytes out (none: no answer).
class DeviceHandlers {
public:
    typedef std::function<std::optional<Bytes>(const Bytes& request, uint16_t tag)> handler_t;

    void add(uint16_t tag, handler_t handler);
    // The handler of the tag, or an empty one.
    handler_t find(uint16_t tag) const;

private:
    mutable std::mutex mutex_;
    std::map<uint16_t, handler_t> handlers_;
};

// Answers the user messages of one framing: each answer goes back with the request's sequence
// number and tag, so the client's dialogue takes it as the reply. By default on a thread of its
// own; without one, whoever hands the framing a packet calls serveWaiting() afterwards and the
// answer leaves on that thread, as a device answering from its receive loop does (no hand-off to
// another thread per request; the handlers must then be short and never block).
class FramingServer {
public:
    // Sends the notification of a refused request (code, the request's tag and sequence number).
    typedef std::function<void(uint32_t code, uint16_t tag, uint16_t sequence)> refuse_t;

    FramingServer(std::shared_ptr<Framing> framing, const DeviceHandlers& handlers, refuse_t refuse = {},
                  bool ownThread = true);
    ~FramingServer();
    FramingServer(const FramingServer&) = delete;
    FramingServer& operator=(const FramingServer&) = delete;

    const std::shared_ptr<Framing>& framing() const { return framing_; }
    unsigned answered() const { return answered_.load(); }
    // A server without a thread: answers every message waiting in the framing, now, on the
    // calling thread. Callers may race; one reads at a time, and what arrives while another
    // thread reads is answered by one of them.
    void serveWaiting();
    // Answers nothing from now on; returns once no serveWaiting() runs any more.
    void stop();

private:
    void serve();
    // Reads one message (waiting up to waitMs) and answers it; what the read returned.
    Framing::result_t answerOne(Bytes& buffer, unsigned waitMs);

    // The last request answered, with its answer.
    struct Answered {
        uint16_t tag;
        uint16_t sequence;
        Bytes request;
        Bytes answer;
    };

    std::shared_ptr<Framing> framing_;
    const DeviceHandlers& handlers_;
    refuse_t refuse_;
    std::mutex lastMutex_;
    std::optional<Answered> last_;
    std::atomic<bool> running_{true};
    std::atomic<unsigned> answered_{0};
    std::mutex serving_;  // one reader at a time without a thread of its own
    Bytes servingBuffer_;
    std::thread thread_;
};

// Routes the DATA packets that arrive on the device's UDP loop to the connection of their TSI;
// connections over a transceiver of their own (the relay) are attached with their TSI.
class DeviceDataPhase {
public:
    // `send` sends bytes from the device's socket (from any thread).
    typedef std::function<void(const Bytes&, const UdpEndpoint&)> sender_t;

    // The keys of a connection by its TSI (DATA packets carry its client and server parts only),
    // empty for a connection the device does not know.
    typedef std::function<std::shared_ptr<CryptoHelper>(const TSI&)> keys_t;

    // Connections are the exchanges the handshake connected.
    DeviceDataPhase(DeviceHandshake& handshake, sender_t send);
    DeviceDataPhase(keys_t keys, sender_t send);
    ~DeviceDataPhase();
    DeviceDataPhase(const DeviceDataPhase&) = delete;
    DeviceDataPhase& operator=(const DeviceDataPhase&) = delete;

    DeviceHandlers& handlers() { return handlers_; }
    // Answers the requests of connections over the device's own socket on the thread that hands
    // their packets over (handle()) instead of a thread per connection. Only for handlers that are
    // short and never block; set before the first connection.
    void answerOnReceivingThread(bool on) { answerOnReceivingThread_ = on; }
    // Called with each connection's framing as it is made (before its first packet), e.g. to serve
    // streams on it. Set before the first connection.
    typedef std::function<void(const std::shared_ptr<PacketFraming>&)> framing_hook_t;
    void onFraming(framing_hook_t hook) { onFraming_ = std::move(hook); }
    // True when the datagram belonged to the data phase of a connected exchange (and was taken).
    bool handle(const Bytes& bytes, const UdpEndpoint& from);
    // Serves the connection `tsi` over `transceiver` as well: a server-role framing whose only
    // candidate is the transceiver (in the fallback slot), with the connection's keys. False when
    // the device knows no keys for the TSI.
    bool attach(const TSI& tsi, const std::shared_ptr<Transceiver>& transceiver);
    std::vector<std::shared_ptr<PacketFraming>> framings() const;

private:
    struct Connection;
    // Under the lock: the connection's keys, asked for once.
    std::shared_ptr<CryptoHelper> keysLocked(const TSI& tsi);
    // Under the lock: a connection with its framing and server over the transceiver, in slot 1
    // (the UDP candidate) or 2 (the fallback candidate).
    Connection& serveLocked(const TSI& tsi, const std::shared_ptr<CryptoHelper>& keys,
                            const std::shared_ptr<Transceiver>& transceiver, int slot);
    keys_t keys_;
    sender_t send_;
    DeviceHandlers handlers_;
    framing_hook_t onFraming_;
    bool answerOnReceivingThread_ = false;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    // The keys asked for once per connection (client and server parts of the TSI).
    std::map<uint64_t, std::shared_ptr<CryptoHelper>> keysByConnection_;
};

}  // namespace telvo::peers
