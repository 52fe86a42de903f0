#pragma once

// What device requests use of a session: its cache of device connections, kept in the session's
// device-connection slot so that closing the session lets them go, and connects that run through
// the connection factory on the session's client peer.

#include <memory>

#include "app/client/impl/utelvo/rpc_invoker.h"

namespace telvo {

class SessionInterface;

// Holds the session weakly: a call that outlives its session fails as not logged in.
RpcSessionAccess deviceRequestAccess(const std::shared_ptr<SessionInterface>& session);

}  // namespace telvo
