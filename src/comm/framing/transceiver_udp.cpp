#include "comm/framing/transceiver_udp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/rendezvous.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "framework/telvo_udp_socket.h"
#include "util/topic/telvo_io_service.h"


TELVO_LOG_MODULE(TRANSCEIVE);

namespace telvo {

namespace {
template <class Handler>
void postToShared(Handler&& handler) {
    boost::asio::post(TelvoIoServiceSingleton::instance(), std::forward<Handler>(handler));
}

// Staging memory for bursts of received datagrams, shared by the transceivers of the process: a
// transceiver holds a block only while datagrams wait in it, so an idle one holds none. Blocks of
// the usual sizes (slots of a usual path, slots of coalesced runs) are kept for the next burst, a
// bounded number of each; others go back to the heap.
class StagingPool {
public:
    static constexpr std::size_t usualBytes = TransceiverUDP::stageSlots * TransceiverUDP::stageSlotMinimum;
    static constexpr std::size_t coalescedBytes = TransceiverUDP::coalescedSlots * TransceiverUDP::coalescedSlot;

    static std::unique_ptr<uint8_t[]> take(std::size_t bytes) {
        if (Kept* k = kept(bytes)) {
            std::lock_guard<std::mutex> lock(k->mutex);
            if (!k->blocks.empty()) {
                std::unique_ptr<uint8_t[]> block = std::move(k->blocks.back());
                k->blocks.pop_back();
                return block;
            }
        }
        // Not zeroed: only the bytes the datagrams land on are ever touched.
        return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
    }

    static void give(std::unique_ptr<uint8_t[]> block, std::size_t bytes) {
        Kept* k = kept(bytes);
        if (!block || !k) return;
        std::lock_guard<std::mutex> lock(k->mutex);
        if (k->blocks.size() < k->keep) k->blocks.push_back(std::move(block));
    }

private:
    struct Kept {
        explicit Kept(std::size_t most) : keep(most) {}
        const std::size_t keep;
        std::mutex mutex;
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
    };
    // Never destroyed: a transceiver may go after the statics at exit.
    static Kept* kept(std::size_t bytes) {
        static Kept* usual = new Kept(16);
        static Kept* coalesced = new Kept(4);
        if (bytes == usualBytes) return usual;
        if (bytes == coalescedBytes) return coalesced;
        return nullptr;
    }
};

// The staging slot for datagrams of `length` bytes: a power of two, at least the usual slot.
std::size_t slotFor(std::size_t length) {
    std::size_t slot = TransceiverUDP::stageSlotMinimum;
    while (slot < length) slot *= 2;
    return slot;
}

}  // namespace

TransceiverUDP::TransceiverUDP(const std::string& name, bool tagSupported, bool ownSocket)
    : Transceiver(name, tagSupported), ownSocket_(ownSocket) {}

TransceiverUDP::~TransceiverUDP() { giveBackStage(); }

void TransceiverUDP::giveBackStage() {
    std::lock_guard<std::mutex> lock(stageMutex_);
    StagingPool::give(std::move(stage_.bytes), stage_.slots * stage_.slotSize);
    stage_.slotSize = 0;
    stage_.slots = 0;
}

std::size_t TransceiverUDP::stagingBytes() const {
    std::lock_guard<std::mutex> lock(stageMutex_);
    return stage_.bytes ? stage_.slots * stage_.slotSize : 0;
}

void TransceiverUDP::setOffloads(bool segmentSends, bool coalesceReceives) {
    std::lock_guard<std::mutex> lock(mutex_);
    wantSegmentation_ = segmentSends;
    wantCoalescing_ = coalesceReceives;
}

bool TransceiverUDP::segmentsSends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ && socket_->segmentsSends();
}

bool TransceiverUDP::coalescesReceives() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ && socket_->coalescesReceives();
}

uint64_t TransceiverUDP::sendCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ ? socket_->sendCalls() : 0;
}

void TransceiverUDP::enableOffloads() {
    std::shared_ptr<udp::socket> socket;
    bool segment = false;
    bool coalesce = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = socket_;
        segment = wantSegmentation_;
        coalesce = wantCoalescing_;
    }
    if (!socket) return;
    // Where the system lacks either, the datagrams go one by one as before.
    const bool segmenting = socket->segmentSends(segment);
    segmented_ = segmenting;
    const bool coalescing = socket->coalesceReceives(coalesce);
    TLOG_DEBUG << name_ << " segmented sends " << (segmenting ? "on" : "off") << ", coalesced receives "
               << (coalescing ? "on" : "off");
}

void TransceiverUDP::deleter(TransceiverUDP* t) {
    t->trClose();
    delete t;
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name, bool tagSupported,
                                                       const endpoint_t& device,
                                                       const std::shared_ptr<udp::SocketOpener>& opener) {
    std::shared_ptr<TransceiverUDP> t(new TransceiverUDP(name, tagSupported, true), &TransceiverUDP::deleter);
    t->peer_ = device;
    t->socket_ = std::make_shared<udp::socket>(TelvoIoServiceSingleton::instancePtr());
    if (opener) t->socket_->setOpener(opener);
    boost::system::error_code ec;
    t->socket_->open_ipv4(ec);
    if (!ec) t->socket_->bind_port(0, ec);
    if (ec) {
        TLOG_ERROR << "Failed to open udp socket.";
        t->openFailed_ = true;
    }
    t->widenReceiveBuffer();
    return t;
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::createOnSocket(const std::string& name,
                                                               const std::shared_ptr<udp::socket>& socket,
                                                               uint32_t tsiSP, bool tagSupported, const IPXdata& me,
                                                               const IPXdata& peer) {
    if (!socket) return std::shared_ptr<TransceiverUDP>();
    std::shared_ptr<TransceiverUDP> t(new TransceiverUDP(name, tagSupported, false), &TransceiverUDP::deleter);
    t->socket_ = socket;
    t->tsiSP_ = tsiSP;
    t->useRendezvous_ = true;
    t->ipxMe_ = me;
    t->ipxPeer_ = peer;
    t->state_ = 2;
    t->widenReceiveBuffer();
    return t;
}

void TransceiverUDP::widenReceiveBuffer() {
    if (openFailed_ || !socket_) return;
    // The system default holds about a hundred full datagrams, less than a stream's window: a
    // burst from the peer would be lost in the socket and resent. The system caps the size.
    boost::system::error_code ignored;
    socket_->set_option(boost::asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
}

TransceiverUDP::endpoint_t TransceiverUDP::normalised(const endpoint_t& e) {
    if (!e.address().is_v6()) return e;
    const auto v6 = e.address().to_v6();
    if (v6.is_v4_mapped()) return endpoint_t(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), e.port());
    const auto bytes = v6.to_bytes();
    bool compatible = true;
    for (int i = 0; i < 12; ++i) compatible = compatible && bytes[i] == 0;
    if (compatible && !v6.is_unspecified() && !v6.is_loopback()) {
        const boost::asio::ip::address_v4::bytes_type four{bytes[12], bytes[13], bytes[14], bytes[15]};
        return endpoint_t(boost::asio::ip::address_v4(four), e.port());
    }
    return e;
}

bool TransceiverUDP::sameEndpoint(const endpoint_t& a, const endpoint_t& b) {
    return normalised(a) == normalised(b);
}

bool TransceiverUDP::isOpenConn() const { return socket_ && socket_->is_open(); }

bool TransceiverUDP::isClosedConn() const { return !socket_ || !socket_->is_open(); }

int TransceiverUDP::keepAliveInterval() const { return Configuration::instance->microKeepAliveInterval(false); }

int TransceiverUDP::keepAliveTimeOut() const { return Configuration::instance->microKeepAliveTimeOut(false); }

std::shared_ptr<RendezvousStats> TransceiverUDP::rendezvousStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

TransceiverUDP::endpoint_t TransceiverUDP::peer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
}

void TransceiverUDP::setPeer(const endpoint_t& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = device;
}

uint16_t TransceiverUDP::localPort() const {
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = socket_;
    }
    if (!socket) return 0;
    boost::system::error_code ec;
    const auto local = socket->local_endpoint(ec);
    return ec ? 0 : local.port();
}

int TransceiverUDP::canSendPacket() {
    if (inFlight_.load() < maxInFlight_.load()) return 0;
    waitingForRoom_ = true;
    return 4;
}

namespace {
struct ThreadBatch {
    unsigned depth = 0;
    std::vector<std::shared_ptr<BatchedSender>> senders;
};
thread_local ThreadBatch threadBatch;
// Held datagrams leave at this count at the latest, well within the in-flight bound: as many as
// one system call takes, more where the system segments runs of them.
constexpr std::size_t batchLimit = 64;
constexpr std::size_t segmentedBatchLimit = 128;
}  // namespace

SendBatch::SendBatch() { ++threadBatch.depth; }

SendBatch::~SendBatch() {
    if (--threadBatch.depth != 0) return;
    std::vector<std::shared_ptr<BatchedSender>> senders;
    senders.swap(threadBatch.senders);
    for (const auto& sender : senders) sender->endBatch();
}

bool SendBatch::active() { return threadBatch.depth != 0; }

void SendBatch::enlist(const std::shared_ptr<BatchedSender>& sender) { threadBatch.senders.push_back(sender); }

int TransceiverUDP::trSendPacket(const std::shared_ptr<Packet>& packet) {
    if (!packet || !packet->getOBuffer()) return SEND_CLOSED;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return SEND_CLOSED;
    }
    bool flushNow = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sending_ && batchOpen_ && batchThread_ == std::this_thread::get_id()) {
            // This thread's batch has the turn: held with the others.
            if (inFlight_.load() >= maxInFlight_.load()) {
                waitingForRoom_ = true;
                return SEND_BUSY;
            }
            ++inFlight_;
            // Behind what already waits for room, in order.
            if (!sendQueue_.empty()) {
                sendQueue_.push_back(packet);
                return SEND_ACCEPTED;
            }
            batch_.push_back(packet);
            if (batch_.size() < (segmented_.load() ? segmentedBatchLimit : batchLimit)) return SEND_ACCEPTED;
            flushNow = true;
        } else if (!sending_ && SendBatch::active()) {
            sending_ = true;
            batchOpen_ = true;
            batchThread_ = std::this_thread::get_id();
            ++inFlight_;
            batch_.push_back(packet);
            SendBatch::enlist(shared_from_this());
            return SEND_ACCEPTED;
        }
    }
    if (flushNow) {
        // The turn stays with the batch: a full socket leaves the rest queued for the end.
        sendBatch();
        return SEND_ACCEPTED;
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sending_) {
            // Another thread is sending: the packet waits its turn, within the bound
            // (back-pressure instead of an unbounded pile of datagrams waiting for the socket).
            if (inFlight_.load() >= maxInFlight_.load()) {
                waitingForRoom_ = true;
                return SEND_BUSY;
            }
            ++inFlight_;
            sendQueue_.push_back(packet);
            return SEND_ACCEPTED;
        }
        sending_ = true;
    }
    // This thread has the turn: the datagram goes to the socket at once, without a hand-off.
    if (!sendNow(packet)) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        ++inFlight_;
        sendQueue_.push_front(packet);
        waitUntilWritable();
        return SEND_ACCEPTED;
    }
    sendQueued();
    return SEND_ACCEPTED;
}

// With the sending turn: the datagrams in as few system calls as the socket allows. Returns how
// many are done with: sent, or lost to an error other than a full socket (a datagram transport
// loses packets anyway); the rest found no room.
std::size_t TransceiverUDP::sendRun(const std::shared_ptr<Packet>* packets, std::size_t count) {
    if (count == 0 || held_.load()) return 0;
    endpoint_t peer;
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        socket = socket_;
    }
    std::vector<boost::asio::const_buffer>& datagrams = runBuffers_;
    datagrams.clear();
    for (std::size_t i = 0; i < count; ++i) {
        datagrams.emplace_back(packets[i]->getOBuffer()->start(), packets[i]->getOBuffer()->used());
    }
    std::size_t done = 0;
    while (done < count) {
        boost::system::error_code ec;
        const std::size_t n = socket->send_many_now(datagrams.data() + done, count - done, peer, ec);
        for (std::size_t i = done; i < done + n; ++i) {
            LogUtil::logSender(localPort_, peer, packets[i]->getOBuffer()->start(), packets[i]->getOBuffer()->used());
        }
        done += n;
        if (done == count || !ec || ec == boost::asio::error::would_block || ec == boost::asio::error::no_buffer_space) {
            break;
        }
        // Other send errors are not reported: that datagram is lost, as a datagram may be.
        ++done;
    }
    // The batch's bound follows the socket: once the system refused to segment, a batch holds
    // what one unsegmented call takes.
    segmented_ = socket->segmentsSends();
    return done;
}

bool TransceiverUDP::sendBatch() {
    std::vector<std::shared_ptr<Packet>> packets;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        packets.swap(batch_);
    }
    if (packets.empty()) return true;
    const std::size_t done = sendRun(packets.data(), packets.size());
    bool wake = false;
    bool room = true;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        const unsigned left = inFlight_.fetch_sub(static_cast<unsigned>(done)) - static_cast<unsigned>(done);
        wake = left <= maxInFlight_.load() / 2 && waitingForRoom_.exchange(false);
        if (done < packets.size()) {
            // No room: the rest goes first when there is.
            sendQueue_.insert(sendQueue_.begin(), packets.begin() + static_cast<std::ptrdiff_t>(done), packets.end());
            room = false;
        }
    }
    if (wake) notifySendReady();
    return room;
}

void TransceiverUDP::endBatch() {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        batchOpen_ = false;
    }
    if (!sendBatch()) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        waitUntilWritable();
        return;
    }
    sendQueued();
}

void TransceiverUDP::holdSocket(bool held) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    held_ = held;
    if (held || !parked_) return;
    parked_ = false;
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    postToShared([self] { self->sendQueued(); });
}

bool TransceiverUDP::sendNow(const std::shared_ptr<Packet>& packet) {
    if (held_.load()) return false;
    endpoint_t peer;
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        socket = socket_;
    }
    const auto& out = packet->getOBuffer();
    boost::system::error_code ec;
    socket->send_to_now(out->start(), out->used(), peer, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::no_buffer_space) return false;
    // Other send errors are not reported: a datagram transport loses packets anyway.
    LogUtil::logSender(localPort_, peer, out->start(), out->used());
    return true;
}

namespace {
// A completion that goes on with the same work on the same io thread: marked as a
// continuation, so that asio queues it there instead of waking another thread.
template <class F>
struct Chained {
    F f;
    template <class... Args>
    void operator()(Args&&... args) {
        f(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(Chained*) { return true; }
};
template <class F>
Chained<F> chained(F f) {
    return Chained<F>{std::move(f)};
}
}  // namespace

// Holds the sending turn: sends what queued meanwhile, then gives the turn back; when the socket
// has no room, waits for it with the turn held. What queued (other threads' sends, often whole
// batches of theirs) leaves in runs, as a batch does, not a system call per datagram.
void TransceiverUDP::sendQueued() {
    std::vector<std::shared_ptr<Packet>>& run = queuedRun_;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            if (sendQueue_.empty()) {
                sending_ = false;
                turnFree_.notify_all();
                return;
            }
            const std::size_t limit = segmented_.load() ? segmentedBatchLimit : batchLimit;
            const std::size_t count = std::min(sendQueue_.size(), limit);
            run.assign(sendQueue_.begin(), sendQueue_.begin() + static_cast<std::ptrdiff_t>(count));
        }
        const std::size_t done = sendRun(run.data(), run.size());
        const bool full = done < run.size();
        run.clear();
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            // Only the turn's holder takes from the front: the first `done` are those just sent.
            sendQueue_.erase(sendQueue_.begin(), sendQueue_.begin() + static_cast<std::ptrdiff_t>(done));
            // A sender that found the queue full is woken once half of it has gone, not for every
            // single free place.
            const unsigned left = inFlight_.fetch_sub(static_cast<unsigned>(done)) - static_cast<unsigned>(done);
            wake = done > 0 && left <= maxInFlight_.load() / 2 && waitingForRoom_.exchange(false);
            if (full) waitUntilWritable();
        }
        if (wake) notifySendReady();
        if (full) return;
    }
}

// Caller holds sendMutex_ and the sending turn.
void TransceiverUDP::waitUntilWritable() {
    if (held_.load()) {
        // holdSocket(false) goes on.
        parked_ = true;
        turnFree_.notify_all();
        return;
    }
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = socket_;
    }
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    socket->async_wait(boost::asio::socket_base::wait_write, chained([self](const boost::system::error_code& ec) {
        if (ec) {
            // Closed or stopped: what waits is dropped, and the turn is given back.
            std::lock_guard<std::mutex> lock(self->sendMutex_);
            self->inFlight_ -= static_cast<unsigned>(self->sendQueue_.size());
            self->sendQueue_.clear();
            self->sending_ = false;
            self->turnFree_.notify_all();
            return;
        }
        self->sendQueued();
    }));
}

void TransceiverUDP::asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        postToShared([handler] { handler(make_error_code(err_stopped), 0); });
        return;
    }
    if (delivering_ && deliveringThread_ == std::this_thread::get_id()) {
        // Asked from within the handler of the previous packet: the loop in received() takes the
        // next datagram right after it returns, without a round through the io service.
        next_ = Receive{buffer, size, std::move(handler)};
        return;
    }
    if (stagedWaiting()) {
        // Datagrams already taken from the socket go first, so that the order stays.
        std::shared_ptr<TransceiverUDP> self = shared_from_this();
        std::shared_ptr<udp::socket> socket = socket_;
        postToShared([self, socket, receive = Receive{buffer, size, std::move(handler)}]() mutable {
            boost::system::error_code ec;
            std::size_t n = 0;
            if (self->nextDatagram(*socket, receive, 0, ec, n)) {
                self->received(std::move(receive), ec, n);
                return;
            }
            self->asyncRecvPacket(receive.buffer, receive.size, std::move(receive.handler));
        });
        return;
    }
    receiveOnce(buffer, size, std::move(handler));
}

bool TransceiverUDP::stagedWaiting() {
    std::lock_guard<std::mutex> lock(stageMutex_);
    return stage_.next < stage_.count || stage_.error;
}

bool TransceiverUDP::nextDatagram(udp::socket& socket, const Receive& receive, std::size_t most,
                                  boost::system::error_code& ec, std::size_t& n) {
    std::lock_guard<std::mutex> lock(stageMutex_);
    Staged& s = stage_;
    const auto handOn = [&](const uint8_t* from, std::size_t length, std::size_t slot) {
        const std::size_t size = std::min<std::size_t>(length, receive.size);
        std::memcpy(receive.buffer, from, size);
        lastSender_ = s.senders[slot];
        if (s.next == s.count && !s.error) {
            // The burst is handed on: its memory goes back until the next one.
            StagingPool::give(std::move(s.bytes), s.slots * s.slotSize);
        }
        ec = boost::system::error_code();
        n = size;
        return true;
    };
    for (;;) {
        if (s.next == s.count && !s.error && most > 0) {
            // A slot takes the path's datagrams whole; a receive smaller than that cuts each datagram
            // exactly as a single receive would. A coalesced slot must take a whole run: the
            // system drops what does not fit.
            const bool coalesced = socket.coalescesReceives();
            const std::size_t slotSize =
                coalesced ? coalescedSlot
                          : std::max<std::size_t>(1, std::min<std::size_t>(receive.size, pathDatagram_.load()));
            const std::size_t slots = coalesced ? coalescedSlots : stageSlots;
            if (!s.bytes || s.slotSize != slotSize || s.slots != slots) {
                StagingPool::give(std::move(s.bytes), s.slots * s.slotSize);
                s.slotSize = slotSize;
                s.slots = slots;
                s.bytes = StagingPool::take(slots * slotSize);
            }
            boost::asio::mutable_buffer buffers[stageSlots];
            const std::size_t want = std::min(most, slots);
            for (std::size_t i = 0; i < want; ++i) buffers[i] = boost::asio::buffer(s.bytes.get() + i * slotSize, slotSize);
            boost::system::error_code error;
            s.next = 0;
            s.offset = 0;
            s.count = socket.receive_many_now(buffers, want, s.sizes, s.senders, error, s.whole, s.segments);
            if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
                s.error = error;
            }
            most = 0;
        }
        if (s.next < s.count) {
            const std::size_t i = s.next;
            const uint8_t* slot = s.bytes.get() + i * s.slotSize;
            if (s.segments[i] != 0) {
                // One of a coalesced run: the segment size, the run's last the rest.
                const std::size_t start = s.offset;
                const std::size_t length = std::min(s.segments[i], s.whole[i] - start);
                const bool last = start + length >= s.whole[i];
                s.offset = last ? 0 : start + length;
                if (last) ++s.next;
                if (start + length > s.sizes[i]) {
                    // Past what the slot took: lost, as a datagram may be (never handed on cut).
                    if (!last) {
                        s.offset = 0;
                        ++s.next;
                    }
                    TLOG_DEBUG << name_ << " dropped the end of a coalesced run of " << s.whole[i]
                               << " bytes taken into a slot of " << s.slotSize;
                    continue;
                }
                return handOn(slot + start, length, i);
            }
            ++s.next;
            if (s.whole[i] > s.slotSize && s.slotSize < receive.size) {
                // Longer than anything the path carried before: this one is lost, as a datagram may
                // be, and the slots grow so that its like arrives whole from now on.
                pathDatagram_ = slotFor(std::min<std::size_t>(s.whole[i], receive.size));
                TLOG_DEBUG << name_ << " dropped a datagram of " << s.whole[i] << " bytes taken into a slot of "
                           << s.slotSize << "; slots grow to " << pathDatagram_.load();
                continue;
            }
            return handOn(slot, s.sizes[i], i);
        }
        if (s.bytes) StagingPool::give(std::move(s.bytes), s.slots * s.slotSize);
        if (s.error) {
            ec = s.error;
            s.error = boost::system::error_code();
            n = 0;
            return true;
        }
        return false;
    }
}

// Caller holds mutex_.
void TransceiverUDP::receiveOnce(uint8_t* buffer, uint32_t size, recv_handler_t handler) {
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    std::shared_ptr<udp::socket> socket = socket_;
    if (socket->coalescesReceives()) {
        // A plain receive would take a coalesced run as one datagram: the datagrams are taken
        // through the staging, which splits the runs, once the socket has some.
        socket->async_wait(boost::asio::socket_base::wait_read,
                           chained([self, socket, receive = Receive{buffer, size, std::move(handler)}](
                                       const boost::system::error_code& ec) mutable {
                               if (ec) {
                                   self->received(std::move(receive), ec, 0);
                                   return;
                               }
                               boost::system::error_code error;
                               std::size_t n = 0;
                               if (self->nextDatagram(*socket, receive, stageSlots, error, n)) {
                                   self->received(std::move(receive), error, n);
                                   return;
                               }
                               self->asyncRecvPacket(receive.buffer, receive.size, std::move(receive.handler));
                           }));
        return;
    }
    socket->async_receive_from(boost::asio::buffer(buffer, size), lastSender_,
                               chained([self, buffer, size, handler](const boost::system::error_code& ec, std::size_t n) {
                                   self->received(Receive{buffer, size, handler}, ec, n);
                               }));
}

// Hands the datagram to the receive's handler; while the handler asks for the next one from
// within, takes it from the socket at once (a bounded number per turn, for fairness).
void TransceiverUDP::received(Receive receive, boost::system::error_code ec, std::size_t n) {
    constexpr unsigned batch = 64;
    // What the handlers send during the turn leaves together at its end.
    SendBatch sends;
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = socket_;
    }
    for (unsigned i = 0;; ++i) {
        if (ec) {
            receive.handler(ec, 0);
            return;
        }
        // Only the peer is heard: anything else (a stray or forged datagram, a notification
        // from a third party) is dropped and the receive goes on.
        if (!sameEndpoint(lastSender_, peer())) {
            TLOG_DEBUG << name_ << " dropped a datagram from " << lastSender_;
        } else {
            // A datagram received whole that the staging slots would cut makes them grow.
            if (n > pathDatagram_.load()) pathDatagram_ = slotFor(n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                delivering_ = true;
                deliveringThread_ = std::this_thread::get_id();
            }
            receive.handler(ec, static_cast<uint32_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            delivering_ = false;
            if (!next_.handler) return;
            receive = std::move(next_);
            next_ = Receive();
        }
        if (i + 1 >= batch) break;
        if (!nextDatagram(*socket, receive, batch - i - 1, ec, n)) break;
    }
    asyncRecvPacket(receive.buffer, receive.size, std::move(receive.handler));
}

void TransceiverUDP::asyncConnect(connect_handler_t handler) {
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    if (useRendezvous_) {
        auto rendezvous = std::make_shared<Rendezvous>(name_, tsiSP_);
        rendezvous->asyncConnect(socket_, ipxMe_, ipxPeer_,
                                 [self, rendezvous, handler](const boost::system::error_code& ec) {
                                     self->connected(ec, rendezvous, handler);
                                 });
        std::lock_guard<std::mutex> lock(mutex_);
        rendezvous_ = rendezvous;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = normalised(peer_);
    }
    // A socket that never opened cannot carry the connection: say so instead of reporting success.
    if (openFailed_) {
        postToShared([handler] { handler(make_error_code(err_connect_failed)); });
        return;
    }
    enableOffloads();
    localPort_ = localPort();
    state_ = 2;
    postToShared([handler] { handler(make_error_code(err_success)); });
}

void TransceiverUDP::connected(const boost::system::error_code& error, const std::shared_ptr<Rendezvous>& rendezvous,
                               const connect_handler_t& handler) {
    if (rendezvous) {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_ = rendezvous->stats();
    }
    if (error) {
        trClose();
        std::shared_ptr<RendezvousStats> stats = rendezvousStats();
        TLOG_INFO << name_ << " Rendezvous failed, statistics " << (stats ? *stats : RendezvousStats());
        handler(error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = rendezvous->peerEndpoint();
        socket_ = rendezvous->winningSocket();
    }
    enableOffloads();
    localPort_ = localPort();
    state_ = 2;
    std::shared_ptr<RendezvousStats> stats = rendezvousStats();
    TLOG_INFO << name_ << " Rendezvous succeded with peer " << peer() << " statistics "
              << (stats ? *stats : RendezvousStats());
    handler(error);
}

// Packets accepted before the close still leave, as far as the socket takes them at once: a
// stream's reset handed over just before its connection closes is the peer's only word of the
// end. Nothing new is accepted any more (closed_ is set).
void TransceiverUDP::flushBeforeClose() {
    // Turns last microseconds; a holder waiting for room on a full socket is given this long.
    constexpr auto turnBound = std::chrono::milliseconds(500);
    std::unique_lock<std::mutex> lock(sendMutex_);
    if (sending_ && batchOpen_ && batchThread_ == std::this_thread::get_id()) {
        // This thread's own batch holds the turn (a close from within a receive handler): its
        // datagrams, then what other threads queued behind it, leave now; the batch's end finds
        // nothing left and gives the turn back.
        lock.unlock();
        if (!sendBatch()) return;
        for (;;) {
            std::shared_ptr<Packet> packet;
            {
                std::lock_guard<std::mutex> guard(sendMutex_);
                if (sendQueue_.empty()) return;
                packet = sendQueue_.front();
            }
            if (!sendNow(packet)) return;
            std::lock_guard<std::mutex> guard(sendMutex_);
            sendQueue_.pop_front();
            --inFlight_;
        }
    }
    // Another thread's turn sends what is queued behind it before giving the turn back.
    turnFree_.wait_for(lock, turnBound, [this] { return !sending_ || parked_; });
}

void TransceiverUDP::trClose() {
    std::shared_ptr<Rendezvous> rendezvous;
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        rendezvous = rendezvous_.lock();
        socket = socket_;
    }
    if (rendezvous) rendezvous->cancel();
    flushBeforeClose();
    if (state_.exchange(3) == 3) return;
    TLOG_INFO << "TransceiverUDP dtor closing UDP socket";
    if (!socket) return;
    boost::system::error_code ignored;
    socket->cancel(ignored);
    socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket->close(ignored);
    notifySendReady();
}

}  // namespace telvo
