#pragma once

// The client's side of the basestation handshake: CP_REQ_SP, then CP_CONN_SP, five states.

#include <memory>
#include <string>

#include "comm/handshake/facadecontext.h"

namespace telvo {

class CertificateRootStore;
class FacadeImpl;
class Packet;

class FacadeContextCP_SP : public FacadeContextConnect {
public:
    enum state_t { IDLE = 0, AWAIT_co_CP_REQ_SP_RSP = 1, AWAIT_co_CP_CONN_SP_RSP = 2, CONNECTED_TO_SP = 3, ERROR_CP_SP = 4 };

    FacadeContextCP_SP(uint32_t clientPart, uint8_t offeredVersion, bool builtInInterval);

    std::shared_ptr<Facade> factoryCpReqSpRequest(uint8_t idType, const std::string& deviceId);
    std::shared_ptr<Facade> factorySender(const std::shared_ptr<Facade>& cpReqSpResponse);
    std::shared_ptr<FacadeImpl> analyse(const std::shared_ptr<Packet>& packet);

    // The device certificate of an accepted CP_REQ_SP answer: its id must be the device id asked
    // for (or a group pattern covering it, never empty) and it must verify against the roots.
    // Confirmed it becomes the remote certificate; refused, the access failure is recorded.
    bool checkServerCertificate(const CertificateRootStore& roots, const std::string& deviceId);

    // After CONNECTED_TO_SP: the unencrypted suite when this connect accepts it and the device
    // announced -Cr, else the suite chosen from the device's answer; then the initiator's keys.
    bool startDataPhase();

    void timeout() override;
    void print(std::ostream& os) const override;
    std::string stateName() const;

    int state_ = IDLE;

private:
    void setState(int state);
    bool chooseDataSuite();
};

}  // namespace telvo
