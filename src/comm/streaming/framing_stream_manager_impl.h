#pragma once

// The stream manager of one framing: hands out the framing's stream tags (4096-8191), opens
// streams with a time limit, keeps the table from tag to stream (weak references only), delivers
// every received stream packet, one at a time and in arrival order, to the stream of its tag, and
// answers packets for unknown tags with a reset. This library opens streams only as initiator;
// the simulated device alone accepts them (`acceptIncoming`).

#include "comm/framing/framing_stream_manager.h"
#include "comm/streaming/streamc_error.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace telvo {

class StreamC;
class StreamingInterface;

class FramingStreamManagerImpl : public FramingStreamManagerC,
                                 public std::enable_shared_from_this<FramingStreamManagerImpl> {
public:
    static constexpr uint16_t firstTag = 4096;
    static constexpr uint16_t lastTag = 8191;
    // Received stream packets waiting for delivery; more are dropped (a peer can send faster
    // than the streams take them).
    static constexpr std::size_t packetQueueLimit = 4096;
    // Opens whose handshake runs at once on one framing; later opens wait for a place, in order.
    // Every handshake repeats its SYN at a fixed interval until answered, so without a bound a
    // burst of opens offers the link a load that grows with the burst: once the peer's answers
    // queue up for longer than a handshake lives, no open of the burst succeeds any more.
    static constexpr unsigned handshakeLimit = 8;

    typedef std::tuple<std::shared_ptr<Framing>, std::shared_ptr<Packet>> Item;
    typedef std::function<void(const std::shared_ptr<StreamingInterface>&)> IncomingHandler;

    // Both arguments are those of the framing and are not used.
    static std::shared_ptr<FramingStreamManagerImpl> create(const std::string& name, bool clientRole);
    // Makes this the manager of every framing made from now on.
    static void install();
    // The framing's manager, when it is one of these.
    static std::shared_ptr<FramingStreamManagerImpl> of(const std::shared_ptr<Framing>& framing);

    ~FramingStreamManagerImpl() override;

    void stop() override;
    // Tags cannot be reserved.
    bool reserve(uint16_t& tag, const std::shared_ptr<Framing>& framing, uint16_t wanted);
    void release(uint16_t tag);
    // Files the stream under its tag, replacing an earlier entry of that tag.
    void addStream(const std::shared_ptr<StreamC>& stream);
    // Forgets the tag's entry unless it now belongs to another live stream than `which`.
    void removeStream(uint16_t tag, const StreamC* which = nullptr);
    bool listen(const std::shared_ptr<Framing>& framing, const FramingStreamConfig& cfg);
    void stopListen() override;
    // Aborts every live stream of the table on the calling thread, each sending its reset through
    // the framing; call it with no framing lock held.
    void framingClosed() override;
    // Incoming streams are refused: always empty.
    std::shared_ptr<StreamingInterface> accept(int);
    void put(const std::shared_ptr<Framing>& framing, const std::shared_ptr<Packet>& packet) override;
    // Opens a stream and waits until it is open, at most limitMs; empty when it is not (the stream
    // is then aborted and released), at once when every tag is in use or the framing has closed.
    // A refusal (the peer's reset) ends the wait as soon as it arrives.
    std::shared_ptr<StreamingInterface> open(const std::shared_ptr<Framing>& framing, const FramingStreamConfig& cfg,
                                             unsigned limitMs);
    // Opens without waiting; empty when every tag is in use or the framing has closed.
    std::shared_ptr<StreamingInterface> openAsync(const std::shared_ptr<Framing>& framing,
                                                  const FramingStreamConfig& cfg, unsigned limitMs);
    // Opens without waiting and tells `opened`, on an io thread, once: the stream when it is open,
    // or empty when it ended before or was not open within limitMs (it is then aborted and
    // released). Returns the stream (which the caller may abort meanwhile); empty, with `opened`
    // never called, when every tag is in use or the framing has closed.
    typedef std::function<void(const std::shared_ptr<StreamingInterface>&)> OpenedHandler;
    std::shared_ptr<StreamingInterface> openAsync(const std::shared_ptr<Framing>& framing,
                                                  const FramingStreamConfig& cfg, unsigned limitMs,
                                                  OpenedHandler opened);

    // The simulated device's side: while listening, a SYN for an unknown tag makes a stream in
    // the acceptor role with the listen parameters, handed to `handler` on the io service.
    void acceptIncoming(const FramingStreamConfig& cfg, IncomingHandler handler);

    // Received stream packets dropped because the queue was full.
    uint64_t droppedPackets() const { return dropped_.load(); }
    std::size_t streamCount();
    // Places among the handshakes taken now.
    unsigned handshakesUnderWay();
    // Runs in every open once its stream is made and filed under its tag, before the stream is
    // set up to open (tests close the framing there, to meet an open racing with the close).
    void setOpenHook(std::function<void()> hook);

private:
    struct Opening;
    struct Handshake;
    // An open waiting for a place: its SYN has not left yet.
    struct Waiting {
        std::weak_ptr<StreamC> stream;
        FramingStreamConfig cfg;
        std::weak_ptr<Handshake> handshake;
    };

    FramingStreamManagerImpl();
    bool nextFreeTag(uint16_t& tag);
    // openAsync; `settled` (when given) is posted once the stream is open or has ended before.
    std::shared_ptr<StreamC> start(const std::shared_ptr<Framing>& framing, const FramingStreamConfig& cfg,
                                   std::function<void()> settled);
    // A place among the handshakes under way was given back (`counted`) or an open that never
    // had one ended: the next waiting opens start.
    void handshakeEnded(bool counted);
    // openAsync, handing out the opening too.
    std::shared_ptr<StreamC> beginOpen(const std::shared_ptr<Framing>& framing, const FramingStreamConfig& cfg,
                                       unsigned limitMs, OpenedHandler opened, std::shared_ptr<Opening>& opening);
    // Delivers `first`, then what has queued meanwhile, a bounded batch per turn on the io service.
    void drain(const Item& first);
    void deliver(const Item& item);
    void buildAndSendResetPacket(const std::shared_ptr<Framing>& framing, uint16_t tag, const uint8_t* window,
                                 unsigned length);

    std::mutex mutex_;
    std::map<uint16_t, std::weak_ptr<StreamC>> streams_;
    uint16_t lastTag_ = firstTag;
    bool listening_ = false;
    // Weak: the framing owns its manager.
    std::weak_ptr<Framing> listenFraming_;
    FramingStreamConfig listenConfig_;
    IncomingHandler incoming_;
    // The framing has closed (or gone): no open starts any more (under mutex_).
    bool closed_ = false;
    // Handshakes under way and the opens waiting for a place (under mutex_).
    unsigned handshakes_ = 0;
    std::deque<Waiting> waiting_;
    std::function<void()> openHook_;
    // One delivery turn at a time (in order); a turn takes what queued while it ran, instead of
    // one posted handler per packet.
    std::mutex queueMutex_;
    std::deque<Item> queue_;
    bool draining_ = false;
    bool queueClosed_ = false;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace telvo
