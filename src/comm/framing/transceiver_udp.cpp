#include "comm/framing/transceiver_udp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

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
}  // namespace

TransceiverUDP::TransceiverUDP(const std::string& name, bool tagSupported, bool ownSocket)
    : Transceiver(name, tagSupported), ownSocket_(ownSocket) {}

TransceiverUDP::~TransceiverUDP() = default;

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
    return t;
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

int TransceiverUDP::trSendPacket(const std::shared_ptr<Packet>& packet) {
    if (!packet || !packet->getOBuffer()) return SEND_CLOSED;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return SEND_CLOSED;
    }
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // Back-pressure instead of an unbounded pile of datagrams waiting for the socket.
        if (inFlight_.load() >= maxInFlight_.load()) {
            waitingForRoom_ = true;
            return SEND_BUSY;
        }
        ++inFlight_;
        sendQueue_.push_back(packet);
        if (!sending_) start = sending_ = true;
    }
    if (start) sendNext();
    return SEND_ACCEPTED;
}

namespace {
// The completion of one send starts the next on the same io thread: marked as a continuation, so
// that asio queues it there instead of waking another thread.
template <class F>
struct ChainedSend {
    F f;
    void operator()(const boost::system::error_code& ec, std::size_t n) { f(ec, n); }
    friend bool asio_handler_is_continuation(ChainedSend*) { return true; }
};
template <class F>
ChainedSend<F> chained(F f) {
    return ChainedSend<F>{std::move(f)};
}
}  // namespace

void TransceiverUDP::sendNext() {
    std::shared_ptr<Packet> packet;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sendQueue_.empty()) {
            sending_ = false;
            return;
        }
        packet = std::move(sendQueue_.front());
        sendQueue_.pop_front();
    }
    endpoint_t peer;
    std::shared_ptr<udp::socket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        socket = socket_;
    }
    const auto& out = packet->getOBuffer();
    LogUtil::logSender(localPort_, peer, out->start(), out->used());
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    // Send errors are not reported: a datagram transport loses packets anyway.
    socket->async_send_to(boost::asio::buffer(out->start(), out->used()), peer,
                          chained([self, packet](const boost::system::error_code&, std::size_t) {
                              // A sender that found the queue full is woken once half of it has
                              // gone, not for every single free place.
                              const unsigned left = self->inFlight_.fetch_sub(1) - 1;
                              if (left <= self->maxInFlight_.load() / 2 && self->waitingForRoom_.exchange(false)) {
                                  self->notifySendReady();
                              }
                              self->sendNext();
                          }));
}

void TransceiverUDP::asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        postToShared([handler] { handler(make_error_code(err_stopped), 0); });
        return;
    }
    receiveOnce(buffer, size, std::move(handler));
}

// Caller holds mutex_.
void TransceiverUDP::receiveOnce(uint8_t* buffer, uint32_t size, recv_handler_t handler) {
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    std::shared_ptr<udp::socket> socket = socket_;
    socket->async_receive_from(
        boost::asio::buffer(buffer, size), lastSender_,
        [self, buffer, size, handler](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                handler(ec, 0);
                return;
            }
            // Only the peer is heard: anything else (a stray or forged datagram, a notification
            // from a third party) is dropped and the receive goes on.
            if (!sameEndpoint(self->lastSender_, self->peer())) {
                TLOG_DEBUG << self->name_ << " dropped a datagram from " << self->lastSender_;
                self->asyncRecvPacket(buffer, size, handler);
                return;
            }
            handler(ec, static_cast<uint32_t>(n));
        });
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
    localPort_ = localPort();
    state_ = 2;
    std::shared_ptr<RendezvousStats> stats = rendezvousStats();
    TLOG_INFO << name_ << " Rendezvous succeded with peer " << peer() << " statistics "
              << (stats ? *stats : RendezvousStats());
    handler(error);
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
