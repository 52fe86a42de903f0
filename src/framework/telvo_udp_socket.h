#pragma once

// The system's one UDP socket type: a dual-stack open (one IPv6 socket that also carries IPv4,
// with fall-backs), IPv4 destinations sent as IPv4-mapped addresses, and a stopped state after
// which no send or receive starts. A reader/writer lock lets one thread stop or close the socket
// while io threads and other callers still use it. Included only by the socket's users.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "comm/framing/telvo_error.h"

namespace telvo {
class TelvoIoService;

namespace udp {

// The system calls behind open(): replaceable, so that the fall-backs can be exercised on a
// host where every call succeeds.
class SocketOpener {
public:
    virtual ~SocketOpener();
    virtual void open(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
                      boost::system::error_code& ec);
    // Lets an IPv6 socket carry IPv4 traffic (IPV6_V6ONLY off).
    virtual void disableV6Only(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);
};

class socket {
public:
    using endpoint_type = boost::asio::ip::udp::endpoint;

    // A socket on the service's io service; keeps the service alive as long as the socket.
    explicit socket(std::shared_ptr<TelvoIoService> service);
    // A socket on a bare io service that the caller keeps alive.
    explicit socket(boost::asio::io_context& io);
    ~socket();
    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;

    // Replaces the system calls used by open() and open_ipv4(); a null opener restores them.
    void setOpener(std::shared_ptr<SocketOpener> opener);

    // Dual stack where the host allows it, else IPv4, else IPv6 only. The socket is non-blocking
    // from here on.
    boost::system::error_code open(boost::system::error_code& ec);
    boost::system::error_code open_ipv4(boost::system::error_code& ec);
    // The any-address of the socket's family; port 0 lets the system choose.
    boost::system::error_code bind_port(uint16_t port, boost::system::error_code& ec);
    endpoint_type local_endpoint(boost::system::error_code& ec) const;
    bool is_open() const;
    template <class Option>
    void get_option(Option& option, boost::system::error_code& ec) {
        boost::unique_lock<boost::upgrade_mutex> lock(lock_);
        socket_.get_option(option, ec);
    }
    template <class Option>
    void set_option(const Option& option, boost::system::error_code& ec) {
        boost::unique_lock<boost::upgrade_mutex> lock(lock_);
        socket_.set_option(option, ec);
    }
    boost::system::error_code cancel(boost::system::error_code& ec);
    boost::system::error_code shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
    boost::system::error_code close(boost::system::error_code& ec);
    // Every later send and receive completes at once with the "stopped" error; the outstanding
    // ones complete with operation-aborted. The descriptor stays open.
    boost::system::error_code stopSendRecv(boost::system::error_code& ec);
    bool stopped() const;
    // The address family actually opened (AF_INET or AF_INET6).
    int family() const;

    template <class ConstBuffer, class Handler>
    void async_send_to(const ConstBuffer& buffer, const endpoint_type& destination, Handler&& handler) {
        boost::shared_lock<boost::upgrade_mutex> lock(lock_);
        if (stopped_) {
            postStopped(std::forward<Handler>(handler));
            return;
        }
        socket_.async_send_to(buffer, mapDestination(destination), std::forward<Handler>(handler));
    }

    template <class MutableBuffer, class Handler>
    void async_receive_from(const MutableBuffer& buffer, endpoint_type& sender, Handler&& handler) {
        boost::shared_lock<boost::upgrade_mutex> lock(lock_);
        if (stopped_) {
            postStopped(std::forward<Handler>(handler));
            return;
        }
        socket_.async_receive_from(buffer, sender, std::forward<Handler>(handler));
    }

    // At once, without waiting (the socket is non-blocking): would_block when the system has no
    // room for the datagram, or no datagram, right now; the "stopped" error once stopped.
    std::size_t send_to_now(const void* data, std::size_t size, const endpoint_type& destination,
                            boost::system::error_code& ec);
    std::size_t receive_from_now(void* data, std::size_t size, endpoint_type& sender, boost::system::error_code& ec);
    // Up to count datagrams waiting now, in order: datagram i into slots[i] (cut to its size, as a
    // single receive does), its length into sizes[i] and its sender into senders[i], with as few
    // system calls as the system allows; when `whole` is given, whole[i] is the datagram's length
    // before any cut (beyond sizes[i] when it was longer than its slot; where the system does not
    // tell, sizes[i]). Returns how many; ec says why there were not more (would_block: none
    // waiting now; another error: that receive's error, which comes after the datagrams returned).
    // While receives coalesce (coalesceReceives), slot i may hold several datagrams of one sender
    // back to back: `segments[i]` is then their size (all but the last, which may be shorter), 0
    // for a slot holding one datagram; without `segments` a coalesced slot reads as one datagram.
    std::size_t receive_many_now(const boost::asio::mutable_buffer* slots, std::size_t count, std::size_t* sizes,
                                 endpoint_type* senders, boost::system::error_code& ec,
                                 std::size_t* whole = nullptr, std::size_t* segments = nullptr);
    // Several datagrams to one destination, in order, with as few system calls as the system
    // allows; the number sent (the rest: no room now, or the error in ec). While sends are
    // segmented (segmentSends), each run of datagrams of one size (the run's last may be shorter)
    // goes to the system as one message that it cuts into those datagrams.
    std::size_t send_many_now(const boost::asio::const_buffer* datagrams, std::size_t count,
                              const endpoint_type& destination, boost::system::error_code& ec);

    // Segmented sends (UDP_SEGMENT): on where the system offers them; false when it does not, and
    // from the first send the system refuses them on, also one refused behind other messages of
    // the same call (the sends go on unsegmented in that same call, remembered).
    bool segmentSends(bool on);
    bool segmentsSends() const { return segment_.load(); }
    // Coalesced receives (UDP_GRO): the system may hand several datagrams of one sender over as
    // one; only receive_many_now with `segments` may read such a socket. False where not offered.
    bool coalesceReceives(bool on);
    bool coalescesReceives() const { return coalesce_.load(); }
    // System calls that sent datagrams (send_to_now, send_many_now), failed ones included.
    uint64_t sendCalls() const { return sendCalls_.load(); }

    // Until the socket can take a datagram (wait_write) or has one (wait_read).
    template <class Handler>
    void async_wait(boost::asio::socket_base::wait_type what, Handler&& handler) {
        boost::shared_lock<boost::upgrade_mutex> lock(lock_);
        if (stopped_) {
            boost::asio::post(io_, [h = std::forward<Handler>(handler)]() mutable {
                h(telvo::make_error_code(telvo::err_stopped));
            });
            return;
        }
        socket_.async_wait(what, std::forward<Handler>(handler));
    }

private:
    template <class Handler>
    void postStopped(Handler&& handler) {
        boost::asio::post(io_, [h = std::forward<Handler>(handler)]() mutable {
            h(telvo::make_error_code(telvo::err_stopped), std::size_t(0));
        });
    }
    // IPv4 destinations become ::ffff:a.b.c.d on an IPv6 (dual-stack) socket.
    endpoint_type mapDestination(const endpoint_type& destination) const;
    boost::system::error_code openUnlocked(boost::system::error_code& ec);
    boost::system::error_code openV4Unlocked(boost::system::error_code& ec);
    boost::system::error_code makeNonBlockingUnlocked(boost::system::error_code& ec);

    std::shared_ptr<SocketOpener> opener_;
    std::shared_ptr<TelvoIoService> ioServiceOwner_;
    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    int family_;
    mutable boost::upgrade_mutex lock_;
    bool stopped_ = false;
    std::atomic<bool> segment_{false};
    std::atomic<bool> coalesce_{false};
    std::atomic<uint64_t> sendCalls_{0};
};

}  // namespace udp
}  // namespace telvo
