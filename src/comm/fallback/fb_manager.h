#pragma once

// The fallback machinery of one client peer: its own io service for the TCP relay connections,
// the set that closes them all, and the WebSocket relay endpoint.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "comm/fallback/fb_connection.h"
#include "comm/fallback/fb_connection_context.h"

namespace telvo {

class FallbackConnectionManager;
class FallbackManagerWebsocket;
class TelvoIoService;

class FallbackManager {
public:
    FallbackManager(const std::string& name, uint32_t threads);
    ~FallbackManager();
    FallbackManager(const FallbackManager&) = delete;
    FallbackManager& operator=(const FallbackManager&) = delete;

    // Every step may be repeated.
    void stop();
    // Empty when the context has no TCP gateway endpoint (IPv4 0.0.0.0 port 0).
    FallbackConnectionPtr createFallbackConnectionTCP(const FallbackConnectionContextPtr& context);
    // Empty when no WebSocket connection can be made for the context's gateway URL.
    FallbackConnectionPtr createFallbackConnectionWebsocket(const FallbackConnectionContextPtr& context);

    const std::shared_ptr<TelvoIoService>& ioService() const { return io_; }
    const boost::shared_ptr<FallbackConnectionManager>& connectionManager() const { return connections_; }

private:
    std::string name_;
    std::shared_ptr<TelvoIoService> io_;
    boost::shared_ptr<FallbackConnectionManager> connections_;
    boost::shared_ptr<FallbackManagerWebsocket> websocket_;
};

}  // namespace telvo
