/*
 * Accepts WebSocket connections on one port and turns each into a packet connection. The library's
 * open event, on the endpoint thread, wraps the handle, installs handlers, registers the
 * connection and queues it for asyncAccept. Incoming messages wait in the connection's own queue
 * until asyncRecvPacket takes them, and sends go through the manager to the library. Peer closes,
 * failures, a full queue, inactivity and the user's close all meet in closeConnection, where
 * removal from connections_ decides who does the work. Call stop before cleanup, which destroys
 * the endpoint.
 */
#include "comm/websocket/server/websocket_server_manager.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/async_queue.h"
#include "comm/framing/telvo_error.h"
#include "comm/websocket/client/websocket_receive.h"
#include "util/object_tracker.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

typedef websocketpp::server<websocketpp::config::asio> ServerEndpoint;
typedef websocketpp::connection_hdl Hdl;

// The endpoint is declared last and so destroyed first, while the io_context it runs on still
// exists.
struct WebsocketServerManager::Impl {
    ObjectTracker tracker{"telvo::WebsocketServerManager"};
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
    std::unique_ptr<ServerEndpoint> endpoint = std::make_unique<ServerEndpoint>();
};

// The mutex guards both the period and the timer: the timer is re-armed from its own handler and
// cancelled by whichever thread closes the connection, and a steady_timer does not allow
// concurrent use. A negative period means the monitor is off.
struct WebsocketServerConnection::Timer {
    ObjectTracker tracker{"telvo::WebsocketServerConnection"};
    std::mutex mutex;
    int32_t period = -1;
    boost::asio::steady_timer timer{TelvoIoServiceSingleton::instance()};
};

WebsocketServerConnection::WebsocketServerConnection(std::shared_ptr<WebsocketServerManager> manager,
                                                     std::weak_ptr<void> handle)
    : manager_(std::move(manager)),
      handle_(std::move(handle)),
      queue_(makeReceiveQueue()),
      timer_(new Timer) {}

WebsocketServerConnection::~WebsocketServerConnection() = default;

std::shared_ptr<WebsocketServerConnection> WebsocketServerConnection::self() {
    // shared_from_this comes from the base class and yields the base type, so it is cast back.
    return std::static_pointer_cast<WebsocketServerConnection>(shared_from_this());
}

void WebsocketServerConnection::asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) {
    TLOG_TRACE << "WebsocketServerConnection::asyncSendPacket";
    // Counted before the result is known, so the figures are of sends asked for, including those
    // refused.
    ++messagesSent_;
    bytesSent_ += length;
    activity_ = true;
    // postSendResult calls the lambda before it returns, which is why capturing locals by
    // reference is valid here. A length of 65556 is passed to the manager; 65557 is refused with
    // err_packet_too_large without reaching it.
    postSendResult(length, [&]() { return manager_->send(handle_, data, length); }, std::move(handler));
}

void WebsocketServerConnection::asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) {
    TLOG_TRACE << "WebsocketServerConnection::asyncRecvPacket " << static_cast<const void*>(this);
    auto me = self();
    // Activity is noted when a message reaches a reader, not when it arrives, so messages nobody
    // reads do not keep the connection open. The buffer must stay valid until the handler has run.
    popMessageInto(*queue_, me, buffer, capacity, std::move(handler), [me](uint32_t n) {
        ++me->messagesReceived_;
        me->bytesReceived_ += n;
        me->activity_ = true;
    });
}

void WebsocketServerConnection::onMessage(std::string payload) {
    TLOG_TRACE << "WebsocketServerConnection::onMessage " << static_cast<const void*>(this);
    // A push fails on a full or a closed queue. A closed one means the connection is already being
    // shut down and the message is dropped quietly; a full one closes the connection, so a slow
    // reader cannot make memory grow without bound.
    if (!queue_->push(std::move(payload)) && !queue_->isClosed()) {
        TLOG_ERROR << receiveQueueFullText(*queue_);
        close();
    }
}

void WebsocketServerConnection::close() { manager_->closeConnection(self()); }

void WebsocketServerConnection::stopFromManager() {
    // Releases the references that the library's handlers hold on this connection; the caller
    // holds one of its own meanwhile.
    manager_->clearConnectionCallbacks(handle_);
    {
        std::lock_guard<std::mutex> lock(timer_->mutex);
        // cancel() cannot recall a wait whose handler is already queued with success; the negative
        // period makes that handler's attempt to re-arm do nothing.
        timer_->period = -1;
        timer_->timer.cancel();
    }
    queue_->close();
}

void WebsocketServerConnection::startInactivityMonitor(int32_t periodMs) {
    {
        // The lock ends before the call below, which takes the same mutex.
        std::lock_guard<std::mutex> lock(timer_->mutex);
        timer_->period = periodMs;
    }
    startInactivityTimer();
}

void WebsocketServerConnection::startInactivityTimer() {
    std::lock_guard<std::mutex> lock(timer_->mutex);
    if (timer_->period < 0) return;
    // Setting a new expiry cancels a wait still pending, whose handler then returns on the error.
    // Starting the monitor again therefore replaces the old timer.
    timer_->timer.expires_after(std::chrono::milliseconds(timer_->period));
    auto me = self();
    timer_->timer.async_wait([me](const boost::system::error_code& ec) {
        if (ec) return;
        // Reads and clears the flag in one step, so activity during the check is not lost. With a
        // period of 1000 ms and the last activity at 100 ms, the expiry at 1000 re-arms and the
        // one at 2000 closes: a quiet connection ends between one and two periods after its last
        // use.
        if (me->activity_.exchange(false)) {
            me->startInactivityTimer();
            return;
        }
        TLOG_DEBUG << "Closing inactive websocket connection";
        me->close();
    });
}

FallbackConnectionStats WebsocketServerConnection::getConnectionStats() const {
    FallbackConnectionStats s;
    // The counters are read one by one, so the result may mix moments while traffic goes on. They
    // are 32 bits wide and wrap around.
    s.packetsRead = messagesReceived_;
    s.bytesRead = bytesReceived_;
    s.packetsWritten = messagesSent_;
    s.bytesWritten = bytesSent_;
    return s;
}

WebsocketServerManager::WebsocketServerManager(uint16_t port, std::string address)
    : port_(port),
      address_(std::move(address)),
      impl_(new Impl),
      accepted_(new AsyncQueue<std::shared_ptr<WebsocketServerConnection>>(TelvoIoServiceSingleton::instance())) {}

// A registered connection holds a shared_ptr to the manager, so this does not run while one
// remains in connections_: the owner has to call stop() itself to let go of them.
WebsocketServerManager::~WebsocketServerManager() { stop(); }

// The manager must already be owned by a shared_ptr, or shared_from_this throws. A false return
// after the thread was started leaves it running until stop().
bool WebsocketServerManager::start() {
    ServerEndpoint& ep = *impl_->endpoint;
    ep.clear_access_channels(websocketpp::log::alevel::all);
    ep.clear_error_channels(websocketpp::log::elevel::all);
    if (Configuration::instance->enableWebsocketStdoutLogging(false) != 0) {
        ep.set_access_channels(websocketpp::log::alevel::all);
        ep.set_error_channels(websocketpp::log::elevel::all);
    }
    websocketpp::lib::error_code ec;
    ep.init_asio(&impl_->io, ec);
    if (ec) {
        TLOG_ERROR << "init asio failed " << ec.message();
        return false;
    }
    ep.set_max_message_size(WebsocketConnection::maxMessageSize);
    // Made before the thread starts, since run() would otherwise return at once for lack of work.
    impl_->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        impl_->io.get_executor());
    impl_->thread = runEndpointThread(impl_->io, impl_->ended, [](const std::exception& e) {
        TLOG_ERROR << "WebSocket server endpoint: " << e.what();
    });
    // The endpoint belongs to the manager and stores this handler, so a strong pointer here would
    // keep the manager alive for ever.
    std::weak_ptr<WebsocketServerManager> weak = shared_from_this();
    ep.set_open_handler([weak](Hdl hdl) {
        if (auto me = weak.lock()) me->onOpen(hdl);
    });
    // Takes effect only if set before listen(); it allows binding the port again while old
    // connections on it linger.
    ep.set_reuse_addr(true);
    boost::system::error_code address_ec;
    const auto address = boost::asio::ip::make_address(address_, address_ec);
    if (address_ec) {
        TLOG_ERROR << "Cannot listen on specified port " << address_ec.message();
        return false;
    }
    ep.listen(boost::asio::ip::tcp::endpoint(address, port_), ec);
    if (ec) {
        TLOG_ERROR << "Cannot listen on specified port " << ec.message();
        return false;
    }
    boost::system::error_code local_ec;
    // With port_ 0 the system chooses the port, and it can be known only after listen(). It reads
    // 0 if the lookup fails.
    boundPort_ = ep.get_local_endpoint(local_ec).port();
    ep.start_accept(ec);
    if (ec) {
        TLOG_ERROR << "Cannot start accepting connections " << ec.message();
        return false;
    }
    return true;
}

void WebsocketServerManager::onOpen(const std::weak_ptr<void>& handle) {
    TLOG_TRACE << "Opened websocket connection";
    auto connection = std::make_shared<WebsocketServerConnection>(shared_from_this(), handle);
    websocketpp::lib::error_code ec;
    auto library = impl_->endpoint->get_con_from_hdl(handle, ec);
    if (ec || !library) return;
    // These are set inside the open event, on the one thread that runs the endpoint, so no message
    // can be handled before its handler is in place.
    library->set_close_handler([connection](Hdl) {
        TLOG_TRACE << "WebsocketServerConnection::onClose " << static_cast<const void*>(connection.get());
        connection->close();
    });
    library->set_fail_handler([connection](Hdl) { connection->close(); });
    library->set_message_handler(
        [connection](Hdl, ServerEndpoint::message_ptr m) { connection->onMessage(std::move(m->get_raw_payload())); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[handle] = connection;
    }
    // Pushed after registration, so an accept handler that closes the connection at once finds it
    // in the map.
    accepted_->push(connection);
}

void WebsocketServerManager::clearConnectionCallbacks(const std::weak_ptr<void>& handle) {
    // Connections can outlive cleanup(), after which there is no endpoint to ask.
    if (!impl_->endpoint) return;
    websocketpp::lib::error_code ec;
    auto library = impl_->endpoint->get_con_from_hdl(handle, ec);
    if (ec || !library) return;
    library->set_close_handler(nullptr);
    library->set_fail_handler(nullptr);
    library->set_message_handler(nullptr);
}

void WebsocketServerManager::asyncAccept(AcceptHandler handler) { accepted_->asyncPop(std::move(handler)); }

boost::system::error_code WebsocketServerManager::send(const std::weak_ptr<void>& handle, const uint8_t* data,
                                                       uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    websocketpp::lib::error_code ec;
    if (impl_->endpoint) impl_->endpoint->send(handle, data, length, websocketpp::frame::opcode::binary, ec);
    // ec stays clear when there is no endpoint, so that case is tested again; every failure is
    // reported as a closed connection.
    if (!impl_->endpoint || ec) return make_error_code(err_connection_closed);
    return {};
}

// The library's close races its own handling of the peer's frames when called from another
// thread: closes run on the endpoint thread.
void WebsocketServerManager::closeOnEndpointThread(const std::weak_ptr<void>& handle, uint16_t code) {
    ServerEndpoint* endpoint = impl_->endpoint.get();
    if (endpoint == nullptr) return;
    // Captures the bare endpoint pointer, which holds because stop() joins the thread before
    // cleanup() may destroy the endpoint.
    boost::asio::post(impl_->io, [endpoint, handle, code]() {
        websocketpp::lib::error_code ec;
        endpoint->close(handle, code, "", ec);
    });
}

void WebsocketServerManager::closeConnection(const std::shared_ptr<WebsocketServerConnection>& connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Several threads may close the same connection at once; the one whose erase removes the
        // entry goes on, the others return. The lock is released before stopFromManager, which
        // takes the timer's mutex.
        if (connections_.erase(connection->handle()) == 0) return;
    }
    closeOnEndpointThread(connection->handle(), websocketpp::close::status::normal);
    connection->stopFromManager();
}

void WebsocketServerManager::stopAllConnections() {
    decltype(connections_) copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the map under the lock and working on the copy keeps mutex_ free during the
        // shutdown; a closeConnection arriving meanwhile finds no entry and returns.
        copy.swap(connections_);
    }
    for (auto& entry : copy) {
        closeOnEndpointThread(entry.first, websocketpp::close::status::going_away);
        entry.second->stopFromManager();
    }
}

void WebsocketServerManager::stop() {
    accepted_->close();
    // After cleanup() there is nothing left to stop, which makes the destructor's call harmless.
    if (!impl_->endpoint) return;
    // The acceptor belongs to the endpoint thread while that runs: it stops listening there.
    ServerEndpoint* endpoint = impl_->endpoint.get();
    auto stopListening = [endpoint]() {
        websocketpp::lib::error_code ec;
        if (endpoint->is_listening()) endpoint->stop_listening(ec);
    };
    // While the work guard exists the loop is sure to take the posted step. Without a thread
    // nobody else uses the acceptor and it can be stopped right here.
    if (impl_->thread.joinable() && impl_->work) {
        // Shared with the posted handler, which may still run after the two-second wait below has
        // given up and this scope is gone.
        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        boost::asio::post(impl_->io, [stopListening, stopped]() {
            stopListening();
            stopped->set_value();
        });
        done.wait_for(std::chrono::seconds(2));
    } else if (!impl_->thread.joinable()) {
        stopListening();
    }
    // Released after listening has stopped, because a pending accept would itself keep the loop
    // running.
    impl_->work.reset();
    stopAllConnections();
    if (impl_->thread.joinable()) {
        // Without its perpetual work the loop ends once the closing handshakes are done; a peer
        // that does not answer is cut off after a short while.
        if (impl_->endedFuture.wait_for(std::chrono::seconds(2)) != std::future_status::ready) impl_->io.stop();
        impl_->thread.join();
    }
}

// Valid only after stop(): that method returns early once the endpoint is gone, and the thread
// would then be left unjoined, which ends the process when it is destroyed.
void WebsocketServerManager::cleanup() { impl_->endpoint.reset(); }

std::size_t WebsocketServerManager::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

}  // namespace telvo
