#include "app/client/impl/proxy/utelvo_tunnel_manager.h"

#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/client/impl/wiring/device_connections.h"
#include "app/client/impl/proxy/tunnel_events.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

UTelvoTunnelManager::UTelvoTunnelManager() : UTelvoTunnelManager(MakeFactory(&sessionConnectionFactory)) {}

UTelvoTunnelManager::UTelvoTunnelManager(MakeFactory makeFactory) : makeFactory_(std::move(makeFactory)) {}

std::shared_ptr<UTelvoTunnelManager> UTelvoTunnelManager::of(const std::shared_ptr<SessionInterface>& session) {
    if (!session) return nullptr;
    return std::dynamic_pointer_cast<UTelvoTunnelManager>(
        session->manager(SessionManagerSlot::tunnels, [] { return std::make_shared<UTelvoTunnelManager>(); }));
}

std::shared_ptr<UTelvoLink> UTelvoTunnelManager::getOrCreateConnection(const std::string& host,
                                                                       const std::shared_ptr<SessionInterface>& session,
                                                                       int& error) {
    std::shared_ptr<std::mutex> hostLock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<std::mutex>& held = hostLocks_[host];
        if (!held) held = std::make_shared<std::mutex>();
        hostLock = held;
    }
    // One connect per host at a time: a caller that waited here finds the connection the other one pooled.
    std::lock_guard<std::mutex> serial(*hostLock);
    std::shared_ptr<UTelvoLink> pooled = getConnection(host);
    if (pooled) return pooled;
    const std::shared_ptr<ConnectionFactory> factory = makeFactory_(session);
    if (!factory) {
        error = Event::NOT_LOGGED_IN;
        TLOG_ERROR << "The baseConnection was closed.";
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connecting_[host] = factory;
    }
    std::shared_ptr<AbstractConnection> connection;
    const bool connected = factory->createConnectionToHost(connection, host, error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connecting_.erase(host);
    }
    const std::shared_ptr<UTelvoLink> made = connected ? deviceLinkOf(std::move(connection)) : nullptr;
    if (!made) {
        TLOG_ERROR << "The baseConnection was closed.";
        return nullptr;
    }
    if (!made->isOtherPeerMicroDevice()) {
        TLOG_ERROR << "Make a uTelvo stream on something not a utelvo connection";
        // The connect itself succeeded; the caller still learns why there is no connection.
        error = tunnel_event::UNSUPPORTED_OBJECT_TYPE;
        made->close();
        return nullptr;
    }
    addConnection(host, made);
    return made;
}

std::shared_ptr<UTelvoLink> UTelvoTunnelManager::getConnection(const std::string& host) {
    std::shared_ptr<UTelvoLink> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = connections_.find(host);
        if (it == connections_.end()) return nullptr;
        found = it->second;
    }
    // Asked without the pool mutex: a connection's state may take its own locks.
    if (found->isOpen()) return found;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(host);
    if (it != connections_.end() && it->second == found) {
        TLOG_TRACE << "Removing closed micro tunnel to " << host << " from cache";
        connections_.erase(it);
    }
    return nullptr;
}

void UTelvoTunnelManager::addConnection(const std::string& host, const std::shared_ptr<UTelvoLink>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[host] = connection;
    TLOG_TRACE << "Added micro tunnel to " << host << " to cache";
}

void UTelvoTunnelManager::removeConnection(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.erase(host) != 0) TLOG_TRACE << "Removing micro tunnel to " << host << " from cache";
}

void UTelvoTunnelManager::abortConnect(const std::string& host) {
    std::shared_ptr<ConnectionFactory> factory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = connecting_.find(host);
        if (it == connecting_.end()) return;
        factory = it->second;
    }
    TLOG_DEBUG << "Aborting the connect to " << host;
    factory->abortPendingConnectionRequests();
}

void UTelvoTunnelManager::clear() {
    std::map<std::string, std::shared_ptr<UTelvoLink>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(connections_);
    }
    for (auto& entry : gone) entry.second->close();
}

bool UTelvoTunnelManager::connectionKind(const std::string& deviceHost, int& kind) {
    const std::shared_ptr<UTelvoLink> connection = getConnection(deviceHost);
    if (!connection) return false;
    // The wrapper names the kind the way the device requests' cache does; it closes nothing that
    // someone else (the pool) still holds.
    kind = static_cast<int>(UTelvoGspConnection(connection).connectionType());
    return true;
}

}  // namespace telvo
