#include "util/ipxdata.h"

#include <json/value.h>

#include <algorithm>
#include <ostream>

#include <boost/asio/ip/udp.hpp>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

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

// The IPv4 form of an address, if it has one: an IPv4 address, an IPv4-mapped IPv6 address, or an
// IPv4-compatible one (::a.b.c.d). The unspecified address :: is 0.0.0.0; the loopback ::1 only
// looks compatible and has no IPv4 form.
bool ipv4Form(const ip::address& address, ip::address_v4& v4) {
    if (address.is_v4()) {
        v4 = address.to_v4();
        return true;
    }
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback()) return false;
    const ip::address_v6::bytes_type b = v6.to_bytes();
    const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
    if (!v6.is_v4_mapped() && !compatible) return false;
    v4 = ip::address_v4(ip::address_v4::bytes_type{{b[12], b[13], b[14], b[15]}});
    return true;
}

// An endpoint the wire cannot carry goes as 0.0.0.0 with port 0, which receivers take as no
// endpoint at all: any made-up IPv4 address would send the peer's packets somewhere else, and
// 0.0.0.0 with the real port would reach the peer's own host.
void writeEndpoint(OBuffer& out, const IPXdata::UdpEndpoint& endpoint, const char* which) {
    ip::address_v4 v4;
    uint16_t port = endpoint.port();
    if (!ipv4Form(endpoint.address(), v4)) {
        TLOG_ERROR << "The " << which << " endpoint " << endpoint
                   << " has no IPv4 form; it is sent as no endpoint (0.0.0.0:0)";
        v4 = ip::address_v4::any();
        port = 0;
    }
    out.write(v4.to_uint());
    out.write(port);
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
    writeEndpoint(out, private_, "private");
    writeEndpoint(out, global_, "global");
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
