#pragma once

// What device requests use of a session: its cache of device connections, kept in the session's
// device-connection slot so that closing the session lets them go, and connects that run through
// the connection factory on the session's client peer.

#include <memory>
#include <string>

#include "app/client/impl/utelvo/rpc_invoker.h"

class AbstractConnection;

namespace telvo {

class SessionInterface;

class ConnectionFactory;
class UTelvoLink;
class UTelvoConnectionManagerInterface;

// A new connection to the device through the session's connection factory (not cached): false
// with the event code when the session is not logged in or the connect failed.
bool connectDevice(const std::shared_ptr<SessionInterface>& session, const std::string& host,
                   std::shared_ptr<UTelvoLink>& link, int& error);
// The connection factory of a logged-in session (its connects can be aborted from another
// thread); empty otherwise.
std::shared_ptr<ConnectionFactory> sessionConnectionFactory(const std::shared_ptr<SessionInterface>& session);
// The connection as device requests and streams use it.
std::shared_ptr<UTelvoLink> deviceLinkOf(std::shared_ptr<AbstractConnection> connection);

// The session's device-connection cache when it has one; none is made for the asking.
std::shared_ptr<UTelvoConnectionManagerInterface> existingConnectionCache(const std::shared_ptr<SessionInterface>& session);

// Holds the session weakly: a call that outlives its session fails as not logged in.
RpcSessionAccess deviceRequestAccess(const std::shared_ptr<SessionInterface>& session);

}  // namespace telvo
