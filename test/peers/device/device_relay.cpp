#include "peers/device/device_relay.h"

#include <sstream>

#include <boost/make_shared.hpp>

#include "comm/fallback/fb_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/handshake/facadecontext_sp_cp.h"
#include "peers/device/device_data_phase.h"

namespace telvo::peers {

DeviceRelay::DeviceRelay(DeviceDataPhase& data)
    : data_(data), manager_(std::make_unique<FallbackManager>("device", 1)) {}

DeviceRelay::~DeviceRelay() { manager_->stop(); }

bool DeviceRelay::open(const std::shared_ptr<FacadeContextSP_CP>& context) {
    if (!context) return false;
    auto c = boost::make_shared<FallbackConnectionContext>();
    c->tsi = context->tsi_;
    c->gwConnId = context->gwConnId();
    c->version = 2;
    c->encrypted = false;
    c->role = FallbackConnectionContext::ROLE_SERVER;
    c->cryptoContext = context->crypto_;
    c->gwConnUFlags = GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE;
    c->gatewayTcpEndpoint = context->gateway_;
    // The TCP gateway when there is one (the fallback manager makes nothing for 0.0.0.0:0).
    FallbackConnectionPtr connection = manager_->createFallbackConnectionTCP(c);
    if (!connection && !context->websocketGateway_.empty()) {
        c->gwConnUType = TP_GW_CONN_U_TYPE_WEBSOCKET;
        c->gatewayWebsocketUrl = context->websocketGateway_;
        connection = manager_->createFallbackConnectionWebsocket(c);
    }
    if (!connection) return false;
    std::ostringstream name;
    name << context->tsi_ << " device relay";
    auto transceiver = TransceiverFB::create(name.str(), {connection}, true);
    if (!transceiver || !data_.attach(context->tsi_, transceiver)) {
        connection->close();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened_;
    return true;
}

std::size_t DeviceRelay::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

}  // namespace telvo::peers
