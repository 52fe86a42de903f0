#pragma once

// A session's pool of device connections for data streams: tunnels and the stream API share one
// connection per device host name, and only one connect per host runs at a time. Only
// connections to micro devices are pooled and handed out. Kept in the session's tunnel slot.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/session/session_interface.h"

namespace telvo {

class ConnectionFactory;
class UTelvoLink;

class UTelvoTunnelManager : public SessionManager {
public:
    // The factory that connects for a session (empty when it is not logged in); the default is
    // the session's connection factory. Tests give their own.
    using MakeFactory = std::function<std::shared_ptr<ConnectionFactory>(const std::shared_ptr<SessionInterface>&)>;

    UTelvoTunnelManager();
    explicit UTelvoTunnelManager(MakeFactory makeFactory);

    // The session's pool, made on first request; empty without a session.
    static std::shared_ptr<UTelvoTunnelManager> of(const std::shared_ptr<SessionInterface>& session);

    // An open micro-device connection: the pooled one, or a new one (pooled). Empty on failure,
    // with the event code in `error`.
    std::shared_ptr<UTelvoLink> getOrCreateConnection(const std::string& host,
                                                      const std::shared_ptr<SessionInterface>& session, int& error);
    // The pooled connection when it is open; a closed one is dropped.
    std::shared_ptr<UTelvoLink> getConnection(const std::string& host);
    void addConnection(const std::string& host, const std::shared_ptr<UTelvoLink>& connection);
    void removeConnection(const std::string& host);
    // Aborts the connect to the host that is running now, if any: its caller gets no connection.
    void abortConnect(const std::string& host);

    // SessionManager
    void clear() override;
    bool connectionKind(const std::string& deviceHost, int& kind) override;

private:
    const MakeFactory makeFactory_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<UTelvoLink>> connections_;
    std::map<std::string, std::shared_ptr<std::mutex>> hostLocks_;
    // The factory of the connect running for a host.
    std::map<std::string, std::shared_ptr<ConnectionFactory>> connecting_;
};

}  // namespace telvo
