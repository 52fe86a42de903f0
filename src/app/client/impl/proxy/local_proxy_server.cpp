/*
 * Accepts local clients in a chain: each accept is armed with a worker already made for it, and
 * when a client arrives that worker is started and the next accept is armed with a new one.
 * start() opens the acceptor and arms the first accept, stop() closes it and then stops the
 * workers. The acceptor and the stopped flag are shared between those calls and the io threads, so
 * these steps take acceptorMutex_.
 */
#include "app/client/impl/proxy/local_proxy_server.h"

#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "base/log.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// The acceptor starts out closed on the shared io service; no port is taken before start(). The
// worker manager made here is handed to each worker of this server.
LocalProxyServer::LocalProxyServer(int port, const std::string& host, const std::string& remoteHost, int remotePort,
                                   const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                                   const std::shared_ptr<SessionInterface>& session,
                                   const std::shared_ptr<TunnelStreamSettings>& settings)
    : acceptor_(TelvoIoServiceSingleton::instance()),
      port_(static_cast<uint16_t>(port)),
      strategy_(strategy),
      session_(session),
      manager_(std::make_shared<LocalProxyWorkerManager>()),
      remoteHost_(remoteHost),
      remotePort_(remotePort),
      host_(host),
      settings_(settings) {
    TLOG_TRACE << "Created local proxy server for " << host_;
}

// A pending accept holds a reference to the server, so this runs only when none is outstanding.
LocalProxyServer::~LocalProxyServer() {
    TLOG_TRACE << "Deleting LocalProxyServer";
    log("Deleting proxy");
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

bool LocalProxyServer::start(boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(acceptorMutex_);
    if (acceptor_.is_open()) {
        error = boost::asio::error::already_open;
        TLOG_ERROR << error.message();
        return false;
    }
    acceptor_.open(boost::asio::ip::tcp::v4(), error);
    if (error) {
        TLOG_ERROR << error.message();
        return false;
    }
    boost::system::error_code optionError;
    // Failing to set the option is only logged, as the bind may still succeed without it.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), optionError);
    if (optionError) {
        TLOG_WARN << optionError.message() << " reuse address feature not supported";
    }
    // The tunnel is the application's own: other hosts never reach it.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
    acceptor_.bind(endpoint, error);
    if (error) {
        TLOG_ERROR << "Cannot bind to endpoint " << endpoint << " " << error.message();
        return false;
    }
    acceptor_.listen(128, error);
    if (error) {
        TLOG_ERROR << "Cannot listen " << error.message();
        return false;
    }
    // Port 0 makes the system choose a free port at the bind, so the real number is read back here
    // for getPort().
    const boost::asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(error);
    if (error) return false;
    port_ = bound.port();
    asyncAccept();
    return true;
}

void LocalProxyServer::asyncAccept() {
    // Called with acceptorMutex_ held.
    if (stopped_ || !acceptor_.is_open()) return;
    // The worker comes first because the client is accepted directly into its socket.
    const std::shared_ptr<LocalProxyWorker> worker =
        LocalProxyWorker::create(manager_, strategy_, session_, host_, remoteHost_, remotePort_, settings_);
    // The handler's reference keeps the server alive while the accept is pending, even if its
    // owner lets go of it.
    std::shared_ptr<LocalProxyServer> self = shared_from_this();
    acceptor_.async_accept(worker->socket(), [self, worker](const boost::system::error_code& e) {
        self->socketAccepted(e, worker);
    });
}

void LocalProxyServer::socketAccepted(const boost::system::error_code& error,
                                      const std::shared_ptr<LocalProxyWorker>& worker) {
    // Closing the acceptor completes the pending accept with an error, which ends the chain here.
    // The unused worker goes with the handler.
    if (error) {
        TLOG_TRACE << "accept failed";
        return;
    }
    manager_->start(worker);
    std::lock_guard<std::mutex> lock(acceptorMutex_);
    asyncAccept();
}

bool LocalProxyServer::stop() {
    log("Proxy server stop requested");
    {
        std::lock_guard<std::mutex> lock(acceptorMutex_);
        // Set under the lock that asyncAccept() relies on, so a handler that gets the lock after
        // this arms no further accept.
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    // Called after the lock is released: stopping the workers can take a while, and an accept
    // handler would otherwise block an io thread on the mutex.
    manager_->stopManager();
    return true;
}

void LocalProxyServer::log(const std::string& text) {
    TLOG_DEBUG << "LocalProxyServer [" << port_ << " => " << host_ << "]: " << text << ", #workers=" << manager_->size()
               << ", stop=0";
}

}  // namespace telvo
