#pragma once

// Event codes the tunnels report (their names and texts are in the event table).

namespace telvo {
namespace tunnel_event {
constexpr int TUNNEL_COULD_NOT_START = 2000017;
constexpr int PORT_ALREADY_IN_USE = 2000018;
// A connection was made, but to a peer that is not a micro device: it carries no streams.
constexpr int UNSUPPORTED_OBJECT_TYPE = 2000044;
constexpr int NO_NETWORK = 2000048;
constexpr int NO_INTERNET_ACCESS = 2000049;
}  // namespace tunnel_event
}  // namespace telvo
