#pragma once

// A packet connection over WebSocket: one packet per binary message. Shared by the client and
// the server endpoints; completions always run on the shared io service.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/system/error_code.hpp>

namespace telvo {

class WebsocketConnection : public std::enable_shared_from_this<WebsocketConnection> {
public:
    typedef std::function<void(const boost::system::error_code&)> Handler;
    typedef std::function<void(const boost::system::error_code&, uint32_t)> RecvHandler;

    // A packet is at most 65535 bytes; the rest is room for framing around it.
    static constexpr uint32_t maxMessageSize = 65556;
    // Received messages a reader has not taken yet, by count and by bytes (the
    // websocketQueueMaxBytes setting); beyond either the connection is closed.
    static constexpr std::size_t maxQueuedMessages = 1024;

    virtual void close() = 0;
    virtual void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) = 0;
    virtual void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) = 0;
    virtual ~WebsocketConnection() = default;
};

}  // namespace telvo
