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
    // Whether `alternate`, named by `server` as its CHANGED-ADDRESS / OTHER-ADDRESS, is worth one
    // probe that may show it to be that server's: same family, a unicast address other than the
    // server's and a port other than the server's, on loopback only when the server is. Passing
    // proves nothing; confirmsAlternate() decides on the probe's answer.
    static bool alternateCandidate(const boost::asio::ip::udp::endpoint& server,
                                   const boost::asio::ip::udp::endpoint& alternate);
    // Whether the answer to a plain Binding Request sent to `alternate` shows it to be the second
    // address of `server`: a success response from `alternate` itself, with a mapped address, whose
    // own other address lies in the server's grid of two addresses by two ports (the server's and
    // the alternate's address, with the server's or the alternate's port) and is not `alternate`.
    // A host that is not that server's does not answer so.
    static bool confirmsAlternate(const boost::asio::ip::udp::endpoint& server,
                                  const boost::asio::ip::udp::endpoint& alternate,
                                  const boost::asio::ip::udp::endpoint& sender, const StunMessage& answer);

    // Keeps the encoded bytes alive until the send completes; the handler gets the send's code.
    static void asyncSendStunRequest(udp::socket& socket, const boost::asio::ip::udp::endpoint& destination,
                                     const StunMessage& message, SendHandler handler);
    // Receives one datagram. The handler gets the receive error, or success with the sender and
    // the message, or success with nothing for a datagram too short to be a STUN message.
    static void recvStunPacket(udp::socket& socket, ResponseHandler handler);
};

}  // namespace stun
}  // namespace telvo
