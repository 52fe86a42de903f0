/*
 * Sends one server two requests from a single socket, one wanting the answer from another IP
 * address and one from another port, and derives the NAT's filtering type from which answers
 * arrive. answered() collects both outcomes under mutex_, and getFilteringType() can be read while
 * they are still open. The done callback is posted once, on a decided outcome or on cancel().
 */
#include "util/stun/stun_filtering.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

std::shared_ptr<StunFilteringTest> StunFilteringTest::create(const StunPolicies& policies) {
    auto test = std::make_shared<StunFilteringTest>(policies);
    // The constructor leaves the socket uninitialised, so a test has to come from create().
    test->socket_->init();
    return test;
}

StunFilteringTest::StunFilteringTest(const StunPolicies& policies)
    : policies_(policies),
      socket_(std::make_shared<StunSocket>(TelvoIoServiceSingleton::instancePtr())),
      server_(unsetEndpoint()) {}

void StunFilteringTest::doTest(const boost::asio::ip::udp::endpoint& server, DoneCallback done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        server_ = server;
        done_ = std::move(done);
        // Cancelled before it began: nothing is sent, but the caller still gets its callback.
        if (cancelled_) {
            postDoneLocked();
            return;
        }
    }
    initRequests();
}

void StunFilteringTest::initRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, server_, StunMessageBindingRequest::create(false, true),
        [self](const boost::system::error_code& ec, const StunAnswer&) { self->answered(true, ec); },
        policies_.normal());
    RetransmitableStunRequest::create(
        socket_, server_, StunMessageBindingRequest::create(true, false),
        [self](const boost::system::error_code& ec, const StunAnswer&) { self->answered(false, ec); },
        policies_.normal());
}

void StunFilteringTest::answered(bool changeIp, const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ec) (changeIp ? changeIpAnswered_ : changePortAnswered_) = true;
    // A request ended by the test's own cancellation tells nothing about the NAT.
    if (ec != boost::system::errc::operation_canceled) ++requestsEnded_;
    // An answer from the other address settles the type by itself; the port request may still be
    // open, and its later end finds done_ empty.
    if (requestsEnded_ == 2 || changeIpAnswered_) postDoneLocked();
}

// The caller holds mutex_. Posting keeps the callback from running under that lock, where a call
// to getFilteringType() would deadlock.
void StunFilteringTest::postDoneLocked() {
    if (!done_) return;
    boost::asio::post(socket_->io(), std::move(done_));
    done_ = nullptr;
}

StunFilteringType StunFilteringTest::getFilteringType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return StunFilteringType::PORT_DEPENDENT;
    if (changeIpAnswered_) return StunFilteringType::INDEPENDENT;
    // With the port answer in and the address request cancelled, the count stays at 1 and the type
    // stays PENDING.
    if (requestsEnded_ < 2) return StunFilteringType::PENDING;
    if (changePortAnswered_) return StunFilteringType::ADDRESS_DEPENDENT;
    return StunFilteringType::PORT_DEPENDENT;
}

bool StunFilteringTest::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changeIpAnswered_ || requestsEnded_ == 2;
}

void StunFilteringTest::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        postDoneLocked();
    }
    socket_->cancel();
}

}  // namespace telvo::stun
