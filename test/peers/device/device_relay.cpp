#include "peers/device/device_relay.h"

#include <sstream>

#include <boost/make_shared.hpp>

#include "comm/fallback/fb_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/handshake/facadecontext_sp_cp.h"
#include "peers/device/device_data_phase.h"

namespace telvo::peers {

namespace {

// The device's side of the gateway handshake for one transport: the exchange's identifiers, the
// unencrypted form in the server role, a reliable relay with keep-alive.
FallbackConnectionContextPtr relayContext(const FacadeContextSP_CP& exchange, uint8_t transport) {
    auto c = boost::make_shared<FallbackConnectionContext>();
    c->tsi = exchange.tsi_;
    c->gwConnId = exchange.gwConnId_;
    c->version = 2;
    c->encrypted = false;
    c->role = FallbackConnectionContext::ROLE_SERVER;
    c->cryptoContext = exchange.crypto_;
    c->gwConnUFlags = GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE;
    c->gwConnUType = transport;
    if (transport == TP_GW_CONN_U_TYPE_TCP) {
        c->gatewayTcpEndpoint = exchange.gateway_;
    } else {
        c->gatewayWebsocketUrl = exchange.websocketGateway_;
    }
    return c;
}

}  // namespace

DeviceRelay::DeviceRelay(DeviceDataPhase& data)
    : data_(data), manager_(std::make_unique<FallbackManager>("device", 1)) {}

DeviceRelay::~DeviceRelay() { manager_->stop(); }

std::size_t DeviceRelay::open(const std::shared_ptr<FacadeContextSP_CP>& context) {
    if (!context) return 0;
    std::size_t made = 0;
    // The fallback manager makes no TCP connection for a gateway of 0.0.0.0 port 0.
    made += serve(*context, manager_->createFallbackConnectionTCP(relayContext(*context, TP_GW_CONN_U_TYPE_TCP)));
    // Clients relay over WebSocket only to a device that announced the unencrypted handshake.
    if (context->clearRelayHandshake_ && !context->websocketGateway_.empty()) {
        made += serve(*context, manager_->createFallbackConnectionWebsocket(
                                    relayContext(*context, TP_GW_CONN_U_TYPE_WEBSOCKET)));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ += made;
    return made;
}

bool DeviceRelay::serve(const FacadeContextSP_CP& context, const FallbackConnectionPtr& connection) {
    if (!connection) return false;
    std::ostringstream name;
    name << context.tsi_ << " device relay";
    auto transceiver = TransceiverFB::create(name.str(), {connection}, true);
    if (transceiver && data_.attach(context.tsi_, transceiver)) return true;
    connection->close();
    return false;
}

std::size_t DeviceRelay::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

}  // namespace telvo::peers
