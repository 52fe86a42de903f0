/*
 * Drives outgoing WebSocket connections over two websocketpp endpoints, one plain and one TLS,
 * that share a single io_context and thread. A connection is created, registered in connections_
 * and given its library handlers before startConnect begins the handshake; from then on its events
 * arrive on the endpoint thread. Sends go to the library under mutex_, while closes are posted to
 * the endpoint thread. init must run first, since it makes the endpoints, and stop detaches the
 * registered connections before it ends the thread.
 */
#include "comm/websocket/client/websocket_client_manager.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_receive.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

typedef websocketpp::connection_hdl Hdl;

// The library's own CA file beside the system bundle: gateways may use the product's CA.
std::string libraryCaFile() {
    const std::string bundle =
        Configuration::instance->caBundleDir(false) + "/" + Configuration::instance->caBundleFile(false);
    CommonEnvironment* environment = Environment::accessInstance(false);
    // An empty result, from a missing environment or a file not found, makes tlsContext go on with
    // the system's certificates alone.
    std::string found;
    if (environment != nullptr && environment->findUserOrDeviceFile(found, bundle)) return found;
    return {};
}

// One library endpoint of either configuration; both run on the manager's io service.
struct Transport {
    virtual ~Transport() = default;
    // Gives the library's connection as an untyped owner, so that the manager need not know the
    // configuration; null with the reason in error when the library refuses.
    virtual std::shared_ptr<void> create(const std::string& url, std::string& error) = 0;
    virtual void connect(const Hdl& hdl) = 0;
    virtual bool send(const Hdl& hdl, const uint8_t* data, uint32_t length) = 0;
    virtual void close(const Hdl& hdl, uint16_t code, const std::string& reason) = 0;
    virtual void install(const Hdl& hdl, const std::shared_ptr<WebsocketClientConnection>& connection) = 0;
    virtual void clear(const Hdl& hdl) = 0;
};

// The plain and the TLS client differ in their Config type alone, so the code is written once and
// reached through Transport's virtual calls.
template <typename Config>
struct TransportImpl : Transport {
    typedef websocketpp::client<Config> Endpoint;
    Endpoint endpoint;

    TransportImpl(boost::asio::io_context& io, bool logging) {
        endpoint.clear_access_channels(websocketpp::log::alevel::all);
        endpoint.clear_error_channels(websocketpp::log::elevel::all);
        if (logging) {
            endpoint.set_access_channels(websocketpp::log::alevel::all);
            endpoint.set_error_channels(websocketpp::log::elevel::all);
        }
        // The io_context belongs to the manager, so both endpoints run on its one thread and
        // neither may outlive it. This overload reports failure by throwing.
        endpoint.init_asio(&io);
        endpoint.set_max_message_size(WebsocketConnection::maxMessageSize);
    }

    std::shared_ptr<void> create(const std::string& url, std::string& error) override {
        websocketpp::lib::error_code ec;
        auto connection = endpoint.get_connection(url, ec);
        if (ec || !connection) {
            // The fixed text covers a null connection that came without an error code, so a failed
            // create still has something to log.
            error = ec ? ec.message() : "Connection creation attempt failed";
            return {};
        }
        return connection;
    }
    void connect(const Hdl& hdl) override {
        websocketpp::lib::error_code ec;
        auto connection = endpoint.get_con_from_hdl(hdl, ec);
        if (!ec && connection) endpoint.connect(connection);
    }
    // False stands for any refusal by the library, such as a handle whose connection is gone or
    // not open.
    bool send(const Hdl& hdl, const uint8_t* data, uint32_t length) override {
        websocketpp::lib::error_code ec;
        endpoint.send(hdl, data, length, websocketpp::frame::opcode::binary, ec);
        return !ec;
    }
    // On the endpoint thread: the library's close races its own handling of the peer's frames
    // when called from another thread. A connection not open yet refuses: it is only detached.
    void close(const Hdl& hdl, uint16_t code, const std::string& reason) override {
        boost::asio::post(endpoint.get_io_service(), [this, hdl, code, reason]() {
            websocketpp::lib::error_code ec;
            endpoint.close(hdl, code, reason, ec);
        });
    }
    // The handlers capture the connection by shared_ptr and the connection holds the library
    // object, so the two keep each other alive until clear() drops the handlers. It must run
    // before connect(), or an early failure would find no handler.
    void install(const Hdl& hdl, const std::shared_ptr<WebsocketClientConnection>& c) override {
        websocketpp::lib::error_code ec;
        auto connection = endpoint.get_con_from_hdl(hdl, ec);
        if (ec || !connection) return;
        connection->set_open_handler([this, c](Hdl opened) {
            websocketpp::lib::error_code wec;
            auto library = endpoint.get_con_from_hdl(opened, wec);
            if (!wec && library) {
                boost::system::error_code remoteError;
                boost::system::error_code localError;
                const auto remote = library->get_raw_socket().remote_endpoint(remoteError);
                const auto local = library->get_raw_socket().local_endpoint(localError);
                // The addresses are stored before onOpen, so whoever is told of the opening can
                // already read them. An address that cannot be read becomes a default Endpoint.
                // The telvo:: prefix is needed because the typedef above hides that name inside
                // this class.
                c->setEndpoints(remoteError ? telvo::Endpoint() : telvo::Endpoint(remote),
                                localError ? telvo::Endpoint() : telvo::Endpoint(local));
            }
            c->onOpen();
        });
        connection->set_fail_handler([c](Hdl) { c->onFail(); });
        connection->set_close_handler([c](Hdl) { c->onClose(); });
        // The payload is moved out of the library's message, which is not used again, to spare a
        // copy of up to maxMessageSize bytes.
        connection->set_message_handler(
            [c](Hdl, typename Endpoint::message_ptr message) { c->onMessage(std::move(message->get_raw_payload())); });
    }
    void clear(const Hdl& hdl) override {
        websocketpp::lib::error_code ec;
        auto connection = endpoint.get_con_from_hdl(hdl, ec);
        if (ec || !connection) {
            TLOG_ERROR << "This should not happen";
            return;
        }
        // Dropping the handlers releases the references they hold on the connection and ends the
        // ownership cycle made in install().
        connection->set_open_handler(nullptr);
        connection->set_fail_handler(nullptr);
        connection->set_close_handler(nullptr);
        connection->set_message_handler(nullptr);
    }
};

struct TlsTransport : TransportImpl<websocketpp::config::asio_tls_client> {
    TlsTransport(boost::asio::io_context& io, bool logging) : TransportImpl(io, logging) {
        // The TLS configuration asks this handler for a context for each connection; without it
        // the handshake could not be set up.
        endpoint.set_tls_init_handler([this](Hdl hdl) { return tlsContext(hdl); });
    }

    std::shared_ptr<boost::asio::ssl::context> tlsContext(const Hdl& hdl) {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        // With these versions excluded, TLS 1.2 is the lowest that can be negotiated.
        context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                             boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                             boost::asio::ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        context->set_default_verify_paths(ec);
        const std::string own = libraryCaFile();
        if (!own.empty()) {
            // This adds to the certificates of the default paths and does not replace them. An
            // unreadable file is logged and the handshake goes on with what is already loaded.
            context->load_verify_file(own, ec);
            if (ec) {
                TLOG_ERROR << "Cannot read CA file " << own << ": " << ec.message();
            }
        }
        // Without verify_peer a client handshake would go through with a certificate that does not
        // verify.
        context->set_verify_mode(boost::asio::ssl::verify_peer);
        // The context is made before the connection knows its URL: the host name is looked up
        // when the certificate is checked.
        context->set_verify_callback([this, hdl](bool preverified, boost::asio::ssl::verify_context& verify) {
            // Runs once for each certificate in the chain. host_name_verification passes on a
            // failed preverification and compares the host name at the leaf only. If the
            // connection is already gone there is no name to compare, and false ends the
            // handshake.
            websocketpp::lib::error_code wec;
            auto connection = endpoint.get_con_from_hdl(hdl, wec);
            if (wec || !connection) return false;
            return boost::asio::ssl::host_name_verification(connection->get_host())(preverified, verify);
        });
        return context;
    }
};

}  // namespace

// In a unity build this file is included by the batch's translation unit, and gcc then warns of
// the file-private member types below as it would for a class in a header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// Members are destroyed in reverse order, so io, declared first, outlives the endpoints and the
// work guard that refer to it.
struct WebsocketClientManager::Impl {
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::promise<void> ended;
    // Lets stop() wait for the loop with a time limit, which std::thread::join does not offer.
    std::future<void> endedFuture = ended.get_future();
    std::unique_ptr<Transport> plain;
    std::unique_ptr<Transport> tls;

    // Dereferences without a check: valid only once init() has made both transports.
    Transport& of(bool secure) { return secure ? *tls : *plain; }
};

WebsocketClientManager::WebsocketClientManager() : impl_(new Impl) {
    TLOG_TRACE << "WebsocketClientManager::WebsocketClientManager";
}

WebsocketClientManager::~WebsocketClientManager() {
    TLOG_TRACE << "WebsocketClientManager::~WebsocketClientManager";
    stop();
}

// The transports are complete before the thread starts, so the loop never sees a half-built
// endpoint. Call it once, before other threads use the manager.
bool WebsocketClientManager::init() {
    const bool logging = Configuration::instance->enableWebsocketStdoutLogging(false) != 0;
    impl_->plain = std::make_unique<TransportImpl<websocketpp::config::asio_client>>(impl_->io, logging);
    impl_->tls = std::make_unique<TlsTransport>(impl_->io, logging);
    // The guard must exist before the thread starts: run() returns as soon as it has no work, and
    // connections made later would then never progress.
    impl_->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        impl_->io.get_executor());
    impl_->thread = runEndpointThread(impl_->io, impl_->ended, [](const std::exception& e) {
        TLOG_ERROR << "WebSocket client endpoint: " << e.what();
    });
    return true;
}

std::shared_ptr<WebsocketClientConnection> WebsocketClientManager::createConnection(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refuses before init() has made the endpoints, and after stop() has begun, so that no
    // connection is added behind stopAllConnections.
    if (stopping_ || !impl_->plain) return {};
    const bool secure = url.compare(0, 6, "wss://") == 0;
    std::string error;
    std::shared_ptr<void> library = impl_->of(secure).create(url, error);
    if (!library) {
        // The URL may carry credentials in its query: the text goes to the trace level only.
        TLOG_ERROR << "Websocket connection could not be created: " << error;
        TLOG_TRACE << "Websocket connection could not be created, address: " << url;
        return {};
    }
    // shared_from_this requires the manager itself to be owned by a shared_ptr.
    auto connection = std::make_shared<WebsocketClientConnection>(shared_from_this(), library, secure);
    // The map orders its weak keys by owner, so an entry can still be found by handle after the
    // library object has expired.
    connections_[library] = connection;
    impl_->of(secure).install(library, connection);
    return connection;
}

void WebsocketClientManager::startConnect(const WebsocketClientConnection& connection) {
    // Only begins the attempt; the outcome arrives later through the open or fail handler.
    impl_->of(connection.secure()).connect(connection.handle());
}

boost::system::error_code WebsocketClientManager::send(const WebsocketClientConnection& connection,
                                                       const uint8_t* data, uint32_t length) {
    // The lock shared with closeConnection keeps a send from overlapping the removal and detaching
    // of a connection.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_->plain || !impl_->of(connection.secure()).send(connection.handle(), data, length)) {
        return make_error_code(err_connection_closed);
    }
    return {};
}

void WebsocketClientManager::closeConnection(const std::shared_ptr<WebsocketClientConnection>& connection) {
    // The lock is held to the end, across stopFromManager; std::mutex is not recursive, so that
    // method must not call back into a manager method that locks.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connection->handle());
    // A connection can be closed from several sides; whoever erases the entry does the work and
    // later calls return here.
    if (it == connections_.end()) return;
    connections_.erase(it);
    Transport& t = impl_->of(connection->secure());
    // The close is only posted, so the closing handshake runs on after this method returns, by
    // then without our handlers.
    t.close(connection->handle(), websocketpp::close::status::normal, "ok");
    t.clear(connection->handle());
    connection->stopFromManager();
}

void WebsocketClientManager::stopAllConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeats the steps of closeConnection instead of calling it, since that would lock mutex_
    // again and erase from the map during the loop.
    for (auto& entry : connections_) {
        if (!impl_->plain) break;
        Transport& t = impl_->of(entry.second->secure());
        t.close(entry.first, websocketpp::close::status::going_away, "");
        t.clear(entry.first);
        entry.second->stopFromManager();
    }
    connections_.clear();
}

// May be called again, as the destructor does: by then the map is empty and the thread is no
// longer joinable. It must not run on the endpoint thread, which cannot join itself.
void WebsocketClientManager::stop() {
    {
        // Locked in a block of its own because stopAllConnections takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    TLOG_TRACE << "WebsocketClientManager::stop";
    impl_->work.reset();
    stopAllConnections();
    if (impl_->thread.joinable()) {
        // Without its perpetual work the loop ends once the closing handshakes are done; a peer
        // that does not answer is cut off after a short while.
        if (impl_->endedFuture.wait_for(std::chrono::seconds(2)) != std::future_status::ready) impl_->io.stop();
        // Returns soon in both cases: the loop has ended by itself, or io.stop() has made run()
        // return and abandon what was still queued.
        impl_->thread.join();
    }
}

std::size_t WebsocketClientManager::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

}  // namespace telvo

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
