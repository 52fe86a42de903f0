#pragma once

// The client side of the basestation handshake over a real UDP socket, as a test drives it:
// each request is sent, and resent on the context's schedule until an answer is accepted or
// the schedule is exhausted.

#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "comm/handshake/facadecontext_cp_sp.h"

namespace telvo {
class CertificateRootStore;
}

namespace telvo::peers {

struct UdpHandshakeResult {
    int state = 0;             // the context's final state
    uint32_t notifyCode = 0;   // when it ended in its error state
    unsigned sends = 0;        // datagrams sent, retransmissions included
};

UdpHandshakeResult runUdpHandshake(FacadeContextCP_SP& context, const boost::asio::ip::udp::endpoint& basestation,
                                   const std::string& deviceId, const CertificateRootStore& roots);

}  // namespace telvo::peers
