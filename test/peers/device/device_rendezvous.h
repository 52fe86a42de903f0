#pragma once

// The device's part in a client's hole punching: a probe (step 0) from the client is answered
// with step 1 to its sender, as a device that hears the client does; the client then takes that
// path. Answers and later steps need no state on the device.

#include <vector>

#include "peers/common/udp_peer_loop.h"

namespace telvo::peers {

// True when the datagram is a rendezvous packet (taken); a probe's answer is added to `out`.
bool answerRendezvous(const Bytes& bytes, const UdpEndpoint& from, std::vector<Datagram>& out);

}  // namespace telvo::peers
