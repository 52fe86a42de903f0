/*
 * Connects asynchronous callers to one client WebSocket connection run by a manager. Outgoing
 * packets go straight to the manager, while received messages wait in a bounded queue until
 * asyncRecvPacket takes them. The connect handler is kept under the mutex and posted to the io
 * service by whichever comes first: open, failure, close or stop. Closing is requested from the
 * manager; stopFromManager then marks the object stopped, closes the queue and fails a connect
 * that is still waiting.
 */
#include "comm/websocket/client/websocket_client_connection.h"

#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/async_queue.h"
#include "comm/websocket/client/websocket_receive.h"
#include "comm/framing/telvo_error.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

std::unique_ptr<AsyncQueue<std::string>> makeReceiveQueue() {
    // Before start-up has read the configuration file (tests, tools) the built-in bound holds.
    const std::size_t maxBytes = Configuration::instance->websocketQueueMaxBytes(!Configuration::valid());
    // Two limits apply, the number of messages and their total bytes; the lambda weighs a message
    // by its payload length.
    return std::make_unique<AsyncQueue<std::string>>(TelvoIoServiceSingleton::instance(),
                                                     WebsocketConnection::maxQueuedMessages, maxBytes,
                                                     [](const std::string& message) { return message.size(); });
}

// handle_ is built from the member library_, not from the moved-from parameter, so library_ must
// stay declared before handle_ in the class.
WebsocketClientConnection::WebsocketClientConnection(std::shared_ptr<WebsocketClientManager> manager,
                                                     std::shared_ptr<void> library, bool secure)
    : manager_(std::move(manager)),
      library_(std::move(library)),
      handle_(library_),
      secure_(secure),
      queue_(makeReceiveQueue()) {
    TLOG_TRACE << "WebsocketClientConnection::WebsocketClientConnection";
}

WebsocketClientConnection::~WebsocketClientConnection() {
    TLOG_TRACE << "WebsocketClientConnection::~WebsocketClientConnection";
}

std::shared_ptr<WebsocketClientConnection> WebsocketClientConnection::self() {
    // Works only while a shared pointer owns the object, so nothing that calls this, close
    // included, may run from the constructor or destructor.
    return std::static_pointer_cast<WebsocketClientConnection>(shared_from_this());
}

bool WebsocketClientConnection::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void WebsocketClientConnection::asyncConnect(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        // Posted instead of called, because mutex_ is held here and a handler that calls stopped()
        // would lock it again on the same thread.
        boost::asio::post(TelvoIoServiceSingleton::instance(),
                          [handler = std::move(handler)]() { handler(make_error_code(err_connection_closed)); });
        return;
    }
    TLOG_TRACE << "WebsocketClientConnection::asyncConnect";
    // Stored before the connect starts, so that even an immediate result finds its handler. The
    // manager is called with mutex_ held and must not report the result from inside startConnect.
    connectHandler_ = std::move(handler);
    manager_->startConnect(*this);
}

void WebsocketClientConnection::completeConnect(const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first outcome wins: after onOpen has posted success, a later onClose finds no handler
    // and reports nothing.
    if (!connectHandler_) return;
    boost::asio::post(TelvoIoServiceSingleton::instance(), [h = std::move(connectHandler_), ec]() { h(ec); });
    // A moved-from handler need not be empty; clearing it makes the test above reliable.
    connectHandler_ = nullptr;
}

void WebsocketClientConnection::onOpen() {
    TLOG_TRACE << "WebsocketClientConnection::onOpen";
    completeConnect(make_error_code(err_success));
}

void WebsocketClientConnection::setEndpoints(const Endpoint& remote, const Endpoint& local) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ = remote;
    local_ = local;
}

Endpoint WebsocketClientConnection::remoteEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

Endpoint WebsocketClientConnection::localEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

void WebsocketClientConnection::onFail() {
    TLOG_TRACE << "WebsocketClientConnection::onFail";
    completeConnect(make_error_code(err_connection_closed));
    close();
}

void WebsocketClientConnection::onClose() {
    TLOG_TRACE << "WebsocketClientConnection::onClose " << static_cast<const void*>(this);
    // Matters only when the connection closes before it opened; otherwise the handler is already
    // gone.
    completeConnect(make_error_code(err_connection_closed));
    close();
}

void WebsocketClientConnection::onMessage(std::string payload) {
    TLOG_TRACE << "WebsocketClientConnection::onMessage " << static_cast<const void*>(this);
    // A refused push means a full or a closed queue. Closed is normal while stopping and the
    // message is dropped quietly; full ends the connection, so the reader never continues past a
    // gap.
    if (!queue_->push(std::move(payload)) && !queue_->isClosed()) {
        TLOG_ERROR << receiveQueueFullText(*queue_);
        close();
    }
}

void WebsocketClientConnection::asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) {
    TLOG_TRACE << "WebsocketClientConnection::asyncSendPacket";
    // Counted before the send is tried, so failed sends are included.
    ++messagesSent_;
    bytesSent_ += length;
    // The lambda refers to this call's parameters, so it has to run before the call returns.
    postSendResult(length, [&]() { return manager_->send(*this, data, length); }, std::move(handler));
}

void WebsocketClientConnection::asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) {
    TLOG_TRACE << "WebsocketClientConnection::asyncRecvPacket " << static_cast<const void*>(this);
    auto me = self();
    // The captured pointer keeps the connection alive while the receive waits, so the counters
    // still exist when a message arrives.
    popMessageInto(*queue_, me, buffer, capacity, std::move(handler), [me](uint32_t n) {
        ++me->messagesReceived_;
        me->bytesReceived_ += n;
    });
}

void WebsocketClientConnection::close() {
    TLOG_TRACE << "WebsocketClientConnection::close " << static_cast<const void*>(this);
    // Called without mutex_, which leaves the manager free to call stopFromManager on this same
    // thread.
    manager_->closeConnection(self());
}

void WebsocketClientConnection::stopFromManager() {
    {
        // The inner block frees the mutex before completeConnect locks it again. Setting the flag
        // first leaves no gap: a concurrent asyncConnect either sees it and is refused, or has
        // already stored its handler, which the last call here completes.
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    TLOG_TRACE << "WebsocketClientConnection::stopFromManager";
    queue_->close();
    completeConnect(make_error_code(err_connection_closed));
}

FallbackConnectionStats WebsocketClientConnection::getConnectionStats() const {
    FallbackConnectionStats s;
    // The counters are read one by one, so a message may be counted before its bytes are.
    s.packetsRead = messagesReceived_;
    s.bytesRead = bytesReceived_;
    s.packetsWritten = messagesSent_;
    s.bytesWritten = bytesSent_;
    return s;
}

}  // namespace telvo
