#pragma once

// The receive step both ends of a WebSocket share: the next queued message into the reader's
// buffer, "Packet too large" (and the message dropped) when it does not fit.

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "comm/fallback/async_queue.h"
#include "comm/framing/telvo_error.h"
#include "comm/websocket/client/websocket_connection.h"

namespace telvo {

// `owner` is held until the handler has run; `delivered` counts a message handed over.
inline void popMessageInto(AsyncQueue<std::string>& queue, std::shared_ptr<void> owner, uint8_t* buffer,
                           uint32_t capacity, WebsocketConnection::RecvHandler handler,
                           std::function<void(uint32_t)> delivered) {
    queue.asyncPop([owner = std::move(owner), buffer, capacity, handler = std::move(handler),
                    delivered = std::move(delivered)](const boost::system::error_code& ec, const std::string& message) {
        if (ec) {
            handler(ec, 0);
        } else if (message.size() > capacity) {
            handler(make_error_code(err_packet_too_large), 0);
        } else {
            delivered(static_cast<uint32_t>(message.size()));
            std::memcpy(buffer, message.data(), message.size());
            handler(ec, static_cast<uint32_t>(message.size()));
        }
    });
}

}  // namespace telvo
