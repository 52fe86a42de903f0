/*
 * Ties device requests to a session: it finds or makes the session's cache of device connections
 * and opens new connections through the connection factory. The two paths are separate, since a
 * connect returns its link to the caller and puts nothing into the cache here. Code that outlives
 * a call works through deviceRequestAccess, whose two functions look the session up afresh each
 * time.
 */
#include "app/client/impl/wiring/device_connections.h"

#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/event.h"

namespace telvo {

namespace {

// The session's device-connection slot holding the RPC connection cache.
class DeviceConnectionSlot : public SessionManager {
public:
    void clear() override { cache_->clear(); }
    bool connectionKind(const std::string& deviceHost, int& kind) override {
        // Without a wrapper for the host the result is false and kind stays unwritten.
        const std::shared_ptr<UTelvoConnectionWrapperInterface> wrapper = cache_->getConnection(deviceHost);
        if (!wrapper) return false;
        kind = static_cast<int>(wrapper->connectionType());
        return true;
    }
    const std::shared_ptr<UTelvoConnectionManager>& cache() const { return cache_; }

private:
    const std::shared_ptr<UTelvoConnectionManager> cache_ = std::make_shared<UTelvoConnectionManager>();
};

// A connection made by the connection factory as device requests use it.
class ConnectionLink : public UTelvoLink {
public:
    explicit ConnectionLink(std::shared_ptr<AbstractConnection> connection) : connection_(std::move(connection)) {}
    // Dropping the last reference to the link closes the connection, even while another owner
    // still holds the connection itself. Neither this nor the forwarding methods check for null,
    // so a link has to be made around a real connection, as deviceLinkOf does.
    ~ConnectionLink() override { connection_->close(); }

    void close() override { connection_->close(); }
    bool isOpen() override { return connection_->isOpen() && !connection_->isClosed(); }
    bool isOtherPeerMicroDevice() override { return connection_->isOtherPeerMicroDevice(); }
    std::string customUrl() override { return connection_->customUrl(); }
    void setCustomUrl(const std::string& url) override { connection_->setCustomUrl(url); }
    std::string microVersion() override { return connection_->microVersion(); }
    void setMicroVersion(const std::string& version) override { connection_->setMicroVersion(version); }
    std::shared_ptr<UTelvoFraming> framing() override {
        // Streams need a framing, which is reached here through the framing adapter; for a
        // connection of another kind the result is empty.
        const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection_);
        return adapter ? UTelvoFramingView::of(adapter->framing()) : nullptr;
    }

private:
    std::shared_ptr<AbstractConnection> connection_;
};

std::shared_ptr<UTelvoConnectionManager> cacheOf(const std::shared_ptr<SessionInterface>& session) {
    if (!session) return nullptr;
    // Passing a maker lets the slot be filled on first use; existingConnectionCache passes none,
    // so that a mere lookup creates nothing.
    const std::shared_ptr<SessionManager> slot = session->manager(
        SessionManagerSlot::deviceConnections, [] { return std::make_shared<DeviceConnectionSlot>(); });
    const auto connections = std::dynamic_pointer_cast<DeviceConnectionSlot>(slot);
    return connections ? connections->cache() : nullptr;
}

}  // namespace

std::shared_ptr<ConnectionFactory> sessionConnectionFactory(const std::shared_ptr<SessionInterface>& session) {
    // The cast of an empty session is empty too, so the test stops before isLoggedIn is called on
    // null.
    const auto connecting = std::dynamic_pointer_cast<ConnectingSession>(session);
    if (!connecting || !session->isLoggedIn()) return nullptr;
    return std::make_shared<FramingConnectionAdapterFactory>(connecting);
}

std::shared_ptr<UTelvoLink> deviceLinkOf(std::shared_ptr<AbstractConnection> connection) {
    return connection ? std::make_shared<ConnectionLink>(std::move(connection)) : nullptr;
}

bool connectDevice(const std::shared_ptr<SessionInterface>& session, const std::string& host,
                   std::shared_ptr<UTelvoLink>& link, int& error) {
    const std::shared_ptr<ConnectionFactory> factory = sessionConnectionFactory(session);
    if (!factory) {
        error = Event::NOT_LOGGED_IN;
        return false;
    }
    std::shared_ptr<AbstractConnection> connection;
    // On failure link keeps the value the caller gave it.
    if (!factory->createConnectionToHost(connection, host, error) || !connection) return false;
    link = deviceLinkOf(std::move(connection));
    return true;
}

std::shared_ptr<UTelvoConnectionManagerInterface> existingConnectionCache(const std::shared_ptr<SessionInterface>& session) {
    if (!session) return nullptr;
    const auto connections = std::dynamic_pointer_cast<DeviceConnectionSlot>(
        session->manager(SessionManagerSlot::deviceConnections, nullptr));
    return connections ? connections->cache() : nullptr;
}

RpcSessionAccess deviceRequestAccess(const std::shared_ptr<SessionInterface>& session) {
    // Both functions lock the weak pointer for the length of one call. Once the session is gone
    // they get null: connections returns an empty cache, and connect finds no factory and fails
    // with NOT_LOGGED_IN.
    const std::weak_ptr<SessionInterface> weak = session;
    RpcSessionAccess access;
    access.connections = [weak] { return cacheOf(weak.lock()); };
    access.connect = [weak](const std::string& host, std::shared_ptr<UTelvoLink>& link, int& error) {
        return connectDevice(weak.lock(), host, link, error);
    };
    return access;
}

}  // namespace telvo
