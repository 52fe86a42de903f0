#pragma once

// The state one party keeps for one handshake exchange: identifiers, sequence numbers, the agreed
// protocol version, the peer, the message to retransmit, the request last answered, why the
// exchange was refused, and the connection's crypto context. Roles derive from it.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "base/event.h"
#include "base/syslog_config.h"
#include "comm/handshake/retransmission.h"
#include "comm/packet/peercapability.h"
#include "util/gateway_connection_id.h"
#include "util/ipxdata.h"
#include "util/programversion.h"
#include "util/telvoendpoint.h"
#include "util/tsi.h"

namespace telvo {

class CryptoContext;
class Facade;

class FacadeContext : public Retransmission {
public:
    enum accessFailure_t : uint32_t {
        NO_FAILURE = 0,
        PROTOCOL_VERSION = 1,
        CP_ACCESS = 2,
        SP_CERTIFICATE = 3,
        UNKNOWN_MICRO = 4,
        BAD_CERT_ID = 5,
        ENCR_MISMATCH = 6,
        BUSY_MICRO = 7,
        MICRO_REATTACHING = 8,
        MICRO_SELF_SIGNED = 9,
        CP_ACCESS_BS = 10,
    };
    typedef uint32_t group_t;
    typedef std::multimap<std::string, std::string> auth_t;

    FacadeContext(const TSI& tsi, unsigned doublingLimit);
    virtual ~FacadeContext();
    FacadeContext(const FacadeContext&) = delete;
    FacadeContext& operator=(const FacadeContext&) = delete;

    virtual void ipxPeer(const IPXdata& ipx);
    virtual bool getPeerCapabilities(PeerCapability& capability) const;
    virtual void setOtherPeerEnableMicroFB() {}
    virtual void setOtherPeerAllowHandshakeU() {}
    virtual void timeout() {}
    virtual void print(std::ostream& os) const = 0;

    // 0 accepted, 1 accepted but changed by the peer, 2 not valid (a default was agreed),
    // 3 refused (PROTOCOL_VERSION recorded).
    int verifyProtocolVersion(uint8_t version);
    void accessFailure(accessFailure_t reason) { accessFailure_ = reason; }
    // The NOTIFY code a refusal is reported with; 0x8004 for values without their own code.
    static uint32_t notifyCodeFor(uint32_t reason);
    bool retransmitAllowed(const std::shared_ptr<Facade>& facade) const { return facade == lastSent_; }
    bool sendAfterTimeout(const std::shared_ptr<Facade>& facade);
    // True when the bytes equal those of the request last answered.
    bool isCopyOfReceived(const uint8_t* bytes, unsigned length) const;
    void stunServer(const std::string& setting);

    static void setStateName(std::string& out, int state, const char* const* names, int count);
    // The role's prefix followed by the state's name.
    static std::string stateText(const char* prefix, int state, const char* const* names, int count);
    // Logs a role's state change at the state level.
    void logNewState(const std::string& stateName) const;
    void print(std::ostream& os, const char* title, const std::string& stateName) const;

    const boost::shared_ptr<CryptoContext>& crypto() const { return crypto_; }

    ProgramVersion peerVersion_;
    TSI tsi_;
    uint8_t agreedVersion_ = 0;
    uint8_t firstVersion_ = 0;
    uint16_t seqI_ = 0;
    uint16_t seqR_ = 0;
    bool retransmitResponse_ = false;
    Endpoint peerEndpoint_;
    std::shared_ptr<Facade> lastSent_;
    std::shared_ptr<Facade> lastReceived_;
    uint32_t accessFailure_ = NO_FAILURE;
    boost::shared_ptr<CryptoContext> crypto_;
    TcpEndpoint gateway_;
    std::string websocketGateway_;
    UdpEndpoint stunServer_;
    auth_t basestationAuth_;
};

std::ostream& operator<<(std::ostream& os, const FacadeContext& context);

// What every party of a connect handshake keeps about the other end.
class FacadeContextConnect : public FacadeContext {
public:
    FacadeContextConnect(const TSI& tsi, unsigned doublingLimit);

    void ipxPeer(const IPXdata& ipx) override { peerIpx_ = ipx; }
    bool getPeerCapabilities(PeerCapability& capability) const override;
    void setOtherPeerEnableMicroFB() override { peerCapability_.setCapability(PeerCapability::FALLBACK_UDP, true); }
    void setOtherPeerAllowHandshakeU() override { peerCapability_.setCapability(PeerCapability::CLOSE_UDP, true); }
    virtual GatewayConnectionId& gwConnId() { return gwConnId_; }
    virtual void setGwConnId(const GatewayConnectionId& id) { gwConnId_ = id; }

    bool useAsyncPeer() const;
    // Puts the crypto context into data mode: the unencrypted suite when this end accepts it
    // and `peer` announced -Cr, else the suite already chosen; then the keys of this end's side.
    bool enterDataMode(const PeerCapability& peer, bool initiator);
    void print(std::ostream& os, const char* title, const std::string& stateName) const;
    using FacadeContext::print;

    PeerCapability peerCapability_;
    bool async_ = false;
    // Non-zero when this end accepts a data phase without encryption (announced as -Cr).
    int p2pEncryption_ = 0;
    MicroInfo microInfo_;
    IPXdata ownIpx_;
    IPXdata peerIpx_;
    uint32_t notifyCode_ = 0;
    GatewayConnectionId gwConnId_;
    // Syslog settings a device hands to its clients (none by default).
    std::optional<SyslogConfig> syslog_;
};

}  // namespace telvo
