#include "framework/ws_channel/ws_channel_client.h"

namespace telvo {

WSChannelClient::WSChannelClient(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory)
    : WSChannel(std::move(list), std::move(factory)) {}

WSChannelClient::~WSChannelClient() = default;

bool WSChannelClient::initialise(int&) { return true; }

bool WSChannelClient::run() { return true; }

// The connections belong to the WebSocket transport and their owners, which stop them.
void WSChannelClient::close() {}

void WSChannelClient::stop() {}

std::string WSChannelClient::getName() const { return "WSChannelClient"; }

Endpoint WSChannelClient::recvMessage(const std::shared_ptr<WebsocketConnection>& connection, ReadEndHandler onEnd) {
    return startReading(connection, std::move(onEnd));
}

}  // namespace telvo
