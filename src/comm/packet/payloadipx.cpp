/*
 * Builds, reads and prints the payloads that carry addresses and gateway details. Sending
 * constructors start ENCODABLE with the length already worked out; decoding ones start as
 * DECODE_ERROR and become DECODED only once the last field has been read. Each encoder writes its
 * fields in the order the matching decoder reads them, and on failure moves the buffer back to
 * where it began. PayloadGW reuses the endpoint coding of PayloadEP, while PayloadGWWS sends a URL
 * in place of the endpoint.
 */
#include "comm/packet/payloadipx.h"

#include <ostream>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "comm/packet/ipv4_form.h"
#include "util/buffer.h"
#include "util/util.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {
constexpr unsigned IPX_LENGTH = Payload::HEADER_LENGTH + IPXdata::wireSize;
// Four bytes of IPv4 address and two of port, as decodeEndpoint reads them.
constexpr unsigned EP_LENGTH = Payload::HEADER_LENGTH + 6;
constexpr unsigned GW_ID_LENGTH = 20;
constexpr unsigned GW_LENGTH = EP_LENGTH + 4 + GW_ID_LENGTH;
// Everything but the URL's characters: 2 for the string's length prefix, 4 for the TSI and 20 for
// the id. The sending constructor adds the URL size, so 30 characters give the header plus 56.
constexpr unsigned GWWS_FIXED = Payload::HEADER_LENGTH + 2 + 4 + GW_ID_LENGTH;

// The id must be whole: an empty one would leave the length field promising 20 bytes more.
bool writeGatewayId(OBuffer& out, const GatewayConnectionId& id) {
    const uint8_t* const start = out.getPos();
    // A successful write is not enough: the position must also have moved by exactly 20 bytes.
    // Otherwise the result is false and the calling encode takes back the whole payload.
    return out.write(id) && out.getPos() - start == GW_ID_LENGTH;
}

}  // namespace

// ---- IPX

PayloadIPX::PayloadIPX(const IPXdata& ipx, const uint8_t* extra, unsigned n)
    : Payload(IPX, 0, IPX_LENGTH + (extra ? n : 0), ENCODABLE), ipx_(ipx), extra_(extra, extra + (extra ? n : 0)) {}

// The extra bytes have no length of their own: whatever follows the exchange data in the body
// belongs to them, so the body must end where this payload ends.
PayloadIPX::PayloadIPX(const IBuffer& body) : Payload(IPX, 0, IPX_LENGTH, DECODE_ERROR) {
    // The exchange data travels as IPv4 only, so the endpoints come back as IPv4.
    if (!ipx_.decode(body) || !body.read(extra_, body.free())) {
        TLOG(LogMask::user1) << "Can't read IPX";
        return;
    }
    setState(DECODED);
}

bool PayloadIPX::getIPX(IPXdata& ipx, const uint8_t** extra, unsigned* extraLength) const {
    ipx = ipx_;
    // The pointer leads into this payload's own vector, so it must not outlive the payload.
    // Without extra bytes the caller gets null and 0.
    if (extra && extraLength) {
        *extra = extra_.empty() ? nullptr : extra_.data();
        *extraLength = static_cast<unsigned>(extra_.size());
    }
    return true;
}

bool PayloadIPX::encode(OBuffer& out) {
    // Remembered before the header goes out, so that a failure in a later field leaves no
    // half-written payload in the buffer.
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && ipx_.encode(out) && out.write(extra_)) return true;
    out.goBack(begin);
    return false;
}

void PayloadIPX::print(std::ostream& os) const {
    printHeader(os, "IPX");
    os << "IP's         : " << ipx_;
    if (extra_.empty()) {
        os << "\n";
        return;
    }
    // The extra bytes of a client's IPX are its key seed: only their count is ever shown.
    os << ", extra(" << extra_.size() << " bytes, not shown)\n";
}

// ---- EP

PayloadEP::PayloadEP(type_t type, uint8_t flags, unsigned length, const boost::asio::ip::address& address,
                     uint16_t port)
    : Payload(type, flags, length, ENCODABLE), address_(address), port_(port) {}

PayloadEP::PayloadEP(type_t type, uint8_t flags, unsigned length) : Payload(type, flags, length, DECODE_ERROR) {}

// An IPv6 endpoint is accepted here; whether it has an IPv4 form is decided only in
// encodeEndpoint.
PayloadEP::PayloadEP(const udp_endpoint& ep) : PayloadEP(EP, FLAG_OPTIONAL, EP_LENGTH, ep.address(), ep.port()) {}

PayloadEP::PayloadEP(const tcp_endpoint& ep) : PayloadEP(EP, FLAG_OPTIONAL, EP_LENGTH, ep.address(), ep.port()) {}

PayloadEP::PayloadEP(const IBuffer& body) : PayloadEP(EP, FLAG_OPTIONAL, EP_LENGTH) {
    if (decodeEndpoint(body)) setState(DECODED);
}

// Shared by EP and GW. It leaves the state alone because a GW still has its TSI and id to read
// after the endpoint.
bool PayloadEP::decodeEndpoint(const IBuffer& body) {
    uint32_t address = 0;
    if (!body.read(address) || !body.read(port_)) {
        TLOG(LogMask::user1) << "Can't read EP";
        return false;
    }
    // address_v4 takes the number in host order, so 0x7F000001 becomes 127.0.0.1.
    address_ = boost::asio::ip::address_v4(address);
    return true;
}

bool PayloadEP::encodeEndpoint(OBuffer& out) const {
    // Without an IPv4 form nothing is written and the result is false, which makes encode drop the
    // header it has just written.
    const auto v4 = ipv4Form(address_);
    return v4 && out.write(static_cast<uint32_t>(v4->to_uint())) && out.write(port_);
}

std::string PayloadEP::endpointText() const {
    std::ostringstream os;
    os << boost::asio::ip::tcp::endpoint(address_, port_);
    return os.str();
}

bool PayloadEP::getEP(tcp_endpoint& ep) const {
    ep = tcp_endpoint(address_, port_);
    return true;
}

bool PayloadEP::getEP(udp_endpoint& ep) const {
    ep = udp_endpoint(address_, port_);
    return true;
}

bool PayloadEP::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && encodeEndpoint(out)) return true;
    out.goBack(begin);
    return false;
}

void PayloadEP::print(std::ostream& os) const {
    printHeader(os, "EP");
    os << "endpoint     : " << endpointText() << "\n";
}

// ---- GW

PayloadGW::PayloadGW(const tcp_endpoint& gateway, uint32_t tsi, const GatewayConnectionId& id)
    : PayloadEP(GW, 0, GW_LENGTH, gateway.address(), gateway.port()), tsi_(tsi), id_(id) {}

PayloadGW::PayloadGW(const IBuffer& body) : PayloadEP(GW, 0, GW_LENGTH) {
    if (!decodeEndpoint(body)) return;
    if (!body.read(tsi_)) {
        TLOG(LogMask::user1) << "Can't read GW";
        return;
    }
    // The id is the last field, so this is the one place where a received GW becomes DECODED.
    if (body.read(id_)) setState(DECODED);
}

bool PayloadGW::getGW(tcp_endpoint& ep, uint32_t* tsi, GatewayConnectionId* id) const {
    // The endpoint is filled in on every call; null pointers skip just the other two values.
    getEP(ep);
    if (tsi) *tsi = tsi_;
    if (id) *id = id_;
    return true;
}

bool PayloadGW::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && encodeEndpoint(out) && out.write(tsi_) && writeGatewayId(out, id_)) return true;
    out.goBack(begin);
    return false;
}

void PayloadGW::print(std::ostream& os) const {
    printHeader(os, "GW");
    os << "gateway      : " << endpointText() << "  tsi: " << tsi_ << " (" << id_ << ")\n";
}

// ---- GWWS

PayloadGWWS::PayloadGWWS(const std::string& url, uint32_t tsi, const GatewayConnectionId& id)
    : Payload(GWWS, FLAG_OPTIONAL, GWWS_FIXED + static_cast<unsigned>(url.size()), ENCODABLE),
      url_(url),
      tsi_(tsi),
      id_(id) {}

PayloadGWWS::PayloadGWWS(const IBuffer& body) : Payload(GWWS, FLAG_OPTIONAL, GWWS_FIXED, DECODE_ERROR) {
    if (!body.readStringWithLength(url_)) {
        TLOG(LogMask::user1) << "Can't read url";
        return;
    }
    if (!body.read(tsi_)) {
        TLOG(LogMask::user1) << "Can't read GW";
        return;
    }
    if (!body.read(id_)) {
        TLOG(LogMask::user1) << "Can't read GW id";
        return;
    }
    // The URL comes from the received packet, so its text goes through printable before it reaches
    // the log.
    TLOG_TRACE << "url: " << printable(url_);
    TLOG_TRACE << " tsi: " << tsi_;
    TLOG_TRACE << " gwId: " << id_;
    TLOG_TRACE << "url: " << printable(url_) << " tsi: " << tsi_ << " gwId: " << id_;
    setState(DECODED);
}

bool PayloadGWWS::getGWWS(std::string& url, uint32_t& tsi, GatewayConnectionId& id) const {
    url = url_;
    tsi = tsi_;
    id = id_;
    return true;
}

bool PayloadGWWS::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && out.writeStringWithLength(url_) && out.write(tsi_) && writeGatewayId(out, id_))
        return true;
    out.goBack(begin);
    return false;
}

void PayloadGWWS::print(std::ostream& os) const {
    os << "Payload GW WS url: " << printable(url_) << " tsi: " << tsi_ << " gwID " << id_;
}

}  // namespace telvo
