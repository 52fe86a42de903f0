/*
 * Carries one accepted client's bytes to and from a device. run() asks the session's pool for a
 * device connection, a stream is opened on it, the tunnel command line is written, and then two
 * independent loops copy data, one for each direction. Each step is started by the completion of
 * the one before, and the handlers hold a reference that keeps the worker alive. mutex_ guards the
 * stop flag, the pending request and the storing of the stream; socketMutex_ guards operations on
 * the client socket. Failures and the normal end both lead to stop(), which goes through the
 * manager to stopFromManager().
 */
#include "app/client/impl/proxy/local_proxy_worker.h"

#include <utility>

#include <boost/asio/write.hpp>

#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/proxy/tunnel_stream_settings.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo_stream/utelvo_stream.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/streaming/streaming_interface.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// A socket completion that follows on from the handler running now: when the operation is done
// at once, it runs on this thread after the current handler instead of waking another io thread.
template <class F>
struct Continuing {
    F f;
    template <class... Args>
    void operator()(Args&&... args) {
        f(std::forward<Args>(args)...);
    }
    // Asio finds this hook by argument-dependent lookup on the handler's type, so it has to be a
    // friend of the wrapper itself.
    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

// Deduces the lambda's type, which the caller could not write out.
template <class F>
Continuing<F> continuing(F f) {
    return Continuing<F>{std::move(f)};
}

}  // namespace

// Takes the stream defaults from the configuration, narrowed to 16 bits. The wsrf and sack flags
// follow the receive window: a window of 0 turns both off, a window of 50 turns both on. The two
// windows are also stored in fields of their own.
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
    // The worker has to be owned by a shared_ptr from the start, as its methods call
    // shared_from_this().
    return std::shared_ptr<LocalProxyWorker>(
        new LocalProxyWorker(manager, strategy, session, host, remoteHost, remotePort, settings));
}

LocalProxyWorker::LocalProxyWorker(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                                   const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                                   const std::shared_ptr<SessionInterface>& session, const std::string& host,
                                   const std::string& remoteHost, int remotePort,
                                   const std::shared_ptr<TunnelStreamSettings>& settings)
    : socket_(TelvoIoServiceSingleton::instance()),
      strategy_(strategy),
      remoteHost_(remoteHost),
      remotePort_(remotePort),
      host_(host),
      manager_(manager),
      session_(session),
      settings_(settings) {}

// Pending handlers hold references, so none of them is left when this runs. It cleans up what
// remains, also for a worker that never got a client.
LocalProxyWorker::~LocalProxyWorker() {
    TLOG_TRACE << "Deleting LocalProxyWorker " << static_cast<const void*>(this);
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (request_) request_->cancel();
    if (stream_) stream_->release();
}

// The host is placed in a line whose fields are split by spaces and which ends with a newline, so
// a space or control character in it could add fields or a second command. An empty host and port
// 0 pass, since the line leaves them out. The unsigned type matters: bytes from 0x80 up would be
// negative in a signed char and be refused.
bool LocalProxyWorker::validRemoteEndpoint(const std::string& remoteHost, int remotePort) {
    if (remotePort < 0 || remotePort > 65535) return false;
    for (const unsigned char c : remoteHost) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Host "cam" and port 80 give "tunnel version=0 type=tcp host=cam port=80" and a newline. With an
// empty host and port 0 the line ends after "type=tcp".
std::string LocalProxyWorker::commandLine(const std::string& remoteHost, int remotePort) {
    std::string line = "tunnel version=0 type=tcp";
    if (!remoteHost.empty()) line += " host=" + remoteHost;
    if (remotePort != 0) line += " port=" + std::to_string(remotePort);
    return line + "\n";
}

// The result is true on each path; a failure shows only in the worker being stopped.
bool LocalProxyWorker::run() {
    TLOG_DEBUG << "Local proxy worker begins";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return true;
    }
    const std::shared_ptr<UTelvoTunnelManager> pool = UTelvoTunnelManager::of(session_);
    if (!pool) {
        stop();
        return true;
    }
    // The answer comes at once when the pool holds the connection, else on the connect's thread;
    // a stop cancels the wait.
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    // mutex_ must not be held during this call, because the answer may arrive inside it and
    // connectionReady() takes the same mutex.
    std::shared_ptr<UTelvoTunnelManager::Request> request =
        pool->requestConnection(host_, session_, [self](const std::shared_ptr<UTelvoLink>& connection, int) {
            self->connectionReady(connection);
        });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is kept only while it is still of use. If the worker was stopped, or the
        // answer came at once and a stream is already stored, it is cancelled below instead.
        if (!stopped_ && !stream_) {
            request_ = std::move(request);
            return true;
        }
    }
    request->cancel();
    return true;
}

void LocalProxyWorker::connectionReady(const std::shared_ptr<UTelvoLink>& connection) {
    if (!connection) {
        stop();
        return;
    }
    // The settings are read when the stream is opened and not when the worker is made, because a
    // worker can wait a long time for its client.
    const FramingStreamConfig config = settings_->snapshot();
    TLOG_TRACE << "getStreamFromControlConnection with config: " << config;
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    const std::shared_ptr<StreamingInterface> stream = UTelvoStream::openStream(
        connection, config, [self](const std::shared_ptr<StreamingInterface>& opened) { self->streamOpened(opened); });
    if (!stream) {
        stop();
        return;
    }
    {
        // Kept from here on, so that a stop can end the open.
        std::lock_guard<std::mutex> lock(mutex_);
        // The request has been answered, so a later stop has the stream to end and no longer the
        // request.
        request_.reset();
        if (!stopped_) {
            stream_ = stream;
            return;
        }
    }
    // Stopped meanwhile: the open ends at once, and its answer finds the worker stopped.
    stream->forceClose();
}

void LocalProxyWorker::streamOpened(const std::shared_ptr<StreamingInterface>& stream) {
    if (!stream) {
        stop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stop may have come while the open was under way; the stream is then ended and no
        // command is sent.
        if (stopped_) {
            stream->forceClose();
            return;
        }
        // Stored here as well, since this callback can run before connectionReady() has stored
        // what openStream() returned. The forwarding code uses stream_ without a null check and
        // relies on this.
        stream_ = stream;
    }
    // Checked when the tunnel was opened; a line that would not stand on its own is never sent.
    if (!validRemoteEndpoint(remoteHost_, remotePort_)) {
        TLOG_ERROR << "could not send tunnel command";
        stop();
        return;
    }
    // The handler shares ownership of the line, which keeps the buffer valid until the write is
    // done.
    const auto line = std::make_shared<std::string>(commandLine(remoteHost_, remotePort_));
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream->asyncWriteAll(line->data(), line->size(), [self, line](const boost::system::error_code& e, unsigned n) {
        // A short write counts as a failure too. Forwarding waits for the whole line, or client
        // bytes could reach the device ahead of the command.
        self->startForwarding(e || n != line->size());
    });
}

void LocalProxyWorker::startForwarding(bool failed) {
    if (failed) {
        TLOG_ERROR << "could not send tunnel command";
        stop();
        return;
    }
    // Each direction has its own buffer and at most one operation under way, so the two loops need
    // no lock between them for the data.
    forwardTelvoToTcp();
    forwardTcpToTelvo();
}

// ---- device to client ----

void LocalProxyWorker::forwardTelvoToTcp() {
    TLOG_TRACE << "stream_->asyncReadSom";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncReadSome(fromDevice_.data(), fromDevice_.size(), [self](const boost::system::error_code& e, unsigned n) {
        // A read of 0 bytes means the device has ended its side, and is handled like an error.
        self->dataReadFromTelvo(e || n == 0, n);
    });
}

void LocalProxyWorker::dataReadFromTelvo(bool failed, unsigned n) {
    TLOG_TRACE << "LocalProxyWorker::dataReadFromTelvo " << (failed ? "end" : "Success") << " transferred " << n;
    // Only this direction ends here; the client may still send to the device.
    if (failed) {
        stopTelvoToTcp();
        return;
    }
    // Straight from the thread that completed the read.
    TLOG_TRACE << "boost::asio::async_write";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    // The two loops and a stop use the same socket from different threads, which a single asio
    // socket does not allow without a lock. It is held only while the operation is started, not
    // until it completes.
    std::lock_guard<std::mutex> lock(socketMutex_);
    boost::asio::async_write(socket_, boost::asio::buffer(fromDevice_.data(), n),
                             continuing([self](const boost::system::error_code& e, std::size_t) {
                                 self->dataWroteToTcp(e);
                             }));
}

void LocalProxyWorker::dataWroteToTcp(const boost::system::error_code& error) {
    TLOG_TRACE << "LocalProxyWorker::dataWroteToTcp " << error.message();
    if (!error) {
        // The next read starts only after the write is done, since both use fromDevice_. A slow
        // client thereby slows down the reading from the device.
        forwardTelvoToTcp();
        return;
    }
    // The client takes no more data, so the stream is ended as a whole, which also makes the other
    // direction's stream operations fail.
    stream_->forceClose();
    stopTelvoToTcp();
}

void LocalProxyWorker::stopTelvoToTcp() {
    boost::system::error_code ignored;
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Shutting down only the sending side tells the client that the data has ended, while its own
    // data can still be read.
    if (socket_.is_open()) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// ---- client to device ----

void LocalProxyWorker::forwardTcpToTelvo() {
    TLOG_TRACE << "socket_.async_read_some";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_.async_read_some(boost::asio::buffer(toDevice_),
                            continuing([self](const boost::system::error_code& e, std::size_t n) {
                                self->dataReadFromTcp(e, n);
                            }));
}

void LocalProxyWorker::dataReadFromTcp(const boost::system::error_code& error, std::size_t n) {
    TLOG_TRACE << "LocalProxyWorker::dataReadFromTcp " << error.message();
    // A client that has finished sending shows up as an end-of-file error, so this is also the
    // normal end of the direction.
    if (error || n == 0) {
        stopTcpToTelvo();
        return;
    }
    TLOG_TRACE << "stream_->asyncWriteAll";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    // toDevice_ stays untouched until this write completes, because the next client read is
    // started only from its handler.
    stream_->asyncWriteAll(toDevice_.data(), n, [self, n](const boost::system::error_code& e, unsigned written) {
        self->dataWroteToStream(e || written != n);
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
    // The completed close is what finally stops the worker, through streamClosed().
    stream_->asyncClose([self](const boost::system::error_code&) { self->streamClosed(); });
    boost::system::error_code ignored;
    std::lock_guard<std::mutex> lock(socketMutex_);
    // The sending side stays open, so that device data still on its way can reach the client.
    if (socket_.is_open()) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
}

void LocalProxyWorker::streamClosed() {
    TLOG_TRACE << "LocalProxyWorker::streamClosed";
    stop();
}

// ---- stopping ----

void LocalProxyWorker::stop() {
    TLOG_TRACE << "LocalProxyWorker::stop";
    // The worker does not tear itself down here; the manager is asked to. The reference to the
    // manager is weak, so when the manager is gone nothing happens.
    if (const std::shared_ptr<LocalProxyWorkerManager> manager = manager_.lock()) manager->stop(shared_from_this());
}

bool LocalProxyWorker::stopFromManager() {
    TLOG_TRACE << "LocalProxyWorker::stopFromManager";
    std::shared_ptr<UTelvoTunnelManager::Request> request;
    std::shared_ptr<StreamingInterface> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set together with taking the request and the stream, so a connection or stream that
        // arrives later finds the flag and is not used.
        stopped_ = true;
        // The swap leaves request_ empty, so neither a second stop nor the destructor cancels it
        // again. The stream is only copied, because forwarding handlers still on their way use
        // stream_.
        request.swap(request_);
        stream = stream_;
    }
    // A wait for the device connection ends here; a connect that other callers wait for goes on.
    if (request) request->cancel();
    {
        boost::system::error_code ignored;
        std::lock_guard<std::mutex> lock(socketMutex_);
        // A shutdown makes pending socket operations complete, so their handlers run and let go of
        // the worker. The socket itself is closed in the destructor.
        if (socket_.is_open()) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    if (stream) {
        TLOG_TRACE << "stream_->forceClose";
        // Called with neither mutex held, so handlers it sets off can take them.
        stream->forceClose();
    }
    return true;
}

}  // namespace telvo
