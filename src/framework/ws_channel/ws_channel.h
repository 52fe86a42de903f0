#pragma once

// What the two WebSocket channels share: one packet per binary message in both directions.
// Every message read from a connection goes through the application's factory into its
// automata list, addressed from an endpoint that names the connection and the channel; sends go
// to the connection such an endpoint names.

#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/networkchannel.h"

class AutomataList;

namespace telvo {

class WebsocketConnection;

class WSChannel : public NetworkChannel, public boost::enable_shared_from_this<WSChannel> {
public:
    // Called once, on the connection's io thread, with the error that ended reading.
    typedef std::function<void(const boost::system::error_code&)> ReadEndHandler;

    // A receive buffer holds the largest packet and one byte more; longer messages are refused.
    static constexpr uint32_t kReceiveBufferSize = 65536;

    WSChannel(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory);
    ~WSChannel() override;

    // No endpoint is asked about: the channels send only to the connections they read.
    bool canSendMessage(const Endpoint& endpoint) override;
    // Only messages that encode themselves (handshake messages) can go out.
    bool sendMessage(const Endpoint& endpoint, const boost::shared_ptr<Message>& message) override;
    bool sendMessage(const Endpoint& endpoint, const std::shared_ptr<Packet>& packet) override;
    // Sends a copy on the endpoint's connection; false when the endpoint names no connection
    // this channel is still reading.
    bool sendMessage(const Endpoint& endpoint, const uint8_t* bytes, uint32_t length) override;

protected:
    // Starts the receive loop on the connection and returns the endpoint its messages carry.
    // The endpoint resolves to the connection for as long as the loop reads it.
    Endpoint startReading(const std::shared_ptr<WebsocketConnection>& connection, ReadEndHandler onEnd);
    // Whether sendMessage (message) traces the endpoint.
    virtual bool traceSends() const { return false; }

private:
    struct Reader;
    void receiveNext(const std::shared_ptr<Reader>& reader);
    void messageReceived(const boost::system::error_code& error, uint32_t received,
                         const std::shared_ptr<Reader>& reader, const std::shared_ptr<uint8_t[]>& buffer);

    std::shared_ptr<AutomataList> automataList_;
    std::shared_ptr<NetworkMessageFactory> factory_;
};

}  // namespace telvo
