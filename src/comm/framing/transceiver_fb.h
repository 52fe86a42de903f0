#pragma once

// The transceiver that carries a framing's packets over a relayed fallback connection (TCP or
// WebSocket) instead of UDP. Connecting connects every candidate connection at once and keeps the
// first that succeeds; packets then go out over it from a short queue, oldest first: whatever
// queued while a send was under way goes out in the next send, all at once, and packets are
// received through it. A send the connection can write at once is written on the sender's thread.
//
// A relay that is still busy with a send ("Already sending") gets the same packet again shortly
// after; any other send failure closes the transceiver, since the path claims to be reliable and a
// silently missing packet would corrupt what the framing carries.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/fallback/fb_connection.h"
#include "comm/framing/transceiver.h"
#include "util/object_tracker.h"

namespace telvo {

class TransceiverFB : public Transceiver,
                      public BatchedSender,
                      public std::enable_shared_from_this<TransceiverFB> {
public:
    typedef std::set<FallbackConnectionPtr> connections_t;

    enum state_t { CREATED = 0, CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };
    // Packets waiting behind the one in flight, at most.
    static constexpr unsigned maxQueued = 11;
    // Pause before a send the relay refused as busy is tried again.
    static constexpr unsigned busyRetryMs = 10;

    // `connections` is never empty: no fallback transceiver is made without a fallback connection.
    static std::shared_ptr<TransceiverFB> create(const std::string& name, const connections_t& connections,
                                                 bool tagSupported);
    ~TransceiverFB() override;

    // 6 over a micro device's TCP fallback, else 1.
    int connType() const override;
    bool isOpenConn() const override { return state_.load() != CLOSED; }
    bool isClosedConn() const override { return state_.load() == CLOSED; }
    int keepAliveInterval() const override;
    int keepAliveTimeOut() const override;
    bool isReliable() const override;
    // 0 queued, 1 busy (not connected yet, or the queue is full), 2 closed.
    int trSendPacket(const std::shared_ptr<Packet>& packet) override;
    // 4 while `maxQueued` packets wait, else 0.
    int canSendPacket() override;
    void asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) override;
    // The end of a SendBatch that held packets: they go out together.
    void endBatch() override;
    void asyncConnect(connect_handler_t handler) override;
    void trClose() override;

    int state() const { return state_.load(); }
    std::size_t queued() const;

private:
    struct RetryTimer;

    TransceiverFB(const std::string& name, const connections_t& connections, bool tagSupported);
    static void deleter(TransceiverFB* t);
    FallbackConnectionPtr chosen() const;
    void connected(const boost::system::error_code& error, const FallbackConnectionPtr& connection);
    connections_t takeCandidatesLocked();
    static void closeRestOpenFBs(const connections_t& connections);
    void startSend();
    // The end of the send of `packets`, of which `sent` went out.
    void packetsSent(const boost::system::error_code& error,
                     const std::shared_ptr<const std::vector<std::shared_ptr<Packet>>>& packets, std::size_t sent);
    void retryLater();
    void selfDestruct();

    std::atomic<int> state_{CREATED};
    // Guards candidates_, chosen_ and pending_.
    mutable std::mutex connectionMutex_;
    connections_t candidates_;
    FallbackConnectionPtr chosen_;
    connect_handler_t pending_;
    std::mutex closeMutex_;
    bool closing_ = false;
    // Guards queue_, sending_ and the retry timer.
    mutable std::mutex sendMutex_;
    std::deque<std::shared_ptr<Packet>> queue_;
    bool sending_ = false;
    // A sender was refused for want of room (trSendPacket or canSendPacket): it is told when the
    // queue empties into a send, once, rather than at the end of every send.
    bool waitingForRoom_ = false;
    // A SendBatch on this thread holds what it queues until its end (or until the queue is full),
    // so that a burst leaves in one gather write instead of a write per packet.
    bool held_ = false;
    std::thread::id holder_;
    std::unique_ptr<RetryTimer> retry_;
    ObjectTracker tracker_{"telvo::TransceiverFB"};
};

}  // namespace telvo
