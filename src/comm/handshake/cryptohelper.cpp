/*
 * Turns application bytes into sealed DATA packets, and received packets back into checked data or
 * pending notifications. encryptPacket puts the clear payloads and the CRYPTO payload into a
 * packet, encodes it and adds the integrity trailer; decryptOne verifies the trailer before it
 * opens anything as data. Codes met while receiving, from a clear notification or from an
 * exception in a sealed packet, go into a short queue that the owner empties with
 * getAndResetNotification. The send counter and that queue are the only state that changes after
 * construction.
 */
#include "comm/handshake/cryptohelper.h"

#include <ostream>

#include "base/log.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(CRYPTO);

namespace telvo {

namespace {

// Data packets are logged by header and length only: their contents are the application's
// plaintext, which no log level may show.
struct DataPH {
    const Packet& packet;
    unsigned dataLength;
};

std::ostream& operator<<(std::ostream& os, const DataPH& p) {
    return os << PacketHdrPH(p.packet, false) << " data(" << p.dataLength << " bytes)";
}

LogMask::log_t levelForTag(uint16_t tag) { return tag == 3 ? LogMask::user2 : LogMask::user1; }

}  // namespace

// The context itself isn't kept: crypto context, TSI and version are taken as they stand now, so
// the agreed version must be set before the helper is built.
CryptoHelper::CryptoHelper(const std::shared_ptr<FacadeContext>& context)
    : CryptoHelper(context->crypto_, context->tsi_, context->agreedVersion_) {}

CryptoHelper::CryptoHelper(const std::shared_ptr<FacadeContext>& context, const boost::shared_ptr<CryptoContext>& crypto)
    : CryptoHelper(crypto, context->tsi_, context->agreedVersion_) {}

CryptoHelper::CryptoHelper(const boost::shared_ptr<CryptoContext>& crypto, const TSI& tsi, uint8_t version)
    : cryptoContext_(crypto), tsi_(tsi), version_(version) {}

// Delegating leaves sequence_ and the queue at their initial values. The CryptoContext is shared
// with the other helper, not duplicated.
CryptoHelper::CryptoHelper(const CryptoHelper& other)
    : CryptoHelper(other.cryptoContext_, other.tsi_, other.version_) {}

std::shared_ptr<CryptoHelper> CryptoHelper::createStdHelper(const std::shared_ptr<FacadeContext>& context) {
    return std::make_shared<CryptoHelper>(context);
}

std::shared_ptr<CryptoHelper> CryptoHelper::createStdHelper(const std::shared_ptr<FacadeContext>& context,
                                                            const boost::shared_ptr<CryptoContext>& crypto) {
    return std::make_shared<CryptoHelper>(context, crypto);
}

std::shared_ptr<CryptoHelper> CryptoHelper::createHelper(const boost::shared_ptr<CryptoContext>& crypto,
                                                         const TSI& tsi, uint8_t version) {
    return std::make_shared<CryptoHelper>(crypto, tsi, version);
}

bool CryptoHelper::hasNullCrypto() const { return cryptoContext_->dataCode == CryptoContext::CRYPT_W_NULL_DATA; }

std::shared_ptr<Packet> CryptoHelper::encryptPacket(const uint8_t* data, unsigned length, uint16_t tag,
                                                    const payloads_t& clear, const uint16_t* sequence,
                                                    uint8_t retrans, uint16_t& used) {
    // Set before the first check, so the caller learns the number even when no packet results.
    used = sequence != nullptr ? *sequence : sequence_;
    // Null data is accepted only with length 0, which gives a packet with empty data.
    if (data == nullptr && length > 0) return std::shared_ptr<Packet>();
    // Pooled: one of these per packet sent.
    auto packet = makePooled<Packet>(version_, packetType_, tsi_, used, tag);
    // Only the low three bits are kept, so a retrans of 9 would be sent as 1.
    packet->setHeaderRetrans(static_cast<uint8_t>(retrans & 7));
    for (const auto& p : clear) {
        if (!packet->insertPayload(p)) return std::shared_ptr<Packet>();
    }
    // The payload copies the bytes; a view over the caller's memory, owned by nobody, is enough.
    Buffer bytes(const_cast<uint8_t*>(data), length);
    const std::shared_ptr<Buffer> view(std::shared_ptr<Buffer>(), &bytes);
    auto crypto = makePooled<PayloadCrypto>(static_cast<uint32_t>(cryptoContext_->dataCode), cryptoContext_, view);
    // The chain stops at the first step that fails, so the integrity trailer is only added to a
    // packet that already holds its CRYPTO payload and has been encoded.
    if (!crypto->isEncodable() || !packet->insertPayload(crypto) || !packet->encode() ||
        !packet->insertSharedIntegrity(cryptoContext_)) {
        return std::shared_ptr<Packet>();
    }
    // The counter wraps from 0xFFFF to 1 and skips 0. Failed attempts have returned before this
    // point, so they use up no number.
    if (sequence == nullptr) sequence_ = sequence_ == 0xFFFF ? 1 : static_cast<uint16_t>(sequence_ + 1);
    TLOG(levelForTag(tag)) << tsi_ << " Encrypted:\n" << DataPH{*packet, length};
    return packet;
}

// A packet with a valid trailer is opened as data; one without can only count as a clear
// notification. After false the owner should still look for a pending notification, because a
// sealed exception is queued and yet reported as false.
bool CryptoHelper::decryptOne(const std::shared_ptr<Packet>& packet) {
    if (!packet) return false;
    if (packet->type() == Header::U_CONNECT) {
        TLOG_TRACE << "U_CONNECT packet dropped, it arrives after entering data phase";
        return false;
    }
    const unsigned received = packet->getIBufLen();
    // A datagram that was cut short or has bytes beyond the length in its header is dropped before
    // anything relies on that length.
    if (!packet->isHeaderValid() || received != packet->lengthFromHeader()) {
        TLOG(LogMask::user4) << tsi_ << " Bad length (" << received << " bytes received)";
        return false;
    }
    // Integrity is only computed over a datagram that can hold a CRYPTO payload header, its code
    // and the trailer; anything shorter can only be a notification.
    const unsigned trailer = CryptoContext::verificationLength(cryptoContext_->dataCode);
    // A trailer length of 0 makes this false, so data is never accepted from a context that gives
    // no integrity. The sum is compared with the received size instead of subtracting from it,
    // which could wrap for a short datagram.
    const bool room = trailer > 0 && received >= packet->header().calculateHeaderLength() + Payload::HEADER_LENGTH + 2 + trailer;
    if (!room || !packet->verifySharedIntegrity(cryptoContext_)) {
        // The payloads are read here only to tell the two cases apart: a CRYPTO payload means data
        // whose check failed, and the packet is dropped.
        packet->readPayloads(cryptoContext_);
        std::shared_ptr<Payload> container;
        if (packet->getPayload(Payload::CRYPTO, container)) {
            TLOG(LogMask::user4) << tsi_ << " Bad Integrity (" << packet->lengthFromHeader() << " bytes):\n"
                                 << PacketHdrPH(*packet, false);
            return false;
        }
        std::shared_ptr<Payload> notify = packet->getPayload(Payload::NOTIFY, container);
        uint32_t code = 0;
        unsigned n = 0;
        const uint8_t* extra = nullptr;
        if (!notify || !notify->getNotification(code, n, extra)) return false;
        // Nothing vouches for a clear notification but the connection it names.
        if (packet->tsiCP() != tsi_.cp || packet->tsiSP() != tsi_.sp) {
            TLOG(LogMask::user4) << tsi_ << " Notification for another connection dropped: " << packet->header().tsi();
            return false;
        }
        keepNotification(code, packet->tag(), packet->sequence());
        if (code == 3) {
            TLOG(LogMask::user3) << tsi_ << " Notification ACK received";
        } else {
            TLOG(LogMask::user3) << tsi_ << " Notification received: " << code;
        }
        if (n > 0) {
            TLOG_WARN << tsi_ << " NO RECEIVER OF NOTIFICATION DATA: " << BufPH(extra, n, 0);
        }
        return true;
    }
    if (!packet->readProtectedPayloads(cryptoContext_)) return false;
    std::shared_ptr<PayloadCrypto> crypto;
    for (const auto& p : packet->payloads()) {
        // The cast result is assigned inside the condition, so a CRYPTO payload of another class
        // leaves crypto null and the search goes on.
        if (p->type() == Payload::CRYPTO && (crypto = std::dynamic_pointer_cast<PayloadCrypto>(p))) break;
    }
    if (!crypto) return false;
    uint32_t code = 0;
    // The packet must name the same data code as the context; any other is refused before the
    // plaintext is asked for.
    if (!crypto->getCode(code) || code != cryptoContext_->dataCode) return false;
    const uint8_t* data = nullptr;
    unsigned size = 0;
    if (!crypto->plain(data, size)) return false;
    TLOG(levelForTag(packet->tag())) << tsi_ << " Decrypted:\n" << DataPH{*packet, size};
    if (!packet->isException()) return true;
    if (size < 4) {
        TLOG_WARN << tsi_ << " Exception can't be read";
        return false;
    }
    // The exception code is the first four bytes of the plaintext, highest byte first: 00 00 01 02
    // gives 258.
    const uint32_t exception = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) |
                               uint32_t(data[3]);
    TLOG(LogMask::user3) << tsi_ << " Exception:" << exception;
    keepNotification(exception, packet->tag(), packet->sequence());
    return false;
}

bool CryptoHelper::getAndResetNotification(uint32_t& code, uint16_t& tag) {
    uint16_t sequence = 0;
    return getAndResetNotification(code, tag, sequence);
}

void CryptoHelper::keepNotification(uint32_t code, uint16_t tag, uint16_t sequence) {
    if (code == 0) return;  // 0 means none
    // With eight entries waiting, the oldest makes room for the ninth, so the queue stays bounded
    // even if nobody collects.
    if (notifications_.size() >= maxPendingNotifications) notifications_.pop_front();
    notifications_.push_back(Notification{code, tag, sequence});
}

bool CryptoHelper::getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence) {
    if (notifications_.empty()) return false;
    // This refers into the queue, so the fields must be copied out before pop_front destroys the
    // entry. When the queue is empty the outputs stay untouched.
    const Notification& n = notifications_.front();
    code = n.code;
    tag = n.tag;
    sequence = n.sequence;
    notifications_.pop_front();
    return true;
}

}  // namespace telvo
