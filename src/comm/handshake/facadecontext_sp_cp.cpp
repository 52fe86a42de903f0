/*
 * Drives the device's end of the handshake as a small state machine. analyse sorts an incoming
 * packet by sequence number, parses it into a request facade and records what the client
 * announced; factorySender then builds the matching response and moves the state on. The two are
 * meant to alternate, because analyse relies on the lastSent_ that factorySender stores. A refusal
 * found while analysing travels in accessFailure_, so that factorySender can still answer with a
 * notification before the context ends in ERROR_SP_CP.
 */
#include "comm/handshake/facadecontext_sp_cp.h"

#include <ostream>

#include "base/log.h"
#include "comm/handshake/facadeimpl_connect.h"
#include "comm/packet/packet.h"
#include "crypto/certificate_store.h"
#include "crypto/cryptocontext.h"

TELVO_LOG_MODULE(FACADE);

namespace telvo {

namespace {
// Indexed by state_t, so the order must follow the enum; stateName passes the length 4 by hand.
const char* const SP_CP_STATE_NAMES[] = {"IDLE_co", "AWAIT_co_CP_CONN_SP_REQ", "CONNECTED_TO_CP", "ERROR_SP_CP"};
}

// Just the device's part of the TSI is known here; analyse fills in co and cp from the first valid
// request.
FacadeContextSP_CP::FacadeContextSP_CP(uint32_t devicePart, group_t group)
    : FacadeContextConnect(TSI(0, devicePart, 0), 2), group_(group) {}

std::string FacadeContextSP_CP::stateName() const {
    return stateText("SP_CP::", state_, SP_CP_STATE_NAMES, 4);
}

void FacadeContextSP_CP::setState(int state) {
    state_ = state;
    logNewState(stateName());
}

void FacadeContextSP_CP::print(std::ostream& os) const {
    FacadeContextConnect::print(os, "ServerPeer: FacadeContextSP_CP", stateName());
}

// This only sets a flag: the next factorySender call returns lastSent_ unchanged and clears it. In
// IDLE_co no response exists yet to repeat.
bool FacadeContextSP_CP::setRetransRsp() {
    if (state_ == IDLE_co) return false;
    retransmitResponse_ = true;
    return true;
}

// The code is needed twice, by the crypto context for data mode and by the CP_REQ_SP response,
// which announces microCryptoCode_. Set it before that response is built, or the client is not
// told of it.
void FacadeContextSP_CP::setMicroCryptoCode(uint16_t code) {
    microCryptoCode_ = code;
    crypto_->setDataMode(code);
    TLOG_TRACE << tsi_ << " Set Micro device encryption code: 0x" << std::hex << code << std::dec;
}

bool FacadeContextSP_CP::startDataPhase() {
    if (state_ != CONNECTED_TO_CP) return false;
    // Passes the set announced in CP_REQ_SP, not peerCapability_, which a CP_CONN_SP request may
    // have updated since.
    return enterDataMode(peerAnnounced_, false);
}

// Returns the request to hand to factorySender, or null when the packet is dropped. A sequence
// number equal to seqR_ means a new request, one below it a repeat, and others are ignored.
std::shared_ptr<FacadeImpl> FacadeContextSP_CP::analyse(const std::shared_ptr<Packet>& packet) {
    std::shared_ptr<FacadeImpl> none;
    if (!packet) return none;
    TLOG_DEBUG << tsi_ << " analyse " << PacketHdrPH(*packet, false) << " in state: " << stateName();
    if (state_ == ERROR_SP_CP) {
        TLOG_ERROR << tsi_ << " can't receive packets in state: " << stateName();
        return none;
    }
    if (packet->sequence() == seqR_) {
        if (state_ == IDLE_co) {
            if (lastSent_) {
                TLOG_ERROR << tsi_ << " state inconsistency in context:" << stateName();
                setState(ERROR_SP_CP);
                lastSent_.reset();
                return none;
            }
            peerEndpoint_ = packet->endpoint;
            auto request = std::make_shared<FacadeImplCPRequireReq>(packet, *this);
            if (!request->validReceived()) {
                TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
                return none;
            }
            // Advanced only after the request proved valid, so a malformed packet does not use up
            // the number and a proper request can still follow.
            ++seqR_;
            tsi_.co = packet->tsiCO();
            tsi_.cp = packet->tsiCP();
            std::shared_ptr<Payload> c;
            if (auto v = packet->getPayload(Payload::VERSION, c)) v->getVersion(peerVersion_);
            if (auto cap = packet->getPayload(Payload::CAPABILITY, c)) {
                PeerCapability announced;
                if (cap->getCapabilities(announced)) {
                    peerAnnounced_ = announced;
                    peerCapability_.update(announced);
                }
            }
            // The CP_CONN_SP response later sends this id along with the gateway addresses.
            gwConnId_.generateId();
            // The client certificate becomes the remote one only once it verifies: the signed
            // part of the client's CP_CONN_SP is opened with it.
            const CertificatePtr cert = crypto_->getUnconfirmedCertificate();
            // A missing certificate, missing roots_ and a failed check all lead to refusal, but an
            // earlier failure keeps its reason. The request is returned all the same, so that
            // factorySender can report it: SP_CERTIFICATE goes out as 0x8003.
            if (cert && roots_ && roots_->verify(cert)) {
                crypto_->confirmRemoteCertificate(cert);
            } else if (accessFailure_ == NO_FAILURE) {
                TLOG_WARN << tsi_ << " Client certificate doesn't verify";
                accessFailure(SP_CERTIFICATE);
            }
            return request;
        }
        if (!lastSent_) {
            TLOG_ERROR << tsi_ << " state inconsistency in context:" << stateName();
            setState(ERROR_SP_CP);
            return none;
        }
        if (packet->tsi() != tsi_) {
            TLOG_WARN << tsi_ << " unexpected TSI in message: " << packet->tsi() << " Expected: " << tsi_;
            return none;
        }
        if (state_ == AWAIT_co_CP_CONN_SP_REQ) {
            auto request = std::make_shared<FacadeImplCPConnectReq>(packet, *this);
            if (!request->validReceived()) {
                TLOG_DEBUG << tsi_ << " !(impl && impl->validReceived())";
                TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
                return none;
            }
            ++seqR_;
            std::shared_ptr<Payload> c;
            // peerAnnounced_ stays as CP_REQ_SP set it, because the client's hash was computed
            // over that set.
            if (auto cap = packet->getPayload(Payload::CAPABILITY, c)) {
                PeerCapability received;
                if (cap->getCapabilities(received)) peerCapability_.update(received);
            }
            return request;
        }
        TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
        return none;
    }
    // With seqR_ at 1, a packet numbered 0 is a repeat. The cast wraps 65535 + 1 to 0, and the
    // second test rejects that match.
    if (static_cast<uint16_t>(packet->sequence() + 1) == seqR_ && seqR_ != 0) {
        if (!isCopyOfReceived(packet->getIBufPtr(), packet->getIBufLen())) {
            TLOG_DEBUG << tsi_ << " dropping retransmission because request isn't identical to the first";
            return none;
        }
        // Hands back the facade parsed the first time, so a repeat neither advances seqR_ nor
        // derives keys again.
        if (setRetransRsp()) return std::dynamic_pointer_cast<FacadeImpl>(lastReceived_);
        TLOG_DEBUG << tsi_ << " dropping retransmission";
        return none;
    }
    TLOG_DEBUG << tsi_ << " dropping packet pck seq" << packet->sequence() << " seqR " << seqR_;
    return none;
}

std::shared_ptr<Facade> FacadeContextSP_CP::factorySender(const std::shared_ptr<Facade>& request) {
    std::shared_ptr<Facade> none;
    TLOG_TRACE << tsi_ << " factorySender in state: " << stateName();
    if (retransmitResponse_) {
        retransmitResponse_ = false;
        if (lastSent_ && lastSent_->packet()) {
            TLOG_DEBUG << tsi_ << " send " << PacketHdrPH(*lastSent_->packet(), false) << " in state: " << stateName();
        }
        return lastSent_;
    }
    std::shared_ptr<Facade> response;
    int next = state_;
    if (state_ == IDLE_co) {
        if (lastSent_) {
            TLOG_ERROR << "we are in IDLE_co but lastSent() != 0";
            return none;
        }
        lastReceived_ = request;
        response = std::make_shared<FacadeImplCPRequireRsp>(*this, request);
        next = AWAIT_co_CP_CONN_SP_REQ;
    } else if (state_ == AWAIT_co_CP_CONN_SP_REQ && lastSent_) {
        lastReceived_ = request;
        if (!request || !request->packet()) {
            TLOG_DEBUG << "Missing packet in input facade";
            return none;
        }
        // Takes the packet itself because the response hash covers the request's bytes.
        response = std::make_shared<FacadeImplCPConnectRsp>(*this, request->packet(), ownIpx_);
        next = CONNECTED_TO_CP;
    } else {
        TLOG_ERROR << tsi_ << " illegal event in this state:" << stateName();
        return none;
    }
    // A constructor that failed leaves no packet; returning here keeps state_ and lastSent_ as
    // they were.
    if (!response->packet()) {
        TLOG_ERROR << tsi_ << " can't create Response in state: " << stateName();
        return none;
    }
    // The refusal is still sent, but from ERROR_SP_CP on analyse drops further packets, repeats
    // included.
    if (accessFailure_ != NO_FAILURE) {
        TLOG_ERROR << "setting facade in ERROR_SP_CP (failure=" << accessFailure_ << ")";
        next = ERROR_SP_CP;
    }
    setState(next);
    // Besides serving repeats, this is where the CP_CONN_SP parser reads back the challenge that
    // was sent.
    lastSent_ = response;
    response->setStateText(stateName());
    TLOG_DEBUG << tsi_ << " send " << PacketHdrPH(*response->packet(), false) << " in state: " << stateName();
    return response;
}

}  // namespace telvo
