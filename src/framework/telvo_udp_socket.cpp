#include "framework/telvo_udp_socket.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/thread/lock_guard.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "base/log.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(MESSAGE);

namespace telvo::udp {

using boost::asio::ip::udp;

SocketOpener::~SocketOpener() = default;

void SocketOpener::open(udp::socket& socket, const udp& protocol, boost::system::error_code& ec) {
    socket.open(protocol, ec);
}

void SocketOpener::disableV6Only(udp::socket& socket, boost::system::error_code& ec) {
    socket.set_option(boost::asio::ip::v6_only(false), ec);
}

namespace {
const std::shared_ptr<SocketOpener>& systemOpener() {
    static const std::shared_ptr<SocketOpener> opener = std::make_shared<SocketOpener>();
    return opener;
}
}  // namespace

void socket::setOpener(std::shared_ptr<SocketOpener> opener) {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    opener_ = opener ? std::move(opener) : systemOpener();
}

socket::socket(std::shared_ptr<TelvoIoService> service)
    : opener_(systemOpener()),
      ioServiceOwner_(std::move(service)), io_(ioServiceOwner_->getIoService()), socket_(io_), family_(AF_INET6) {}

socket::socket(boost::asio::io_context& io) : opener_(systemOpener()), io_(io), socket_(io_), family_(AF_INET6) {}

socket::~socket() {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        // The descriptor is given up even when close reports an error.
        socket_.close(ignored);
    }
}

boost::system::error_code socket::openV4Unlocked(boost::system::error_code& ec) {
    opener_->open(socket_, udp::v4(), ec);
    if (!ec) family_ = AF_INET;
    return ec;
}

boost::system::error_code socket::openUnlocked(boost::system::error_code& ec) {
    opener_->open(socket_, udp::v6(), ec);
    if (ec) {
        if (openV4Unlocked(ec)) {
            TLOG_ERROR << "Cannot open either ipv6 nor ipv4 socket.";
            return ec;
        }
        TLOG_WARN << "Ipv4 socket is opened since IPv6 socket could not be opened";
        return ec;
    }
    opener_->disableV6Only(socket_, ec);
    if (!ec) {
        TLOG_TRACE << "Ipv6 socket with V6ONLY option disabled is opened.";
        family_ = AF_INET6;
        return ec;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (!openV4Unlocked(ec)) {
        TLOG_WARN << "Ipv4 socket is opened since V6ONLY could not be disabled on ipv6 socket.";
        return ec;
    }
    TLOG_ERROR << "Cannot open ipv4 socket and ipv6 socket cannot send ipv4 traffic. But ipv6 socket could be "
                  "opened so we are using a v6 socket.";
    opener_->open(socket_, udp::v6(), ec);
    if (ec) {
        TLOG_ERROR << "Cannot open IPv6 socket no socket opened.";
        return ec;
    }
    TLOG_WARN << "IPv6 socket is opened without support for IPv4";
    family_ = AF_INET6;
    return ec;
}

// The first asynchronous send or receive on a blocking socket switches it to non-blocking and
// records that in the socket's state; senders on several threads (under the shared lock) would
// race on that record. Set once here, it is never written again.
boost::system::error_code socket::makeNonBlockingUnlocked(boost::system::error_code& ec) {
    if (ec) return ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        TLOG_ERROR << "Cannot make the UDP socket non-blocking: " << ec.message();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    return ec;
}

// Opening changes the descriptor itself, so it excludes every other operation.
boost::system::error_code socket::open(boost::system::error_code& ec) {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    openUnlocked(ec);
    return makeNonBlockingUnlocked(ec);
}

boost::system::error_code socket::open_ipv4(boost::system::error_code& ec) {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    if (openV4Unlocked(ec)) {
        TLOG_ERROR << "Cannot open ipv4 socket.";
    }
    return makeNonBlockingUnlocked(ec);
}

boost::system::error_code socket::bind_port(uint16_t port, boost::system::error_code& ec) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    const udp::endpoint any = family_ == AF_INET ? udp::endpoint(udp::v4(), port) : udp::endpoint(udp::v6(), port);
    socket_.bind(any, ec);
    return ec;
}

socket::endpoint_type socket::local_endpoint(boost::system::error_code& ec) const {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    if (!socket_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return udp::endpoint(udp::v4(), 0);
    }
    return socket_.local_endpoint(ec);
}

bool socket::is_open() const {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    return socket_.is_open();
}

boost::system::error_code socket::cancel(boost::system::error_code& ec) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    socket_.cancel(ec);
    return ec;
}

boost::system::error_code socket::shutdown(boost::asio::socket_base::shutdown_type what,
                                           boost::system::error_code& ec) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    socket_.shutdown(what, ec);
    return ec;
}

boost::system::error_code socket::close(boost::system::error_code& ec) {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    socket_.close(ec);
    return ec;
}

boost::system::error_code socket::stopSendRecv(boost::system::error_code& ec) {
    boost::upgrade_lock<boost::upgrade_mutex> upgradable(lock_);
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> exclusive(upgradable);
    stopped_ = true;
    if (!socket_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return ec;
    }
    socket_.cancel(ec);
    return ec;
}

bool socket::stopped() const {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    return stopped_;
}

int socket::family() const {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    return family_;
}

std::size_t socket::send_to_now(const void* data, std::size_t size, const endpoint_type& destination,
                                boost::system::error_code& ec) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    if (stopped_) {
        ec = telvo::make_error_code(telvo::err_stopped);
        return 0;
    }
    ++sendCalls_;
    return socket_.send_to(boost::asio::buffer(data, size), mapDestination(destination), 0, ec);
}

std::size_t socket::receive_from_now(void* data, std::size_t size, endpoint_type& sender,
                                     boost::system::error_code& ec) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    if (stopped_) {
        ec = telvo::make_error_code(telvo::err_stopped);
        return 0;
    }
    return socket_.receive_from(boost::asio::buffer(data, size), sender, 0, ec);
}

#if defined(__linux__)
namespace {
// One datagram of a batch: its bytes and the address it goes to or came from.
void describe(struct mmsghdr& message, struct iovec& part, void* data, std::size_t size, void* address,
              std::size_t addressSize) {
    part.iov_base = data;
    part.iov_len = size;
    std::memset(&message, 0, sizeof message);
    message.msg_hdr.msg_name = address;
    message.msg_hdr.msg_namelen = static_cast<socklen_t>(addressSize);
    message.msg_hdr.msg_iov = &part;
    message.msg_hdr.msg_iovlen = 1;
}
}  // namespace
#endif

std::size_t socket::receive_many_now(const boost::asio::mutable_buffer* slots, std::size_t count, std::size_t* sizes,
                                     endpoint_type* senders, boost::system::error_code& ec, std::size_t* whole,
                                     std::size_t* segments) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    ec = boost::system::error_code();
    if (stopped_) {
        ec = telvo::make_error_code(telvo::err_stopped);
        return 0;
    }
#if defined(__linux__)
    constexpr std::size_t most = 64;
    // The segment size of a coalesced datagram comes as a control message.
    const bool coalesced = segments && coalesce_.load();
    std::size_t got = 0;
    while (got < count) {
        const std::size_t n = std::min(count - got, most);
        struct iovec parts[most];
        struct mmsghdr messages[most];
        alignas(struct cmsghdr) char controls[most][CMSG_SPACE(sizeof(int))];
        for (std::size_t i = 0; i < n; ++i) {
            describe(messages[i], parts[i], slots[got + i].data(), slots[got + i].size(), senders[got + i].data(),
                     senders[got + i].capacity());
            if (coalesced) {
                messages[i].msg_hdr.msg_control = controls[i];
                messages[i].msg_hdr.msg_controllen = sizeof controls[i];
            }
        }
        // MSG_TRUNC: each message's length is the datagram's own, also when it was cut to its slot.
        const int done = ::recvmmsg(socket_.native_handle(), messages, static_cast<unsigned>(n),
                                    MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (done < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ec = error == EAGAIN || error == EWOULDBLOCK
                     ? boost::system::error_code(boost::asio::error::would_block)
                     : boost::system::error_code(error, boost::asio::error::get_system_category());
            return got;
        }
        for (int i = 0; i < done; ++i) {
            sizes[got + i] = std::min<std::size_t>(messages[i].msg_len, slots[got + i].size());
            if (whole) whole[got + i] = messages[i].msg_len;
            senders[got + i].resize(messages[i].msg_hdr.msg_namelen);
            if (segments) {
                segments[got + i] = 0;
                if (!coalesced) continue;
                for (struct cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
                    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
                        continue;
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0 && static_cast<std::size_t>(size) < messages[i].msg_len) {
                        segments[got + i] = static_cast<std::size_t>(size);
                    }
                }
            }
        }
        got += static_cast<std::size_t>(done);
        if (static_cast<std::size_t>(done) < n) {
            // Fewer than asked for: the socket is empty now (an error, if any, shows on the next call).
            ec = boost::asio::error::would_block;
            return got;
        }
    }
    return got;
#else
    std::size_t got = 0;
    for (; got < count; ++got) {
        sizes[got] = socket_.receive_from(slots[got], senders[got], 0, ec);
        if (ec) return got;
        if (whole) whole[got] = sizes[got];
        if (segments) segments[got] = 0;
    }
    return got;
#endif
}

#if defined(__linux__)
namespace {
// What the system takes as one segmented send: at most this many datagrams (the older kernels'
// bound) of at most this many bytes together (an IPv4 datagram's payload).
constexpr std::size_t segmentsMost = 64;
constexpr std::size_t segmentedBytesMost = 65507;

// The datagrams from `first` that go as one segmented message: those of the first one's size,
// and one shorter to end the run.
std::size_t runFrom(const boost::asio::const_buffer* datagrams, std::size_t first, std::size_t count) {
    const std::size_t size = datagrams[first].size();
    if (size == 0) return 1;
    std::size_t total = size;
    std::size_t i = first + 1;
    for (; i < count && i - first < segmentsMost; ++i) {
        const std::size_t next = datagrams[i].size();
        if (next == 0 || next > size || total + next > segmentedBytesMost) break;
        total += next;
        if (next < size) return i + 1 - first;
    }
    return i - first;
}

// What the system answers when it will not segment a message for this socket: it lacks the
// offload (EIO, ENOPROTOOPT, EOPNOTSUPP), or not with the socket's settings or path (EINVAL: no
// checksums, a segment beyond the path's MTU; EMSGSIZE likewise on some systems).
bool refusesSegmenting(int error) {
    return error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP || error == EINVAL || error == EMSGSIZE;
}
}  // namespace
#endif

std::size_t socket::send_many_now(const boost::asio::const_buffer* datagrams, std::size_t count,
                                  const endpoint_type& destination, boost::system::error_code& ec) {
    boost::shared_lock<boost::upgrade_mutex> lock(lock_);
    if (stopped_) {
        ec = telvo::make_error_code(telvo::err_stopped);
        return 0;
    }
    const endpoint_type to = mapDestination(destination);
#if defined(__linux__)
    // Messages per call; segmented, each may carry a run of datagrams.
    constexpr std::size_t most = 64;
    constexpr std::size_t datagramsMost = 1024;
    std::size_t sent = 0;
    while (sent < count) {
        const bool segment = segment_.load();
        const std::size_t n = std::min(count - sent, segment ? datagramsMost : most);
        struct iovec parts[datagramsMost];
        struct mmsghdr messages[most];
        alignas(struct cmsghdr) char controls[most][CMSG_SPACE(sizeof(uint16_t))];
        // Datagrams in each message, to count what a partial send sent.
        std::size_t carried[most];
        std::size_t m = 0;
        for (std::size_t i = 0; i < n && m < most; ++m) {
            const std::size_t run = segment ? runFrom(datagrams + sent, i, n) : 1;
            for (std::size_t k = 0; k < run; ++k) {
                parts[i + k].iov_base = const_cast<void*>(datagrams[sent + i + k].data());
                parts[i + k].iov_len = datagrams[sent + i + k].size();
            }
            std::memset(&messages[m], 0, sizeof messages[m]);
            messages[m].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            messages[m].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[m].msg_hdr.msg_iov = &parts[i];
            messages[m].msg_hdr.msg_iovlen = run;
            if (run > 1) {
                // The system cuts the message into datagrams of the run's first size.
                messages[m].msg_hdr.msg_control = controls[m];
                messages[m].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
                struct cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = static_cast<uint16_t>(datagrams[sent + i].size());
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            carried[m] = run;
            i += run;
        }
        ++sendCalls_;
        const int done = ::sendmmsg(socket_.native_handle(), messages, static_cast<unsigned>(m), MSG_DONTWAIT);
        if (done < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            if (carried[0] > 1 && refusesSegmenting(error)) {
                // Refused: the socket sends datagram by datagram from now on, this run again first.
                segment_ = false;
                TLOG_INFO << "UDP segmentation offload refused (" << std::strerror(error)
                          << "); sending datagram by datagram";
                continue;
            }
            ec = boost::system::error_code(error, boost::asio::error::get_system_category());
            return sent;
        }
        std::size_t through = 0;
        for (int k = 0; k < done; ++k) through += carried[k];
        sent += through;
        if (static_cast<std::size_t>(done) < m) {
            // The system stops at the first message it does not take and tells only how many it
            // took: that message's error is dropped. A segmented run there may have been refused
            // rather than found no room, so it leads the next call, whose own error says which
            // (a refusal falls back above; no room ends the sending here).
            if (carried[done] > 1) continue;
            break;
        }
    }
    ec = boost::system::error_code();
    return sent;
#else
    std::size_t sent = 0;
    for (; sent < count; ++sent) {
        ++sendCalls_;
        socket_.send_to(boost::asio::buffer(datagrams[sent]), to, 0, ec);
        if (ec) return sent;
    }
    return sent;
#endif
}

bool socket::segmentSends(bool on) {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    segment_ = false;
    if (!on || !socket_.is_open()) return false;
#if defined(__linux__) && defined(UDP_SEGMENT)
    // Asking for the socket's default segment size tells whether the system segments at all.
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &size, &length) != 0) return false;
    segment_ = true;
#endif
    return segment_.load();
}

bool socket::coalesceReceives(bool on) {
    boost::unique_lock<boost::upgrade_mutex> lock(lock_);
    if (!socket_.is_open()) {
        coalesce_ = false;
        return false;
    }
#if defined(__linux__) && defined(UDP_GRO)
    const int value = on ? 1 : 0;
    if (::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &value, sizeof value) != 0) {
        coalesce_ = false;
        return false;
    }
    coalesce_ = on;
#else
    coalesce_ = false;
#endif
    return coalesce_.load();
}

socket::endpoint_type socket::mapDestination(const endpoint_type& destination) const {
    if (family_ != AF_INET6 || !destination.address().is_v4()) return destination;
    const boost::asio::ip::address_v6 mapped =
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, destination.address().to_v4());
    return udp::endpoint(mapped, destination.port());
}

}  // namespace telvo::udp
