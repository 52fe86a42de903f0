#include "util/ipxdata.h"

#include <json/value.h>

#include <algorithm>
#include <ostream>

#include <boost/asio/ip/udp.hpp>

namespace telvo {

namespace {

namespace ip = boost::asio::ip;

const char* const natTypeNames[] = {"Unknown", "Failure", "Open",     "Blocked", "ConeNAT",
                                    "RstrcNAT", "PortRNAT", "SymNAT", "Firewall"};

Json::Value endpointJson(const IPXdata::UdpEndpoint& ep) {
    Json::Value v(Json::objectValue);
    v["addr"] = ep.address().to_string();
    v["port"] = ep.port();
    return v;
}

ip::address_v4 wireAddress(const ip::address& address) {
    if (address.is_v4()) return address.to_v4();
    const ip::address_v6 v6 = address.to_v6();
    const ip::address_v6::bytes_type b = v6.to_bytes();
    const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
    if (v6.is_v4_mapped() || compatible) {
        return ip::address_v4(ip::address_v4::bytes_type{{b[12], b[13], b[14], b[15]}});
    }
    return ip::address_v4::any();
}

}  // namespace

IPXdata::IPXdata()
    : private_(ip::address_v4::any(), 0), global_(ip::address_v4::any(), 0), type_(0) {}

IPXdata::IPXdata(const UdpEndpoint& privateEndpoint, const UdpEndpoint& globalEndpoint, uint8_t type)
    : private_(privateEndpoint), global_(globalEndpoint), type_(type) {}

std::string IPXdata::natTypeAsString() const {
    const unsigned nat = type_ & typeMask;
    return nat < sizeof(natTypeNames) / sizeof(natTypeNames[0]) ? natTypeNames[nat] : "?";
}

Json::Value IPXdata::toJson() const {
    Json::Value v(Json::objectValue);
    v["private"] = endpointJson(private_);
    v["global"] = endpointJson(global_);
    return v;
}

bool IPXdata::encode(OBuffer& out) const {
    if (out.free() < wireSize) return false;
    out.write(wireAddress(private_.address()).to_uint());
    out.write(private_.port());
    out.write(wireAddress(global_.address()).to_uint());
    out.write(global_.port());
    out.write(type_);
    return true;
}

bool IPXdata::decode(const IBuffer& in) {
    if (in.free() < wireSize) return false;
    uint32_t privateAddress = 0, globalAddress = 0;
    uint16_t privatePort = 0, globalPort = 0;
    uint8_t type = 0;
    in.read(privateAddress);
    in.read(privatePort);
    in.read(globalAddress);
    in.read(globalPort);
    in.read(type);
    private_ = UdpEndpoint(ip::address_v4(privateAddress), privatePort);
    global_ = UdpEndpoint(ip::address_v4(globalAddress), globalPort);
    type_ = type;
    return true;
}

std::ostream& operator<<(std::ostream& os, const IPXdata& data) {
    os << "private/global: " << data.Private() << "/" << data.Global() << "/" << data.natTypeAsString();
    if (data.typeNAT() & IPXdata::flagNoRendezvous) os << " no-rendez-vous";
    if (data.typeNAT() & IPXdata::flagAsync) os << " cp-async";
    return os;
}

}  // namespace telvo
