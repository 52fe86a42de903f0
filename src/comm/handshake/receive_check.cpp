// The checks every received handshake packet passes before a message reads it.

#include <algorithm>
#include <ostream>

#include "base/log.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/header.h"
#include "crypto/cryptocontext.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {

// What a connect message holds under RSA: the key seed with the client's addresses and its
// basestation credentials, the signed marker and challenge, or the device's addresses and
// gateways. 16 blocks of 128 bytes hold all of it; a longer payload would only make the
// receiver spend one private-key operation per block before any check could refuse it.
constexpr unsigned MAX_RSA_BLOCKS = 16;
constexpr unsigned RSA_BLOCK = 128;

bool isRsaSuite(unsigned code) {
    return code == CryptoContext::SIGN_W_PRIVATE_PKCS1 || code == CryptoContext::CRYPT_W_PUBLIC_PKCS1 ||
           code == CryptoContext::CRYPT_W_PUBLIC_OAEP;
}

// Looks at the top-level payload records of the received bytes before anything is decrypted.
bool rsaPayloadsWithinBound(const Packet& pck) {
    IBuffer in(BufAccess(pck.getIBufPtr(), pck.getIBufLen()));
    if (!in.skip(pck.header().calculateHeaderLength())) return false;
    uint8_t type = 0, flags = 0;
    uint16_t length = 0;
    while (in.read(type) && in.read(flags) && in.read(length)) {
        if (length < Payload::HEADER_LENGTH) return true;
        const unsigned body = length - Payload::HEADER_LENGTH;
        uint16_t code = 0;
        if (type == Payload::CRYPTO && body >= 2 && IBuffer(in, 2).read(code) && isRsaSuite(code) &&
            body - 2 > MAX_RSA_BLOCKS * RSA_BLOCK) {
            TLOG_ERROR << "RSA payload of " << body - 2 << " bytes refused (at most " << MAX_RSA_BLOCKS * RSA_BLOCK
                       << ")";
            return false;
        }
        if (!in.skip(body)) return true;
    }
    return true;
}

}  // namespace

bool FacadeImpl::receivePck(FacadeContext& context, const std::shared_ptr<Packet>& pck, uint8_t expectType,
                            bool expectR, BufAccess* verify) {
    if (!pck || pck->getIBufPtr() == nullptr) {
        TLOG_ERROR << "Can't get Received buffer";
        return false;
    }
    setPacket(pck);
    const bool loud = expectType != Header::SP_ALIVE || expectR;
    const uint16_t expSeq = expectR ? context.seqI_ : context.seqR_;
    const uint8_t* bytes = pck->getIBufPtr();
    const unsigned length = pck->getIBufLen();
    bool ok = false;
    if (!rsaPayloadsWithinBound(*pck)) {
        // Refused before any key operation.
    } else if (!pck->readPayloads(context.crypto_)) {
        if (loud) {
            TLOG_ERROR << "!pck->readPayloads(rcv->buf_, &context.crypto())";
            TLOG_ERROR << "Received from " << context.peerEndpoint_ << ":\n"
                       << BufPH(bytes, std::min(length, 256u), 0) << PacketHdrPH(*pck, false);
        }
    } else if (!pck->isValid()) {
        if (loud) {
            TLOG_ERROR << "!pck->isValid():" << context << "\n--------------\n" << PacketHdrPH(*pck, false);
        }
    } else if (pck->type() != expectType) {
        if (loud) {
            TLOG_ERROR << "pck->type() != expectType: " << unsigned(pck->type()) << "!=" << unsigned(expectType);
        }
        if (pck->type() == Header::SP_DETACH) return false;
    } else {
        switch (context.verifyProtocolVersion(pck->version())) {
        case 1:
            TLOG_INFO << "Protocol changed by Peer from " << unsigned(context.firstVersion_) << " to "
                      << unsigned(context.agreedVersion_);
            break;
        case 2:
            TLOG_TRACE << "pck->version(): " << unsigned(pck->version()) << " not in [2-2]";
            break;
        case 3:
            if (loud) {
                TLOG_ERROR << "pck->version(): " << unsigned(pck->version()) << " not in [2-2]";
            }
            break;
        default:
            break;
        }
        if (pck->isResponse() != expectR) {
            if (loud) {
                TLOG_ERROR << "pck->isResponse() != expectR: " << pck->isResponse() << "!=" << expectR;
            }
        } else if (pck->sequence() == expSeq) {
            ok = true;
        } else if (loud) {
            TLOG_ERROR << "pck->sequence() != expSeq: " << pck->sequence() << "!=" << expSeq;
        }
    }
    if (ok) {
        if (verify != nullptr) {
            const unsigned hashSize = verify->size();
            *verify = BufAccess(bytes, pck->hasVerify() && length >= hashSize ? length - hashSize : length);
        }
        return true;
    }
    TLOG_TRACE << "Invalid packet:\n" << BufPH(bytes, std::min(length, 1024u), 0);
    return false;
}

}  // namespace telvo
