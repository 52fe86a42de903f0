/*
 * Runs TCP relay connections on an io service of its own and registers them with a shared set,
 * while WebSocket ones come from a separate endpoint.
 */
#include "comm/fallback/fb_manager.h"

#include "base/log.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(FALLBACK);

namespace telvo {

FallbackManager::FallbackManager(const std::string& name, uint32_t threads)
    : name_(name),
      connections_(FallbackConnectionManager::create()),
      websocket_(FallbackManagerWebsocket::create()) {
    io_ = std::make_shared<TelvoIoService>(name + "_FB");
    TLOG_DEBUG << "Starting FallbackManager " << name;
    io_->start(threads);
    websocket_->init();
}

FallbackManager::~FallbackManager() { stop(); }

void FallbackManager::stop() {
    websocket_->stop();
    connections_->close_all();
    // Last, so that the io service still runs while the connections are being closed.
    io_->stop();
}

FallbackConnectionPtr FallbackManager::createFallbackConnectionTCP(const FallbackConnectionContextPtr& context) {
    if (!context) return {};
    const auto& ep = context->gatewayTcpEndpoint;
    if (ep.address().is_v4() && ep.address().to_v4().is_unspecified() && ep.port() == 0) return {};
    return FallbackConnectionTCP::create(io_, context, connections_);
}

FallbackConnectionPtr FallbackManager::createFallbackConnectionWebsocket(const FallbackConnectionContextPtr& context) {
    return websocket_->createConnection(context);
}

}  // namespace telvo
