/*
 * Keeps a message's UDP peer as an address and port only: whatever endpoint is set, its channel is
 * dropped, and getEndpoint() builds a new endpoint without one.
 */
#include "framework/udpmessage.h"

#include <boost/asio/ip/udp.hpp>

#include "base/log.h"

TELVO_LOG_MODULE(MESSAGE);

UDPMessage::UDPMessage(const AutomataId& target, const AutomataId& zink)
    : Message(target, zink), endpoint_(telvo::UdpEndpoint(boost::asio::ip::address_v4::any(), 0)) {}

UDPMessage::~UDPMessage() = default;

void UDPMessage::printCompact(std::ostream&) {}

telvo::Endpoint UDPMessage::getEndpoint() { return telvo::Endpoint(endpoint_.endpointUdp()); }

void UDPMessage::setEndpoint(const telvo::Endpoint& endpoint) { setEndpoint(endpoint.endpointUdp()); }

void UDPMessage::setEndpoint(const telvo::UdpEndpoint& endpoint) { endpoint_ = telvo::Endpoint(endpoint); }

telvo::UdpEndpoint UDPMessage::getUdpEndpoint() const { return endpoint_.endpointUdp(); }

bool UDPMessage::endPointEquals(const telvo::Endpoint& endpoint) const {
    const telvo::UdpEndpoint mine = endpoint_.endpointUdp();
    const telvo::UdpEndpoint other = endpoint.endpointUdp();
    // The family is compared first because to_v4() and to_v6() throw on an address of the other
    // family. An IPv4-mapped IPv6 address therefore never equals its plain IPv4 form.
    if (mine.address().is_v4() != other.address().is_v4() || mine.port() != other.port()) return false;
    if (mine.address().is_v4()) return mine.address().to_v4() == other.address().to_v4();
    // address_v6 equality includes the scope id.
    return mine.address().to_v6() == other.address().to_v6();
}
