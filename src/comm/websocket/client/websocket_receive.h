#pragma once

// The steps both ends of a WebSocket share: the receive step (the next queued message into the
// reader's buffer, "Packet too large" and the message dropped when it does not fit), the send
// step's completion, and the thread running an endpoint's io context.

#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "comm/fallback/async_queue.h"
#include "comm/framing/telvo_error.h"
#include "comm/websocket/client/websocket_connection.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {

// The receive queue of one WebSocket connection, bounded by count and by bytes (the byte bound
// is read when the connection is made).
std::unique_ptr<AsyncQueue<std::string>> makeReceiveQueue();

// The error line of a connection closed because its reader fell behind.
inline std::string receiveQueueFullText(const AsyncQueue<std::string>& queue) {
    return "WebSocket receive queue full (" + std::to_string(queue.size()) + " messages, " +
           std::to_string(queue.bytes()) + " bytes), closing the connection";
}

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

// A packet larger than a message may be is refused without calling `send`; the handler runs on
// the shared io service either way.
template <typename Send>
void postSendResult(uint32_t length, Send send, WebsocketConnection::Handler handler) {
    const boost::system::error_code result =
        length > WebsocketConnection::maxMessageSize ? make_error_code(err_packet_too_large) : send();
    boost::asio::post(TelvoIoServiceSingleton::instance(), [handler = std::move(handler), result]() { handler(result); });
}

// Runs `io` until it has no more work, logging and resuming after an exception a handler threw;
// `ended` is set once it returned. `logError` logs in the caller's log module.
template <typename LogError>
std::thread runEndpointThread(boost::asio::io_context& io, std::promise<void>& ended, LogError logError) {
    return std::thread([&io, &ended, logError]() {
        for (;;) {
            try {
                io.run();
                ended.set_value();
                return;
            } catch (const std::exception& e) {
                logError(e);
            }
        }
    });
}

}  // namespace telvo
