#pragma once

// The basestation's context for one client-device pair: it forwards each client request to the
// device and each device answer to the client, one step per message.

#include <memory>

#include "comm/handshake/facadecontext.h"

namespace telvo {

class Facade;
class FacadeImpl;
class Packet;

class FacadeContextForward : public FacadeContext {
public:
    using FacadeContext::FacadeContext;
};

class FacadeContextCO_CP_SP : public FacadeContextForward {
public:
    enum state_t {
        IDLE_cp = 0,
        AWAIT_sp_CP_REQ_SP_RSP = 1,
        AWAIT_cp_CP_CONN_SP_REQ = 2,
        AWAIT_sp_CP_CONN_SP_RSP = 3,
        CONNECTED_CP_TO_SP = 4,
        CONNECT_DENIED = 5,
        ERROR_CO_CP_SP = 6,
    };

    // The controller part is the basestation's own identifier of this exchange.
    explicit FacadeContextCO_CP_SP(uint64_t controllerPart);

    std::shared_ptr<FacadeImpl> analyse(const std::shared_ptr<Packet>& packet);
    std::shared_ptr<Facade> factorySender(const std::shared_ptr<Facade>& message, bool& toClient);
    bool setRetransRsp();
    bool setRetransReq();
    void registerSPIdFailure();
    bool isCopyOfReceivedRsp(const uint8_t* bytes, unsigned length) const;

    void print(std::ostream& os) const override;
    std::string stateName() const;

    ProgramVersion spVersion_;
    int state_ = IDLE_cp;
    Endpoint peerSpEndpoint_;
    std::shared_ptr<Facade> spResponse_;
    bool retransmitRequest_ = false;

private:
    void setState(int state);
};

}  // namespace telvo
