/*
 * Drives the request, resend and receive cycle of a local connect over one UDP socket, while a
 * derived class supplies the packets. The derived class opens the socket, then calls startPhase()
 * and startReceiving() on the strand. From there the timer calls sendRequest() up to the send
 * limit, and the receive loop hands the device's datagrams to handlePacket(). Either path can end
 * in fail(), which the derived classes turn into one outcome and finish(). The handlers run on
 * strand_, so sends_ and finished_ need no lock.
 */
#include "comm/local_connection/local_handshake.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "comm/framing/telvo_error.h"
#include "comm/packet/packet.h"
#include "framework/telvo_udp_socket.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {

namespace {

// An IPv4 device answering on a dual-stack socket shows as its IPv4-mapped address.
boost::asio::ip::udp::endpoint unmapped(const boost::asio::ip::udp::endpoint& ep) {
    const auto& a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        // Asio treats an IPv4 address and its mapped IPv6 form as unequal, so without this step
        // the endpoint comparison in receive() would drop the device's answers.
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), ep.port()};
    }
    return ep;
}

}  // namespace

LocalHandshake::LocalHandshake(LocalConnectionOptions options, LocalDiscoveredPeer peer)
    : options_(std::move(options)),
      peer_(std::move(peer)),
      service_(TelvoIoServiceSingleton::instancePtr()),
      strand_(boost::asio::make_strand(service_->getIoService())),
      socket_(std::make_shared<udp::socket>(service_)),
      timer_(service_->getIoService()) {}

LocalHandshake::~LocalHandshake() = default;

void LocalHandshake::openSocket() {
    boost::system::error_code ec;
    socket_->open(ec);
    if (!ec) socket_->bind_port(0, ec);
}

// Holding self keeps the object alive until the step has run, which is why derived classes may
// pass lambdas that capture only `this`. shared_from_this() needs an owning shared_ptr, so this
// cannot be called from a constructor.
void LocalHandshake::post(std::function<void()> step) {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self, step = std::move(step)] { step(); });
}

void LocalHandshake::startPhase() {
    sends_ = 0;
    arm(std::chrono::steady_clock::now());
}

void LocalHandshake::arm(std::chrono::steady_clock::time_point expiry) {
    timer_.expires_at(expiry);  // cancels a pending wait
    auto self = shared_from_this();
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self](const boost::system::error_code& ec) { self->timerStep(ec); }));
}

void LocalHandshake::timerStep(const boost::system::error_code& ec) {
    if (ec || finished_) return;
    // With maxSends 3 and an interval of 1000 ms, requests go out at 0, 1000 and 2000 ms and the
    // attempt fails at 3000 ms: the last request gets a full interval for its answer too.
    if (sends_ >= options_.maxSends) {
        fail(make_error_code(err_max_retransmissions));
        return;
    }
    sendRequest();
    ++sends_;
    const auto interval = std::chrono::milliseconds(std::max<int64_t>(0, options_.resendInterval));
    const auto now = std::chrono::steady_clock::now();
    const auto latest = std::chrono::steady_clock::time_point::max();
    arm(latest - now < interval ? latest : now + interval);
}

void LocalHandshake::sendPacket(const std::shared_ptr<Packet>& packet, std::function<void()> after) {
    std::shared_ptr<OBufferOwner> bytes = packet ? packet->getEncodedBuffer() : nullptr;
    auto self = shared_from_this();
    if (!bytes) {
        post([self, after] {
            self->fail(make_error_code(err_invalid_packet));
            if (after) after();
        });
        return;
    }
    // The handler holds bytes because asio does not copy the buffer, which must live until the
    // send completes.
    socket_->async_send_to(boost::asio::buffer(bytes->start(), bytes->size()), peer_.endpoint,
                           boost::asio::bind_executor(strand_, [self, bytes, after](const boost::system::error_code& ec,
                                                                                    std::size_t) {
                               // With `after` given, a send error is dropped and that step decides
                               // what is reported: an abort whose notice could not be sent still
                               // ends with its own error.
                               if (ec && !after) self->fail(ec);
                               if (after) after();
                           }));
}

void LocalHandshake::startReceiving() { receive(); }

void LocalHandshake::receive() {
    auto self = shared_from_this();
    socket_->async_receive_from(
        boost::asio::buffer(buffer_), sender_,
        boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec, std::size_t n) {
            // Tested before ec, because finish() cancels this receive and the resulting error must
            // not count as a failure.
            if (self->finished_) return;
            if (ec) {
                self->fail(ec);
                return;
            }
            if (unmapped(self->sender_) == self->peer_.endpoint) {
                self->handlePacket(Packet::create(BufAccess(self->buffer_.data(), static_cast<unsigned>(n))));
            }
            // One receive is pending at a time, so buffer_ and sender_ stay untouched while
            // handlePacket() runs. Once the attempt is finished, a further receive would take
            // datagrams from the socket's new owner.
            if (!self->finished_) self->receive();
        }));
}

void LocalHandshake::finish() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    // Cancels without closing, since on success the same socket goes on in the result.
    socket_->cancel(ignored);
}

}  // namespace telvo
