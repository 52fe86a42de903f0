#pragma once

// A WebSocket client endpoint with its own thread: makes connections to ws:// and wss:// URLs
// (wss:// with certificate and host-name verification against the system CA bundle and the
// library's own CA file), and sends and closes on their behalf.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace telvo {

class WebsocketClientConnection;

class WebsocketClientManager : public std::enable_shared_from_this<WebsocketClientManager> {
public:
    WebsocketClientManager();
    ~WebsocketClientManager();
    WebsocketClientManager(const WebsocketClientManager&) = delete;
    WebsocketClientManager& operator=(const WebsocketClientManager&) = delete;

    bool init();
    // Empty when stopping or when the URL cannot be used (logged).
    std::shared_ptr<WebsocketClientConnection> createConnection(const std::string& url);
    void startConnect(const WebsocketClientConnection& connection);
    // Sends one binary message; failures are "Connection is closed".
    boost::system::error_code send(const WebsocketClientConnection& connection, const uint8_t* data, uint32_t length);
    void closeConnection(const std::shared_ptr<WebsocketClientConnection>& connection);
    void stopAllConnections();
    void stop();
    void cleanup() {}
    std::size_t connectionCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::map<std::weak_ptr<void>, std::shared_ptr<WebsocketClientConnection>, std::owner_less<std::weak_ptr<void>>>
        connections_;
};

}  // namespace telvo
