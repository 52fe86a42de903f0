/*
 * Runs the client's side of a connect: it asks for a device, checks the answer, sends the connect
 * request and ends in a state from which the data phase can start. The order is
 * factoryCpReqSpRequest, analyse, checkServerCertificate, factorySender, analyse again and then
 * startDataPhase. seqI_ numbers the current step and lets late answers to an earlier one be
 * dropped, while lastSent_ is set as long as an answer is awaited. A failure reported by the
 * device, or found here, ends in ERROR_CP_SP, usually with its code in notifyCode_.
 */
#include "comm/handshake/facadecontext_cp_sp.h"

#include <ostream>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "base/syslog.h"
#include "comm/handshake/facadeimpl_connect.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadipx.h"
#include "crypto/certificate_store.h"
#include "crypto/cryptocontext.h"
#include "util/groupname.h"

TELVO_LOG_MODULE(FACADE);

namespace telvo {

namespace {

const char* const CP_SP_STATE_NAMES[] = {"IDLE", "AWAIT_co_CP_REQ_SP_RSP", "AWAIT_co_CP_CONN_SP_RSP", "CONNECTED_TO_SP",
                                   "ERROR_CP_SP"};

// Merges the CAPABILITY payload of the packet (inside CRYPTO payloads too) into the set.
bool updateCapabilities(PeerCapability& capability, const Packet& packet) {
    // A missing or unreadable payload returns false and leaves the set as it was. The old content
    // is turned into text first because update changes it in place.
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> p = packet.getPayload(Payload::CAPABILITY, container);
    PeerCapability received;
    if (!p || !p->getCapabilities(received)) return false;
    std::ostringstream before;
    before << capability;
    capability.update(received);
    TLOG_TRACE << "CAPUPDATE content: '" << before.str() << "' + '" << received << "' = '" << capability << "'";
    return true;
}

}  // namespace

FacadeContextCP_SP::FacadeContextCP_SP(uint32_t clientPart, uint8_t offeredVersion, bool builtInInterval)
    : FacadeContextConnect(TSI(clientPart, 0, 0), 2) {
    setInitialInterval(static_cast<uint32_t>(Configuration::instance->timeoutCP(builtInInterval)));
    resetRetransmit();
    setMaxRetransmissions(static_cast<uint32_t>(Configuration::instance->maxRetransCP(false)));
    async_ = true;
    // A non-zero offer here makes verifyProtocolVersion treat the device's version as the answer
    // to it, not as a first offer.
    firstVersion_ = offeredVersion;
}

std::string FacadeContextCP_SP::stateName() const {
    return stateText("CP_SP::", state_, CP_SP_STATE_NAMES, 5);
}

void FacadeContextCP_SP::setState(int state) {
    state_ = state;
    logNewState(stateName());
}

// Reached through sendAfterTimeout when no transmission is left; in ERROR_CP_SP analyse accepts no
// more packets.
void FacadeContextCP_SP::timeout() { setState(ERROR_CP_SP); }

void FacadeContextCP_SP::print(std::ostream& os) const {
    FacadeContextConnect::print(os, "ClientPeer: FacadeContextCP_SP", stateName());
}

// Starts the exchange and works once per context. If the request cannot be built, the state is
// still IDLE and lastSent_ still empty.
std::shared_ptr<Facade> FacadeContextCP_SP::factoryCpReqSpRequest(uint8_t idType, const std::string& deviceId) {
    if (state_ != IDLE || lastSent_) {
        TLOG_ERROR << "Illegal event in this state:" << state_;
        return std::shared_ptr<Facade>();
    }
    auto request = std::make_shared<FacadeImplCPRequireReq>(*this, idType, deviceId);
    if (!request->packet()) {
        TLOG_ERROR << "Can't create Request in state:" << state_;
        return std::shared_ptr<Facade>();
    }
    setState(AWAIT_co_CP_REQ_SP_RSP);
    lastSent_ = request;
    request->setRetransmitable(true);
    request->setStateText(stateName());
    resetRetransmit();
    return request;
}

// Belongs between the first answer and factorySender. A failed comparison is recorded in
// accessFailure_, which factorySender turns into the notify code: 0x8006 for an unexpected ID,
// 0x8002 for a certificate that does not verify.
bool FacadeContextCP_SP::checkServerCertificate(const CertificateRootStore& roots, const std::string& deviceId) {
    const CertificatePtr cert = crypto_->getUnconfirmedCertificate();
    if (!cert) {
        TLOG_ERROR << tsi_ << " missing cert";
        return false;
    }
    const std::string id = cert->getServerPeerId();
    // The certificate may name the device itself or a group that the device belongs to. An empty
    // ID on either side is a mismatch, so two empty strings do not count as equal.
    const bool idOk = !id.empty() && !deviceId.empty() &&
                      (id == deviceId || (GroupName::isGroup(id.c_str()) && GroupName::match(deviceId.c_str(), id.c_str())));
    if (!idOk) {
        TLOG_WARN << tsi_ << " Certificate has unexpected ID. ServerId: " << id << " spID_: " << deviceId;
        accessFailure(BAD_CERT_ID);
        return false;
    }
    if (!roots.verify(cert)) {
        TLOG_WARN << tsi_ << " Certificate doesn't verify";
        accessFailure(SP_CERTIFICATE);
        return false;
    }
    TLOG_DEBUG << tsi_ << " Server Certificate verified";
    // Until this call the certificate is only a claim of the answer; it is confirmed after both
    // the ID and the root check have passed.
    crypto_->confirmRemoteCertificate(cert);
    return true;
}

std::shared_ptr<Facade> FacadeContextCP_SP::factorySender(const std::shared_ptr<Facade>& cpReqSpResponse) {
    if (state_ != AWAIT_co_CP_REQ_SP_RSP) return std::shared_ptr<Facade>();
    if (!lastSent_) {
        TLOG_ERROR << tsi_ << " illegal event in this state:" << stateName();
        return std::shared_ptr<Facade>();
    }
    // A refusal recorded since the first answer stops the connect before a second request goes
    // out. Clearing lastSent_ also ends its retransmission, because retransmitAllowed and
    // sendAfterTimeout compare against it.
    if (accessFailure_ != NO_FAILURE) {
        notifyCode_ = notifyCodeFor(accessFailure_);
        lastSent_.reset();
        setState(ERROR_CP_SP);
        return std::shared_ptr<Facade>();
    }
    // Raised before the request is built, so the request belongs to the new step: the first
    // exchange runs with 0, this one with 1, and a late copy of the first answer fails the
    // sequence check in analyse.
    ++seqI_;
    auto request = std::make_shared<FacadeImplCPConnectReq>(*this, cpReqSpResponse, ownIpx_);
    if (!request->packet()) {
        TLOG_ERROR << tsi_ << " can't create Request in state:" << stateName();
        return std::shared_ptr<Facade>();
    }
    setState(AWAIT_co_CP_CONN_SP_RSP);
    lastSent_ = request;
    resetRetransmit();
    request->setRetransmitable(true);
    request->setStateText(stateName());
    TLOG_DEBUG << tsi_ << " send " << PacketHdrPH(*request->packet(), false) << " in state: " << stateName();
    return request;
}

bool FacadeContextCP_SP::startDataPhase() {
    if (state_ != CONNECTED_TO_SP) return false;
    // The client is the initiator, which selects its side of the shared keys.
    return enterDataMode(peerCapability_, true);
}

// The data suite comes from the device's unauthenticated answer, so the answer may only choose
// among what this connect allows: the encrypted suite always, the clear one only when this
// connect accepts it and the device announced -Cr. An answer without any suite is refused.
bool FacadeContextCP_SP::chooseDataSuite() {
    // No suite at all: the data phase could not be keyed, so the connect would only fail after
    // CP_CONN_SP.
    if (peerCapability_.codes().empty()) {
        TLOG_WARN << tsi_ << " The device announces no data suite";
        return false;
    }
    // Only the first announced code counts; later entries are not tried when it is refused.
    const uint32_t first = peerCapability_.codes().front();
    TLOG_TRACE << tsi_ << " Micro device with encryption code: 0x" << std::hex << first << std::dec;
    bool clearAllowed = false;
    const bool noCrypto = peerCapability_.getCapability(PeerCapability::NO_CRYPTO, clearAllowed) && clearAllowed;
    // False only when this connect accepts clear data and the device announced NO_CRYPTO. With
    // p2pEncryption_ at 0 it is true whatever the device says.
    const bool encryptionRequired = !(p2pEncryption_ != 0 && noCrypto);
    // A code other than these two is refused before it reaches the crypto context.
    if (first != CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256 && first != CryptoContext::CRYPT_W_NULL_DATA)
        return false;
    return crypto_->setDataMode(first, encryptionRequired);
}

// A null result mostly means that the packet was dropped and the wait goes on. A returned message
// is not yet a success: refusals are returned too, so the caller has to look at the state or
// notifyCode_.
std::shared_ptr<FacadeImpl> FacadeContextCP_SP::analyse(const std::shared_ptr<Packet>& packet) {
    std::shared_ptr<FacadeImpl> none;
    if (!packet) return none;
    TLOG_DEBUG << tsi_ << " analyse " << PacketHdrPH(*packet, false) << " in state: " << stateName();
    if (state_ == ERROR_CP_SP) {
        TLOG_ERROR << tsi_ << " can't receive packets in state CP_SP::ERROR";
        return none;
    }
    // Checked before lastSent_ and before parsing, so a late duplicate neither changes the state
    // nor costs any decoding.
    if (packet->sequence() != seqI_) {
        TLOG_TRACE << tsi_ << " sequence number:" << packet->sequence() << ", expected:" << seqI_;
        return none;
    }
    if (!lastSent_) {
        TLOG_ERROR << tsi_ << " state inconsistency in context:" << stateName();
        setState(ERROR_CP_SP);
        return none;
    }
    if (state_ == AWAIT_co_CP_REQ_SP_RSP) {
        auto rsp = std::make_shared<FacadeImplCPRequireRsp>(packet, *this);
        if (!rsp->validReceived()) {
            TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
            return none;
        }
        uint32_t code = 0;
        BufAccess data;
        // getNotification sees only a NOTIFY in the clear; the search after it also finds one
        // inside a CRYPTO payload.
        const bool notified = rsp->getNotification(code, data) ||
                              [&] {
                                  // A NOTIFY anywhere in this answer counts.
                                  std::shared_ptr<Payload> c;
                                  auto n = packet->getPayload(Payload::NOTIFY, c);
                                  unsigned len = 0;
                                  const uint8_t* bytes = nullptr;
                                  if (!n || !n->getNotification(code, len, bytes)) return false;
                                  data = BufAccess(bytes, len);
                                  return true;
                              }();
        const bool versionOk = Header::isVersionValidInitiator(agreedVersion_);
        if (versionOk && !notified) {
            peerEndpoint_ = packet->endpoint;
            // Completes the TSI, which began with the client part alone. The second answer must
            // match all three parts.
            tsi_.sp = packet->tsiSP();
            tsi_.co = packet->tsiCO();
            std::shared_ptr<Payload> c;
            if (auto v = packet->getPayload(Payload::VERSION, c)) v->getVersion(peerVersion_);
            UdpEndpoint stun;
            if (auto ep = packet->getPayload(Payload::EP, c); ep && ep->getEP(stun)) stunServer_ = stun;
            // Has to come before chooseDataSuite, which reads the merged set.
            updateCapabilities(peerCapability_, *packet);
            if (!chooseDataSuite()) {
                TLOG_ERROR << tsi_ << " Data suite offered by the device refused";
                // The same code that notifyCodeFor gives for ENCR_MISMATCH. It is set directly, as
                // the exchange ends here and factorySender will not convert a recorded reason.
                notifyCode_ = 0x8008;
                lastSent_.reset();
                setState(ERROR_CP_SP);
                return rsp;
            }
            // Walks through the DESCR payloads by index until none is left; an unreadable one is
            // skipped without ending the loop.
            for (int n = 0;; ++n) {
                auto d = packet->getPayload(Payload::DESCR, c, n);
                if (!d) break;
                uint8_t type = 0;
                std::vector<uint8_t> text;
                if (!d->getDescr(type, text)) {
                    TLOG_WARN << tsi_ << " Can't get DESCR content";
                    continue;
                }
                const std::string value(text.begin(), text.end());
                if (type == 1) {
                    TLOG_INFO << " Micro VERSION: " << value;
                } else if (type == 2) {
                    TLOG_INFO << " Micro URL: " << value;
                } else {
                    TLOG_INFO << " Micro Desc type " << unsigned(type) << ": " << value;
                }
                microInfo_.emplace(type, value);
            }
            return rsp;
        }
        if (notified && code == 0x8005) {
            // The data holds the lowest and highest supported version. Bytes 2 and 4 print as
            // [2-4], a single byte 3 as [3-3], and no data as [0-0].
            const unsigned a = data.size() > 0 ? data.begin()[0] : 0;
            const unsigned b = data.size() > 1 ? data.begin()[1] : a;
            TLOG_ERROR << tsi_ << " Protocol version conflict, supported by ServerPeer: [" << a << "-" << b << "]";
        } else if (!versionOk) {
            // An unsupported version replaces any other code the device sent, so the caller sees
            // the version conflict.
            code = 0x8005;
            TLOG_ERROR << tsi_ << " Protocol version not supported: " << unsigned(agreedVersion_);
        }
        notifyCode_ = code;
        lastSent_.reset();
        setState(ERROR_CP_SP);
        return rsp;
    }
    if (packet->tsi() != tsi_) {
        TLOG_WARN << tsi_ << " unexpected TSI in message: " << packet->tsi() << " Expected: " << tsi_;
        return none;
    }
    auto rsp = std::make_shared<FacadeImplCPConnectRsp>(packet, *this);
    if (!rsp->validReceived()) {
        TLOG_TRACE << tsi_ << " invalid packet in state: " << stateName();
        return none;
    }
    uint32_t code = 0;
    BufAccess data;
    const bool notified = rsp->getNotification(code, data);
    // The state turns to error here, yet reading goes on: gateway and capability payloads are
    // still taken from a refusing answer. Only the syslog settings and the step to CONNECTED_TO_SP
    // depend on there being no notification.
    if (notified) {
        notifyCode_ = code;
        lastSent_.reset();
        setState(ERROR_CP_SP);
    }
    std::shared_ptr<Payload> c;
    TcpEndpoint gw;
    GatewayConnectionId id;
    if (auto p = packet->getPayload(Payload::GW, c); p && p->getGW(gw, nullptr, &id)) {
        gateway_ = gw;
        setGwConnId(id);
    }
    if (auto p = std::dynamic_pointer_cast<PayloadGWWS>(packet->getPayload(Payload::GWWS, c))) {
        std::string url;
        uint32_t t = 0;
        GatewayConnectionId wsId;
        if (p->getGWWS(url, t, wsId)) {
            websocketGateway_ = url;
            // A differing or empty earlier ID is only logged. The websocket payload is read after
            // GW, so its ID is the one that stays.
            if (wsId != gwConnId() || gwConnId().bytes().empty()) {
                TLOG_WARN << gwConnId() << " != " << wsId;
            }
            setGwConnId(wsId);
            TLOG_TRACE << "websocket gateway node " << url;
        }
    }
    // Logging settings reach the whole process: only from a verified answer without a
    // notification, and only from inside its protected part.
    if (auto p = std::dynamic_pointer_cast<PayloadSyslogConfig>(packet->getPayload(Payload::SYSLOG_CONFIG, c))) {
        if (!notified && rsp->verified() && c) {
            TLOG_TRACE << "Syslog config payload " << static_cast<const void*>(p.get());
            updateSyslogSettings(p->getSyslogConfig());
        } else {
            TLOG_WARN << tsi_ << " Syslog config ignored: not inside a verified answer";
        }
    }
    updateCapabilities(peerCapability_, *packet);
    if (!notified) {
        setState(CONNECTED_TO_SP);
        // Together with clearing lastSent_ this closes the exchange. A repeated connect answer now
        // fails the sequence check; with the old number it would reach the lastSent_ check and
        // turn a working connection into ERROR_CP_SP.
        ++seqI_;
        lastSent_.reset();
    }
    return rsp;
}

}  // namespace telvo
