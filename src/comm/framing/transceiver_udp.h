#pragma once

// The UDP transceiver: either its own socket toward a known device endpoint, or a socket handed
// over after NAT analysis, on which a rendezvous first punches the path to the device.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "comm/framing/transceiver.h"
#include "util/ipxdata.h"
#include "util/object_tracker.h"

namespace telvo {

class Rendezvous;
namespace udp {
class socket;
class SocketOpener;
}

class TransceiverUDP : public Transceiver,
                       public BatchedSender,
                       public std::enable_shared_from_this<TransceiverUDP> {
public:
    typedef boost::asio::ip::udp::endpoint endpoint_t;

    // Packets accepted but not yet handed to the socket, at most; beyond that the transceiver
    // reports busy until the socket has taken some (back-pressure instead of loss).
    static constexpr unsigned defaultMaxInFlight = 256;
    // Asked for the socket's receive buffer (the system may give less).
    static constexpr int receiveBufferBytes = 4 << 20;
    // Datagrams taken from the socket in one call at most, and the smallest staging slot (a
    // datagram of a path of the usual MTU fits it).
    static constexpr std::size_t stageSlots = 64;
    static constexpr std::size_t stageSlotMinimum = 2048;
    // While the system coalesces received datagrams, a slot holds the longest coalesced run (a
    // datagram's largest payload), and fewer of them are taken at once.
    static constexpr std::size_t coalescedSlot = 65536;
    static constexpr std::size_t coalescedSlots = 8;

    // Own socket toward the device's endpoint (connection type 5). `opener` replaces the system
    // calls that open the socket, as on the socket itself.
    static std::shared_ptr<TransceiverUDP> create(const std::string& name, bool tagSupported, const endpoint_t& device,
                                                  const std::shared_ptr<udp::SocketOpener>& opener = nullptr);
    // A socket from the NAT analysis; the rendezvous runs on connect (connection type 4).
    static std::shared_ptr<TransceiverUDP> createOnSocket(const std::string& name,
                                                          const std::shared_ptr<udp::socket>& socket, uint32_t tsiSP,
                                                          bool tagSupported, const IPXdata& me, const IPXdata& peer);
    ~TransceiverUDP() override;

    int connType() const override { return ownSocket_ ? 5 : 4; }
    bool isOpenConn() const override;
    bool isClosedConn() const override;
    int keepAliveInterval() const override;
    int keepAliveTimeOut() const override;
    std::shared_ptr<RendezvousStats> rendezvousStats() override;
    int trSendPacket(const std::shared_ptr<Packet>& packet) override;
    int canSendPacket() override;
    void asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) override;
    void asyncConnect(connect_handler_t handler) override;
    void trClose() override;
    void endBatch() override;

    endpoint_t peer() const;
    // Another device endpoint for a transceiver of its own socket, before asyncConnect (two
    // transceivers facing each other learn each other's port only once both are made).
    void setPeer(const endpoint_t& device);
    uint16_t localPort() const;
    void setMaxInFlight(unsigned limit) { maxInFlight_.store(limit == 0 ? 1 : limit); }
    unsigned inFlight() const { return inFlight_.load(); }
    // While held, the socket counts as having no room: sends queue behind the sending turn up to
    // the bound, as when the system's buffer is full (for tests of the back-pressure).
    void holdSocket(bool held);
    // Bytes of staging memory the transceiver holds now (none between bursts).
    std::size_t stagingBytes() const;
    // Before asyncConnect: whether the system may segment this transceiver's sends (runs of
    // datagrams of one size leave as one message) and coalesce its receives, where it offers
    // that; both by default. Off, every datagram goes to and comes from the system on its own.
    void setOffloads(bool segmentSends, bool coalesceReceives);
    // Whether the connected socket's sends are segmented / its receives coalesced now.
    bool segmentsSends() const;
    bool coalescesReceives() const;
    // System calls that sent datagrams on the socket so far.
    uint64_t sendCalls() const;

    // Same address and port, an IPv4-mapped IPv6 address counting as its IPv4 form.
    static bool sameEndpoint(const endpoint_t& a, const endpoint_t& b);
    static endpoint_t normalised(const endpoint_t& e);

private:
    TransceiverUDP(const std::string& name, bool tagSupported, bool ownSocket);
    static void deleter(TransceiverUDP* t);
    void connected(const boost::system::error_code& error, const std::shared_ptr<Rendezvous>& rendezvous,
                   const connect_handler_t& handler);
    struct Receive {
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        recv_handler_t handler;
    };
    void widenReceiveBuffer();
    void receiveOnce(uint8_t* buffer, uint32_t size, recv_handler_t handler);
    // Once connected: the offloads asked for, on the socket that carries the connection.
    void enableOffloads();
    void received(Receive receive, boost::system::error_code ec, std::size_t n);
    // The next datagram waiting, into the receive's buffer: from those already taken from the
    // socket, else from the socket (at most `most` in one call). False when none waits now.
    bool nextDatagram(udp::socket& socket, const Receive& receive, std::size_t most, boost::system::error_code& ec,
                      std::size_t& n);
    bool stagedWaiting();
    // False when the socket has no room now.
    bool sendNow(const std::shared_ptr<Packet>& packet);
    void sendQueued();
    // With the sending turn: sends the held batch; false when the socket had no room for all.
    bool sendBatch();
    std::size_t sendRun(const std::shared_ptr<Packet>* packets, std::size_t count);
    void waitUntilWritable();
    // Before the socket closes: what was accepted for sending still leaves (bounded).
    void flushBeforeClose();

    bool ownSocket_;
    uint32_t tsiSP_ = 0;
    ObjectTracker tracker_{"telvo::TransceiverUDP"};
    endpoint_t lastSender_;
    std::shared_ptr<udp::socket> socket_;
    std::atomic<int> state_{0};
    endpoint_t peer_;
    std::shared_ptr<RendezvousStats> stats_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    bool useRendezvous_ = false;
    bool openFailed_ = false;
    std::weak_ptr<Rendezvous> rendezvous_;
    IPXdata ipxMe_;
    IPXdata ipxPeer_;
    std::atomic<uint16_t> localPort_{0};  // for the send log only; known once connected
    // The receive asked for from within the previous packet's handler, served by received().
    bool delivering_ = false;
    std::thread::id deliveringThread_;
    Receive next_;
    // Datagrams taken from the socket together and not handed on yet, in arrival order; an
    // error met after them comes after them. Used by one receive at a time. The slots' memory is
    // taken from the staging pool for a burst and given back once every datagram is handed on.
    // A slot the system coalesced holds several datagrams back to back, segments[i] bytes each
    // (the last may be shorter); `offset` is where the next of slot `next` starts.
    struct Staged {
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t slotSize = 0;
        std::size_t slots = 0;
        std::size_t sizes[stageSlots] = {};
        std::size_t whole[stageSlots] = {};
        std::size_t segments[stageSlots] = {};
        endpoint_t senders[stageSlots];
        std::size_t next = 0;
        std::size_t offset = 0;
        std::size_t count = 0;
        boost::system::error_code error;
    };
    void giveBackStage();
    mutable std::mutex stageMutex_;
    Staged stage_;
    // A slot holds the longest datagram the path has carried so far (rounded up), not the largest
    // a receive takes: the peer's datagrams fit its path, and a slot of the receive's size each
    // would be megabytes per transceiver.
    std::atomic<std::size_t> pathDatagram_{stageSlotMinimum};
    bool wantSegmentation_ = true;
    bool wantCoalescing_ = true;
    // The socket's sends are segmented (the batch may hold more); follows the socket after every
    // batch, since the system may refuse segmenting at any send.
    std::atomic<bool> segmented_{false};
    // One thread at a time has the sending turn and sends on the socket directly; packets handed
    // over meanwhile queue (bounded) and the turn's holder sends them before giving it back, or
    // waits for room on the socket with the turn held.
    std::mutex sendMutex_;
    std::deque<std::shared_ptr<Packet>> sendQueue_;
    bool sending_ = false;
    // Signalled when the sending turn is given back or its holder parks.
    std::condition_variable turnFree_;
    std::atomic<unsigned> inFlight_{0};
    std::atomic<bool> held_{false};
    bool parked_ = false;  // the turn's holder waits for holdSocket(false)
    // Held for the SendBatch of the thread that has the sending turn (counted in inFlight_).
    bool batchOpen_ = false;
    std::thread::id batchThread_;
    std::vector<std::shared_ptr<Packet>> batch_;
    // Scratch of the turn's holder (one thread at a time), kept so that a run allocates nothing.
    std::vector<std::shared_ptr<Packet>> queuedRun_;
    std::vector<boost::asio::const_buffer> runBuffers_;
    std::atomic<bool> waitingForRoom_{false};
    std::atomic<unsigned> maxInFlight_{defaultMaxInFlight};
};

}  // namespace telvo
