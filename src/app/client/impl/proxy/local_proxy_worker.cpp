#include "app/client/impl/proxy/local_proxy_worker.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/proxy/tunnel_stream_settings.h"
#include "app/client/impl/proxy/utelvo_tunnel_manager.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo_stream/utelvo_stream.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"
#include "comm/streaming/streaming_interface.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

std::atomic<int> LocalProxyWorker::uniqueThreadId_{0};

TunnelStreamSettings::TunnelStreamSettings() {
    const Configuration* conf = Configuration::instance;
    base_.recvWindow = static_cast<uint16_t>(conf->streamDefaultRecvWindowSize(false));
    base_.sendWindow = static_cast<uint16_t>(conf->streamDefaultSendWindowSize(false));
    base_.recvPacketSize = base_.sendPacketSize = static_cast<uint16_t>(conf->streamDefaultPacketSize(false));
    base_.maxRetrans = static_cast<uint16_t>(conf->streamDefaultMaxRetrans(false));
    base_.timeoutMsec = static_cast<uint16_t>(conf->streamDefaultTimeoutMsec(false));
    base_.wsrf = base_.sack = base_.recvWindow != 0;
    recvWindow_.store(base_.recvWindow);
    sendWindow_.store(base_.sendWindow);
}

std::shared_ptr<LocalProxyWorker> LocalProxyWorker::create(
    const std::shared_ptr<LocalProxyWorkerManager>& manager,
    const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy, const std::shared_ptr<SessionInterface>& session,
    const std::string& host, const std::string& remoteHost, int remotePort,
    const std::shared_ptr<TunnelStreamSettings>& settings) {
    return std::shared_ptr<LocalProxyWorker>(
        new LocalProxyWorker(manager, strategy, session, host, remoteHost, remotePort, settings));
}

LocalProxyWorker::LocalProxyWorker(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                                   const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                                   const std::shared_ptr<SessionInterface>& session, const std::string& host,
                                   const std::string& remoteHost, int remotePort,
                                   const std::shared_ptr<TunnelStreamSettings>& settings)
    : socket_(TelvoIoServiceSingleton::instance()),
      strand_(boost::asio::make_strand(TelvoIoServiceSingleton::instance())),
      strategy_(strategy),
      remoteHost_(remoteHost),
      remotePort_(remotePort),
      host_(host),
      manager_(manager),
      session_(session),
      settings_(settings) {}

LocalProxyWorker::~LocalProxyWorker() {
    TLOG_TRACE << "Deleting LocalProxyWorker " << static_cast<const void*>(this);
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (stream_) stream_->release();
    if (thread_) {
        // Normally joined by the manager already; never by the thread itself.
        if (thread_->get_id() == boost::this_thread::get_id()) {
            thread_->detach();
        } else {
            thread_->join();
        }
    }
}

bool LocalProxyWorker::validRemoteEndpoint(const std::string& remoteHost, int remotePort) {
    if (remotePort < 0 || remotePort > 65535) return false;
    for (const unsigned char c : remoteHost) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string LocalProxyWorker::commandLine(const std::string& remoteHost, int remotePort) {
    std::string line = "tunnel version=0 type=tcp";
    if (!remoteHost.empty()) line += " host=" + remoteHost;
    if (remotePort != 0) line += " port=" + std::to_string(remotePort);
    return line + "\n";
}

bool LocalProxyWorker::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = "LocalProxyWorker" + std::to_string(uniqueThreadId_.fetch_add(1));
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    thread_ = std::make_unique<TelvoBasicThread>(name.c_str(),
                                                 [self](std::string threadName) { self->proxyThreadFunc(threadName); });
    TLOG_DEBUG << "Started local proxy worker thread " << static_cast<const void*>(thread_.get());
    return true;
}

void LocalProxyWorker::proxyThreadFunc(const std::string& name) {
    TelvoThreadRegistration registration(name);
    TLOG_DEBUG << "Local proxy worker thread begins";
    int error = 0;
    const std::shared_ptr<UTelvoTunnelManager> pool = UTelvoTunnelManager::of(session_);
    const std::shared_ptr<UTelvoLink> connection = pool ? pool->getOrCreateConnection(host_, session_, error) : nullptr;
    if (!connection) {
        stop();
        return;
    }
    const auto config = std::make_shared<FramingStreamConfig>(settings_->snapshot());
    TLOG_TRACE << "getStreamFromControlConnection with config: " << *config;
    std::shared_ptr<StreamingInterface> stream;
    if (UTelvoStream::getStreamFromControlConnection(connection, stream, config) != 0 || !stream) {
        stop();
        return;
    }
    stream_ = stream;
    // Checked when the tunnel was opened; a line that would not stand on its own is never sent.
    if (!validRemoteEndpoint(remoteHost_, remotePort_)) {
        TLOG_ERROR << "could not send tunnel command";
        stop();
        return;
    }
    const auto line = std::make_shared<std::string>(commandLine(remoteHost_, remotePort_));
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncWriteAll(line->data(), line->size(),
                           [self, line](const boost::system::error_code& e, unsigned n) {
                               self->startForwarding(e || n != line->size());
                           });
}

void LocalProxyWorker::startForwarding(bool failed) {
    if (failed) {
        TLOG_ERROR << "could not send tunnel command";
        stop();
        return;
    }
    forwardTelvoToTcp();
    boost::asio::post(strand_, [self = shared_from_this()] { self->forwardTcpToTelvo(); });
}

// ---- device to client ----

void LocalProxyWorker::forwardTelvoToTcp() {
    TLOG_TRACE << "stream_->asyncReadSom";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncReadSome(fromDevice_.data(), fromDevice_.size(), [self](const boost::system::error_code& e, unsigned n) {
        self->dataReadFromTelvo(e || n == 0, n);
    });
}

void LocalProxyWorker::dataReadFromTelvo(bool failed, unsigned n) {
    TLOG_TRACE << "LocalProxyWorker::dataReadFromTelvo " << (failed ? "end" : "Success") << " transferred " << n;
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    if (failed) {
        boost::asio::post(strand_, [self] { self->stopTelvoToTcp(); });
        return;
    }
    boost::asio::post(strand_, [self, n] {
        TLOG_TRACE << "boost::asio::async_write";
        boost::asio::async_write(self->socket_, boost::asio::buffer(self->fromDevice_.data(), n),
                                 boost::asio::bind_executor(self->strand_, [self](const boost::system::error_code& e,
                                                                                   std::size_t) {
                                     self->dataWroteToTcp(e);
                                 }));
    });
}

void LocalProxyWorker::dataWroteToTcp(const boost::system::error_code& error) {
    TLOG_TRACE << "LocalProxyWorker::dataWroteToTcp " << error.message();
    if (!error) {
        forwardTelvoToTcp();
        return;
    }
    stream_->forceClose();
    stopTelvoToTcp();
}

void LocalProxyWorker::stopTelvoToTcp() {
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// ---- client to device ----

void LocalProxyWorker::forwardTcpToTelvo() {
    TLOG_TRACE << "socket_.async_read_some";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(toDevice_),
                            boost::asio::bind_executor(strand_, [self](const boost::system::error_code& e,
                                                                       std::size_t n) { self->dataReadFromTcp(e, n); }));
}

void LocalProxyWorker::dataReadFromTcp(const boost::system::error_code& error, std::size_t n) {
    TLOG_TRACE << "LocalProxyWorker::dataReadFromTcp " << error.message();
    if (error || n == 0) {
        stopTcpToTelvo();
        return;
    }
    TLOG_TRACE << "stream_->asyncWriteAll";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncWriteAll(toDevice_.data(), n, [self, n](const boost::system::error_code& e, unsigned written) {
        const bool failed = e || written != n;
        boost::asio::post(self->strand_, [self, failed] { self->dataWroteToStream(failed); });
    });
}

void LocalProxyWorker::dataWroteToStream(bool failed) {
    TLOG_TRACE << "LocalProxyWorker::dataWroteToStream" << (failed ? "failed" : "Success");
    if (!failed) {
        forwardTcpToTelvo();
        return;
    }
    stopTcpToTelvo();
}

void LocalProxyWorker::stopTcpToTelvo() {
    TLOG_TRACE << "stream_->asyncClose";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncClose([self](const boost::system::error_code&) { self->streamClosed(); });
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
}

void LocalProxyWorker::streamClosed() {
    TLOG_TRACE << "LocalProxyWorker::streamClosed";
    stop();
}

// ---- stopping ----

void LocalProxyWorker::stop() {
    TLOG_TRACE << "LocalProxyWorker::stop";
    if (const std::shared_ptr<LocalProxyWorkerManager> manager = manager_.lock()) manager->stop(shared_from_this());
}

bool LocalProxyWorker::stopFromManager() {
    TLOG_TRACE << "LocalProxyWorker::stopFromManager";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    boost::asio::post(strand_, [self] {
        boost::system::error_code ignored;
        if (self->socket_.is_open()) self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
    // The thread is joined first: until it ends it may still publish the stream. It was made by
    // run(), before the manager kept the worker, so it is there when the stop comes.
    if (thread_ && thread_->get_id() != boost::this_thread::get_id()) thread_->join();
    if (stream_) {
        TLOG_TRACE << "stream_->forceClose";
        stream_->forceClose();
    }
    return true;
}

}  // namespace telvo
