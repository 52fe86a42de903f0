/*
 * Holds the steps that the handshake roles share: agreeing on a protocol version, recognising a
 * repeated request, limiting retransmissions and turning a refusal into a NOTIFY code. The roles
 * work on common state here: lastSent_ is the one message that may be sent again, lastReceived_ is
 * the request that a repetition is compared with, and accessFailure_ keeps a refusal until a role
 * reports it. The connect part adds what the peer announced, which decides whether the data phase
 * may run without encryption.
 */
#include "comm/handshake/facadecontext.h"

#include <cstring>
#include <ostream>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/facade.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "util/address_util.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(FACADE);

namespace telvo {

namespace {

constexpr uint32_t NEVER = 999999999;

// No crypto context is passed, so logging a mismatch does not involve the keys of the running
// exchange. Payloads are read only behind a valid header.
void printDecoded(std::ostream& os, const uint8_t* bytes, unsigned n) {
    Packet p(BufAccess(bytes, n), Endpoint());
    if (p.isHeaderValid()) p.readPayloads(boost::shared_ptr<CryptoContext>());
    os << PacketHdrPH(p, false);
}

}  // namespace

FacadeContext::FacadeContext(const TSI& tsi, unsigned doublingLimit)
    : Retransmission(doublingLimit, NEVER, 0), tsi_(tsi), crypto_(CryptoContext::create()) {}

FacadeContext::~FacadeContext() = default;

// FacadeContextConnect overrides this to keep the peer's addresses; a call that lands here is a
// programming error, hence the stop.
void FacadeContext::ipxPeer(const IPXdata&) { TELVO_FATAL_STOP("Invalid method on this object"); }

bool FacadeContext::getPeerCapabilities(PeerCapability&) const { return false; }

// Serves both sides, told apart by firstVersion_. A responder starts with 0 there and takes the
// first-offer branch; an initiator stores its own offer beforehand and reaches the last part with
// the answer. Once agreedVersion_ is set, a different version is refused, so a later message
// cannot switch it. For an initiator that offered 4, an answer of 4 gives 0 and an answer of 3
// gives 1, provided the version is valid, else 3.
int FacadeContext::verifyProtocolVersion(uint8_t version) {
    if (agreedVersion_ != 0) {
        if (version == agreedVersion_) return 0;
        accessFailure(PROTOCOL_VERSION);
        return 3;
    }
    if (firstVersion_ == 0) {
        firstVersion_ = version;
        if (Header::isVersionValidResponder(version)) {
            agreedVersion_ = version;
            return 0;
        }
        // An invalid first offer still leaves a non-zero agreed version and records no failure. An
        // offer of 2 takes the configured responder version unless that is 0; other invalid offers
        // get 2.
        if (version == 2) {
            const uint8_t configured = Configuration::instance->protocolResponderVersion(false);
            agreedVersion_ = configured != 0 ? configured : 2;
        } else {
            agreedVersion_ = 2;
        }
        return 2;
    }
    // Stored before the check, so a refused version can still be named in the initiator's log.
    agreedVersion_ = version;
    if (Header::isVersionValidResponder(version)) return version != firstVersion_ ? 1 : 0;
    accessFailure(PROTOCOL_VERSION);
    return 3;
}

// NO_FAILURE falls to the default as well, so callers test for a failure before asking for its
// code.
uint32_t FacadeContext::notifyCodeFor(uint32_t reason) {
    switch (reason) {
    case PROTOCOL_VERSION: return 0x8005;
    case CP_ACCESS: return 0x8004;
    case SP_CERTIFICATE: return 0x8002;
    case UNKNOWN_MICRO: return 0x8007;
    case BAD_CERT_ID: return 0x8006;
    case ENCR_MISMATCH: return 0x8008;
    case BUSY_MICRO: return 0x8009;
    case MICRO_REATTACHING: return 0x800B;
    case MICRO_SELF_SIGNED: return 0x800C;
    case CP_ACCESS_BS: return 0x800D;
    default: return 0x8004;
    }
}

bool FacadeContext::sendAfterTimeout(const std::shared_ptr<Facade>& facade) {
    // Compared by pointer: a timer that still holds an older message gets false and does not
    // trigger timeout().
    if (facade != lastSent_) return false;
    if (Retransmission::sendAfterTimeout()) return true;
    timeout();
    return false;
}

bool FacadeContext::isCopyOfReceived(const uint8_t* bytes, unsigned length) const {
    if (!lastReceived_) return false;
    const std::shared_ptr<Packet>& original = lastReceived_->packet();
    const uint8_t* stored = original ? original->getIBufPtr() : nullptr;
    const unsigned storedLength = original ? original->getIBufLen() : 0;
    // The whole packet has to match, so altered bytes under an old sequence number are no
    // repetition. The rest only explains the mismatch in the log and is skipped when warnings are
    // off, since it decodes the packets again.
    if (stored != nullptr && bytes != nullptr && storedLength == length && std::memcmp(stored, bytes, length) == 0)
        return true;
    if (!TLOG_ENABLED(LogMask::warn)) return false;
    if (stored != nullptr && bytes != nullptr) {
        if (storedLength != length) {
            TLOG_WARN << "**** MISMATCH **** Size mismatch **** " << storedLength << " != " << length;
        }
        std::ostringstream a, b;
        printDecoded(a, stored, storedLength);
        printDecoded(b, bytes, length);
        TLOG_WARN << "**** MISMATCH **** Original ****\n" << a.str();
        TLOG_WARN << "**** MISMATCH **** Retransmitted ****\n" << b.str();
        TLOG_WARN << "**** MISMATCH **** Original ****\n" << BufPH(stored, storedLength, 0);
        TLOG_WARN << "**** MISMATCH **** Retransmitted ****\n" << BufPH(bytes, length, 0);
    } else if (stored != nullptr) {
        std::ostringstream a;
        printDecoded(a, stored, storedLength);
        TLOG_WARN << "**** MISMATCH **** No retransmitted ****";
        TLOG_WARN << "**** MISMATCH **** Original ****\n" << a.str() << "\n" << BufPH(stored, storedLength, 0);
    } else if (bytes != nullptr) {
        std::ostringstream b;
        printDecoded(b, bytes, length);
        TLOG_WARN << "**** MISMATCH **** No original ****";
        TLOG_WARN << "**** MISMATCH **** Retransmitted ****\n" << b.str() << "\n" << BufPH(bytes, length, 0);
    } else {
        TLOG_WARN << "**** MISMATCH **** Neither original nor retransmitted ****";
    }
    return false;
}

void FacadeContext::stunServer(const std::string& setting) {
    UdpEndpoint ep;
    // The qualified name picks the free function, which this member would otherwise hide. If it
    // returns false, the earlier server stays.
    if (telvo::stunServer(setting, ep)) stunServer_ = ep;
}

void FacadeContext::setStateName(std::string& out, int state, const char* const* names, int count) {
    // The count must be the length of the table. With 7 names, state 6 gives the last one and
    // state 7 gives "unknown(7)" instead of a read past the end.
    if (state >= 0 && state < count) {
        out += names[state];
    } else {
        out += "unknown(" + std::to_string(state) + ")";
    }
}

std::string FacadeContext::stateText(const char* prefix, int state, const char* const* names, int count) {
    std::string name = prefix;
    setStateName(name, state, names, count);
    return name;
}

void FacadeContext::logNewState(const std::string& stateName) const {
    TLOG(LogMask::state) << tsi_ << " new State: " << stateName;
}

void FacadeContext::print(std::ostream& os, const char* title, const std::string& stateName) const {
    os << title << ":"
       << "\n    tsi        = " << tsi_ << "\n    seqI       = " << seqI_ << "\n    seqR       = " << seqR_
       << "\n    state      = " << stateName << "\n    gateway    = " << gateway_
       << "\n    peer       = " << peerEndpoint_;
}

std::ostream& operator<<(std::ostream& os, const FacadeContext& context) {
    context.print(os);
    return os;
}

// ---- connect

FacadeContextConnect::FacadeContextConnect(const TSI& tsi, unsigned doublingLimit)
    : FacadeContext(tsi, doublingLimit) {
    peerCapability_.setCapability(PeerCapability::DIRECT, true);
    peerCapability_.setCapability(PeerCapability::FALLBACK, true);
}

bool FacadeContextConnect::getPeerCapabilities(PeerCapability& capability) const {
    capability = peerCapability_;
    return true;
}

bool FacadeContextConnect::useAsyncPeer() const {
    bool value = false;
    return peerCapability_.getCapability(PeerCapability::ASYNC, value) && value;
}

bool FacadeContextConnect::enterDataMode(const PeerCapability& peer, bool initiator) {
    bool peerClear = false;
    // Both ends have to agree to a clear data phase: with p2pEncryption_ at 0, the peer's
    // NO_CRYPTO changes nothing. The suite is set before the keys, and a failure to set it returns
    // before any key is initialised.
    const bool clear = p2pEncryption_ != 0 && peer.getCapability(PeerCapability::NO_CRYPTO, peerClear) && peerClear;
    if (clear && !crypto_->setDataMode(CryptoContext::CRYPT_W_NULL_DATA)) return false;
    return crypto_->initSharedKey(initiator);
}

void FacadeContextConnect::print(std::ostream& os, const char* title, const std::string& stateName) const {
    FacadeContext::print(os, title, stateName);
    os << "\n    this_end   = private= " << ownIpx_.Private() << "  global= " << ownIpx_.Global()
       << "\n    other_end  = private= " << peerIpx_.Private() << "  global= " << peerIpx_.Global();
}

}  // namespace telvo
