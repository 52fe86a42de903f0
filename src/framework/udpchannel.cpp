/*
 * Moves datagrams between one UDP socket and the application. initialise() opens and binds the
 * socket, and run() posts the first receive; each completed receive hands its bytes to the
 * channel, whose factory makes a message for the automata list, and then the next receive is
 * posted. Raw bytes and packets are sent at once on the caller's thread when possible, while
 * encoded messages are queued in the io service. Senders take the channel's mutex just long enough
 * to fetch the socket pointer, and stop() makes later sends fail.
 */
#include "framework/udpchannel.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>

#include "base/log.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "framework/telvo_udp_socket.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(MESSAGE);

namespace asio_udp = boost::asio::ip;

// The channel's socket. Outstanding receives and sends hold it, so it outlives the channel's
// reference until its last operation has completed.
class UDPSocket : public std::enable_shared_from_this<UDPSocket> {
public:
    // Above 65535, the largest value of UDP's 16-bit length field, so no datagram is cut short.
    static constexpr std::size_t kReceiveBufferSize = 65536;

    // On the bare io service: a send posted after the service stopped is destroyed with the
    // service, and must not keep the service alive through the socket it holds.
    UDPSocket(boost::asio::io_context& io, const boost::weak_ptr<UDPChannel>& channel)
        : channel_(channel), udpSocket_(io) {}
    ~UDPSocket() { TLOG_TRACE << "UDPSocket::~UDPSocket"; }

    static std::shared_ptr<UDPSocket> createUDPSocket(uint16_t port,
                                                      const std::shared_ptr<telvo::TelvoIoService>& service,
                                                      const boost::shared_ptr<UDPChannel>& channel,
                                                      const std::shared_ptr<telvo::udp::SocketOpener>& opener,
                                                      int& reason) {
        std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(service->getIoService(), channel);
        // The opener must be in place before init(), which opens the socket.
        socket->udpSocket_.setOpener(opener);
        if (!socket->init(port, reason)) return std::shared_ptr<UDPSocket>();
        return socket;
    }

    // Opens, binds and records the bound address. Failing to open or bind is fatal and sets
    // `reason`; failing to read the address back or to query the buffer sizes is not, as those
    // sizes only feed the log line.
    bool init(uint16_t port, int& reason) {
        boost::system::error_code ec;
        // A false result from open() means success, so the bind runs only on an open socket. Both
        // calls report through `ec`, and the one check below covers either failure.
        if (!udpSocket_.open(ec)) udpSocket_.bind_port(port, ec);
        if (ec) {
            TLOG_ERROR << "Can't create UDP socket on port: " << port << ": open: " << ec.message() << "; "
                       << ec.category().name() << ":" << ec.value();
            reason = kUdpSocketCreationError;
            return false;
        }
        localEndpoint_ = udpSocket_.local_endpoint(ec);
        if (ec) {
            TLOG_WARN << "Could not get local endpoint " << ec.message();
        }
        boost::asio::socket_base::send_buffer_size sendSize;
        boost::asio::socket_base::receive_buffer_size receiveSize;
        boost::system::error_code ignored;
        udpSocket_.get_option(sendSize, ignored);
        udpSocket_.get_option(receiveSize, ignored);
        TLOG_INFO << "UDP socket created, bound to " << localEndpoint_ << ". Send buffer size: " << sendSize.value()
                  << ", Recv buffer size: " << receiveSize.value();
        return true;
    }

    void run() {
        TLOG_TRACE << "UDPSocket::run() " << static_cast<const void*>(this);
        receiveMessage();
    }

    // Posts a single receive. The handler's `self` keeps the buffer and the sender endpoint alive
    // until it completes. Two receives must not be pending together, since both would write to the
    // same buffer and endpoint; that is why the next one is posted only after the last datagram
    // has been handled.
    void receiveMessage() {
        TLOG_TRACE << "socket_.async_receive_from " << static_cast<const void*>(this);
        std::shared_ptr<UDPSocket> self = shared_from_this();
        udpSocket_.async_receive_from(boost::asio::buffer(receiveBuffer_), senderEndpoint_,
                                      [self](const boost::system::error_code& error, std::size_t received) {
                                          self->receiveHandler(error, received);
                                      });
    }

    // Ends the loop by returning without a new receive, which also lets go of the reference the
    // handler held. Every other path, a failed receive or a datagram that threw included, goes
    // through receiveMessage() again.
    void receiveHandler(const boost::system::error_code& error, std::size_t received) {
        TLOG_TRACE << "UDPSocket::receiveHandler " << static_cast<const void*>(this);
        if (error) {
            if (udpSocket_.stopped()) {
                TLOG_TRACE << ": Exception while closing... not error: " << error.category().name() << ":"
                           << error.value();
                return;
            }
            TLOG_DEBUG << ": Caught an exception (" << error.value() << ") " << error.message();
            // One failed receive (an ICMP error reported on the socket, say) must not end the loop
            // for good; only a stopped, closed or cancelled socket ends it.
            if (error == boost::asio::error::operation_aborted || !udpSocket_.is_open()) return;
            receiveMessage();
            return;
        }
        // A datagram whose handling throws is dropped; the receive loop goes on, or else one bad
        // datagram would leave the channel deaf for good.
        try {
            deliver(received);
        } catch (const std::exception& e) {
            TLOG_ERROR << "UDPChannel: datagram from " << UDPChannel::convertToIPv4EpIfPossible(senderEndpoint_)
                       << " dropped: " << e.what();
        } catch (...) {
            TLOG_ERROR << "UDPChannel: datagram from " << UDPChannel::convertToIPv4EpIfPossible(senderEndpoint_)
                       << " dropped";
        }
        receiveMessage();
    }

    // The port bound at initialisation serves the log lines: asking the socket costs a system call
    // per datagram.
    void deliver(std::size_t received) {
        telvo::LogUtil::logReceiver(localEndpoint_.port(), senderEndpoint_, receiveBuffer_.data(),
                                    static_cast<unsigned>(received));
        // The locked pointer keeps the channel alive for the whole delivery. If the channel is
        // already gone, the datagram is dropped.
        if (boost::shared_ptr<UDPChannel> channel = channel_.lock()) {
            channel->handleNewUDPMessage(receiveBuffer_.data(), received, senderEndpoint_);
        }
    }

    // On the calling thread when the socket has room and no earlier datagram waits for room;
    // otherwise a copy waits for room in the io service, behind the others.
    bool sendMessage(const telvo::UdpEndpoint& destination, const uint8_t* bytes, uint32_t length) {
        // A direct send while others wait would overtake them. Example: a first send finds no room
        // and is queued, so the count is 1; a second send sees 1 and is queued behind it; once
        // both have completed the count is 0 and sends go out directly again.
        if (waitingSends_.load(std::memory_order_acquire) == 0) {
            boost::system::error_code ec;
            udpSocket_.send_to_now(bytes, length, destination, ec);
            // Only a lack of room leads to the queue. Any other outcome is final, a real error
            // included: it is logged and the result is still true, so true means the datagram was
            // taken, not that it left.
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::no_buffer_space) {
                telvo::LogUtil::logSender(localEndpoint_.port(), destination, bytes, length);
                messageSent(ec);
                return true;
            }
        }
        // The caller's bytes need to last only for this call, so a queued send needs its own copy.
        // An empty datagram allocates one byte but is still sent with length 0.
        boost::shared_array<uint8_t> copy(new uint8_t[length == 0 ? 1 : length]);
        if (length != 0) std::memcpy(copy.get(), bytes, length);
        return sendMessage(destination, copy, length);
    }

    bool sendMessage(const telvo::UdpEndpoint& destination, const boost::shared_array<uint8_t>& bytes,
                     uint32_t length) {
        telvo::LogUtil::logSender(localEndpoint_.port(), destination, bytes.get(), length);
        std::shared_ptr<UDPSocket> self = shared_from_this();
        // Raised before the send is posted: the completion may run on the io thread at once, and a
        // sender on another thread must not see 0 while this datagram waits.
        waitingSends_.fetch_add(1, std::memory_order_acq_rel);
        // The asio buffer does not own its memory; the handler's copy of `bytes` keeps it valid
        // until the send completes.
        udpSocket_.async_send_to(boost::asio::buffer(bytes.get(), length), destination,
                                 [self, bytes](const boost::system::error_code& error, std::size_t) {
                                     // Lowered on failure too, or else one failed send would push
                                     // all later ones into the queue for good.
                                     self->waitingSends_.fetch_sub(1, std::memory_order_acq_rel);
                                     messageSent(error);
                                 });
        return true;
    }

    static void messageSent(const boost::system::error_code& error) {
        if (error) {
            TLOG_ERROR << "Failed to send UDP packet: " << error.message();
        } else {
            TLOG(telvo::LogMask::trffc) << "packet sent";
        }
    }

    void close() {
        TLOG_TRACE << " UDPSocket::close " << static_cast<const void*>(this);
        boost::system::error_code ignored;
        udpSocket_.stopSendRecv(ignored);
    }

    const telvo::UdpEndpoint& localEndpoint() const { return localEndpoint_; }

private:
    // UDPChannel::initialise cannot reach this private constant and repeats the number, so the two
    // must be changed together.
    static constexpr int kUdpSocketCreationError = 1000003;

    // Filled in by each receive and valid until the next one is posted.
    telvo::UdpEndpoint senderEndpoint_;
    std::array<uint8_t, kReceiveBufferSize> receiveBuffer_;
    telvo::UdpEndpoint localEndpoint_;
    // Weak, because a pending receive holds this socket: a strong pointer would keep the channel
    // alive through its own receive, and its destructor, which stops the io service, would not
    // run.
    boost::weak_ptr<UDPChannel> channel_;
    telvo::udp::socket udpSocket_;
    // Asynchronous sends not completed yet: while there are any, a send queues behind them.
    std::atomic<int> waitingSends_{0};
};

// The socket is not made here because it needs shared_from_this(), which works only once a
// shared_ptr owns the channel.
UDPChannel::UDPChannel(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory)
    : factory_(std::move(factory)),
      automataList_(std::move(list)),
      ioService_(std::make_shared<telvo::TelvoIoService>("udpchannel")) {}

// Released during a delivery, the channel goes on its own io thread; the io service then leaves
// its joining and release to another thread.
UDPChannel::~UDPChannel() {
    TLOG_TRACE << "UDPChannel::~UDPChannel";
    UDPChannel::stop();
}

// Needs a channel owned by a boost::shared_ptr. The socket is opened without the mutex and
// published under it, so other threads see either no socket or one that is bound. `reason` is 0 on
// success.
bool UDPChannel::initialise(int& reason) {
    std::shared_ptr<UDPSocket> socket =
        UDPSocket::createUDPSocket(localPort_, ioService_, shared_from_this(), opener_, reason);
    if (!socket) {
        TLOG_ERROR << "Could not initialise a single socket. Failing.";
        reason = 1000003;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = socket;
    reason = 0;
    return true;
}

// Call it after initialise(): without a socket the io service starts and the result is true, but
// no receive is posted.
bool UDPChannel::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    ioService_->start(1);
    if (socket_) socket_->run();
    return true;
}

// Leaves `stopped_` clear and the io service running, unlike stop().
void UDPChannel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_) socket_->close();
}

// Refuses new sends first, then closes the socket, then stops the io service. The lock is released
// before close(), which takes the same non-recursive mutex. It is not held while the io service
// stops either, because a handler still running there may want to send and would wait for it. The
// destructor calls this again after an explicit stop(), so it has to bear repeating.
void UDPChannel::stop() {
    TLOG_TRACE << "UDPChannel::stop";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    close();
    ioService_->stop();
}

std::string UDPChannel::getName() const { return "UDPChannel"; }

bool UDPChannel::runsOnThisThread() const { return ioService_->runningInThisThread(); }

// Refuses only the IPv4 wildcard address with port 0, which is what a UDPMessage holds until its
// endpoint is set. The wildcard with another port passes, and so does every IPv6 endpoint. The
// send methods don't consult this check.
bool UDPChannel::canSendMessage(const telvo::Endpoint& endpoint) {
    const telvo::UdpEndpoint udp = endpoint.endpointUdp();
    return !(udp.address().is_v4() && udp.address().to_v4().is_unspecified() && udp.port() == 0);
}

bool UDPChannel::sendMessage(const telvo::Endpoint& endpoint, const boost::shared_ptr<Message>& message) {
    boost::shared_array<uint8_t> buffer;
    uint32_t size = 0;
    if (!encodeForSending(*this, message, buffer, size)) return false;
    // Picks the shared_array overload, which queues the encoded buffer without copying it and
    // never tries a direct send.
    return iSendMessage(endpoint, buffer, size);
}

bool UDPChannel::sendMessage(const telvo::Endpoint& endpoint, const std::shared_ptr<telvo::Packet>& packet) {
    if (!packet || !packet->getOBuffer()) return false;
    const telvo::OBufferOwner& out = *packet->getOBuffer();
    // The pointer leads into the packet's own buffer, which has to stay unchanged only until this
    // call returns.
    return sendMessage(endpoint, out.start(), out.used());
}

bool UDPChannel::sendMessage(const telvo::Endpoint& endpoint, const uint8_t* bytes, uint32_t length) {
    return iSendMessage(endpoint, bytes, length);
}

bool UDPChannel::iSendMessage(const telvo::Endpoint& endpoint, const uint8_t* bytes, uint32_t length) {
    // A null pointer is accepted only with length 0, meaning an empty datagram; `empty` then
    // supplies a valid address to send from.
    if (bytes == nullptr && length != 0) return false;
    std::shared_ptr<UDPSocket> socket = sendingSocket();
    if (!socket) return false;
    static const uint8_t empty = 0;
    return socket->sendMessage(endpoint.endpointUdp(), bytes == nullptr ? &empty : bytes, length);
}

bool UDPChannel::iSendMessage(const telvo::Endpoint& endpoint, const boost::shared_array<uint8_t>& bytes,
                              uint32_t length) {
    // This copy of the pointer keeps the socket alive even if the channel is stopped or released
    // during the send.
    std::shared_ptr<UDPSocket> socket = sendingSocket();
    if (!socket) return false;
    return socket->sendMessage(endpoint.endpointUdp(), bytes, length);
}

// Also empty before initialise(), but then without an error line; callers turn both cases into
// false.
std::shared_ptr<UDPSocket> UDPChannel::sendingSocket() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        TLOG_ERROR << "Failed to send UDP packet: " << telvo::make_error_code(telvo::err_stopped).message();
        return std::shared_ptr<UDPSocket>();
    }
    return socket_;
}

telvo::UdpEndpoint UDPChannel::convertToIPv4EpIfPossible(const telvo::UdpEndpoint& endpoint) {
    const asio_udp::address address = endpoint.address();
    if (!address.is_v6()) return endpoint;
    const asio_udp::address_v6 v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    bool compatible = true;
    // An IPv4-compatible address has twelve zero bytes ahead of the four IPv4 bytes. A mapped one
    // has 0xff in bytes 10 and 11, so it fails this test and is caught by is_v4_mapped() below.
    for (int i = 0; i < 12; ++i) compatible = compatible && bytes[i] == 0;
    // :: and ::1 stay IPv6.
    const bool special = compatible && bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] <= 1;
    // With twelve zero bytes followed by 10, 0, 0, 7, the result is the IPv4 address of those four
    // bytes with the same port. Ending in 0, 0, 0, 2 it is converted as well, while 0, 0, 0, 1
    // counts as special and stays IPv6.
    if (v6.is_v4_mapped() || (compatible && !special)) {
        const asio_udp::address_v4 v4({bytes[12], bytes[13], bytes[14], bytes[15]});
        return telvo::UdpEndpoint(v4, endpoint.port());
    }
    return endpoint;
}

// Needs a living shared owner for shared_from_this(); deliver() provides it by locking its weak
// pointer. The endpoint names the channel weakly, so queued messages don't keep the channel alive.
void UDPChannel::handleNewUDPMessage(const uint8_t* bytes, std::size_t length, const telvo::UdpEndpoint& sender) {
    const telvo::Endpoint endpoint(convertToIPv4EpIfPossible(sender), boost::weak_ptr<NetworkChannel>(shared_from_this()));
    if (!factory_) return;
    // `bytes` is the socket's receive buffer, which the next datagram overwrites, so a message
    // must not keep pointers into it. A null result drops the datagram.
    boost::shared_ptr<Message> message = factory_->createMessage(bytes, length, endpoint);
    if (!message) return;
    // Marked before it is enqueued, since another thread may handle the message from then on.
    message->setFromNetwork();
    TLOG_DEBUG << getName() << ": Enqueue Message: Network from " << endpoint << " Length " << length;
    automataList_->sendMessage(message);
}

telvo::UdpEndpoint UDPChannel::localEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ ? socket_->localEndpoint() : telvo::UdpEndpoint(asio_udp::address_v4::any(), 0);
}
