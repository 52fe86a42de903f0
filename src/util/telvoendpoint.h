#pragma once

// The peer at the other end of a packet: a UDP address (optionally tied to the channel it came in
// on), a TCP address, or a WebSocket connection with its channel. A copyable value that owns one
// kind object; the channel and the connection are only referenced weakly.
//
// The asio endpoint types are only declared here so that this widely included header stays light;
// code that builds or reads them includes <boost/asio/ip/udp.hpp> / <boost/asio/ip/tcp.hpp>.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace boost {
namespace asio {
namespace ip {
class udp;
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace asio
}  // namespace boost

class NetworkChannel;

namespace telvo {

class WebsocketConnection;

using UdpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;
using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

namespace endpoint {
class Base;
}

class Endpoint {
public:
    Endpoint();
    explicit Endpoint(const UdpEndpoint& udp);
    Endpoint(const UdpEndpoint& udp, boost::weak_ptr<NetworkChannel> channel);
    Endpoint(boost::weak_ptr<WebsocketConnection> connection, boost::weak_ptr<NetworkChannel> channel);
    explicit Endpoint(const TcpEndpoint& tcp);
    Endpoint(const Endpoint& other);
    Endpoint(Endpoint&& other) noexcept;
    // An equal source leaves the target as it is (it keeps its own channel reference).
    Endpoint& operator=(const Endpoint& other);
    Endpoint& operator=(Endpoint&& other) noexcept;
    virtual ~Endpoint();

    bool isEmpty() const { return kind_ == nullptr; }
    const endpoint::Base* base() const { return kind_.get(); }
    std::unique_ptr<endpoint::Base> copy() const;

    // 0.0.0.0:0 for an empty endpoint.
    UdpEndpoint endpointUdp() const;
    TcpEndpoint endpointTcp() const;
    // Resolved at the call; empty once the object is gone.
    boost::shared_ptr<WebsocketConnection> websocketConnection() const;
    boost::shared_ptr<NetworkChannel> channel() const;
    uint16_t port() const;
    // The address text without the kind ("" for empty and WebSocket endpoints).
    std::string toString() const;

    // Equality and order agree: a == b exactly when neither a < b nor b < a, so sets and maps
    // keyed by endpoints hold one entry per equal endpoint.
    // - Empty endpoints are equal to each other and order before every other endpoint; then UDP,
    //   TCP and WebSocket endpoints in this order. Kinds never equal each other.
    // - UDP and TCP: by address family, address bytes, IPv6 scope id and port (numerically); the
    //   channel of a UDP endpoint takes no part.
    // - WebSocket: by the identity of the referenced connection, then of the channel, as they
    //   were when the endpoint was made, not by what they resolve to now. An endpoint whose
    //   connection is gone stays equal to its copies and unequal to endpoints of other
    //   connections (gone or not); endpoints made from references never set are all equal.
    bool operator==(const Endpoint& other) const;
    bool operator!=(const Endpoint& other) const { return !(*this == other); }
    bool operator<(const Endpoint& other) const;

    // Changes the address of a UDP endpoint; turns an empty one into UDP without channel.
    void setEndpoint(const UdpEndpoint& udp);

    // "Udp:<addr>", "Tcp:<addr>", "websocket: ", or nothing for an empty endpoint.
    static std::ostream& print(std::ostream& os, const Endpoint& ep);
    static std::ostream& print_impl(std::ostream& os, const Endpoint& ep);

private:
    std::unique_ptr<endpoint::Base> kind_;
};

inline std::ostream& operator<<(std::ostream& os, const Endpoint& ep) {
    return Endpoint::print(os, ep);
}

}  // namespace telvo
