#pragma once

// A peer's address-exchange data: its private (local) UDP endpoint, its global (NAT-mapped) UDP
// endpoint and one byte of NAT type (low nibble) and flags.

#include <cstdint>
#include <iosfwd>
#include <string>

// Only the endpoint template: the protocol class stays declared, which keeps the socket and
// resolver machinery out of the many files that carry this value.
#include <boost/asio/ip/basic_endpoint.hpp>

#include "util/buffer.h"
#include "util/telvoendpoint.h"

namespace Json {
class Value;
}

namespace telvo {

class IPXdata {
public:
    using UdpEndpoint = telvo::UdpEndpoint;

    static constexpr uint8_t typeMask = 0x0F;
    static constexpr uint8_t flagAsync = 0x20;
    static constexpr uint8_t flagNoRendezvous = 0x80;
    static constexpr unsigned wireSize = 13;

    // 0.0.0.0:0 twice, type 0.
    IPXdata();
    IPXdata(const UdpEndpoint& privateEndpoint, const UdpEndpoint& globalEndpoint, uint8_t type);

    void setType(uint8_t type) { type_ = type; }
    void setNoRendezvous() { type_ |= flagNoRendezvous; }
    void setAsync() { type_ |= flagAsync; }
    const UdpEndpoint& Private() const { return private_; }
    const UdpEndpoint& Global() const { return global_; }
    void updateGlobalEndpoint(const UdpEndpoint& global) { global_ = global; }
    // The whole byte, flags included.
    uint8_t typeNAT() const { return type_; }
    // The name of the low nibble ("?" for 9 to 15).
    std::string natTypeAsString() const;
    // {"private": {"addr", "port"}, "global": {...}}; the type byte is not part of it.
    Json::Value toJson() const;

    // The 13-byte wire form: private IPv4 address and port, global address and port, type byte.
    // Only IPv4 travels: a mapped or compatible IPv6 address as its IPv4 form (:: as 0.0.0.0);
    // an endpoint without an IPv4 form (::1 and every other IPv6 address) is logged as an error
    // and sent as 0.0.0.0:0, the value receivers treat as no endpoint. False (nothing written)
    // when it does not fit.
    bool encode(OBuffer& out) const;
    // False (nothing read, value unchanged) when fewer than 13 bytes remain.
    bool decode(const IBuffer& in);

    bool operator==(const IPXdata& o) const {
        return private_ == o.private_ && global_ == o.global_ && type_ == o.type_;
    }

private:
    UdpEndpoint private_;
    UdpEndpoint global_;
    uint8_t type_;
};

// "private/global: <private>/<global>/<type name>[ no-rendez-vous][ cp-async]"
std::ostream& operator<<(std::ostream& os, const IPXdata& data);

}  // namespace telvo
