/*
 * Implements the endpoint value as a thin shell around one owned kind object, which may be absent.
 * Calls are forwarded to that object, and an empty endpoint answers with a neutral value instead.
 * Copying clones the object, so two endpoints never share one. Comparison settles emptiness first,
 * then the rank of the kinds, and only then asks the kind itself.
 */
#include "util/telvoendpoint.h"


#include "util/telvoendpoint_impl.h"

namespace telvo {

namespace endpoint {

UdpEndpoint Websocket::endpointUdp() const {
    return UdpEndpoint(boost::asio::ip::address_v4::any(), 0);
}

TcpEndpoint Websocket::endpointTcp() const {
    return TcpEndpoint(boost::asio::ip::address_v4::any(), 0);
}

// Equality and order both go by the identity of the referenced objects (their control blocks),
// never by what the references resolve to now: that stays the same while the endpoint is a map
// key, also after the objects go away, and two endpoints are equal exactly when neither orders
// first. Endpoints made from references that were never set are all alike.
bool Websocket::isEqual(const Base& other) const {
    // The class check must come first, because lessSameClass casts its argument without testing
    // it.
    return isSameClass(other) && !lessSameClass(other) &&
           !static_cast<const Websocket&>(other).lessSameClass(*this);
}

bool Websocket::lessSameClass(const Base& other) const {
    const Websocket& o = static_cast<const Websocket&>(other);
    if (connection_.owner_before(o.connection_)) return true;
    if (o.connection_.owner_before(connection_)) return false;
    // Reached only when both refer to the same connection; the channel then breaks the tie.
    return channel_.owner_before(o.channel_);
}

std::ostream& Websocket::print(std::ostream& os) const {
    return os << "websocket: ";
}

}  // namespace endpoint

Endpoint::Endpoint() = default;

Endpoint::Endpoint(const UdpEndpoint& udp) : kind_(std::make_unique<endpoint::Udp>(udp)) {}

Endpoint::Endpoint(const UdpEndpoint& udp, boost::weak_ptr<NetworkChannel> channel)
    : kind_(std::make_unique<endpoint::Udp>(udp, std::move(channel))) {}

Endpoint::Endpoint(boost::weak_ptr<WebsocketConnection> connection,
                   boost::weak_ptr<NetworkChannel> channel)
    : kind_(std::make_unique<endpoint::Websocket>(std::move(connection), std::move(channel))) {}

Endpoint::Endpoint(const TcpEndpoint& tcp) : kind_(std::make_unique<endpoint::Tcp>(tcp)) {}

Endpoint::Endpoint(const Endpoint& other) : kind_(other.copy()) {}

// Leaves the source empty, since moving a unique_ptr sets it to null.
Endpoint::Endpoint(Endpoint&& other) noexcept : kind_(std::move(other.kind_)) {}

Endpoint& Endpoint::operator=(const Endpoint& other) {
    if (!(other == *this)) kind_ = other.copy();
    return *this;
}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    // When the two are equal nothing moves, so the source keeps its kind object; do not count on
    // it being empty afterwards.
    if (!(other == *this)) kind_ = std::move(other.kind_);
    return *this;
}

Endpoint::~Endpoint() = default;

std::unique_ptr<endpoint::Base> Endpoint::copy() const {
    return kind_ ? kind_->copy() : nullptr;
}

UdpEndpoint Endpoint::endpointUdp() const {
    return kind_ ? kind_->endpointUdp() : UdpEndpoint(boost::asio::ip::address_v4::any(), 0);
}

TcpEndpoint Endpoint::endpointTcp() const {
    return kind_ ? kind_->endpointTcp() : TcpEndpoint(boost::asio::ip::address_v4::any(), 0);
}

boost::shared_ptr<WebsocketConnection> Endpoint::websocketConnection() const {
    return kind_ ? kind_->websocketConnection() : boost::shared_ptr<WebsocketConnection>();
}

boost::shared_ptr<NetworkChannel> Endpoint::channel() const {
    return kind_ ? kind_->channel() : boost::shared_ptr<NetworkChannel>();
}

uint16_t Endpoint::port() const {
    return kind_ ? kind_->port() : 0;
}

std::string Endpoint::toString() const {
    return kind_ ? kind_->toString() : std::string();
}

bool Endpoint::operator==(const Endpoint& other) const {
    // Two empty endpoints are equal, an empty and a filled one are not. Past this line both
    // pointers can be dereferenced.
    if (!kind_ || !other.kind_) return !kind_ && !other.kind_;
    return other.kind_->isEqual(*kind_);
}

bool Endpoint::operator<(const Endpoint& other) const {
    // Tested before kind_, so that two empty endpoints give false both ways, as a strict order
    // requires.
    if (!other.kind_) return false;
    if (!kind_) return true;
    const int rank = kind_->rank();
    const int otherRank = other.kind_->rank();
    // Different ranks must be settled here, because lessSameClass may be given only its own class.
    if (rank != otherRank) return rank < otherRank;
    return kind_->lessSameClass(*other.kind_);
}

void Endpoint::setEndpoint(const UdpEndpoint& udp) {
    if (kind_) {
        // Changes the existing object in place; a new Udp built from the address alone would have
        // no channel.
        kind_->setUpdEndpoint(udp);
    } else {
        kind_ = std::make_unique<endpoint::Udp>(udp);
    }
}

std::ostream& Endpoint::print(std::ostream& os, const Endpoint& ep) {
    return print_impl(os, ep);
}

std::ostream& Endpoint::print_impl(std::ostream& os, const Endpoint& ep) {
    return ep.kind_ ? ep.kind_->print(os) : os;
}

}  // namespace telvo
