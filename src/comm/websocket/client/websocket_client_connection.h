#pragma once

// One client WebSocket connection made by a WebsocketClientManager.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "comm/fallback/fb_connection.h"
#include "comm/websocket/client/websocket_connection.h"

namespace telvo {

template <typename T>
class AsyncQueue;
class WebsocketClientManager;

class WebsocketClientConnection : public WebsocketConnection {
public:
    // Made only by WebsocketClientManager::createConnection. `handle` is the library's
    // connection handle, `secure` which of the manager's endpoints owns it.
    WebsocketClientConnection(std::shared_ptr<WebsocketClientManager> manager, std::shared_ptr<void> library,
                              bool secure);
    ~WebsocketClientConnection() override;

    void asyncConnect(Handler handler);
    void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) override;
    void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) override;
    void close() override;
    FallbackConnectionStats getConnectionStats() const;

    // Called by the manager and its library handlers.
    void stopFromManager();
    void onOpen();
    // The TCP endpoints under the WebSocket, learnt when it opened.
    void setEndpoints(const Endpoint& remote, const Endpoint& local);
    Endpoint remoteEndpoint() const;
    Endpoint localEndpoint() const;
    void onFail();
    void onClose();
    void onMessage(std::string payload);

    const std::weak_ptr<void>& handle() const { return handle_; }
    bool secure() const { return secure_; }
    bool stopped() const;

private:
    void completeConnect(const boost::system::error_code& ec);
    std::shared_ptr<WebsocketClientConnection> self();

    std::shared_ptr<WebsocketClientManager> manager_;
    // The library's connection: it holds our handlers until they are cleared on closing.
    std::shared_ptr<void> library_;
    std::weak_ptr<void> handle_;
    const bool secure_;
    std::atomic<uint32_t> messagesReceived_{0};
    std::atomic<uint32_t> bytesReceived_{0};
    std::atomic<uint32_t> messagesSent_{0};
    std::atomic<uint32_t> bytesSent_{0};
    std::unique_ptr<AsyncQueue<std::string>> queue_;
    mutable std::mutex mutex_;
    Handler connectHandler_;
    Endpoint remote_;
    Endpoint local_;
    bool stopped_ = false;
};

}  // namespace telvo
