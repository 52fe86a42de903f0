// Arbitrary bytes as a received STUN datagram: decoding and every address lookup must never
// crash or read past the end; whatever decodes must encode again.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "util/stun/stun_protocol.h"
#include "util/stun/stun_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace telvo::stun;
    StunMessage message;
    if (!message.decode(data, size)) return 0;
    std::ostringstream out;
    if (const auto a = StunUtils::getMappedAddress(message)) out << *a;
    if (const auto a = StunUtils::getXorMappedAddress(message)) out << *a;
    if (const auto a = StunUtils::getChangedAddress(message)) out << *a;
    if (const auto a = StunUtils::getAnyMappedAddress(message)) out << *a;
    for (const auto& attribute : message.attributes) {
        if (const auto a = StunAttributeAddress::parse(attribute)) out << *a;
        if (const auto a = StunAttributeXorAddress::parse(attribute, message)) out << *a;
    }
    // What the analysis does with an answer's addresses before it probes or keeps any of them.
    const boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("192.0.2.1"), 3478);
    const boost::asio::ip::udp::endpoint alternate(boost::asio::ip::make_address("192.0.2.2"), 3479);
    if (const auto changed = StunUtils::getChangedAddress(message))
        out << StunUtils::alternateCandidate(server, *changed);
    out << StunUtils::confirmsAlternate(server, alternate, alternate, message);
    if (const auto mapped = StunUtils::ofFamily(StunUtils::getAnyMappedAddress(message), server)) {
        if (!mapped->address().is_v4()) __builtin_trap();
    }
    out << message.transactionId;
    StunMessage again;
    if (!again.decode(message.encode())) __builtin_trap();
    if (again.attributes.size() != message.attributes.size()) __builtin_trap();
    return 0;
}
