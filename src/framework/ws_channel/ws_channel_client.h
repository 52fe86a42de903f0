#pragma once

// The client side's WebSocket channel: reads the connections the client peer opened to a
// basestation and carries the handshake messages over them. It opens no connection itself.

#include "framework/ws_channel/ws_channel.h"

namespace telvo {

class WSChannelClient : public WSChannel {
public:
    WSChannelClient(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory);
    ~WSChannelClient() override;

    bool initialise(int& reason) override;
    bool run() override;
    void close() override;
    void stop() override;
    std::string getName() const override;

    // Reads the connection from now on; returns the endpoint that names it, for sending and as
    // the sender of every message read from it. When a receive fails (the peer closed, the
    // connection was stopped, a message was larger than a packet can be) the channel closes the
    // connection and calls `onEnd` with the error, so that a connect waiting on it can end at once.
    Endpoint recvMessage(const std::shared_ptr<WebsocketConnection>& connection, ReadEndHandler onEnd = {});

protected:
    bool traceSends() const override { return true; }
};

}  // namespace telvo
