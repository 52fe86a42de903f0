/*
 * Sends STUN requests over one UDP socket, gives an answer to the handler registered under its
 * transaction id, and can repeat a request until it ends. StunSocket::init comes first: it starts
 * a receive loop that packetReceived keeps going. Handlers wait in handlers_ under mutex_; an
 * answer, a send error or a cancel takes the entry out, so a later one finds nothing to run.
 * RetransmitableStunRequest adds a timer and its own mutex_, which it holds while taking the
 * socket's, so handlers must run outside the socket's lock. Both classes need a shared_ptr owner.
 */
#include "util/stun/stun_socket.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "framework/telvo_udp_socket.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

namespace {
boost::system::error_code canceledCode() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

// One missing half, address or port, is enough to refuse; unsetEndpoint() lacks both.
bool sendable(const boost::asio::ip::udp::endpoint& destination) {
    return !destination.address().is_unspecified() && destination.port() != 0;
}
}  // namespace

StunSocket::StunSocket(std::shared_ptr<TelvoIoService> service)
    : service_(std::move(service)),
      io_(service_->getIoService()),
      socket_(std::make_shared<udp::socket>(service_)),
      localEndpoint_(unsetEndpoint()) {}

StunSocket::~StunSocket() = default;

bool StunSocket::init() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!socket_) return false;
        boost::system::error_code ec;
        if (socket_->open_ipv4(ec)) return false;
        if (socket_->bind_port(0, ec)) {
            TLOG_ERROR << "Cannot bind the STUN socket: " << ec.message();
            return false;
        }
        localEndpoint_ = socket_->local_endpoint(ec);
        // An unknown local endpoint does not make init fail; localEndpoint() then returns the
        // unset value.
        if (ec) localEndpoint_ = unsetEndpoint();
    }
    // Called after the block has released mutex_, because recvPacket locks it again and std::mutex
    // is not recursive.
    recvPacket();
    return true;
}

void StunSocket::recvPacket() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the receive loop: after cancel() or takeSocket() no new receive starts.
    if (cancelled_ || !socket_) return;
    auto self = shared_from_this();
    StunUtils::recvStunPacket(*socket_, [self](const boost::system::error_code& ec, const StunAnswer& answer) {
        self->packetReceived(ec, answer);
    });
}

void StunSocket::packetReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    if (ec) {
        cancel();
        return;
    }
    if (answer) {
        TLOG_TRACE << "Received a message: " << answer->second.transactionId << " from ep: " << answer->first;
        ResponseHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = handlers_.find(answer->second.transactionId);
            if (it != handlers_.end()) {
                // Removed before the call, so a repeated answer with the same id finds no entry
                // and is dropped.
                handler = std::move(it->second);
                handlers_.erase(it);
            }
        }
        // Runs without mutex_, so the handler may call back into this socket.
        if (handler) {
            TLOG_TRACE << "calling handler to transactionId " << answer->second.transactionId;
            handler(make_error_code(err_success), answer);
        }
    }
    // Also reached for an empty answer: a datagram that did not decode must not stop reception.
    recvPacket();
}

// Callers hold mutex_, so the handler is queued on io_ instead of being run here, where it could
// try to lock mutex_ again.
void StunSocket::post(ResponseHandler handler, const boost::system::error_code& ec) {
    if (!handler) return;
    boost::asio::post(io_, [handler = std::move(handler), ec] { handler(ec, std::nullopt); });
}

void StunSocket::asyncSendRequest(const StunMessage& message, const endpoint& destination, ResponseHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || !socket_) {
        post(std::move(handler), canceledCode());
        return;
    }
    if (!message.transactionId.valid()) {
        TLOG_ERROR << "STUN request without a random transaction id is not sent";
        post(std::move(handler), make_error_code(err_failed));
        return;
    }
    if (!sendable(destination)) {
        TLOG_ERROR << "STUN request to " << destination << " is not sent: no such destination";
        post(std::move(handler), boost::system::errc::make_error_code(boost::system::errc::destination_address_required));
        return;
    }
    TLOG_TRACE << "registering handler to transaction id " << message.transactionId;
    // Registered before the send, so even a very quick answer finds its handler. A resend with the
    // same id overwrites the entry: three copies of a request still leave one entry.
    handlers_[message.transactionId] = handler;
    auto self = shared_from_this();
    const TransactionId id = message.transactionId;
    StunUtils::asyncSendStunRequest(*socket_, destination, message,
                                    [self, handler, id](const boost::system::error_code& ec) {
                                        self->messageSent(ec, handler, id);
                                    });
}

void StunSocket::messageSent(const boost::system::error_code& ec, const ResponseHandler& handler,
                             const TransactionId& id) {
    if (!ec) return;
    TLOG_ERROR << "Sending a STUN request failed: " << ec.message();
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns 0 when an answer or a cancel took the entry first; the handler is then not run
        // again. One failed copy ends the wait for all copies with this id.
        registered = handlers_.erase(id) > 0;
    }
    if (registered && handler) handler(ec, std::nullopt);
}

void StunSocket::cancelRequest(const TransactionId& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    post(std::move(it->second), canceledCode());
    handlers_.erase(it);
}

void StunSocket::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    // Never reset, so a cancelled socket cannot be used for requests again.
    cancelled_ = true;
    if (socket_) {
        boost::system::error_code ignored;
        socket_->cancel(ignored);
    }
    for (auto& entry : handlers_) post(std::move(entry.second), canceledCode());
    handlers_.clear();
}

std::shared_ptr<udp::socket> StunSocket::takeSocket() {
    // Must come before the lock below, as cancel() takes mutex_ itself. The move then leaves
    // socket_ null, which later calls treat like a cancelled socket.
    cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(socket_);
}

StunSocket::endpoint StunSocket::localEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localEndpoint_;
}

bool StunSocket::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

RetransmitableStunRequest::RetransmitableStunRequest(std::shared_ptr<StunSocket> socket,
                                                     std::shared_ptr<RetransmissionPolicy> policy)
    : socket_(std::move(socket)), policy_(std::move(policy)), timer_(socket_->io()) {}

std::shared_ptr<RetransmitableStunRequest> RetransmitableStunRequest::create(
    std::shared_ptr<StunSocket> socket, const endpoint& destination, const StunMessage& message,
    ResponseHandler handler, std::shared_ptr<RetransmissionPolicy> policy) {
    auto request = std::make_shared<RetransmitableStunRequest>(std::move(socket), std::move(policy));
    // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
    // object.
    request->init(destination, message, std::move(handler));
    return request;
}

void RetransmitableStunRequest::init(const endpoint& destination, const StunMessage& message,
                                     ResponseHandler handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        destination_ = destination;
        message_ = message;
        handler_ = std::move(handler);
    }
    // The send must precede the timer, whose wait depends on the policy's count: with the default
    // policy the first send makes it 1, giving (1 + 1) * 100 = 200 ms.
    transmitRequest();
    armTimer();
}

void RetransmitableStunRequest::transmitRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    auto self = shared_from_this();
    socket_->asyncSendRequest(message_, destination_,
                              [self](const boost::system::error_code& ec, const StunAnswer& answer) {
                                  self->responseReceived(ec, answer);
                              });
    policy_->transmitPacket();
}

void RetransmitableStunRequest::armTimer() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer may have come in since the send; a finished request must not start the timer
    // again.
    if (finished_) return;
    timer_.expires_after(std::chrono::milliseconds(policy_->getRetransmissionTimeout()));
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& ec) { self->timerExpired(ec); });
}

void RetransmitableStunRequest::timerExpired(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cancelling a timer cannot recall a completion that is already queued, so a finished
        // request can still get here without an abort code.
        if (finished_) return;
        // With the default policy the count is 7 after the last send, 7 < 7 is false, and the
        // request times out.
        again = policy_->shouldRetransmit();
        if (!again) finishLocked(boost::system::errc::make_error_code(boost::system::errc::timed_out), std::nullopt);
    }
    if (again) {
        transmitRequest();
        armTimer();
    }
}

void RetransmitableStunRequest::responseReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    finishLocked(ec, answer);
}

// The first outcome takes handler_; later ones, such as an answer after the timeout, find it empty
// and change nothing.
void RetransmitableStunRequest::finishLocked(const boost::system::error_code& ec, const StunAnswer& answer) {
    finished_ = true;
    timer_.cancel();
    if (!handler_) return;
    boost::asio::post(socket_->io(), [handler = std::move(handler_), ec, answer] { handler(ec, answer); });
    // A moved-from std::function is not guaranteed to be empty, and the check above relies on it
    // being so.
    handler_ = nullptr;
}

void RetransmitableStunRequest::cancel() {
    TransactionId id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        finishLocked(boost::system::errc::make_error_code(boost::system::errc::operation_canceled), std::nullopt);
        id = message_.transactionId;
    }
    // Drops the socket's entry, which holds a reference to this request. The cancellation it posts
    // arrives in responseReceived and finds handler_ already taken.
    socket_->cancelRequest(id);
}

}  // namespace telvo::stun
