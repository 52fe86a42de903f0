#pragma once

// The snapshot of one NAT analysis, copied out of the STUN client for the statistics report and
// printed as the report of the probe pages.

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>

#include <boost/asio/ip/udp.hpp>

#include "util/stun/stun_nat64.h"
#include "util/stun/stun_types.h"

namespace telvo {
namespace stun {

struct StunResult {
    typedef boost::asio::ip::udp::endpoint endpoint_t;

    Nat64TestResult nat64;
    StunFilteringType filteringType = StunFilteringType::PENDING;
    StunMappingType mappingType = StunMappingType::BLOCKED;
    // Empty when the analysis could not tell.
    std::optional<bool> missingRouterFirewall;
    bool portPreserving = false;
    bool hairpin = false;
    bool genericNatAlg = false;
    bool globalIpChanges = false;
    // Default endpoints are the unset IPv4 0.0.0.0:0.
    endpoint_t localAddress;
    endpoint_t mappedAddress;
    endpoint_t mappedAddressChangedAddress;
    endpoint_t mappedAddressChangedPort;
    int32_t dnsLatency = 0;  // ms
    int32_t udpLatency = 0;  // ms
    std::set<endpoint_t> knownStunServers;
    endpoint_t fastestStunServer;
    // Whether any server answered at all: an analysis may also be BLOCKED because the answers
    // that came could not be proven to show this client's mapping.
    bool serverAnswered = false;

    // The NAT64 classification carried in statistics.
    Nat64Type nat64Type() const {
        if (!nat64.present) return Nat64Type::NOT_PRESENT;
        return nat64.prefixPredictable ? Nat64Type::PREDICTABLE : Nat64Type::UNPREDICTABLE;
    }
};

// The report: one flushed line per fact; the defect-firewall value is not part of it. A BLOCKED
// analysis in which no server answered says so, rather than claim an examination the unset
// addresses below would contradict; one whose answers proved no mapping was examined.
inline std::ostream& operator<<(std::ostream& os, const StunResult& r) {
    if (r.mappingType == StunMappingType::BLOCKED && !r.serverAnswered)
        os << "The STUN server did not answer: the client is not P2P enabled (is UDP blocked?)" << std::endl;
    else if (r.mappingType == StunMappingType::BLOCKED)
        os << "STUN client was examined with success but is not P2P enabled (is UDP blocked?)" << std::endl;
    else
        os << "STUN client was examined with success and is P2P enabled" << std::endl;
    os << "Known STUN servers: " << std::endl;
    for (const auto& server : r.knownStunServers) os << " - " << server << std::endl;
    os << "Fastest responding STUN server : " << r.fastestStunServer << std::endl;
    os << "DNS latency         : " << static_cast<uint32_t>(r.dnsLatency) << "ms" << std::endl;
    os << "UDP latency         : " << static_cast<uint32_t>(r.udpLatency) << "ms" << std::endl;
    os << "Stun mapping type   : " << r.mappingType << std::endl;
    os << "Stun filtering type : " << r.filteringType << std::endl;
    os << "Hairpin             : " << r.hairpin << std::endl;
    os << "Generic nat alg     : " << r.genericNatAlg << std::endl;
    os << "Port preserving nat : " << r.portPreserving << std::endl;
    os << "Global IP Changes   : " << r.globalIpChanges << std::endl;
    os << "Local address                  : " << r.localAddress << std::endl;
    os << "Mapped address                 : " << r.mappedAddress << std::endl;
    os << "Mapped address changed address : " << r.mappedAddressChangedAddress << std::endl;
    os << "Mapped address changed port    : " << r.mappedAddressChangedPort << std::endl;
    os << r.nat64 << std::endl;
    return os;
}

}  // namespace stun
}  // namespace telvo
