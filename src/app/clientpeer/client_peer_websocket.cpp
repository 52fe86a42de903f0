// The client peer's WebSocket channel: the event core's channel over WebSocket client
// connections, through which handshake answers on a handshake WebSocket reach the automata.

#include "app/clientpeer/client_peer.h"

#include "app/clientpeer/clientpeer_messages.h"
#include "base/log.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "framework/ws_channel/ws_channel_client.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

void ClientPeer::initWebsocketChannel() {
    auto channel = boost::shared_ptr<WSChannelClient>(
        new WSChannelClient(automataList(), std::make_shared<ClientPeerFacadeMessageFactory>()));
    websocketChannel_ = channel;
    int reason = 0;
    if (!channel->initialise(reason)) {
        TLOG_ERROR << "Could not initialise websocket client channel";
    }
    addChannel(channel);
}

boost::shared_ptr<NetworkChannel> ClientPeer::websocketNetworkChannel() const { return websocketChannel_; }

Endpoint ClientPeer::receiveOnWebsocket(const std::shared_ptr<WebsocketClientConnection>& connection,
                                        std::function<void(const boost::system::error_code&)> onEnd) const {
    if (!websocketChannel_ || !connection) return Endpoint();
    return websocketChannel_->recvMessage(connection, std::move(onEnd));
}

}  // namespace telvo
