/*
 * Looks up the IPv6 addresses of one name, through the given lookup or the system resolver, and
 * keeps what they tell about NAT64. Both routes end in nat64AddressResolved(), which stores the
 * result before it queues the callback, so a callback that reads result() sees it. One mutex
 * guards the result and the callback; the callback itself runs later on the io service, without
 * that mutex held.
 */
#include "util/stun/stun_nat64.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

using Udp = boost::asio::ip::udp;

// The resolver is built from the service, so the service is declared first and, being destroyed
// last, outlives it.
struct Nat64Test::Impl {
    Impl() : service(TelvoIoServiceSingleton::instancePtr()), resolver(service->getIoService()) {}
    std::shared_ptr<TelvoIoService> service;
    Udp::resolver resolver;
};

std::shared_ptr<Nat64Test> Nat64Test::create(const std::string& name, Resolve resolve) {
    return std::shared_ptr<Nat64Test>(new Nat64Test(name, std::move(resolve)));
}

Nat64Test::Nat64Test(const std::string& name, Resolve resolve)
    : impl_(std::make_unique<Impl>()), name_(name), resolve_(std::move(resolve)) {}

Nat64Test::~Nat64Test() = default;

void Nat64Test::startNat64Test(Callback callback) {
    auto self = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
        if (name_.empty()) {
            postLocked(make_error_code(err_success));
            return;
        }
    }
    if (resolve_) {
        // Outside the mutex: the lookup may answer before it returns.
        resolve_(name_, [self](const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v6>& found) {
            self->nat64AddressResolved(ec, found);
        });
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler's copy of self keeps the test alive until the lookup completes.
    impl_->resolver.async_resolve(
        Udp::v6(), name_, "4242", Udp::resolver::address_configured,
        [self](const boost::system::error_code& ec, const Udp::resolver::results_type& results) {
            std::vector<boost::asio::ip::address_v6> found;
            if (!ec)
                for (const auto& entry : results)
                    if (entry.endpoint().address().is_v6()) found.push_back(entry.endpoint().address().to_v6());
            self->nat64AddressResolved(ec, found);
        });
}

void Nat64Test::nat64AddressResolved(const boost::system::error_code& ec,
                                     const std::vector<boost::asio::ip::address_v6>& found) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ec) {
        postLocked(ec);
        return;
    }
    result_ = Nat64TestResult(found);
    postLocked(make_error_code(err_success));
}

void Nat64Test::postLocked(const boost::system::error_code& ec) {
    // Whichever comes first, the answer or cancel(), takes the callback; the later one finds it
    // empty and returns, so one start gives one call.
    if (!callback_) return;
    boost::asio::post(impl_->service->getIoService(), [cb = std::move(callback_), ec] { cb(ec); });
    callback_ = nullptr;
}

void Nat64Test::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A lookup aborted here still runs its handler, which waits for the mutex and then finds the
    // callback gone.
    impl_->resolver.cancel();
    postLocked(make_error_code(err_success));
}

Nat64TestResult Nat64Test::result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
}

}  // namespace telvo::stun
