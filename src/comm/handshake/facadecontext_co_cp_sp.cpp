/*
 * Relays a connect handshake between a client and a device, one message at a time, without
 * answering itself except to refuse an unknown device. A received packet first goes through
 * analyse, which checks it against the state and either parses it or marks it as a repetition;
 * factorySender then builds the forward, advances the state and says which side gets it. Both
 * depend on lastSent_, which holds the latest forward in either direction: the client's request
 * while the device's answer is awaited, the device's answer afterwards. Sequence numbers tell a
 * new client request from a repeated one.
 */
#include "comm/handshake/facadecontext_co_cp_sp.h"

#include <cstring>
#include <ostream>

#include "base/log.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadeimpl_connect.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"

TELVO_LOG_MODULE(FACADE);

namespace telvo {

namespace {
const char* const CO_CP_SP_STATE_NAMES[] = {"IDLE_cp",           "AWAIT_sp_CP_REQ_SP_RSP", "AWAIT_cp_CP_CONN_SP_REQ",
                                   "AWAIT_sp_CP_CONN_SP_RSP", "CONNECTED_CP_TO_SP", "CONNECT_DENIED",
                                   "ERROR_CO_CP_SP"};
// The controller part fills bytes 16 to 23 of the header.
constexpr unsigned CONTROLLER_OFFSET = 16;
}  // namespace

// ---- forwarding

FacadeSender::FacadeSender(FacadeContextCO_CP_SP& context, const std::shared_ptr<Packet>& received) {
    const int state = context.state_;
    const bool idle = state == FacadeContextCO_CP_SP::IDLE_cp || state == FacadeContextCO_CP_SP::CONNECT_DENIED;
    // Nothing has been forwarded in IDLE_cp or before the refusal in CONNECT_DENIED, and something
    // has in the other states. When this does not hold, the packet stays empty, which
    // factorySender treats as failure. It also means that a refusal is built once and afterwards
    // only repeated.
    if (idle == static_cast<bool>(context.lastSent_)) {
        TLOG_ERROR << "State inconsistency in context";
        return;
    }
    if (!received) return;
    if (state == FacadeContextCO_CP_SP::CONNECT_DENIED) {
        // Without an agreed version the refusal uses the version of the request.
        const uint8_t version = context.agreedVersion_ != 0 ? context.agreedVersion_ : received->version();
        auto answer = std::make_shared<Packet>(version, *received, context.tsi_.co);
        if (answer->insertPayload(std::make_shared<PayloadNotify>(0x8001, 0, nullptr)) && answer->encode())
            setPacket(answer);
        return;
    }
    if (!transferPacket(received)) {
        TLOG_ERROR << "Can't get packet from input";
        return;
    }
    if (state == FacadeContextCO_CP_SP::IDLE_cp) {
        // Only the controller bytes change: re-encoding the header of a packet whose payloads
        // were read would recompute its length from the opened payloads.
        const auto& out = packet()->getOBuffer();
        uint64_t co = context.tsi_.co;
        // Written from the last byte backwards, so the high byte comes first: a controller part of
        // 0x0102 puts 0x02 in byte 23, 0x01 in byte 22 and zeros in bytes 16 to 21.
        for (int i = 7; i >= 0; --i) {
            out->start()[CONTROLLER_OFFSET + i] = static_cast<uint8_t>(co & 0xFF);
            co >>= 8;
        }
    }
}

bool FacadeSender::transferPacket(const std::shared_ptr<Packet>& received) {
    if (!received || received->getIBufPtr() == nullptr) return false;
    const unsigned n = received->getIBufLen();
    // The packet must reach byte 23 and be flagged as having a controller part, or the write at
    // CONTROLLER_OFFSET would run past the end or hit other data.
    if (n < CONTROLLER_OFFSET + 8 || (received->header().flags() & Header::FLAG_CONTROLLER) == 0) return false;
    // A fresh packet over the received bytes, encoded as they are.
    auto copy = std::make_shared<Packet>(BufAccess(received->getIBufPtr(), n), received->endpoint);
    if (!copy->forward()) return false;
    setPacket(copy);
    return true;
}

// ---- context

FacadeContextCO_CP_SP::FacadeContextCO_CP_SP(uint64_t controllerPart) : FacadeContextForward(TSI(0, 0, controllerPart), 2) {
    crypto_->forwarder = true;
}

std::string FacadeContextCO_CP_SP::stateName() const {
    return stateText("CO_CP_SP::", state_, CO_CP_SP_STATE_NAMES, 7);
}

void FacadeContextCO_CP_SP::setState(int state) {
    state_ = state;
    logNewState(stateName());
}

void FacadeContextCO_CP_SP::print(std::ostream& os) const {
    FacadeContext::print(os, "Controller: FacadeContextCO_CP_SP", stateName());
    os << "\n    peerSP     = " << peerSpEndpoint_;
}

bool FacadeContextCO_CP_SP::setRetransRsp() {
    // In IDLE_cp there is no forward that could be repeated.
    if (state_ == IDLE_cp) return false;
    retransmitResponse_ = true;
    return true;
}

bool FacadeContextCO_CP_SP::setRetransReq() {
    if (state_ == IDLE_cp) return false;
    retransmitRequest_ = true;
    return true;
}

void FacadeContextCO_CP_SP::registerSPIdFailure() { setState(CONNECT_DENIED); }

// Compares with the device's last forwarded answer. Unlike isCopyOfReceived it logs nothing on a
// mismatch.
bool FacadeContextCO_CP_SP::isCopyOfReceivedRsp(const uint8_t* bytes, unsigned length) const {
    if (!spResponse_ || !spResponse_->packet() || bytes == nullptr) return false;
    const auto& p = spResponse_->packet();
    return p->getIBufPtr() != nullptr && p->getIBufLen() == length && std::memcmp(p->getIBufPtr(), bytes, length) == 0;
}

// Returns the message to pass to factorySender, or null when the packet is to be dropped. For a
// repetition it returns the stored request and sets a flag, so factorySender sends lastSent_ again
// instead of forwarding anew.
std::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::analyse(const std::shared_ptr<Packet>& packet) {
    std::shared_ptr<FacadeImpl> none;
    if (!packet) return none;
    TLOG_DEBUG << tsi_ << " analyse " << PacketHdrPH(*packet, false) << " in state: " << stateName();
    // The mark is set only when the bytes match, and it selects the direction: setRetransRsp
    // repeats towards the client, setRetransReq towards the device.
    auto copyOfLast = [&](bool (FacadeContextCO_CP_SP::*mark)()) -> std::shared_ptr<FacadeImpl> {
        if (isCopyOfReceived(packet->getIBufPtr(), packet->getIBufLen()) && (this->*mark)())
            return std::dynamic_pointer_cast<FacadeImpl>(lastReceived_);
        return none;
    };
    switch (state_) {
    case ERROR_CO_CP_SP:
        TLOG_ERROR << tsi_ << " can't receive packets in state ERROR";
        return none;
    case IDLE_cp: {
        if (lastSent_) {
            TLOG_ERROR << tsi_ << " state inconsistency in context: " << stateName();
            setState(ERROR_CO_CP_SP);
            lastSent_.reset();
            return none;
        }
        peerEndpoint_ = packet->endpoint;
        auto request = std::make_shared<FacadeImplCPRequireReq>(packet, *this);
        if (!request->validReceived()) {
            TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
            return none;
        }
        std::shared_ptr<Payload> c;
        if (auto v = packet->getPayload(Payload::VERSION, c)) v->getVersion(peerVersion_);
        // Until the device answers, this client part is what ties its answer to the exchange.
        tsi_.cp = packet->tsiCP();
        return request;
    }
    default:
        break;
    }
    if (!lastSent_) {
        TLOG_ERROR << tsi_ << " state inconsistency in context: " << stateName();
        setState(ERROR_CO_CP_SP);
        return none;
    }
    if (state_ == AWAIT_cp_CP_CONN_SP_REQ || state_ == CONNECTED_CP_TO_SP) {
        // The client's turn: seqR_ is the number its next request must carry. After the first
        // answer seqR_ is 1, so a packet with 0 is the old request again and gets the device's
        // answer once more, while 5 is dropped. The cast keeps this right at the wrap, where 65535
        // + 1 gives 0.
        if (packet->sequence() != seqR_) {
            if (static_cast<uint16_t>(packet->sequence() + 1) == seqR_) {
                if (auto again = copyOfLast(&FacadeContextCO_CP_SP::setRetransRsp)) return again;
                TLOG_TRACE << tsi_ << " retransmission received in " << stateName();
            } else {
                TLOG_TRACE << tsi_ << " drop packet received in " << stateName();
            }
            return none;
        }
    } else if (packet->endpoint == peerEndpoint_) {
        // The client repeats itself while the device's answer is awaited, so its request goes to
        // the device again. After a refusal there is no device to ask and the refusal is repeated
        // to the client.
        auto again = copyOfLast(state_ == CONNECT_DENIED ? &FacadeContextCO_CP_SP::setRetransRsp
                                                         : &FacadeContextCO_CP_SP::setRetransReq);
        if (!again) {
            TLOG_WARN << tsi_ << " retransmission received in " << stateName();
        }
        return again;
    } else if (state_ == AWAIT_sp_CP_REQ_SP_RSP) {
        // The device's endpoint and its part of the TSI are still unknown here, so only the client
        // part can be compared.
        if (packet->tsiCP() != tsi_.cp) {
            TLOG_ERROR << tsi_ << " no match, tsiCP message: " << packet->tsiCP() << " context: " << tsi_.cp;
            return none;
        }
    } else {
        if (packet->endpoint != peerSpEndpoint_) {
            TLOG_ERROR << tsi_ << " packet neither from Client nor from Server";
            return none;
        }
        if (packet->tsi() != tsi_) {
            TLOG_WARN << tsi_ << " unexpected TSI in message: " << packet->tsi() << " Expected: " << tsi_;
            return none;
        }
    }
    std::shared_ptr<FacadeImpl> parsed;
    switch (state_) {
    case AWAIT_sp_CP_REQ_SP_RSP:
        parsed = std::make_shared<FacadeImplCPRequireRsp>(packet, *this);
        if (parsed->validReceived()) {
            // From here on the device is known by this endpoint and the full TSI; both are taken
            // only from an answer that passed validation.
            peerSpEndpoint_ = packet->endpoint;
            tsi_.sp = packet->tsiSP();
            std::shared_ptr<Payload> c;
            if (auto v = packet->getPayload(Payload::VERSION, c)) v->getVersion(spVersion_);
            // Moves on to the client's next request; seqI_ follows once that request is forwarded.
            ++seqR_;
            return parsed;
        }
        break;
    case AWAIT_cp_CP_CONN_SP_REQ:
        if (packet->tsi() != tsi_) {
            TLOG_ERROR << tsi_ << " unexpected TSI in message: " << packet->tsi() << " Expected: " << tsi_;
            return none;
        }
        parsed = std::make_shared<FacadeImplCPConnectReq>(packet, *this);
        if (parsed->validReceived()) return parsed;
        break;
    case AWAIT_sp_CP_CONN_SP_RSP:
        parsed = std::make_shared<FacadeImplCPConnectRsp>(packet, *this);
        if (parsed->validReceived()) {
            ++seqR_;
            return parsed;
        }
        break;
    // A packet with the current number in CONNECTED_CP_TO_SP ends here, as the exchange has no
    // further step.
    default:
        break;
    }
    TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
    return none;
}

// Expects the message that analyse returned for the same state. A null result means there is
// nothing to send.
std::shared_ptr<Facade> FacadeContextCO_CP_SP::factorySender(const std::shared_ptr<Facade>& message, bool& toClient) {
    std::shared_ptr<Facade> none;
    TLOG_TRACE << tsi_ << " factorySender in state: " << stateName();
    toClient = false;
    // Repetitions come before everything else: the state stays, the message argument is ignored
    // and the flag is cleared, so one repeated request causes one repeated send.
    if (retransmitResponse_) {
        retransmitResponse_ = false;
        toClient = true;
        return lastSent_;
    }
    if (retransmitRequest_) {
        retransmitRequest_ = false;
        return lastSent_;
    }
    if (!message || !message->packet()) return none;
    // Built before the state changes, because FacadeSender reads the state to decide between
    // writing the controller part, refusing and plain copying.
    auto forward = std::make_shared<FacadeSender>(*this, message->packet());
    if (!forward->packet()) {
        TLOG_ERROR << tsi_ << " can't create Message to forward in state: " << stateName();
        return none;
    }
    uint32_t code = 0;
    BufAccess data;
    const bool notified = message->getNotification(code, data);
    switch (state_) {
    case IDLE_cp:
        lastReceived_ = message;
        seqI_ = seqR_;
        setState(AWAIT_sp_CP_REQ_SP_RSP);
        break;
    case AWAIT_sp_CP_REQ_SP_RSP:
        spResponse_ = message;
        toClient = true;
        if (notified) {
            TLOG_ERROR << tsi_ << " Got connect request error 0x" << std::hex << code << std::dec
                       << " from SP in state: " << stateName();
        }
        // A NOTIFY from the device ends the exchange, but the answer is still forwarded so that
        // the client learns the reason.
        setState(notified ? ERROR_CO_CP_SP : AWAIT_cp_CP_CONN_SP_REQ);
        break;
    case AWAIT_cp_CP_CONN_SP_REQ:
        lastReceived_ = message;
        seqI_ = seqR_;
        setState(AWAIT_sp_CP_CONN_SP_RSP);
        break;
    case AWAIT_sp_CP_CONN_SP_RSP:
        spResponse_ = message;
        toClient = true;
        if (notified) {
            TLOG_ERROR << tsi_ << "  Got connect error " << code << " from SP in state: " << stateName();
        }
        setState(notified ? ERROR_CO_CP_SP : CONNECTED_CP_TO_SP);
        break;
    case CONNECT_DENIED:
        // The state stays CONNECT_DENIED, and with lastReceived_ set a repeated request can be
        // recognised and refused again.
        lastReceived_ = message;
        toClient = true;
        break;
    default:
        TLOG_ERROR << tsi_ << " illegal event in this state: " << stateName();
        return none;
    }
    lastSent_ = forward;
    forward->setStateText(stateName());
    TLOG_DEBUG << tsi_ << " send " << PacketHdrPH(*forward->packet(), false) << " in state: " << stateName();
    return forward;
}

}  // namespace telvo
