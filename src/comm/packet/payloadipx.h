#pragma once

// Address payloads: IPX (a peer's address exchange data for hole punching), EP (one endpoint),
// GW (a fallback gateway's TCP endpoint with the TSI value and gateway connection id to open the
// relayed connection under) and GWWS (the same for a gateway reached over WebSocket, by URL).
// Addresses travel as IPv4.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "comm/packet/payload.h"
#include "util/gateway_connection_id.h"
#include "util/ipxdata.h"

namespace telvo {

class PayloadIPX : public Payload {
public:
    PayloadIPX(const IPXdata& ipx, const uint8_t* extra, unsigned n);
    explicit PayloadIPX(const IBuffer& body);

    // The extra bytes are given only when both of their out-parameters are.
    bool getIPX(IPXdata& ipx, const uint8_t** extra, unsigned* extraLength) const override;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    IPXdata ipx_;
    std::vector<uint8_t> extra_;
};

class PayloadEP : public Payload {
public:
    explicit PayloadEP(const udp_endpoint& ep);
    explicit PayloadEP(const tcp_endpoint& ep);
    explicit PayloadEP(const IBuffer& body);

    bool getEP(tcp_endpoint& ep) const override;
    bool getEP(udp_endpoint& ep) const override;
    // Fails for an address without an IPv4 form.
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

protected:
    PayloadEP(type_t type, uint8_t flags, unsigned length, const boost::asio::ip::address& address, uint16_t port);
    PayloadEP(type_t type, uint8_t flags, unsigned length);
    bool decodeEndpoint(const IBuffer& body);
    bool encodeEndpoint(OBuffer& out) const;
    std::string endpointText() const;

private:
    boost::asio::ip::address address_;
    uint16_t port_ = 0;
};

class PayloadGW : public PayloadEP {
public:
    PayloadGW(const tcp_endpoint& gateway, uint32_t tsi, const GatewayConnectionId& id);
    explicit PayloadGW(const IBuffer& body);

    // The TSI and the id only when their out-parameters are given.
    bool getGW(tcp_endpoint& ep, uint32_t* tsi, GatewayConnectionId* id) const override;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    uint32_t tsi_ = 0;
    GatewayConnectionId id_;
};

class PayloadGWWS : public Payload {
public:
    PayloadGWWS(const std::string& url, uint32_t tsi, const GatewayConnectionId& id);
    explicit PayloadGWWS(const IBuffer& body);

    bool getGWWS(std::string& url, uint32_t& tsi, GatewayConnectionId& id) const;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    std::string url_;
    uint32_t tsi_ = 0;
    GatewayConnectionId id_;
};

}  // namespace telvo
