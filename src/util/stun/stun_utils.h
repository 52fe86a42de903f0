#pragma once

// Address lookups in STUN answers, and the two functions that put one STUN message on a UDP
// socket and take one datagram off it.

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "util/stun/stun_protocol.h"

namespace telvo {
namespace udp {
class socket;
}

namespace stun {

using StunAnswer = std::optional<std::pair<boost::asio::ip::udp::endpoint, StunMessage>>;
using ResponseHandler = std::function<void(const boost::system::error_code&, const StunAnswer&)>;
using SendHandler = std::function<void(const boost::system::error_code&)>;

// The unset endpoint: IPv4 0.0.0.0 port 0 means "not known".
inline boost::asio::ip::udp::endpoint unsetEndpoint() {
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

struct StunUtils {
    static std::optional<boost::asio::ip::udp::endpoint> getMappedAddress(const StunMessage& message);
    static std::optional<boost::asio::ip::udp::endpoint> getXorMappedAddress(const StunMessage& message);
    // CHANGED-ADDRESS when present (empty when it cannot be parsed), else OTHER-ADDRESS.
    static std::optional<boost::asio::ip::udp::endpoint> getChangedAddress(const StunMessage& message);
    // MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS for a server that sends only that one.
    static std::optional<boost::asio::ip::udp::endpoint> getAnyMappedAddress(const StunMessage& message);

    // The address itself, or nothing when its family differs from `request`'s: an IPv4 exchange
    // cannot have learnt an IPv6 mapping, so such an answer is lying.
    static std::optional<boost::asio::ip::udp::endpoint> ofFamily(
        const std::optional<boost::asio::ip::udp::endpoint>& address, const boost::asio::ip::udp::endpoint& request);
    // Whether `alternate` can be the second address of `server` that a server with two addresses
    // announces (CHANGED-ADDRESS / OTHER-ADDRESS): same family, a unicast address other than the
    // server's and a port other than the server's, on loopback only when the server is. Anything
    // else is not probed: the answer could otherwise aim the probes at an unrelated host.
    static bool plausibleAlternate(const boost::asio::ip::udp::endpoint& server,
                                   const boost::asio::ip::udp::endpoint& alternate);

    // Keeps the encoded bytes alive until the send completes; the handler gets the send's code.
    static void asyncSendStunRequest(udp::socket& socket, const boost::asio::ip::udp::endpoint& destination,
                                     const StunMessage& message, SendHandler handler);
    // Receives one datagram. The handler gets the receive error, or success with the sender and
    // the message, or success with nothing for a datagram too short to be a STUN message.
    static void recvStunPacket(udp::socket& socket, ResponseHandler handler);
};

}  // namespace stun
}  // namespace telvo
