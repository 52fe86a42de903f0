/*
 * Runs request/answer dialogues over a UDP socket whose receives complete on the shared io
 * service. connectLocal opens and binds the socket and posts the first receive; after that
 * handleRead either posts the next one or leaves a matching answer in the receive buffer and wakes
 * the dialogue. While an answer is held no receive is outstanding, so the buffer can't change
 * under its reader; readLocked or flushLocked posts the next receive once the answer is consumed
 * or dropped. The public class only forwards to a shared implementation, which a pending
 * completion keeps alive.
 */
#include "comm/framing/utelvo_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "util/buffer_printers.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(MICROPROTO);

namespace telvo {

namespace {
using Udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

enum state_t { NOT_CONNECTED = 0, OPEN = 1, CLOSED = 2 };
// Availability of an answer, as the dialogue sees it.
enum avail_t { AVAIL_HELD = 0, AVAIL_NOT_OPEN = 1, AVAIL_NOTHING = 2 };

// An IPv4-mapped device address is sent to as IPv4: the socket is IPv4 only.
Udp::endpoint asIpv4(const Udp::endpoint& ep) {
    // Receiving depends on this too: the socket reports senders as plain IPv4, so a mapped device_
    // would never compare equal in takeDatagramLocked.
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
        return Udp::endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ep.address().to_v6()),
                             ep.port());
    }
    return ep;
}

// The receive errors that mean the socket was closed or cancelled rather than failed.
bool isClosingError(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_aborted ||
           ec == boost::asio::error::eof;
}

uint32_t readLe32(const uint8_t* p) {
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as a
    // signed int would overflow. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void writeLe32(uint8_t* p, uint32_t v) {
    // Lowest byte first, the inverse of readLe32: 513 becomes 01 02 00 00 whatever the host's byte
    // order.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// Must be owned by a shared_ptr, because startReadLocked calls shared_from_this. Methods ending in
// Locked expect the caller to hold mutex_. held_ is either 0 or a datagram length from 12 to 1500,
// and a nonzero value means that no receive is posted.
class UTelvoConnectionImpl : public std::enable_shared_from_this<UTelvoConnectionImpl> {
public:
    explicit UTelvoConnectionImpl(const std::string& name)
        : name_(name),
          service_(TelvoIoServiceSingleton::instancePtr()),
          socket_(service_->getIoService()),
          sender_(boost::asio::ip::address_v4::any(), 0),
          device_(boost::asio::ip::address_v4::any(), 0) {}

    bool connectLocal(const Udp::endpoint& device) {
        std::lock_guard<std::mutex> lock(mutex_);
        device_ = asIpv4(device);
        boost::system::error_code ec;
        if (socket_.is_open()) {
            ec = boost::asio::error::already_open;
        } else {
            socket_.open(Udp::v4(), ec);
        }
        if (ec) {
            TLOG_ERROR << name_ << ": Can't open socket (" << ec.value() << ") " << ec.message();
            return false;
        }
        const Udp::endpoint local(boost::asio::ip::address_v4::any(), 0);
        socket_.bind(local, ec);
        if (ec) {
            TLOG_ERROR << name_ << ": Can't bind to " << local.address() << " (" << ec.value() << ") "
                       << ec.message();
            // Closing makes is_open() false again, so a later connectLocal can retry instead of
            // failing with already_open.
            boost::system::error_code ignored;
            socket_.close(ignored);
            return false;
        }
        // A completion that comes at once blocks on mutex_ until this method returns, so it finds
        // the state already OPEN.
        state_ = OPEN;
        startReadLocked();
        return true;
    }

    bool isOpen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == OPEN;
    }

    // `wait` is false inside the receive completion: the receive it would wait for is the one
    // completing, and its flag is cleared right after.
    void abort(bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        abortLocked();
        // The wait releases mutex_, which handleRead needs to clear receiving_. If the second runs
        // out, the caller goes on and the completion's own reference still keeps the buffers
        // alive.
        if (wait && receiving_) {
            cond_.wait_for(lock, std::chrono::seconds(1), [this] { return !receiving_; });
        }
    }

    int dialogue(char* buffer, int capacity, int length, int& received, int waitMs, int retransMs) {
        // Waiting on cond_ releases mutex_, so that lock alone would let a second dialogue change
        // sequence_ and the buffers in the middle of the first. This one is held to the end and is
        // taken before mutex_. abort takes only mutex_ and can therefore interrupt a waiting
        // dialogue.
        std::lock_guard<std::mutex> dialogueLock(dialogueMutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        flushLocked();
        received = 0;
        // With waitMs 3000 and retransMs 1000 the request goes out at about 0, 1000 and 2000 ms,
        // and at 3000 ms the overall limit ends the dialogue. A retransMs of 0 becomes 3000, so
        // the limit is reached before a second transmission.
        if (retransMs > waitMs || retransMs < 1) retransMs = waitMs;
        const Clock::time_point overall = Clock::now() + std::chrono::milliseconds(waitMs);
        // One number serves all transmissions of this dialogue, so an answer to any of them is
        // accepted while late answers to the previous dialogue no longer match. The first dialogue
        // uses 1.
        ++sequence_;
        for (;;) {
            // The request is still intact when it is resent, since readLocked overwrites the
            // buffer only just before the dialogue returns.
            if (writeLocked(reinterpret_cast<const uint8_t*>(buffer), length) != length) return UTelvoConnection::DLG_SEND_FAILURE;
            const Clock::time_point retrans = Clock::now() + std::chrono::milliseconds(retransMs);
            for (;;) {
                // Availability is checked before the clock, so an answer already held wins even if
                // the limit has just passed. A spurious wakeup merely goes round this loop again.
                switch (availableLocked()) {
                case AVAIL_HELD: {
                    bool deviceError = false;
                    const int n = readLocked(reinterpret_cast<uint8_t*>(buffer), capacity, deviceError);
                    received = std::max(n, 0);
                    if (n < 0) {
                        TLOG_TRACE << "iRead() indicated failure";
                        return UTelvoConnection::DLG_RECEIVE_FAILURE;
                    }
                    return deviceError ? UTelvoConnection::DLG_DEVICE_ERROR : UTelvoConnection::DLG_OK;
                }
                case AVAIL_NOT_OPEN:
                    TLOG_TRACE << "dialogue: Receive error";
                    return UTelvoConnection::DLG_RECEIVE_FAILURE;
                default:
                    break;
                }
                const Clock::time_point now = Clock::now();
                if (now >= overall) {
                    TLOG_TRACE << "dialogue: timeout";
                    return UTelvoConnection::DLG_RECEIVE_FAILURE;
                }
                if (now >= retrans) break;
                cond_.wait_until(lock, std::min(overall, retrans));
            }
        }
    }

    const std::string& name() const { return name_; }

    Udp::endpoint localEndpoint() const {
        std::lock_guard<std::mutex> lock(mutex_);
        boost::system::error_code ec;
        // On a socket that isn't open the query fails, and the caller gets the unspecified address
        // with port 0.
        Udp::endpoint local = socket_.local_endpoint(ec);
        return ec ? Udp::endpoint(boost::asio::ip::address_v4::any(), 0) : local;
    }

private:
    void abortLocked() {
        TLOG_TRACE << name_ << ": abort()";
        // Set before the close, so the receive that the close cancels finds CLOSED in handleRead
        // and only clears receiving_. The notification below wakes a waiting dialogue, which then
        // sees AVAIL_NOT_OPEN and returns a receive failure.
        state_ = CLOSED;
        boost::system::error_code ignored;
        socket_.shutdown(Udp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        cond_.notify_all();
    }

    void startReadLocked() {
        TLOG_DEBUG << "startRead()";
        held_ = 0;
        receiving_ = true;
        // The completion holds a reference to this object, so recvBuf_ and sender_ outlive the
        // receive even if the UTelvoConnection is destroyed first.
        auto self = shared_from_this();
        socket_.async_receive_from(boost::asio::buffer(recvBuf_), sender_,
                                   [self](const boost::system::error_code& ec, std::size_t n) {
                                       self->handleRead(ec, static_cast<unsigned>(n));
                                   });
    }

    // A datagram that isn't the awaited answer leads straight to the next receive, with receiving_
    // still true. The other outcomes end receiving and wake whoever waits on cond_, be it a
    // dialogue or abort.
    void handleRead(const boost::system::error_code& ec, unsigned n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == CLOSED) {
            TLOG_TRACE << name_ << ": stopping, do nothing";
        } else if (isClosingError(ec)) {
            state_ = CLOSED;
            TLOG_TRACE << name_ << ": handleRead: Connection closed";
        } else if (ec) {
            TLOG_ERROR << name_ << ": handleRead error: " << ec.value() << " " << ec.message();
            abortLocked();
        } else if (!takeDatagramLocked(n)) {
            startReadLocked();
            return;
        }
        receiving_ = false;
        cond_.notify_all();
    }

    // True when the datagram is the answer the dialogue waits for; it is then held.
    bool takeDatagramLocked(unsigned n) {
        if (sender_ != device_) {
            TLOG_TRACE << name_ << ": handleRead: " << n << " bytes from " << sender_
                       << " discarded, not the device " << device_;
            return false;
        }
        if (n == 0) return false;
        // Passing this check makes bytes 4-7 valid to read and keeps the subtraction of the header
        // size in readLocked from wrapping below zero.
        if (n < UTelvoConnection::kHeaderSize) {
            TLOG_ERROR << name_ << ": Received short (" << n << ") discarded";
            return false;
        }
        const uint32_t seq = readLe32(recvBuf_.data() + 4);
        if (seq != sequence_) {
            TLOG_TRACE << name_ << ": handleRead: " << n << " bytes discarded, seq=" << seq << " expect "
                       << sequence_;
            return false;
        }
        TLOG_TRACE << name_ << ": handleRead: " << n << " bytes";
        held_ = n;
        return true;
    }

    // An answer that came after the previous dialogue gave up is dropped.
    void flushLocked() {
        if (held_ == 0) return;
        // No receive is posted while an answer is held, so one has to be started here or the
        // answer to the coming request would never be read.
        held_ = 0;
        if (state_ == OPEN) startReadLocked();
    }

    int availableLocked() const {
        if (state_ != OPEN) return AVAIL_NOT_OPEN;
        return held_ >= UTelvoConnection::kHeaderSize ? AVAIL_HELD : AVAIL_NOTHING;
    }

    int writeLocked(const uint8_t* request, int length) {
        const unsigned total = static_cast<unsigned>(length) + UTelvoConnection::kHeaderSize;
        // At most 1500 - 12 = 1488 bytes of request fit. The 0 returned for a refused length
        // differs from that length, so dialogue reports a send failure. A length of 0 is legal and
        // sends the bare header.
        if (length < 0 || total > UTelvoConnection::kDatagramSize) return 0;
        sendBuf_.fill(0);
        writeLe32(sendBuf_.data() + 4, sequence_);
        if (length > 0) std::memcpy(sendBuf_.data() + UTelvoConnection::kHeaderSize, request, length);
        TLOG_TRACE << name_ << ": Sending " << total << " bytes to " << device_ << ":\n"
                   << BufPH(sendBuf_.data(), total, 0);
        boost::system::error_code ec;
        const std::size_t sent = socket_.send_to(boost::asio::buffer(sendBuf_.data(), total), device_, 0, ec);
        if (ec) {
            TLOG_ERROR << name_ << ": send failure (" << ec.value() << ") " << ec.message();
            return -1;
        }
        if (sent < total) {
            TLOG_ERROR << name_ << ": sending only " << sent << " of " << total << " bytes";
            // The result counts request bytes without the header: if 15 of 20 bytes went out it is
            // 3 instead of 8, which dialogue takes as a send failure.
            return sent < UTelvoConnection::kHeaderSize ? -1 : static_cast<int>(sent - UTelvoConnection::kHeaderSize);
        }
        return length;
    }

    int readLocked(uint8_t* out, int capacity, bool& deviceError) {
        deviceError = false;
        if (state_ != OPEN) {
            TLOG_WARN << "Tried to read from closed connection";
            return -1;
        }
        if (held_ == 0) return 0;
        // A datagram of 20 bytes has a payload of 8. With room for 5, the first 5 are copied, the
        // other 3 are lost and the call still succeeds with 5.
        const unsigned payload = held_ - UTelvoConnection::kHeaderSize;
        unsigned taken = payload;
        const unsigned room = capacity > 0 ? static_cast<unsigned>(capacity) : 0u;
        if (payload > room) {
            TLOG_WARN << name_ << ": Data lost, room for " << room << " bytes of " << payload;
            taken = room;
        }
        if (taken > 0) std::memcpy(out, recvBuf_.data() + UTelvoConnection::kHeaderSize, taken);
        deviceError = taken > 0 && (recvBuf_[1] & UTelvoConnection::kErrorBit) != 0;
        TLOG_TRACE << name_ << ": Received " << held_ << " bytes from " << sender_ << (deviceError ? " (error!)" : "")
                   << ":\n"
                   << BufPH(recvBuf_.data(), held_, 0);
        // This has to come last: it sets held_ to 0 and hands recvBuf_ and sender_ back to the
        // socket, while the copy, the error bit and the log above still need them.
        startReadLocked();
        return static_cast<int>(taken);
    }

    const std::string name_;
    // Declared before socket_, so it is initialised first and destroyed after it; the socket needs
    // its io service for its whole life.
    const std::shared_ptr<TelvoIoService> service_;
    std::mutex dialogueMutex_;
    // Guards everything below; the receive completion signals `cond_` under it.
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    int state_ = NOT_CONNECTED;
    bool receiving_ = false;
    uint32_t sequence_ = 0;
    unsigned held_ = 0;
    Udp::socket socket_;
    Udp::endpoint sender_;
    Udp::endpoint device_;
    std::array<uint8_t, UTelvoConnection::kDatagramSize> recvBuf_{};
    std::array<uint8_t, UTelvoConnection::kDatagramSize> sendBuf_{};
};

UTelvoConnection::UTelvoConnection(const std::string& name) : impl_(std::make_shared<UTelvoConnectionImpl>(name)) {}

UTelvoConnection::~UTelvoConnection() {
    impl_->abort(true);
    TLOG_TRACE << "+dtor+ UTelvoConnection, abort completed";
}

bool UTelvoConnection::isOpen() const { return impl_->isOpen(); }

bool UTelvoConnection::close() {
    TLOG_TRACE << impl_->name() << ": close()";
    impl_->abort(true);
    return true;
}

int UTelvoConnection::dialogue(char* buffer, int capacity, int length, int& received, int waitMs, int retransMs) {
    return impl_->dialogue(buffer, capacity, length, received, waitMs, retransMs);
}

bool UTelvoConnection::connectLocal(const UdpEndpoint& device) { return impl_->connectLocal(device); }

void UTelvoConnection::abort() { impl_->abort(true); }

const std::string& UTelvoConnection::name() const { return impl_->name(); }

UdpEndpoint UTelvoConnection::localEndpoint() const { return impl_->localEndpoint(); }

}  // namespace telvo
