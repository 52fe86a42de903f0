/*
 * Races the fallback candidates for a connection, then funnels packets from several threads into
 * one gather send at a time over the winner. A send that ends hands control back to startSend(),
 * which takes whatever queued meanwhile, until the queue is empty. state_ is atomic and read
 * without a lock; connectionMutex_ covers the choice of connection and sendMutex_ the queue.
 * Neither is held while packets are handed to a connection or a connection is stopped, because it
 * may report back from inside those calls.
 */
#include "comm/framing/transceiver_fb.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/packet.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(TRANSCEIVE);

namespace telvo {

namespace {
// Handlers are posted instead of called, since some callers hold connectionMutex_ and a handler
// may call back into the transceiver.
void postToShared(std::function<void()> f) { boost::asio::post(TelvoIoServiceSingleton::instance(), std::move(f)); }
}  // namespace

// The service is declared before the timer and so destroyed after it: the timer needs its io
// service to the end.
struct TransceiverFB::RetryTimer {
    explicit RetryTimer(const std::shared_ptr<TelvoIoService>& s) : service(s), timer(s->getIoService()) {}
    std::shared_ptr<TelvoIoService> service;
    boost::asio::steady_timer timer;
    bool armed = false;
};

std::shared_ptr<TransceiverFB> TransceiverFB::create(const std::string& name, const connections_t& connections,
                                                     bool tagSupported) {
    return std::shared_ptr<TransceiverFB>(new TransceiverFB(name, connections, tagSupported), &TransceiverFB::deleter);
}

TransceiverFB::TransceiverFB(const std::string& name, const connections_t& connections, bool tagSupported)
    : Transceiver(name, tagSupported),
      candidates_(connections),
      retry_(std::make_unique<RetryTimer>(TelvoIoServiceSingleton::instancePtr())) {
    // A null entry would be dereferenced by the loops over the candidates.
    candidates_.erase(FallbackConnectionPtr());
}

TransceiverFB::~TransceiverFB() { TLOG_TRACE << "TransceiverFB::~TransceiverFB"; }

// Runs once the last reference is gone, when shared_from_this() throws. Whatever trClose() does
// directly must therefore not ask for a new reference to this object.
void TransceiverFB::deleter(TransceiverFB* t) {
    t->selfDestruct();
    delete t;
}

void TransceiverFB::selfDestruct() { trClose(); }

FallbackConnectionPtr TransceiverFB::chosen() const {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    return chosen_;
}

// Gives 1 before a candidate has won as well, so the answer can change once connecting ends.
int TransceiverFB::connType() const {
    auto c = chosen();
    return c && c->isMicroTcpFallback() ? 6 : 1;
}

int TransceiverFB::keepAliveInterval() const {
    auto c = chosen();
    return c && c->requiresKeepAlive() ? Configuration::instance->microKeepAliveInterval(false) : 0;
}

int TransceiverFB::keepAliveTimeOut() const {
    auto c = chosen();
    return c && c->requiresKeepAlive() ? Configuration::instance->microKeepAliveTimeOut(false) : 0;
}

bool TransceiverFB::isReliable() const {
    auto c = chosen();
    return c ? c->isReliable() : false;
}

std::size_t TransceiverFB::queued() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return queue_.size();
}

void TransceiverFB::asyncConnect(connect_handler_t handler) {
    auto self = shared_from_this();
    // Held across the loop because connected() erases from candidates_ and would upset the
    // iteration. A report arriving early on another thread waits until the rest have been started.
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (state_.load() == CLOSED) {
        postToShared([handler] { handler(make_error_code(err_stopped)); });
        return;
    }
    state_.store(CONNECTING);
    pending_ = std::move(handler);
    // Each candidate reports asynchronously, never from inside its asyncConnect.
    for (const auto& candidate : candidates_) {
        candidate->asyncConnect(
            [self, candidate](const boost::system::error_code& ec) { self->connected(ec, candidate); });
    }
}

// Runs once per candidate report. With three candidates, a first failure leaves two and returns; a
// success then becomes chosen_ and the third is stopped as a loser. If they all fail, the handler
// receives the error of the last one.
void TransceiverFB::connected(const boost::system::error_code& error, const FallbackConnectionPtr& connection) {
    if (state_.load() == CLOSED) return;
    connections_t losers;
    connect_handler_t handler;
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        candidates_.erase(connection);
        if (chosen_) {
            TLOG_TRACE << "Fallback already assigned.";
            return;
        }
        if (error) {
            TLOG_ERROR << "fallback connection could not be connected. " << error.message()
                       << " remaining fallback connections: " << candidates_.size();
            if (!candidates_.empty()) return;
            state_.store(CLOSED);
        } else {
            chosen_ = connection;
            state_.store(CONNECTED);
            losers = takeCandidatesLocked();
        }
        // Swapping empties pending_, so a later trClose() finds no handler to run a second time.
        handler.swap(pending_);
    }
    if (handler) postToShared([handler, error] { handler(error); });
    closeRestOpenFBs(losers);
}

// Caller holds connectionMutex_. The set is left empty, so a second caller gets nothing to stop
// again.
TransceiverFB::connections_t TransceiverFB::takeCandidatesLocked() {
    connections_t taken;
    taken.swap(candidates_);
    return taken;
}

// Stopped without the connection lock, so that a connection may report from inside stop().
void TransceiverFB::closeRestOpenFBs(const connections_t& connections) {
    for (const auto& c : connections) c->stop();
}

int TransceiverFB::trSendPacket(const std::shared_ptr<Packet>& packet) {
    const int state = state_.load();
    if (state == CLOSED) return SEND_CLOSED;
    if (state != CONNECTED) return SEND_BUSY;
    auto connection = chosen();
    if (!connection || connection->isClosed()) return SEND_CLOSED;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (queue_.size() >= maxQueued) {
            TLOG_ERROR << "tcp fb send queue is too large, discarding the message.";
            // Set under the same lock as the size check, so a send that empties the queue cannot
            // slip in between and miss the waiting sender.
            waitingForRoom_ = true;
            return SEND_BUSY;
        }
        queue_.push_back(packet);
        // The first packet of a burst enlists the transceiver, and later ones from that thread
        // just queue. The eleventh waiting packet makes the size equal maxQueued, so the test
        // fails and the queue goes out before the batch ends. Packets of another thread also fall
        // through and take the held ones along, in queue order.
        if (!sending_ && SendBatch::active() && queue_.size() < maxQueued) {
            if (!held_) {
                held_ = true;
                holder_ = std::this_thread::get_id();
                SendBatch::enlist(shared_from_this());
                return SEND_ACCEPTED;
            }
            if (holder_ == std::this_thread::get_id()) return SEND_ACCEPTED;
        }
    }
    startSend();
    return SEND_ACCEPTED;
}

void TransceiverFB::endBatch() {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        held_ = false;
    }
    // If the queue already left early, this finds it empty and returns.
    startSend();
}

int TransceiverFB::canSendPacket() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (queue_.size() < maxQueued) return 0;
    waitingForRoom_ = true;
    return 4;
}

void TransceiverFB::startSend() {
    // A send the socket takes at once ends inside the call: then whatever queued meanwhile goes next,
    // on this thread, without a round of the io service.
    for (;;) {
        std::vector<std::shared_ptr<Packet>> batch;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            if (sending_) {
                TLOG_TRACE << "return because we are already sending.";
                return;
            }
            if (queue_.empty()) {
                TLOG_TRACE << "No more messages, returning";
                return;
            }
            if (state_.load() == CLOSED) return;
            // Claims the connection for this thread; others that queue now return early from
            // startSend() and leave their packets to the next round.
            sending_ = true;
            // Everything queued behind the send that has ended goes out at once: the queue has room
            // for a whole batch again, which a sender refused for want of room is told of.
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            wake = waitingForRoom_;
            waitingForRoom_ = false;
        }
        // Called without the lock, as a woken sender may queue at once and needs sendMutex_. Its
        // packets follow this batch, because sending_ is set.
        if (wake) notifySendReady();
        auto connection = chosen();
        std::vector<PacketBytes> bytes;
        bytes.reserve(batch.size());
        for (const auto& packet : batch) {
            const auto& out = packet->getOBuffer();
            if (!out) break;
            bytes.push_back(PacketBytes{out->start(), out->used()});
        }
        // The byte ranges point into the packets' output buffers, so the completion shares
        // ownership of the packets until the send has ended.
        auto sending = std::make_shared<const std::vector<std::shared_ptr<Packet>>>(std::move(batch));
        // Fewer ranges than packets means one had no output buffer. Skipping it would leave a gap
        // in the stream, so the transceiver closes instead.
        if (!connection || bytes.size() != sending->size()) {
            packetsSent(make_error_code(err_connection_closed), sending, 0);
            return;
        }
        auto self = shared_from_this();
        // No lock is held: the connection may report from inside the call.
        const bool sent = connection->sendPackets(
            std::move(bytes), [self, sending](const boost::system::error_code& ec, std::size_t count) {
                self->packetsSent(ec, sending, count);
            });
        // On false the completion takes over and clears sending_ itself; clearing it here too
        // could let two sends overlap.
        if (!sent) return;
        std::lock_guard<std::mutex> lock(sendMutex_);
        sending_ = false;
    }
}

void TransceiverFB::packetsSent(const boost::system::error_code& error,
                                const std::shared_ptr<const std::vector<std::shared_ptr<Packet>>>& packets,
                                std::size_t sent) {
    const bool busy = error == make_error_code(err_already_sending);
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sending_ = false;
        // The packets not sent keep their place at the head of the queue, in their order.
        if (busy) queue_.insert(queue_.begin(), packets->begin() + static_cast<std::ptrdiff_t>(sent), packets->end());
        // Closed before the flag is seen clear, so that nothing queued goes out on a broken path.
        if (error && !busy) state_.store(CLOSED);
    }
    if (busy) {
        TLOG_ERROR << "Alredy sending try again later. " << error.message();
        retryLater();
        return;
    }
    if (error) {
        TLOG_ERROR << "sending of packet failed " << error.message();
        trClose();
        return;
    }
    startSend();
}

// One wait at a time, marked by armed. A new packet may start a send before the timer fires; the
// timer's startSend() then finds a send under way, an empty queue or what is left.
void TransceiverFB::retryLater() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (retry_->armed || state_.load() == CLOSED) return;
    retry_->armed = true;
    retry_->timer.expires_after(std::chrono::milliseconds(busyRetryMs));
    auto self = shared_from_this();
    retry_->timer.async_wait([self](const boost::system::error_code& ec) {
        {
            std::lock_guard<std::mutex> lock(self->sendMutex_);
            self->retry_->armed = false;
        }
        if (!ec) self->startSend();
    });
}

void TransceiverFB::asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) {
    auto connection = chosen();
    if (!connection) {
        postToShared([handler] { handler(make_error_code(err_stopped), 0); });
        return;
    }
    connection->asyncRecvPacket(buffer, size, std::move(handler));
}

void TransceiverFB::trClose() {
    {
        // closing_ is separate from state_ because a failed connect or send sets CLOSED
        // beforehand. Testing state_ here would skip the cleanup below.
        std::lock_guard<std::mutex> lock(closeMutex_);
        if (closing_) return;
        closing_ = true;
        state_.store(CLOSED);
    }
    connections_t toStop;
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        if (pending_) {
            connect_handler_t handler;
            handler.swap(pending_);
            postToShared([handler] { handler(make_error_code(err_stopped)); });
        }
        toStop = takeCandidatesLocked();
        if (chosen_) {
            TLOG_TRACE << " trClose: fallback stopped. shared use_count=" << chosen_.use_count() << " (1 to destroy)";
            // chosen_ itself stays set, so a receive asked for after the close still goes to that
            // connection.
            toStop.insert(chosen_);
        }
    }
    closeRestOpenFBs(toStop);
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // state_ is already CLOSED, so a retryLater() that gets the lock after this does not arm
        // the timer again.
        retry_->timer.cancel();
    }
    // The queue no longer drains, so a sender waiting for room is woken here; its next
    // trSendPacket() returns SEND_CLOSED.
    notifySendReady();
}

}  // namespace telvo
