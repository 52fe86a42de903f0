#include "comm/fallback/packet_connection_tcp.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/logutil.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
std::string text(const boost::asio::ip::tcp::endpoint& ep) {
    std::ostringstream os;
    os << ep;
    return os.str();
}
const boost::asio::ip::tcp::endpoint kUnspecified(boost::asio::ip::address_v4::any(), 0);
}  // namespace

std::shared_ptr<PacketConnectionTCP> PacketConnectionTCP::create(boost::asio::io_context& io) {
    return std::shared_ptr<PacketConnectionTCP>(new PacketConnectionTCP(io));
}

PacketConnectionTCP::PacketConnectionTCP(boost::asio::io_context& io)
    : io_(io), socket_(io), local_(kUnspecified), remote_(kUnspecified), buffer_(new uint8_t[bufferSize]) {}

PacketConnectionTCP::~PacketConnectionTCP() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void PacketConnectionTCP::asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = shared_from_this();
    socket_.async_connect(endpoint, [self, handler = std::move(handler)](const boost::system::error_code& ec) {
        self->connected(ec, handler);
    });
}

void PacketConnectionTCP::connected(const boost::system::error_code& ec, const Handler& handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        boost::system::error_code optionError;
        socket_.set_option(boost::asio::ip::tcp::no_delay(Configuration::instance->fallbackTcpNoDelay(false)),
                           optionError);
        if (optionError) {
            TLOG_DEBUG << name_ << " could not set tcp nodelay so running without this feature";
        }
    }
    opened();
    if (handler) handler(ec);
}

void PacketConnectionTCP::opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
    if (ec) local_ = kUnspecified;
    remote_ = socket_.remote_endpoint(ec);
    if (ec) remote_ = kUnspecified;
    name_ = "TCP Connection " + text(local_) + " <-> " + text(remote_);
}

std::string PacketConnectionTCP::name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

boost::asio::ip::tcp::endpoint PacketConnectionTCP::localEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

boost::asio::ip::tcp::endpoint PacketConnectionTCP::remoteEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

void PacketConnectionTCP::asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) {
    asyncSendPackets({boost::asio::const_buffer(data, length)}, std::move(handler));
}

void PacketConnectionTCP::countSent(const std::vector<boost::asio::const_buffer>& packets) {
    // The ends once per send, not per packet: each read takes the lock.
    const auto local = localEndpoint(), remote = remoteEndpoint();
    for (const auto& p : packets) {
        LogUtil::logSender(local, remote, static_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
        ++packetsSent;
        bytesSent += static_cast<uint32_t>(p.size());
    }
}

void PacketConnectionTCP::asyncSendPackets(std::vector<boost::asio::const_buffer> packets, Handler handler) {
    countSent(packets);
    std::lock_guard<std::mutex> lock(mutex_);
    writeAll(std::make_shared<const std::vector<boost::asio::const_buffer>>(std::move(packets)), std::move(handler));
}

// Under mutex_. The buffers' list is kept by the completion, so that the write may take it in pieces.
void PacketConnectionTCP::writeAll(std::shared_ptr<const std::vector<boost::asio::const_buffer>> packets,
                                   Handler handler) {
    auto self = shared_from_this();
    boost::asio::async_write(socket_, *packets,
                             [self, packets, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                           std::size_t) {
                                 if (handler) handler(ec);
                             });
}

bool PacketConnectionTCP::sendPackets(std::vector<boost::asio::const_buffer> packets, Handler handler) {
    countSent(packets);
    // More pieces than this go out through the io service only; a relayed send holds a dozen.
    constexpr std::size_t maxDirect = 64;
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t written = 0;
    if (!closed_ && socket_.is_open() && packets.size() <= maxDirect) {
        iovec pieces[maxDirect];
        std::size_t total = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            pieces[i].iov_base = const_cast<void*>(packets[i].data());
            pieces[i].iov_len = packets[i].size();
            total += packets[i].size();
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = packets.size();
        ssize_t n;
        do {
            n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0 && static_cast<std::size_t>(n) == total) return true;
        // A full socket leaves the rest to the io service; any other failure is met again by the
        // write below, which reports it through the handler.
        if (n > 0) written = static_cast<std::size_t>(n);
    }
    auto rest = std::make_shared<std::vector<boost::asio::const_buffer>>();
    rest->reserve(packets.size());
    for (const auto& p : packets) {
        if (written >= p.size()) {
            written -= p.size();
            continue;
        }
        rest->push_back(p + written);
        written = 0;
    }
    writeAll(std::move(rest), std::move(handler));
    return false;
}

namespace {
// The connection whose receive handler runs on this thread from deliverBuffered(), if any.
thread_local const PacketConnectionTCP* tlsDelivering = nullptr;
}  // namespace

void PacketConnectionTCP::asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) {
    startReceive(buffer, capacity, std::move(handler), false);
}

void PacketConnectionTCP::asyncRecvPackets(uint8_t* buffer, uint32_t capacity, RecvHandler handler) {
    startReceive(buffer, capacity, std::move(handler), true);
}

void PacketConnectionTCP::startReceive(uint8_t* buffer, uint32_t capacity, RecvHandler handler, bool many) {
    recvMany_ = many;
    recvBuffer_ = buffer;
    recvCapacity_ = capacity;
    recvHandler_ = std::move(handler);
    // Asked from inside our own handler: the delivery loop that runs it goes on once it returns.
    if (tlsDelivering == this) {
        again_ = true;
        return;
    }
    // Else through the io service, also for a packet that is already buffered: the handler never
    // runs inside this call.
    auto self = shared_from_this();
    boost::asio::post(io_, [self]() { self->deliverBuffered(); });
}

void PacketConnectionTCP::deliverBuffered() {
    // The ends for the log, once per delivery round rather than per packet.
    const auto local = localEndpoint(), remote = remoteEndpoint();
    for (;;) {
        if (broken_) {
            reportFailure(make_error_code(err_invalid_header));
            return;
        }
        if (buffered_ < headerSize) {
            readAtLeast(headerSize - buffered_);
            return;
        }
        const uint8_t* head = buffer_.get() + start_;
        const uint32_t length = (static_cast<uint32_t>(head[14]) << 8) | head[15];
        if (length < headerSize) {
            TLOG_ERROR << "Invalid packet header, size: " << length;
            broken_ = true;
            start_ = buffered_ = 0;
            reportFailure(make_error_code(err_invalid_header));
            return;
        }
        if (buffered_ < length) {
            readAtLeast(length - buffered_);
            return;
        }
        if (recvCapacity_ < length) {
            // The packet stays at the front: a later receive with room for it gets it.
            TLOG_ERROR << "Supplied buffer is too small to handle the packet.";
            reportFailure(make_error_code(err_buffer_too_small));
            return;
        }
        take(0, length, local, remote);
        uint32_t taken = length;
        // Further whole packets behind it, while they fit; a bad length is left for the next receive.
        while (recvMany_ && buffered_ >= headerSize) {
            const uint8_t* next = buffer_.get() + start_;
            const uint32_t more = (static_cast<uint32_t>(next[14]) << 8) | next[15];
            if (more < headerSize || more > buffered_ || more > recvCapacity_ - taken) break;
            take(taken, more, local, remote);
            taken += more;
        }
        if (buffered_ == 0) start_ = 0;
        // The next complete packet goes out in this loop when the handler asks for it.
        if (!reportAndAskedAgain(make_error_code(err_success), taken)) return;
    }
}

// The packet of `length` bytes at the front of what is buffered, copied to `at` in the receive buffer.
void PacketConnectionTCP::take(uint32_t at, uint32_t length, const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remote) {
    ++packetsReceived;
    bytesReceived += length;
    std::memcpy(recvBuffer_ + at, buffer_.get() + start_, length);
    start_ += length;
    buffered_ -= length;
    LogUtil::logReceiver(local, remote, recvBuffer_ + at, length);
}

void PacketConnectionTCP::reportFailure(const boost::system::error_code& ec) {
    // A handler that asks again after a failure is answered through the io service, so that one
    // that always asks again does not hold this thread.
    if (reportAndAskedAgain(ec, 0)) {
        auto self = shared_from_this();
        boost::asio::post(io_, [self]() { self->deliverBuffered(); });
    }
}

bool PacketConnectionTCP::reportAndAskedAgain(const boost::system::error_code& ec, uint32_t count) {
    const PacketConnectionTCP* outer = tlsDelivering;
    tlsDelivering = this;
    again_ = false;
    report(ec, count);
    tlsDelivering = outer;
    return again_;
}

void PacketConnectionTCP::readAtLeast(uint32_t needed) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || !socket_.is_open()) {
        // Closed before the posted receive got here: the same outcome as a read cut by close().
        lock.unlock();
        report(boost::asio::error::operation_aborted, 0);
        return;
    }
    if (start_ != 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, buffered_);
        start_ = 0;
    }
    auto self = shared_from_this();
    boost::asio::async_read(socket_, boost::asio::buffer(buffer_.get() + buffered_, bufferSize - buffered_),
                            boost::asio::transfer_at_least(needed),
                            [self](const boost::system::error_code& ec, std::size_t count) {
                                self->received(ec, count);
                            });
}

void PacketConnectionTCP::received(const boost::system::error_code& ec, std::size_t count) {
    {
        // The shutdown in close() can wake a pending read with end of stream before the close
        // cancels it: a read cut by close() always reports "operation aborted".
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            lock.unlock();
            report(boost::asio::error::operation_aborted, 0);
            return;
        }
    }
    if (ec) {
        report(ec, 0);
        return;
    }
    buffered_ += static_cast<uint32_t>(count);
    deliverBuffered();
}

void PacketConnectionTCP::report(const boost::system::error_code& ec, uint32_t count) {
    RecvHandler handler;
    handler.swap(recvHandler_);
    recvBuffer_ = nullptr;
    recvCapacity_ = 0;
    if (handler) handler(ec, count);
}

void PacketConnectionTCP::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    TLOG_DEBUG << name_ << " close()";
    boost::system::error_code ec;
    if (socket_.is_open()) {
        socket_.set_option(boost::asio::socket_base::linger(true, 1), ec);
        if (ec) {
            TLOG_WARN << name_ << " An error occurred when setting linger option operations on socket: " << ec.value()
                      << ": " << ec.message();
        }
        TLOG_DEBUG << name_ << " socket_.shutdown";
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        if (ec) {
            TLOG_DEBUG << name_ << " An error occurred when shutting down socket: " << ec.value() << ": "
                       << ec.message();
        }
    }
    TLOG_DEBUG << name_ << " socket_.close";
    socket_.close(ec);
    if (ec) {
        TLOG_DEBUG << name_ << " An error occurred when closing socket: " << ec.value() << ": " << ec.message();
    }
}

}  // namespace telvo
