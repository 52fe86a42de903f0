/*
 * Turns a request for a tunnel into a local listener, once the session's pool has a device
 * connection for the host. run() takes an open pooled connection and starts the listener at once,
 * or leaves a request whose answer reaches connected(), which starts the listener or records the
 * failure. Both paths go through startLocalProxy(), and the outcome lands in connectStatus_ and
 * lastError_. The public class at the end forwards each call to the shared implementation, whose
 * mutex_ guards the state that changes.
 */
#include "app/client/impl/proxy/simple_proxy.h"

#include <mutex>

#include <boost/system/error_code.hpp>

#include "app/client/impl/proxy/error_handling_strategy.h"
#include "app/client/impl/proxy/local_proxy_server.h"
#include "app/client/impl/proxy/tunnel_stream_settings.h"
#include "app/client/impl/proxy/utelvo_tunnel_manager.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/proxy/tunnel_events.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// getInitialConnectionStatus() hands these values out as they are, so the numbers are part of the
// interface.
enum ConnectStatus { kListening = 0, kConnecting = 1, kFailed = 2 };

class SimpleProxyImpl : public std::enable_shared_from_this<SimpleProxyImpl> {
public:
    SimpleProxyImpl(const std::shared_ptr<SessionInterface>& session, uint16_t port, const std::string& host,
                    const std::string& remoteHost, int remotePort)
        : port_(port),
          host_(host),
          remoteHost_(remoteHost),
          remotePort_(remotePort),
          session_(session),
          settings_(std::make_shared<TunnelStreamSettings>()) {}

    ~SimpleProxyImpl() {
        // The pool then drops the pending callback and aborts the connect if nobody else waits for
        // it.
        if (request_) request_->cancel();
    }

    // A listener that fails to start still gives true; the failure shows only in the status and
    // lastError_.
    bool run() {
        std::shared_ptr<UTelvoTunnelManager> pool;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!session_->isLoggedIn()) {
                lastError_ = Event::NOT_LOGGED_IN;
                return false;
            }
            pool = UTelvoTunnelManager::of(session_);
        }
        if (pool && pool->getConnection(host_)) {
            // Called without mutex_, which startLocalProxy() locks itself and which is not
            // recursive.
            const int status = startLocalProxy();
            std::lock_guard<std::mutex> lock(mutex_);
            connectStatus_ = status;
            return true;
        }
        TLOG_TRACE << "Running proxy state machine";
        if (!pool) {
            connected(nullptr, Event::NOT_LOGGED_IN);
            return true;
        }
        // The tunnel waits for the pool's connect to its device, which other callers may share;
        // the answer comes on the connect's thread.
        std::weak_ptr<SimpleProxyImpl> weak = weak_from_this();
        const std::shared_ptr<UTelvoTunnelManager::Request> request = pool->requestConnection(
            host_, session_, [weak](const std::shared_ptr<UTelvoLink>& connection, int error) {
                // The pool may call this before requestConnection returns, when a connection
                // turned up meanwhile. A strong pointer here would form a cycle, proxy to request
                // to callback to proxy, until the answer came.
                if (const std::shared_ptr<SimpleProxyImpl> self = weak.lock()) self->connected(connection, error);
            });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An early answer has already moved the status off kConnecting, and a stop() that came
            // first found no request_ to cancel. Storing the request in either case would leave
            // one that nobody clears.
            if (running_ && connectStatus_ == kConnecting) {
                request_ = request;
                return true;
            }
        }
        // Answered already, or stopped meanwhile.
        request->cancel();
        return true;
    }

    void connected(const std::shared_ptr<UTelvoLink>& connection, int error) {
        const int status = connection ? startLocalProxy() : static_cast<int>(kFailed);
        std::lock_guard<std::mutex> lock(mutex_);
        connectStatus_ = status;
        request_.reset();
        // With a connection in hand, any error was already set by startLocalProxy() and must not
        // be overwritten.
        if (!connection) lastError_ = error;
    }

    int startLocalProxy() {
        // Held from the running_ check until the listener has started, so a concurrent stop()
        // either prevents the start or finds listener_ and stops it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return kFailed;
        const auto strategy = std::make_shared<LogAndCloseErrorHandlingStrategy>();
        listener_ = std::make_shared<LocalProxyServer>(port_, host_, remoteHost_, remotePort_, strategy, session_,
                                                       settings_);
        boost::system::error_code error;
        if (listener_->start(error)) {
            // From here on getPort() reports the port the listener gives, in place of the
            // requested one.
            port_ = listener_->getPort();
            TLOG_TRACE << "Successfully created tunnel to " << host_ << ", listening on port " << port_;
            return kListening;
        }
        if (error == boost::system::errc::address_in_use) {
            lastError_ = tunnel_event::PORT_ALREADY_IN_USE;
        } else {
            lastError_ = tunnel_event::TUNNEL_COULD_NOT_START;
            TLOG_ERROR << "Unspecified error reported: " << error.message();
        }
        TLOG_ERROR << "Could not start tunnel TCP endpoint " << port_;
        return kFailed;
    }

    // Ends this tunnel's own wait for the device connection (a connect that others wait for goes
    // on for them) and its listener with its clients.
    bool stop() {
        std::shared_ptr<LocalProxyServer> listener;
        std::shared_ptr<UTelvoTunnelManager::Request> request;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Never set back to true: a later run() on this object cannot start a listener.
            running_ = false;
            listener = listener_;
            request.swap(request_);
        }
        if (request) request->cancel();
        // Not under the proxy mutex: the listener's workers may still be reporting.
        if (listener) listener->stop();
        return true;
    }

    // Combines the stored status with a fresh look at the pool, so the result can change without
    // any call on the tunnel.
    int getProxyState() {
        int status;
        bool hasListener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            status = connectStatus_;
            hasListener = listener_ != nullptr;
        }
        // Between the listener's start and the status update both exist; that moment also yields
        // 0, two checks further down.
        if (status == kConnecting && !hasListener) return 0;
        if (status == kFailed) return -1;
        if (status != kListening) return 0;
        const std::shared_ptr<UTelvoTunnelManager> pool = UTelvoTunnelManager::of(session_);
        const std::shared_ptr<UTelvoLink> connection = pool ? pool->getConnection(host_) : nullptr;
        // The listener is up but the device connection is gone: 1, until the pool holds an open
        // one again.
        if (!connection || !connection->isOpen()) return 1;
        const std::shared_ptr<UTelvoFraming> framing = connection->framing();
        if (!framing || !framing->isUnique()) return 0;
        // Two framing types can share one state: types 0 and 4 both give 4, while type 3 gives 5.
        switch (framing->framingType()) {
        case 0:
        case 4: return 4;
        case 2:
        case 5: return 3;
        case 1:
        case 3: return 5;
        case 6: return 6;
        default: return 2;
        }
    }

    int getLastError() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastError_;
    }
    int getPort() {
        std::lock_guard<std::mutex> lock(mutex_);
        return port_;
    }
    std::string getHost() {
        std::lock_guard<std::mutex> lock(mutex_);
        return host_;
    }
    int getInitialConnectionStatus() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connectStatus_;
    }
    void setStreamRecvWindowSize(uint16_t size) {
        // Needs no mutex_, because the settings keep each window in an atomic.
        TLOG_TRACE << "New recvWindowSize: " << size;
        settings_->setRecvWindow(size);
    }
    void setStreamSendWindowSize(uint16_t size) {
        TLOG_TRACE << "New sendWindowSize: " << size;
        settings_->setSendWindow(size);
    }

private:
    std::mutex mutex_;
    uint16_t port_;
    const std::string host_;
    const std::string remoteHost_;
    const int remotePort_;
    // Keeps its last value: a later success does not reset it.
    int lastError_ = 1;
    std::shared_ptr<LocalProxyServer> listener_;
    int connectStatus_ = kConnecting;
    bool running_ = true;
    // This tunnel's wait for the device connection, while it waits.
    std::shared_ptr<UTelvoTunnelManager::Request> request_;
    const std::shared_ptr<SessionInterface> session_;
    const std::shared_ptr<TunnelStreamSettings> settings_;
};

SimpleProxy::SimpleProxy(const std::shared_ptr<SessionInterface>& session, uint16_t localPort, const std::string& host,
                         const std::string& remoteHost, int remotePort)
    : impl_(std::make_shared<SimpleProxyImpl>(session, localPort, host, remoteHost, remotePort)) {}

SimpleProxy::~SimpleProxy() = default;

bool SimpleProxy::run() { return impl_->run(); }
bool SimpleProxy::stop() { return impl_->stop(); }
int SimpleProxy::getProxyState() { return impl_->getProxyState(); }
int SimpleProxy::getLastError() { return impl_->getLastError(); }
int SimpleProxy::getPort() { return impl_->getPort(); }
std::string SimpleProxy::getHost() { return impl_->getHost(); }
int SimpleProxy::getInitialConnectionStatus() { return impl_->getInitialConnectionStatus(); }
void SimpleProxy::setStreamRecvWindowSize(uint16_t size) { impl_->setStreamRecvWindowSize(size); }
void SimpleProxy::setStreamSendWindowSize(uint16_t size) { impl_->setStreamSendWindowSize(size); }

}  // namespace telvo
