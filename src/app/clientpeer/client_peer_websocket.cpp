// The client peer's WebSocket channel: the event core's channel over WebSocket client
// connections, through which handshake answers on a handshake WebSocket reach the automata.
// Everything that needs the channel's own class is here.

#include "app/clientpeer/client_peer.h"

#include "app/clientpeer/clientpeer_messages.h"
#include "base/log.h"

#if __has_include("framework/wschannelclient.h")
#include "framework/wschannelclient.h"
#define TELVO_CLIENTPEER_HAS_WS_CHANNEL 1
#endif

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

#ifdef TELVO_CLIENTPEER_HAS_WS_CHANNEL

void ClientPeer::initWebsocketChannel() {
    auto channel = boost::shared_ptr<WSChannelClient>(
        new WSChannelClient(automataList(), std::make_shared<ClientPeerFacadeMessageFactory>()));
    websocketChannel_ = channel;
    int reason = 0;
    if (!channel->initialise(reason)) TLOG_ERROR << "Could not initialise websocket client channel";
    addChannel(channel);
}

boost::shared_ptr<NetworkChannel> ClientPeer::websocketNetworkChannel() const { return websocketChannel_; }

void ClientPeer::receiveOnWebsocket(const std::shared_ptr<WebsocketClientConnection>& connection) const {
    if (websocketChannel_ && connection) websocketChannel_->recvMessage(connection);
}

Endpoint ClientPeer::websocketEndpoint(const std::shared_ptr<WebsocketClientConnection>& connection) const {
    return Endpoint(WSChannelClient::connectionRef(connection), boost::weak_ptr<NetworkChannel>(websocketChannel_));
}

#else

// This build has no WebSocket channel in its event core: the handshake runs over UDP only.
void ClientPeer::initWebsocketChannel() { TLOG_ERROR << "Could not initialise websocket client channel"; }

boost::shared_ptr<NetworkChannel> ClientPeer::websocketNetworkChannel() const {
    return boost::shared_ptr<NetworkChannel>();
}

void ClientPeer::receiveOnWebsocket(const std::shared_ptr<WebsocketClientConnection>&) const {}

Endpoint ClientPeer::websocketEndpoint(const std::shared_ptr<WebsocketClientConnection>&) const { return Endpoint(); }

#endif

}  // namespace telvo
