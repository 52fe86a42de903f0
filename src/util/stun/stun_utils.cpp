/*
 * Reads addresses out of STUN answers, judges whether a server's claimed second address is
 * believable, and moves single messages through a UDP socket. The two alternate checks belong
 * together: alternateCandidate filters before a probe is sent, and confirmsAlternate examines the
 * answer to it. Sending and receiving are asynchronous, and their completion handlers own the
 * buffers. The functions keep no state between calls, so a caller that wants more than one
 * datagram must call recvStunPacket again.
 */
#include "util/stun/stun_utils.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/log.h"
#include "framework/telvo_udp_socket.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

using Udp = boost::asio::ip::udp;

std::optional<Udp::endpoint> StunUtils::getMappedAddress(const StunMessage& message) {
    const auto a = message.findAttribute(kAttrMappedAddress);
    if (!a) return std::nullopt;
    return StunAttributeAddress::parse(*a);
}

std::optional<Udp::endpoint> StunUtils::getXorMappedAddress(const StunMessage& message) {
    const auto a = message.findAttribute(kAttrXorMappedAddress);
    if (!a) return std::nullopt;
    return StunAttributeXorAddress::parse(*a, message);
}

std::optional<Udp::endpoint> StunUtils::getChangedAddress(const StunMessage& message) {
    if (const auto a = message.findAttribute(kAttrChangedAddress)) return StunAttributeAddress::parse(*a);
    // Tried only when CHANGED-ADDRESS is absent; one that is present but does not parse has
    // already ended the lookup above.
    if (const auto a = message.findAttribute(kAttrOtherAddress)) return StunAttributeAddress::parse(*a);
    return std::nullopt;
}

std::optional<Udp::endpoint> StunUtils::getAnyMappedAddress(const StunMessage& message) {
    // Unlike getChangedAddress, this falls through to the second attribute when the first is
    // present but cannot be parsed.
    if (auto plain = getMappedAddress(message)) return plain;
    return getXorMappedAddress(message);
}

std::optional<Udp::endpoint> StunUtils::ofFamily(const std::optional<Udp::endpoint>& address,
                                                const Udp::endpoint& request) {
    if (!address) return std::nullopt;
    if (address->address().is_v4() != request.address().is_v4()) {
        TLOG_ERROR << "STUN answer from " << request << " names " << *address
                   << ", an address of another family than the request's; it is ignored";
        return std::nullopt;
    }
    return address;
}

namespace {
bool unicast(const boost::asio::ip::address& a) {
    if (a.is_unspecified() || a.is_multicast()) return false;
    // The is_v4 test must stay first, since to_v4 throws for an IPv6 address.
    if (a.is_v4() && a.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
    return true;
}
}  // namespace

bool StunUtils::alternateCandidate(const Udp::endpoint& server, const Udp::endpoint& alternate) {
    const auto& s = server.address();
    const auto& a = alternate.address();
    // The loopback comparison refuses a mismatch in both directions. Address and port must both
    // differ: the server's address with a new port fails, and so does a new address with the
    // server's port.
    return s.is_v4() == a.is_v4() && unicast(a) && alternate.port() != 0 && a != s && alternate.port() != server.port() &&
           a.is_loopback() == s.is_loopback();
}

bool StunUtils::confirmsAlternate(const Udp::endpoint& server, const Udp::endpoint& alternate,
                                  const Udp::endpoint& sender, const StunMessage& answer) {
    if (sender != alternate || answer.messageType != kBindingSuccessResponse) return false;
    if (!ofFamily(getAnyMappedAddress(answer), alternate)) return false;
    const auto other = getChangedAddress(answer);
    // With server A:1 and alternate B:2, the answer may name A:1, A:2 or B:1. B:2 is refused here,
    // and C:1 fails the address test below.
    if (!other || *other == alternate) return false;
    const bool address = other->address() == server.address() || other->address() == alternate.address();
    const bool port = other->port() == server.port() || other->port() == alternate.port();
    return address && port;
}

void StunUtils::asyncSendStunRequest(telvo::udp::socket& socket, const Udp::endpoint& destination,
                                     const StunMessage& message, SendHandler handler) {
    // Encoded into a buffer of its own for each call, so overlapping sends share nothing and the
    // caller's message may go away once this returns.
    auto bytes = std::make_shared<std::vector<uint8_t>>(message.encode());
    socket.async_send_to(boost::asio::buffer(*bytes), destination,
                         [bytes, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
                             if (handler) handler(ec);
                         });
}

// The handler must not be empty, as it is called unchecked on every path. The shared packet holds
// both the buffer and the sender, which the receive fills in after this function has returned.
void StunUtils::recvStunPacket(telvo::udp::socket& socket, ResponseHandler handler) {
    auto packet = std::make_shared<StunPacket>();
    socket.async_receive_from(
        boost::asio::buffer(packet->buffer), packet->sender,
        [packet, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t length) {
            if (ec) {
                TLOG_TRACE << "Failed to received stun packet " << ec.message();
                handler(ec, std::nullopt);
                return;
            }
            TLOG_TRACE << "received stun packet length: " << length;
            StunMessage message;
            if (!message.decode(packet->buffer.data(), std::min(length, packet->buffer.size()))) {
                TLOG_ERROR << "Could not decode stun packet";
                // The code is success here, so StunSocket::packetReceived keeps listening; an
                // error would make it cancel the whole socket.
                handler(ec, std::nullopt);
                return;
            }
            if (message.truncated()) {
                // A copy cut short must not take the place of the whole answer that may follow.
                TLOG_DEBUG << "stun packet from " << packet->sender << " ends inside an attribute; it is dropped";
                handler(ec, std::nullopt);
                return;
            }
            handler(ec, std::make_pair(packet->sender, std::move(message)));
        });
}

}  // namespace telvo::stun
