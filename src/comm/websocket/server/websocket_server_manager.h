/*
 * Declares the accepting side of the packet connections: a manager that owns the listening
 * endpoint, and the connections it hands out. The manager keeps each open connection in a map and
 * the connection holds the manager in turn, so both live until the connection is closed or the
 * manager stopped. Create the manager in a shared_ptr, then call start, asyncAccept, stop and
 * cleanup in that order.
 */
#pragma once

// A WebSocket server endpoint on one TCP port with its own thread: hands each opened
// connection to asyncAccept and closes connections that stay inactive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

#include "comm/fallback/fb_connection.h"
#include "comm/websocket/client/websocket_connection.h"

namespace telvo {

template <typename T>
class AsyncQueue;
class WebsocketServerManager;

// Must be owned by a shared_ptr, as its pending reads and timer waits hold it by shared_from_this.
class WebsocketServerConnection : public WebsocketConnection {
public:
    WebsocketServerConnection(std::shared_ptr<WebsocketServerManager> manager, std::weak_ptr<void> handle);
    ~WebsocketServerConnection() override;

    void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) override;
    void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) override;
    void close() override;
    FallbackConnectionStats getConnectionStats() const;
    // Closes the connection when a whole period passes without a send or a delivery to a reader.
    void startInactivityMonitor(int32_t periodMs);

    // The manager calls this once it has removed the connection from its map; users call close().
    void stopFromManager();
    void onMessage(std::string payload);
    const std::weak_ptr<void>& handle() const { return handle_; }

private:
    void startInactivityTimer();
    std::shared_ptr<WebsocketServerConnection> self();

    std::shared_ptr<WebsocketServerManager> manager_;
    // Identifies the library's connection without keeping it alive.
    std::weak_ptr<void> handle_;
    std::atomic<uint32_t> messagesReceived_{0};
    std::atomic<uint32_t> bytesReceived_{0};
    std::atomic<uint32_t> messagesSent_{0};
    std::atomic<uint32_t> bytesSent_{0};
    std::unique_ptr<AsyncQueue<std::string>> queue_;
    struct Timer;
    std::unique_ptr<Timer> timer_;
    // Set by sends and deliveries, and cleared at each timer expiry.
    std::atomic<bool> activity_{false};
};

class WebsocketServerManager : public std::enable_shared_from_this<WebsocketServerManager> {
public:
    typedef std::function<void(const boost::system::error_code&, const std::shared_ptr<WebsocketServerConnection>&)>
        AcceptHandler;

    // Listens on the address ("127.0.0.1", "::"); port 0 picks a free one.
    WebsocketServerManager(uint16_t port, std::string address = "127.0.0.1");
    ~WebsocketServerManager();
    WebsocketServerManager(const WebsocketServerManager&) = delete;
    WebsocketServerManager& operator=(const WebsocketServerManager&) = delete;

    bool start();
    // Meaningful after start() has succeeded; 0 before that.
    uint16_t port() const { return boundPort_; }
    // Delivers one connection per call, so call it again for the next.
    void asyncAccept(AcceptHandler handler);
    boost::system::error_code send(const std::weak_ptr<void>& handle, const uint8_t* data, uint32_t length);
    void closeConnection(const std::shared_ptr<WebsocketServerConnection>& connection);
    void stopAllConnections();
    // Blocks for a few seconds at most while peers finish closing; not to be called on the
    // endpoint thread, which it joins.
    void stop();
    void cleanup();
    std::size_t connectionCount() const;

    void onOpen(const std::weak_ptr<void>& handle);
    void clearConnectionCallbacks(const std::weak_ptr<void>& handle);

    struct Impl;

private:
    void closeOnEndpointThread(const std::weak_ptr<void>& handle, uint16_t code);

    uint16_t port_;
    std::string address_;
    uint16_t boundPort_ = 0;
    std::unique_ptr<Impl> impl_;
    // Guards connections_ and serialises sends.
    mutable std::mutex mutex_;
    // Opened connections wait here until asyncAccept takes them.
    std::unique_ptr<AsyncQueue<std::shared_ptr<WebsocketServerConnection>>> accepted_;
    std::map<std::weak_ptr<void>, std::shared_ptr<WebsocketServerConnection>, std::owner_less<std::weak_ptr<void>>>
        connections_;
};

}  // namespace telvo
