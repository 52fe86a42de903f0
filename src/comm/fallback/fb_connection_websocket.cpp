/*
 * Performs the gateway handshake over a WebSocket and then passes packets through, with a small
 * manager class that creates such connections. Control runs from asyncConnect through
 * handleConnected, handleWriteHandshake and handleReadHandshake, and an error on the way ends in
 * fail(). A stop can arrive at any step; the next state change is then refused and the connect
 * handler gets err_connection_closed. The connection must be held by a shared_ptr before use,
 * since the completions keep it alive through shared_from_this().
 */
#include "comm/fallback/fb_connection_websocket.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// The WebSocket must not be null, as the methods use it unchecked; createConnection tests it
// first.
FallbackConnectionWebsocket::FallbackConnectionWebsocket(const FallbackConnectionContextPtr& context,
                                                         const std::shared_ptr<WebsocketClientConnection>& connection)
    : tracker_("telvo::FallbackConnectionWebsocket"), connection_(connection), context_(context) {}

FallbackConnectionWebsocket::~FallbackConnectionWebsocket() = default;

// FB_CLOSED is the one final state. FB_FAILED is not: a stop after a failed connect still moves to
// FB_CLOSED, whereas a failure after a stop leaves FB_CLOSED in place.
bool FallbackConnectionWebsocket::enter(State next) {
    int current = state_.load();
    while (current != FB_CLOSED) {
        if (state_.compare_exchange_weak(current, next)) return true;
    }
    return next == FB_CLOSED;
}

// This class has one state more than the TCP one, and the shared naming function depends on its
// number too.
static_assert(FallbackConnectionWebsocket::FB_FAILED == 5, "fallbackStateName numbers the states alike");

std::string FallbackConnectionWebsocket::stateString() const { return fallbackStateName(state_.load()); }

Endpoint FallbackConnectionWebsocket::endpoint() const {
    return connection_->remoteEndpoint();
}

Endpoint FallbackConnectionWebsocket::local() const {
    return connection_->localEndpoint();
}

// A failed connect leaves nothing open behind it: the WebSocket is closed and leaves its
// endpoint's map.
void FallbackConnectionWebsocket::fail(const boost::system::error_code& ec, const Handler& handler) {
    // Set before the close and before the handler, so that code run by either one no longer finds
    // the connection in a connecting state.
    enter(FB_FAILED);
    connection_->close();
    handler(ec);
}

void FallbackConnectionWebsocket::asyncConnect(Handler handler) {
    enter(FB_CONNECTING);
    auto self = shared_from_this();
    connection_->asyncConnect([self, handler = std::move(handler)](const boost::system::error_code& ec) {
        self->handleConnected(ec, handler);
    });
}

void FallbackConnectionWebsocket::handleConnected(const boost::system::error_code& ec, const Handler& handler) {
    if (ec) {
        fail(ec, handler);
        return;
    }
    // Refused just when a stop came during the connect. That stop has already closed the
    // WebSocket, so reporting is all that is left.
    if (!enter(FB_HANDSHAKE)) {
        handler(make_error_code(err_connection_closed));
        return;
    }
    auto built = FallbackConnectionBase::buildHandshakePacket(prefix_, context_);
    if (!built.first) {
        TLOG_ERROR << name() << " cannot make fallback handshake packet.";
        fail(make_error_code(err_fallback_handshake_packet), handler);
        return;
    }
    // The completion shares ownership of the bytes, which keeps the pointer given to the send
    // valid until it ends.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(built.second));
    TLOG(LogMask::trffc) << name() << " send Handshake(" << bytes->size() << ")";
    auto self = shared_from_this();
    connection_->asyncSendPacket(bytes->data(), static_cast<uint32_t>(bytes->size()),
                                 [self, bytes, handler](const boost::system::error_code& e) {
                                     self->handleWriteHandshake(bytes, e, handler);
                                 });
}

void FallbackConnectionWebsocket::handleWriteHandshake(const std::shared_ptr<std::vector<uint8_t>>&,
                                                       const boost::system::error_code& ec, const Handler& handler) {
    if (ec) {
        TLOG_TRACE << name() << " " << ec.message();
        fail(ec, handler);
        return;
    }
    auto self = shared_from_this();
    // The answer goes into a member, kept alive by self. sizeof gives the capacity only while
    // handshake_ is an array; as a pointer or a vector it would give the size of that object
    // instead.
    connection_->asyncRecvPacket(handshake_, sizeof handshake_,
                                 [self, handler](const boost::system::error_code& e, uint32_t count) {
                                     self->handleReadHandshake(e, count, handler);
                                 });
}

void FallbackConnectionWebsocket::handleReadHandshake(const boost::system::error_code& ec, uint32_t count,
                                                      const Handler& handler) {
    if (ec) {
        TLOG_TRACE << name() << " ERROR reading handshake" << ec.value() << ": " << ec.message();
        fail(ec, handler);
        return;
    }
    // The length from the header must equal the number of bytes received. A header saying 48 is
    // refused with 40 bytes, which is cut short, and with 60, which has extra bytes. This is
    // settled before a Packet is built over the data.
    const unsigned headerLength = Packet::lengthFromBuffer(handshake_, count);
    if (headerLength != count) {
        fail(make_error_code(err_buffer_too_small), handler);
        return;
    }
    IBuffer bytes(handshake_, count);
    Packet packet(BufAccess(handshake_, count), Endpoint());
    if (!FallbackConnectionBase::verifyHandshake(bytes, packet, prefix_, context_)) {
        fail(make_error_code(err_handshake_verification_failed), handler);
        return;
    }
    // A stop may arrive while the answer is being checked; without this test a closed connection
    // would be reported as connected.
    if (!enter(FB_DATA)) {
        handler(make_error_code(err_connection_closed));
        return;
    }
    handler(make_error_code(err_success));
}

// Accepts packets in FB_DATA alone. The handshake packet is sent in FB_HANDSHAKE, so it has to go
// to connection_ directly.
void FallbackConnectionWebsocket::asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) {
    TLOG_TRACE << "FallbackConnectionWebsocket::asyncSendPacket state: " << state_.load();
    if (state_ != FB_DATA) {
        // Posted to the shared io service, so a refused send does not run its handler inside the
        // caller's call.
        boost::asio::post(TelvoIoServiceSingleton::instance(),
                          [handler = std::move(handler)]() { handler(make_error_code(err_connection_closed)); });
        return;
    }
    connection_->asyncSendPacket(data, length, std::move(handler));
    TLOG_TRACE << "FallbackConnectionWebsocket::asyncSendPacket returned";
}

void FallbackConnectionWebsocket::asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) {
    TLOG_TRACE << "FallbackConnectionWebsocket::asyncRecvPacket";
    // Held by the completion, so the connection outlives a pending read even if the caller drops
    // it.
    auto self = shared_from_this();
    connection_->asyncRecvPacket(buffer, capacity,
                                 [self, handler = std::move(handler)](const boost::system::error_code& ec, uint32_t n) {
                                     handler(ec, n);
                                 });
}

bool FallbackConnectionWebsocket::stop() {
    // The state goes first, so a completion set off by the close finds FB_CLOSED and cannot
    // advance the handshake.
    enter(FB_CLOSED);
    connection_->close();
    return true;
}

FallbackConnectionStats FallbackConnectionWebsocket::getConnectionStats() const {
    return connection_->getConnectionStats();
}

boost::shared_ptr<FallbackManagerWebsocket> FallbackManagerWebsocket::create() {
    return boost::shared_ptr<FallbackManagerWebsocket>(new FallbackManagerWebsocket());
}

FallbackManagerWebsocket::FallbackManagerWebsocket() {
    auto manager = std::make_shared<WebsocketClientManager>();
    // If init fails, manager_ stays null: createConnection then returns an empty pointer and stop
    // does nothing.
    if (manager->init()) manager_ = manager;
}

// stop() leaves manager_ set, so after an explicit stop the same two calls are made again here.
FallbackManagerWebsocket::~FallbackManagerWebsocket() { stop(); }

// Empty without a usable manager, with a null context or if the WebSocket cannot be created, so
// callers must test the result. The URL is read from the context once, here.
boost::shared_ptr<FallbackConnectionWebsocket> FallbackManagerWebsocket::createConnection(
    const FallbackConnectionContextPtr& context) {
    if (!manager_ || !context) return {};
    auto connection = manager_->createConnection(context->gatewayWebsocketUrl);
    if (!connection) return {};
    return boost::shared_ptr<FallbackConnectionWebsocket>(new FallbackConnectionWebsocket(context, connection));
}

void FallbackManagerWebsocket::stop() {
    if (!manager_) return;
    manager_->stop();
    manager_->cleanup();
}

}  // namespace telvo
