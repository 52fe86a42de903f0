/*
 * Declares a connection whose condition is one atomic state and a manager that makes such
 * connections. The public calls take the caller's handler, and the private steps for connecting,
 * writing the handshake and reading the reply carry it along, with fail() taking it too. Questions
 * about reliability, keep-alive and TSI are passed to the shared context.
 */
#pragma once

// A relayed packet connection to a gateway over WebSocket: one packet per message, after the
// gateway handshake. FallbackManagerWebsocket owns the WebSocket client endpoint they use.

#include <atomic>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/fallback/fb_connection.h"
#include "comm/fallback/fb_connection_context.h"
#include "comm/websocket/client/websocket_connection.h"
#include "util/object_tracker.h"

namespace telvo {

class WebsocketClientConnection;
class WebsocketClientManager;

// Must be owned by a boost::shared_ptr before shared_from_this() works, so not yet in the
// constructor; createConnection() returns one. The WebSocket connection inside is held by
// std::shared_ptr, and the two kinds do not share a count.
class FallbackConnectionWebsocket : public FallbackConnection,
                                    public boost::enable_shared_from_this<FallbackConnectionWebsocket> {
public:
    // FB_FAILED is neither open nor closed: isOpen() and isClosed() both return false there, as
    // they do before FB_DATA is reached.
    enum State { FB_INIT = 0, FB_CONNECTING = 1, FB_HANDSHAKE = 2, FB_DATA = 3, FB_CLOSED = 4, FB_FAILED = 5 };

    FallbackConnectionWebsocket(const FallbackConnectionContextPtr& context,
                                const std::shared_ptr<WebsocketClientConnection>& connection);
    ~FallbackConnectionWebsocket() override;

    void asyncConnect(Handler handler) override;
    void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) override;
    void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) override;
    // Closes the WebSocket; the connection counts as closed from then on.
    bool stop() override;
    bool close() override { return stop(); }
    bool isOpen() const override { return state_ == FB_DATA; }
    bool isClosed() const override { return state_ == FB_CLOSED; }
    // The context is given the current open state, so the answer can differ before and after the
    // handshake.
    bool isReliable() const override { return context_->reliable(isOpen()); }
    bool isMicroTcpFallback() const override { return context_->microTcpFallback; }
    bool requiresKeepAlive() const override { return context_->keepAlive(); }
    TSI tsi() const override { return context_->tsi; }
    std::string name() const override { return "websocket"; }
    Endpoint endpoint() const override;
    // The TCP endpoints under the WebSocket once it is open; empty before.
    Endpoint local() const override;
    std::string stateString() const override;
    FallbackConnectionStats getConnectionStats() const override;

private:
    bool enter(State next);
    void fail(const boost::system::error_code& ec, const Handler& handler);
    void handleConnected(const boost::system::error_code& ec, const Handler& handler);
    // The shared pointer lets the completion keep the handshake bytes alive while the write is
    // pending.
    void handleWriteHandshake(const std::shared_ptr<std::vector<uint8_t>>& bytes, const boost::system::error_code& ec,
                              const Handler& handler);
    void handleReadHandshake(const boost::system::error_code& ec, uint32_t count, const Handler& handler);

    // Atomic because the state queries read it without a lock.
    std::atomic<int> state_{FB_INIT};
    ObjectTracker tracker_;
    uint8_t handshake_[WebsocketConnection::maxMessageSize];
    std::shared_ptr<WebsocketClientConnection> connection_;
    const std::string prefix_;
    // Must not be empty: the inline getters dereference it unchecked.
    FallbackConnectionContextPtr context_;
};

class FallbackManagerWebsocket {
public:
    static boost::shared_ptr<FallbackManagerWebsocket> create();
    FallbackManagerWebsocket();
    ~FallbackManagerWebsocket();
    FallbackManagerWebsocket(const FallbackManagerWebsocket&) = delete;
    FallbackManagerWebsocket& operator=(const FallbackManagerWebsocket&) = delete;

    // Has nothing to set up and cannot fail, so FallbackManager ignores the result.
    bool init() { return true; }
    // Empty when the endpoint refuses the context's gateway URL or is stopping.
    boost::shared_ptr<FallbackConnectionWebsocket> createConnection(const FallbackConnectionContextPtr& context);
    void stop();

private:
    std::shared_ptr<WebsocketClientManager> manager_;
};

}  // namespace telvo
