/*
 * Asks a STUN server for the socket's mapped endpoint, has it send an unsolicited packet from its
 * alternate address, then asks that alternate for the mapped endpoint too. Each step starts when
 * the one before completes: the first answer, then a timer, then the third answer. One socket
 * carries all three requests, because the two mappings can only be compared for the same local
 * port. init() must come before doTest(), and the outcome is reported through finish().
 */
#include "util/stun/stun_defect_firewall.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

namespace {
boost::system::error_code firewallCanceledCode() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}
}  // namespace

StunDefectFirewall::StunDefectFirewall(boost::asio::io_context& io, const StunPolicies& policies)
    : io_(io),
      policies_(policies),
      server_(unsetEndpoint()),
      alternate_(unsetEndpoint()),
      changed_(unsetEndpoint()),
      firstMapped_(unsetEndpoint()),
      thirdMapped_(unsetEndpoint()),
      rttStart_(std::chrono::steady_clock::now()),
      waitTimer_(io) {}

void StunDefectFirewall::init() {
    auto socket = std::make_shared<StunSocket>(TelvoIoServiceSingleton::instancePtr());
    socket->init();
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = std::move(socket);
}

void StunDefectFirewall::doTest(const endpoint& server, const endpoint& alternate, Callback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
        server_ = server;
        alternate_ = alternate;
    }
    sendFirstPacket();
}

void StunDefectFirewall::sendFirstPacket() {
    // The mutex is held while the request is created, so the handler must run later and not from
    // inside create(): it locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || !socket_) return;
    rttStart_ = std::chrono::steady_clock::now();
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, server_, StunMessageBindingRequest::create(false, false),
        [self](const boost::system::error_code& ec, const StunAnswer& answer) { self->firstPacketReceived(ec, answer); },
        policies_.normal());
}

void StunDefectFirewall::firstPacketReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    if (ec) {
        TLOG_ERROR << "could not get response from stunserver.";
        finish(ec);
        return;
    }
    std::optional<endpoint> changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Time counts from the first send, so a retransmission before the answer also lengthens
        // the wait in sendSecondPacket().
        rttStop_ = std::chrono::steady_clock::now();
        if (answer) {
            if (const auto mapped = StunUtils::ofFamily(StunUtils::getAnyMappedAddress(answer->second), answer->first))
                firstMapped_ = *mapped;
            changed = StunUtils::getChangedAddress(answer->second);
            // The third question goes only to the alternate the mapping test has seen answer as
            // this server's, never to another endpoint an answer names.
            if (changed && *changed != alternate_) changed.reset();
            if (changed) changed_ = *changed;
        }
    }
    if (!changed) {
        // Without the server's alternate address there is nobody to ask the third question.
        TLOG_ERROR << "The stunserver did not tell its changed address.";
        finish(make_error_code(err_failed));
        return;
    }
    sendSecondPacket();
}

void StunDefectFirewall::sendSecondPacket() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    auto self = shared_from_this();
    // Only makes the server send from its changed address; the answer itself does not matter.
    RetransmitableStunRequest::create(socket_, server_, StunMessageBindingRequest::create(true, true),
                                      [](const boost::system::error_code&, const StunAnswer&) {}, policies_.fast());
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(rttStop_ - rttStart_);
    waitTimer_.cancel();
    // Twice the first round trip gives the packet from the changed address time to arrive before
    // the third request goes out: 40 ms measured means an 80 ms wait. Sending sooner would open
    // the NAT towards that address, and the packet would no longer be unsolicited.
    waitTimer_.expires_after(2 * rtt);
    waitTimer_.async_wait([self](const boost::system::error_code& ec) {
        // A cancelled timer reports an error, which keeps the third request from being sent after
        // finish().
        if (!ec) self->sendThirdPacket();
    });
}

void StunDefectFirewall::sendThirdPacket() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, changed_, StunMessageBindingRequest::create(false, false),
        [self](const boost::system::error_code& ec, const StunAnswer& answer) { self->thirdPacketReceived(ec, answer); },
        policies_.normal());
}

void StunDefectFirewall::thirdPacketReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    if (ec) {
        TLOG_ERROR << "Could not get a response from the stunserver.";
        finish(ec);
        return;
    }
    bool learnt = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answer) {
            if (const auto mapped = StunUtils::ofFamily(StunUtils::getAnyMappedAddress(answer->second), answer->first))
                thirdMapped_ = *mapped;
        }
        // An answer without a usable mapped address leaves its endpoint unset, so the test fails
        // even though the requests succeeded.
        learnt = firstMapped_ != unsetEndpoint() && thirdMapped_ != unsetEndpoint();
    }
    finish(learnt ? make_error_code(err_success) : make_error_code(err_failed));
}

// May be reached more than once, for instance when a cancelled request reports its error. The
// first call that finds a callback posts it; later calls find callback_ empty.
void StunDefectFirewall::finish(const boost::system::error_code& ec) {
    std::shared_ptr<StunSocket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = socket_;
        waitTimer_.cancel();
        if (callback_) {
            stopped_ = true;
            boost::asio::post(io_, [cb = std::move(callback_), ec] { cb(ec); });
            callback_ = nullptr;
        }
    }
    // Cancelled after the lock is released, since the request handlers lock mutex_ themselves.
    if (socket) socket->cancel();
}

void StunDefectFirewall::cancel() {
    finish(firewallCanceledCode());
}

std::optional<bool> StunDefectFirewall::isDefectFirewall(bool symmetric) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Behind a symmetric NAT the mappings differ by destination anyway, so a difference would say
    // nothing about the unsolicited packet. Otherwise port 40000 first and 40001 third gives true,
    // and equal endpoints give false.
    if (firstMapped_ == unsetEndpoint() || thirdMapped_ == unsetEndpoint() || symmetric) return std::nullopt;
    return firstMapped_ != thirdMapped_;
}

}  // namespace telvo::stun
