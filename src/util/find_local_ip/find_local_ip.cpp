/*
 * Connects a UDP socket to the target and reads back the local address the system chose. After the
 * connect, each send and each timer wait, the address is checked again; the first usable one ends
 * the run, otherwise another empty datagram goes out until the limit is reached. Success, failure
 * and cancel() meet in ended(), which closes the socket and posts the callback. The mutex guards
 * the socket, timer and callback, since cancel() may come from another thread.
 */
#include "util/find_local_ip/find_local_ip.h"

#include <future>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

using Udp = boost::asio::ip::udp;

std::shared_ptr<FindLocalIp> FindLocalIp::create() {
    return std::make_shared<FindLocalIp>(TelvoIoServiceSingleton::instance());
}

FindLocalIp::FindLocalIp(boost::asio::io_context& io)
    : io_(io), socket_(io), timer_(io), target_(boost::asio::ip::address_v4::any(), 0),
      localAddress_(boost::asio::ip::address_v4::any()) {}

void FindLocalIp::asyncGetLocalIp(const Udp::endpoint& target, Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    target_ = target;
    // Each pending handler holds a shared pointer, so the object outlives its caller's reference.
    // It must therefore be owned by a shared_ptr, as create() arranges.
    auto self = shared_from_this();
    socket_.async_connect(target, [self](const boost::system::error_code& ec) { self->connected(ec); });
}

void FindLocalIp::connected(const boost::system::error_code& ec) {
    // If this finds the address, the callback is already taken, and the cancel() reached below,
    // directly or through sendPacket(), has nothing left to deliver.
    checkLocalIp();
    if (ec)
        cancel();
    else
        sendPacket();
}

void FindLocalIp::sendPacket() {
    // Tested without the lock because cancel() takes the same non-recursive mutex; tested again
    // under it because another thread may have closed the socket in between.
    if (ended_ || datagramsSent_ > 2) {
        cancel();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    auto self = shared_from_this();
    // The send result is ignored: a failed send still counts as an attempt and leads to the next
    // check.
    socket_.async_send(boost::asio::const_buffer(nullptr, 0),
                       [self](const boost::system::error_code&, std::size_t) { self->packetSent(); });
}

void FindLocalIp::packetSent() {
    checkLocalIp();
    const int sent = ++datagramsSent_;
    if (ended_ || sent > 2) {
        cancel();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    // The waits grow: 50 ms after the first datagram, 100 ms after the second. The third is
    // followed by one last check and no wait.
    timer_.expires_after(std::chrono::milliseconds(50 * sent));
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& ec) { self->timeout(ec); });
}

void FindLocalIp::timeout(const boost::system::error_code& ec) {
    checkLocalIp();
    if (ec)
        ended(ec);
    else
        sendPacket();
}

void FindLocalIp::checkLocalIp() {
    boost::system::error_code ec;
    Udp::endpoint local;
    {
        // The lock has its own block because ended() below locks the mutex again, which would
        // deadlock if it were still held.
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || !socket_.is_open()) return;
        local = socket_.local_endpoint(ec);
        if (ec) return;
        // The unspecified address of either family means the socket has no route yet: an IPv6
        // socket that could not connect reports "::".
        if (local.address().is_unspecified()) return;
        localAddress_ = local.address();
    }
    TLOG_TRACE << "Found local ip address " << local.address();
    ended(ec);
}

void FindLocalIp::ended(const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
        timer_.cancel();
        ended_ = true;
    }
    if (callback_) {
        // Posted instead of called, so the callback runs without the mutex and may use this object
        // again. Clearing callback_ makes later calls of ended() deliver nothing.
        boost::asio::post(io_, [cb = std::move(callback_), ec, address = localAddress_] { cb(ec, address); });
        callback_ = nullptr;
    }
}

void FindLocalIp::cancel() {
    ended(make_error_code(err_canceled));
}

boost::asio::ip::address FindLocalIp::getLocalIpBlocking(const Udp::endpoint& target,
                                                         std::chrono::milliseconds limit) {
    auto& io = TelvoIoServiceSingleton::instance();
    if (io.get_executor().running_in_this_thread()) {
        TLOG_ERROR << "getLocalIpBlocking called on a thread of the shared io service; refused";
        return boost::asio::ip::address_v4::any();
    }
    // Shared with the callback, which may still run after this function has given up waiting and
    // returned.
    auto found = std::make_shared<std::promise<boost::asio::ip::address>>();
    auto discovery = create();
    discovery->asyncGetLocalIp(target, [found](const boost::system::error_code&, const boost::asio::ip::address& a) {
        found->set_value(a);
    });
    auto future = found->get_future();
    if (future.wait_for(limit) != std::future_status::ready) {
        // The second wait gives the posted callback time to run, so the call can take up to twice
        // the limit.
        discovery->cancel();
        // The cancel posts the callback; its value is the address found so far.
        if (future.wait_for(limit) != std::future_status::ready) return boost::asio::ip::address_v4::any();
    }
    return future.get();
}

}  // namespace telvo
