#include "peers/common/udp_peer_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include "comm/framing/transceiver.h"

namespace telvo::peers {

UdpEndpoint endpointOf(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("not ipv4:port: " + text);
    return UdpEndpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
}


// Sends what the loop's senders queued once the send batch of the thread that queued first ends.
// The loop forgets it when it stops; a batch still holding it then sends nothing.
class UdpPeerLoop::Flusher : public BatchedSender {
public:
    explicit Flusher(UdpPeerLoop* loop) : loop_(loop) {}
    void endBatch() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loop_) loop_->flushQueued();
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = nullptr;
    }

private:
    std::mutex mutex_;
    UdpPeerLoop* loop_;
};

UdpPeerLoop::UdpPeerLoop(const std::string& address, uint16_t port, handler_t handler)
    : UdpPeerLoop(address, std::vector<uint16_t>{port}, std::move(handler), nullptr) {}

UdpPeerLoop::UdpPeerLoop(const std::string& address, const std::vector<uint16_t>& ports, handler_t handler)
    : UdpPeerLoop(address, ports, std::move(handler), nullptr) {}

UdpPeerLoop::UdpPeerLoop(const std::string& address, uint16_t port, handler_t handler,
                         boost::asio::io_context& servedBy)
    : UdpPeerLoop(address, std::vector<uint16_t>{port}, std::move(handler), &servedBy) {}

UdpPeerLoop::UdpPeerLoop(const std::string& address, const std::vector<uint16_t>& ports, handler_t handler,
                         boost::asio::io_context* servedBy)
    : servedBy_(servedBy), context_(servedBy ? *servedBy : io_), handler_(std::move(handler)) {
    if (ports.empty()) throw std::runtime_error("no port to bind");
    if (servedBy_) flusher_ = std::make_shared<Flusher>(this);
    for (uint16_t port : ports) {
        sockets_.push_back(
            std::make_unique<Socket>(context_, UdpEndpoint(boost::asio::ip::make_address(address), port)));
        ports_.push_back(sockets_.back()->socket.local_endpoint().port());
        // A given context runs already: its threads are handed datagrams from start() on.
        if (!servedBy_) receive(*sockets_.back());
    }
}

UdpPeerLoop::~UdpPeerLoop() { stop(); }

#if defined(__linux__)
namespace {
// One message of a recvmmsg/sendmmsg batch: one buffer, one address.
void describe(struct mmsghdr& message, struct iovec& part, void* data, std::size_t size, UdpEndpoint& address,
              std::size_t addressSize) {
    part.iov_base = data;
    part.iov_len = size;
    std::memset(&message, 0, sizeof message);
    message.msg_hdr.msg_name = address.data();
    message.msg_hdr.msg_namelen = static_cast<socklen_t>(addressSize);
    message.msg_hdr.msg_iov = &part;
    message.msg_hdr.msg_iovlen = 1;
}
}  // namespace
#endif

void UdpPeerLoop::receive(Socket& s) {
    s.socket.async_wait(boost::asio::socket_base::wait_read,
                        [this, &s, state = state_](const boost::system::error_code& ec) {
                            if (ec == boost::asio::error::operation_aborted) return;
                            // Served by several threads: one batch at a time, and none after stop().
                            std::lock_guard<std::mutex> lock(state->serving);
                            if (state->stopped) return;
                            if (!ec) serveWaiting(s);
                            receive(s);
                        });
}

std::size_t UdpPeerLoop::serveWaiting(Socket& s) {
    // On the library's threads, what the batch's datagrams make the library send (acknowledgements,
    // answers) leaves together when the batch is done.
    std::optional<SendBatch> sends;
    if (servedBy_) sends.emplace();
    const int fd = s.socket.native_handle();
    std::size_t got = 0;
#if defined(__linux__)
    struct iovec parts[kBatch];
    struct mmsghdr messages[kBatch];
    for (std::size_t i = 0; i < kBatch; ++i) {
        describe(messages[i], parts[i], s.slots.get() + i * kSlot, kSlot, s.senders[i], s.senders[i].capacity());
    }
    int done;
    do {
        done = ::recvmmsg(fd, messages, static_cast<unsigned>(kBatch), MSG_DONTWAIT, nullptr);
    } while (done < 0 && errno == EINTR);
    // An error (none waiting, or one the system reports for an earlier send) takes nothing.
    if (done <= 0) return 0;
    got = static_cast<std::size_t>(done);
    for (std::size_t i = 0; i < got; ++i) {
        s.sizes[i] = messages[i].msg_len;
        s.senders[i].resize(messages[i].msg_hdr.msg_namelen);
    }
#else
    while (got < kBatch) {
        socklen_t length = static_cast<socklen_t>(s.senders[got].capacity());
        const ssize_t n = ::recvfrom(fd, s.slots.get() + got * kSlot, kSlot, MSG_DONTWAIT, s.senders[got].data(), &length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        s.sizes[got] = static_cast<std::size_t>(n);
        s.senders[got].resize(length);
        ++got;
    }
#endif
    s.answers.clear();
    for (std::size_t i = 0; i < got; ++i) {
        const uint8_t* datagram = s.slots.get() + i * kSlot;
        try {
            s.datagram.assign(datagram, datagram + s.sizes[i]);
            std::vector<Datagram> out = handler_(s.datagram, s.senders[i]);
            std::move(out.begin(), out.end(), std::back_inserter(s.answers));
        } catch (const std::exception& e) {
            std::cerr << "peer handler failed: " << e.what() << std::endl;
        }
    }
    sendAll(s, s.answers);
    s.answers.clear();
    return got;
}

void UdpPeerLoop::sendAll(Socket& s, const std::vector<Datagram>& datagrams) {
    std::size_t sent = 0;
#if defined(__linux__)
    while (sent < datagrams.size()) {
        const std::size_t n = std::min(datagrams.size() - sent, kBatch);
        struct iovec parts[kBatch];
        struct mmsghdr messages[kBatch];
        UdpEndpoint to[kBatch];
        for (std::size_t i = 0; i < n; ++i) {
            const Datagram& d = datagrams[sent + i];
            to[i] = d.to;
            describe(messages[i], parts[i], const_cast<uint8_t*>(d.bytes.data()), d.bytes.size(), to[i], to[i].size());
        }
        const int done = ::sendmmsg(s.socket.native_handle(), messages, static_cast<unsigned>(n), MSG_DONTWAIT);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        sent += static_cast<std::size_t>(done);
        if (static_cast<std::size_t>(done) < n) break;
    }
#endif
    // The rest (no room now, a datagram the system refused, or no batched send here) one by one,
    // waiting for room as a single send does; one destination's error does not hold back the others.
    for (; sent < datagrams.size(); ++sent) {
        boost::system::error_code ignored;
        s.socket.send_to(boost::asio::buffer(datagrams[sent].bytes), datagrams[sent].to, 0, ignored);
    }
}

void UdpPeerLoop::send(Bytes bytes, const UdpEndpoint& to) { send(Datagram{std::move(bytes), to}); }

void UdpPeerLoop::send(Datagram datagram) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(queuedLock_);
        first = queued_.empty();
        queued_.push_back(std::move(datagram));
    }
    if (!servedBy_) {
        // One flush takes everything queued until it runs.
        if (first) boost::asio::post(io_, [this] { flushQueued(); });
        return;
    }
    // Served by the library's threads: the sender's thread sends, with the rest of its batch
    // (whoever queued first in a batch flushes what others queued meanwhile), so that no other
    // thread is woken for it.
    if (SendBatch::active()) {
        if (first) SendBatch::enlist(flusher_);
        return;
    }
    flushQueued();
}

void UdpPeerLoop::flushQueued() {
    std::lock_guard<std::mutex> order(flushLock_);
    {
        std::lock_guard<std::mutex> lock(queuedLock_);
        flushing_.swap(queued_);
    }
    sendAll(*sockets_.front(), flushing_);
    flushing_.clear();
}

void UdpPeerLoop::start() {
    if (servedBy_) {
        std::lock_guard<std::mutex> lock(state_->serving);
        if (state_->stopped) return;
        for (const auto& s : sockets_) receive(*s);
        return;
    }
    thread_ = std::thread([this] { io_.run(); });
}

void UdpPeerLoop::run() {
    if (servedBy_) throw std::logic_error("a loop served by a given context has no thread to run");
    io_.run();
}

void UdpPeerLoop::stop() {
    if (servedBy_) {
        {
            // Waits for a batch being handed over; the waits in flight end without serving.
            std::lock_guard<std::mutex> lock(state_->serving);
            if (!state_->stopped) {
                state_->stopped = true;
                boost::system::error_code ignored;
                for (const auto& s : sockets_) s->socket.cancel(ignored);
            }
        }
        flusher_->forget();
        return;
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace telvo::peers
