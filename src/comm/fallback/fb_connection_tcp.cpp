/*
 * Runs the connect as a chain of completions: asyncConnect, handleConnect, handleWriteHandshake,
 * handleReadHandshake, after which the caller's handler gets the result. Each completion holds the
 * connection and the buffer in use, so neither can vanish under a pending operation. The atomic
 * state lets a stop from another thread win over that chain, while a mutex-guarded flag admits one
 * send at a time. The send and receive methods do not test the state, so a caller starts them
 * after the connect handler has reported success.
 */
#include "comm/fallback/fb_connection_tcp.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/packet_connection_tcp.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(FALLBACK);

namespace telvo {

namespace {
constexpr uint32_t kHandshakeBufferSize = 65536;
}

boost::shared_ptr<FallbackConnectionTCP> FallbackConnectionTCP::create(
    const std::shared_ptr<TelvoIoService>& io, const FallbackConnectionContextPtr& context,
    const boost::shared_ptr<FallbackConnectionManager>& manager) {
    // Registration waits until the shared_ptr exists, because the manager stores a shared owner
    // and shared_from_this() does not work inside the constructor. The cache gets the bare pointer
    // and keeps nothing alive. The manager is optional.
    boost::shared_ptr<FallbackConnectionTCP> connection(new FallbackConnectionTCP(io, context, manager),
                                                        &FallbackConnectionTCP::deleter);
    FallbackConnectionRegister(connection.get(), false);
    if (manager) manager->add(connection);
    return connection;
}

// Both io and context are dereferenced here and must not be null. The endpoint is copied, so a
// later change to the context's gateway address does not affect this connection.
FallbackConnectionTCP::FallbackConnectionTCP(const std::shared_ptr<TelvoIoService>& io,
                                             const FallbackConnectionContextPtr& context,
                                             const boost::shared_ptr<FallbackConnectionManager>& manager)
    : manager_(manager),
      io_(io),
      tracker_("telvo::FallbackConnectionTCP"),
      connection_(PacketConnectionTCP::create(io->getIoService())),
      endpoint_(context->gatewayTcpEndpoint),
      context_(context) {
    TLOG(LogMask::log) << "CREATE FallbackConnectionTCP @ " << static_cast<const void*>(this);
}

void FallbackConnectionTCP::deleter(FallbackConnectionTCP* connection) {
    if (connection != nullptr) connection->selfDestruct();
}

void FallbackConnectionTCP::selfDestruct() {
    TLOG(LogMask::log) << "DELETE FallbackConnectionTCP @ " << static_cast<const void*>(this);
    // Has to come before the delete: the cache calls virtual methods through its raw pointer, and
    // unregistering waits for a dump in progress to finish with this object.
    FallbackConnectionUnregister(this);
    delete this;
}

FallbackConnectionTCP::~FallbackConnectionTCP() {
    TLOG(LogMask::log) << "DTOR FallbackConnectionTCP @ " << static_cast<const void*>(this);
    // Pending reads hold the packet connection; its socket must not outlive its owner open.
    boost::system::error_code ignored;
    // The overload with an error code does not throw, which matters in a destructor.
    connection_->socket().close(ignored);
}

// Both connection classes pass their state to one naming function as a plain int. Inserting a
// state before FB_CLOSED would shift the numbers, and this stops the build.
static_assert(FallbackConnectionTCP::FB_CLOSED == 4, "fallbackStateName numbers the states alike");

std::string FallbackConnectionTCP::stateString() const { return fallbackStateName(state_.load()); }

// A failed exchange reloads current, so the loop retries until it succeeds or sees FB_CLOSED. If a
// stop comes first and handleConnect then asks for FB_HANDSHAKE, the result is false; asking for
// FB_CLOSED again is true. Whether next is a sensible successor is not checked, so callers must
// keep the order.
bool FallbackConnectionTCP::enter(State next) {
    int current = state_.load();
    while (current != FB_CLOSED) {
        if (state_.compare_exchange_weak(current, next)) return true;
    }
    return next == FB_CLOSED;
}

void FallbackConnectionTCP::asyncConnect(Handler handler) {
    TLOG_TRACE << name_ << " asyncConnect";
    // The result can be ignored: if the connection is already closed it stays so, and
    // handleConnect is refused when it tries to enter FB_HANDSHAKE.
    enter(FB_CONNECTING);
    auto self = shared_from_this();
    connection_->asyncConnect(endpoint_, [self, handler = std::move(handler)](const boost::system::error_code& ec) {
        self->handleConnect(ec, handler);
    });
}

void FallbackConnectionTCP::handleConnect(const boost::system::error_code& ec, const Handler& handler) {
    TLOG_TRACE << name_ << " handleConnect";
    if (ec) {
        TLOG_ERROR << name_ << " async_connect failed: " << ec.value() << ": " << ec.message();
        handler(ec);
        return;
    }
    if (!enter(FB_HANDSHAKE)) {
        // Stopped while the connect was under way.
        handler(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
        return;
    }
    auto built = FallbackConnectionBase::buildHandshakePacket(name_, context_);
    if (!built.first) {
        TLOG_ERROR << name_ << " cannot make fallback handshake packet.";
        handler(make_error_code(err_fallback_handshake_packet));
        return;
    }
    // Shared so that the completion can hold it: the write is given a bare pointer, which must
    // stay valid until it finishes.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(built.second));
    TLOG(LogMask::trffc) << name_ << " send Handshake(" << bytes->size() << ")";
    auto self = shared_from_this();
    // Goes to the packet connection directly, so the handshake does not use the sending_ flag.
    connection_->asyncSendPacket(bytes->data(), static_cast<uint32_t>(bytes->size()),
                                 [self, bytes, handler](const boost::system::error_code& e) {
                                     self->handleWriteHandshake(bytes, e, handler);
                                 });
}

// The unnamed parameter is the handshake buffer, passed along just to keep it alive for the length
// of the write.
void FallbackConnectionTCP::handleWriteHandshake(const std::shared_ptr<std::vector<uint8_t>>&,
                                                 const boost::system::error_code& ec, const Handler& handler) {
    if (ec) {
        TLOG_TRACE << name_ << " " << ec.message();
        stopOnError();
        handler(ec);
        return;
    }
    // On the heap and held by the completion, because the packet views made in handleReadHandshake
    // point into it rather than own the bytes.
    auto buffer = std::make_shared<std::vector<uint8_t>>(kHandshakeBufferSize);
    auto self = shared_from_this();
    connection_->asyncRecvPacket(buffer->data(), kHandshakeBufferSize,
                                 [self, buffer, handler](const boost::system::error_code& e, uint32_t count) {
                                     self->handleReadHandshake(e, count, buffer, handler);
                                 });
}

void FallbackConnectionTCP::handleReadHandshake(const boost::system::error_code& ec, uint32_t count,
                                                const std::shared_ptr<std::vector<uint8_t>>& buffer,
                                                const Handler& handler) {
    if (ec) {
        TLOG_TRACE << name_ << " ERROR reading handshake" << ec.value() << ": " << ec.message();
        stopOnError();
        handler(ec);
        return;
    }
    // Both views cover the received count, not the 65536-byte capacity: for a 32-byte answer,
    // verification is handed 32 bytes.
    IBuffer bytes(buffer->data(), count);
    Packet packet(BufAccess(buffer->data(), count), Endpoint());
    if (!FallbackConnectionBase::verifyHandshake(bytes, packet, name_, context_)) {
        // Marks the connection closed even if it has already left the manager's set, in which case
        // stopOnError would not call close().
        enter(FB_CLOSED);
        stopOnError();
        handler(make_error_code(err_handshake_verification_failed));
        return;
    }
    if (!enter(FB_DATA)) {
        // A stop raced the answer: the connection stays closed and the connect fails.
        handler(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
        return;
    }
    TLOG_TRACE << name_ << " Handshake verified. starting DATA phase.";
    handler(make_error_code(err_success));
}

// The bytes are passed on by pointer, so the caller keeps them until the handler runs. A second
// send during this one is refused, whether it is a single packet or a batch.
void FallbackConnectionTCP::asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) {
            // Posted rather than called, so the handler does not run inside the caller's own call
            // or on a thread that holds mutex_.
            boost::asio::post(io_->getIoService(),
                              [handler = std::move(handler)]() { handler(make_error_code(err_already_sending)); });
            return;
        }
        sending_ = true;
    }
    auto self = shared_from_this();
    connection_->asyncSendPacket(data, length, [self, handler = std::move(handler)](const boost::system::error_code& ec) {
        self->packetSent(ec, handler);
    });
}

void FallbackConnectionTCP::asyncSendPackets(std::vector<PacketBytes> packets, BatchHandler handler) {
    // With atOnce false the result is always false and says nothing, so it is dropped.
    startSending(std::move(packets), std::move(handler), false);
}

// True means that the batch is done and the handler will not be called from here; false means that
// the outcome, a refusal included, comes through the handler.
bool FallbackConnectionTCP::sendPackets(std::vector<PacketBytes> packets, BatchHandler handler) {
    return startSending(std::move(packets), std::move(handler), true);
}

bool FallbackConnectionTCP::startSending(std::vector<PacketBytes> packets, BatchHandler handler, bool atOnce) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) {
            boost::asio::post(io_->getIoService(),
                              [handler = std::move(handler)]() { handler(make_error_code(err_already_sending), 0); });
            return false;
        }
        sending_ = true;
    }
    // Gathers pointers and lengths, not bytes. The vector of packets ends with this call, but the
    // memory it points to must last until the batch is finished.
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(packets.size());
    for (const PacketBytes& p : packets) buffers.emplace_back(p.data, p.length);
    const std::size_t count = packets.size();
    auto self = shared_from_this();
    // Reports all or nothing: a batch of 3 gives the handler 3 on success and 0 on an error, even
    // if part of it was written. The inner lambda may take handler by reference because packetSent
    // calls it before returning.
    auto sent = [self, count, handler = std::move(handler)](const boost::system::error_code& ec) {
        self->packetSent(ec, [&handler, count](const boost::system::error_code& e) { handler(e, e ? 0 : count); });
    };
    if (!atOnce) {
        connection_->asyncSendPackets(std::move(buffers), std::move(sent));
        return false;
    }
    // On false the flag must be left alone: the completion clears it, and may already have done so
    // on another thread, with a new send under way. On true no completion is expected, so it is
    // cleared here.
    if (!connection_->sendPackets(std::move(buffers), std::move(sent))) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    sending_ = false;
    return true;
}

// Clears the flag and releases the lock before calling the handler, so the handler can start the
// next send. With the flag still set that send would be refused, and with the lock still held it
// would deadlock.
void FallbackConnectionTCP::packetSent(const boost::system::error_code& ec, const Handler& handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sending_ = false;
    }
    if (ec) {
        stopOnError();
        TLOG_DEBUG << name_ << " write(): " << ec.value() << ": " << ec.message();
    }
    if (handler) handler(ec);
}

// A read error is just passed on and does not stop the connection, unlike a send error in
// packetSent.
void FallbackConnectionTCP::asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) {
    // The completion holds the connection, so a caller that lets go meanwhile frees nothing in use.
    auto self = shared_from_this();
    connection_->asyncRecvPacket(buffer, capacity,
                                 [self, handler = std::move(handler)](const boost::system::error_code& ec, uint32_t n) {
                                     if (handler) handler(ec, n);
                                 });
}

bool FallbackConnectionTCP::stop() {
    stopOnError();
    return true;
}

// Going through the manager takes the connection out of the set, so repeated errors close it once.
// It needs a live shared owner for shared_from_this(), so it must not be called from the
// destructor.
void FallbackConnectionTCP::stopOnError() {
    if (manager_) {
        manager_->close(shared_from_this());
    } else {
        close();
    }
}

// Leaves the manager's set untouched; stop() is the call that also removes the connection from it.
// The counters are read after the socket is closed, for the closing log line.
bool FallbackConnectionTCP::close() {
    TLOG_DEBUG << name_ << " close() " << local();
    connection_->close();
    enter(FB_CLOSED);
    const FallbackConnectionStats s = getConnectionStats();
    TLOG_INFO << name_ << " FB CLOSED: sent=" << s.bytesWritten << ", received=" << s.bytesRead
              << ", local=" << local() << ", remote=" << endpoint();
    return true;
}

// Needs FB_DATA and the reliable bit on both sides: own flags 0x05 with peer flags 0x09 give true,
// with 0x08 false.
bool FallbackConnectionTCP::isReliable() const { return context_->reliable(isOpen()); }
bool FallbackConnectionTCP::isMicroTcpFallback() const { return context_->microTcpFallback; }
bool FallbackConnectionTCP::requiresKeepAlive() const { return context_->keepAlive(); }
TSI FallbackConnectionTCP::tsi() const { return context_->tsi; }
Endpoint FallbackConnectionTCP::endpoint() const { return Endpoint(endpoint_); }

// The counters are read one after another, so under traffic the four values need not belong to the
// same moment.
FallbackConnectionStats FallbackConnectionTCP::getConnectionStats() const {
    FallbackConnectionStats s;
    s.packetsRead = connection_->packetsReceived;
    s.bytesRead = connection_->bytesReceived;
    s.packetsWritten = connection_->packetsSent;
    s.bytesWritten = connection_->bytesSent;
    return s;
}

}  // namespace telvo
