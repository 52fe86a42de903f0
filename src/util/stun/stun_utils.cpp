#include "util/stun/stun_utils.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/log.h"
#include "framework/telvo_udp_socket.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

using boost::asio::ip::udp;

std::optional<udp::endpoint> StunUtils::getMappedAddress(const StunMessage& message) {
    const auto a = message.findAttribute(kAttrMappedAddress);
    if (!a) return std::nullopt;
    return StunAttributeAddress::parse(*a);
}

std::optional<udp::endpoint> StunUtils::getXorMappedAddress(const StunMessage& message) {
    const auto a = message.findAttribute(kAttrXorMappedAddress);
    if (!a) return std::nullopt;
    return StunAttributeXorAddress::parse(*a, message);
}

std::optional<udp::endpoint> StunUtils::getChangedAddress(const StunMessage& message) {
    if (const auto a = message.findAttribute(kAttrChangedAddress)) return StunAttributeAddress::parse(*a);
    if (const auto a = message.findAttribute(kAttrOtherAddress)) return StunAttributeAddress::parse(*a);
    return std::nullopt;
}

std::optional<udp::endpoint> StunUtils::getAnyMappedAddress(const StunMessage& message) {
    if (auto plain = getMappedAddress(message)) return plain;
    return getXorMappedAddress(message);
}

void StunUtils::asyncSendStunRequest(telvo::udp::socket& socket, const udp::endpoint& destination,
                                     const StunMessage& message, SendHandler handler) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(message.encode());
    socket.async_send_to(boost::asio::buffer(*bytes), destination,
                         [bytes, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
                             if (handler) handler(ec);
                         });
}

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
                handler(ec, std::nullopt);
                return;
            }
            if (message.truncated()) {
                TLOG_DEBUG << "stun packet from " << packet->sender << " ends inside an attribute; it is dropped";
            }
            handler(ec, std::make_pair(packet->sender, std::move(message)));
        });
}

}  // namespace telvo::stun
