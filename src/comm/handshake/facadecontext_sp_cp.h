#pragma once

// The device's side of the basestation handshake: it answers CP_REQ_SP with its certificate and
// a challenge, and CP_CONN_SP with its addresses, deriving the same key material as the client.

#include <map>
#include <memory>
#include <string>

#include "comm/handshake/facadecontext.h"

namespace telvo {

class CertificateRootStore;
class FacadeImpl;
class Packet;

class FacadeContextSP_CP : public FacadeContextConnect {
public:
    enum state_t { IDLE_co = 0, AWAIT_co_CP_CONN_SP_REQ = 1, CONNECTED_TO_CP = 2, ERROR_SP_CP = 3 };

    FacadeContextSP_CP(uint32_t devicePart, group_t group);

    std::shared_ptr<FacadeImpl> analyse(const std::shared_ptr<Packet>& packet);
    std::shared_ptr<Facade> factorySender(const std::shared_ptr<Facade>& request);
    bool setRetransRsp();
    void setMicroCryptoCode(uint16_t code);
    // Puts the crypto context into data mode for the connected client: the unencrypted suite
    // only when both ends announced -Cr, the device's own suite otherwise; then the responder's
    // shared key.
    bool startDataPhase();

    void print(std::ostream& os) const override;
    std::string stateName() const;

    int state_ = IDLE_co;
    group_t group_;
    bool groupUdp_ = false;
    uint16_t microCryptoCode_ = 0;
    // Offer the OAEP suite for the key seed in the capability list.
    bool offerOaep_ = true;
    // Announce capability 10 (ClU): clients may open the relay with the unencrypted gateway
    // handshake, and over the gateway's WebSocket.
    bool clearRelayHandshake_ = false;
    // Roots the client certificate must verify against; a client whose certificate does not is
    // refused.
    std::shared_ptr<CertificateRootStore> roots_;
    // The capability set and program version the client announced in its CP_REQ_SP request.
    PeerCapability peerAnnounced_;

private:
    void setState(int state);
};

}  // namespace telvo
