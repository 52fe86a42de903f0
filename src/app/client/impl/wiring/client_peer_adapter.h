#pragma once

// The running client peer as a session sees it: the session's narrow view (login, keys,
// basestation pairs, stop) forwarded to the event-core application, and the connect side handed
// to the connection factory.

#include "app/client/impl/session/session_client_peer.h"

namespace telvo {

// The client peer a login makes when no other maker was registered (tests register fakes).
ClientPeerFactory defaultClientPeerFactory();

}  // namespace telvo
