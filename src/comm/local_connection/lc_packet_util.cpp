/*
 * Builds the payloads of the local connect requests, checks the device's answers and reads single
 * values out of them. The verify functions test the packet type and the response flag and call
 * readPayloads(); the getters only walk payloads() and check neither type nor integrity, so
 * verification belongs before them. Creators return an empty pointer when an optional input or the
 * context is missing, and getters return boost::none when a value is absent or malformed, so
 * callers must test both.
 */
#include "comm/local_connection/lc_packet_util.h"

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/cryptocontext.h"
#include "util/ipxdata.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

typedef std::shared_ptr<Payload> PayloadPtr;

// The wanted payload at the top level or inside a CRYPTO payload, the first one deciding.
PayloadPtr topLevelOrCrypto(const Payloads& payloads, Payload::type_t type) {
    for (const PayloadPtr& p : payloads) {
        if (p->type() == type) return p;
        if (p->type() == Payload::CRYPTO) {
            // A CRYPTO payload without the wanted type does not end the search. For CRYPTO{NOTIFY}
            // followed by a clear NOTIFY, the inner one is returned because it comes first.
            if (PayloadPtr inner = p->getPayload(type, 0, nullptr)) return inner;
        }
    }
    return {};
}

// Clear payloads are skipped, and only the first CRYPTO payload is searched: if it lacks the type,
// a later CRYPTO is not consulted.
PayloadPtr insideFirstCrypto(const std::shared_ptr<Packet>& packet, Payload::type_t type) {
    if (!packet) return {};
    for (const PayloadPtr& p : packet->payloads()) {
        if (p->type() != Payload::CRYPTO) continue;
        auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(p);
        if (!crypto) return {};
        return topLevelOrCrypto(crypto->payloads(), type);
    }
    return {};
}

// Serves both RANDOM and NONCE payloads through getNonce(). The length must be exactly 32, since
// the copy below reads that many bytes whatever n says.
boost::optional<LCPacketUtil::Value32> value32(const PayloadPtr& p) {
    unsigned n = 0;
    const uint8_t* data = nullptr;
    if (!p || !p->getNonce(n, data) || n != 32 || data == nullptr) return boost::none;
    LCPacketUtil::Value32 v;
    std::copy(data, data + 32, v.begin());
    return v;
}

bool isAnswer(const std::shared_ptr<Packet>& packet, uint8_t type) {
    return packet && packet->type() == type && packet->isResponse();
}

PayloadPtr findNotify(const std::shared_ptr<Packet>& packet) {
    PayloadPtr p = packet ? topLevelOrCrypto(packet->payloads(), Payload::NOTIFY) : PayloadPtr();
    // The cast of a null pointer is null too, so this one test covers both a missing payload and
    // one that reports NOTIFY but is of another class.
    if (!std::dynamic_pointer_cast<PayloadNotify>(p)) {
        TLOG_ERROR << "Could not parse the response.";
        return {};
    }
    return p;
}

}  // namespace

// The base class is constructed before bytes_ exists, so the buffer can be pointed at the bytes
// only here in the body, once the vector has been moved in.
BufferOwner::BufferOwner(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    init(bytes_.data(), static_cast<unsigned>(bytes_.size()));
}

bool LCPacketUtil::verifyUConnectResponse(const std::shared_ptr<Packet>& packet) {
    return isAnswer(packet, U_CONNECT) && packet->readPayloads(boost::shared_ptr<CryptoContext>());
}

// The order matters: the shared integrity check comes before readPayloads(), so the payloads of a
// packet that fails it are not read.
bool LCPacketUtil::verifyUConnectPskResponse(const std::shared_ptr<Packet>& packet,
                                             const boost::shared_ptr<CryptoContext>& context) {
    return isAnswer(packet, U_CONNECT_PSK) && context && packet->verifySharedIntegrity(context) &&
           packet->readPayloads(context);
}

bool LCPacketUtil::verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet) {
    return isAnswer(packet, U_VERIFY) && packet->readPayloads(boost::shared_ptr<CryptoContext>());
}

bool LCPacketUtil::verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet,
                                            const boost::shared_ptr<CryptoContext>& context, const TSI& deviceTsi) {
    if (!isAnswer(packet, U_VERIFY) || !context) return false;
    // The whole TSI is compared before the payloads are read, so an answer to another attempt is
    // dropped without being decoded under this context.
    if (packet->tsi() != deviceTsi) {
        TLOG_ERROR << "U_VERIFY answer for another attempt (tsi " << packet->tsi() << ") is dropped";
        return false;
    }
    return packet->readPayloads(context);
}

// All four are required. DIRECT and FINGERPRINT, which createProposedCapabilityPayload() also
// offers, are not demanded from the device.
bool LCPacketUtil::verifyCapabilities(const PeerCapability& capability) {
    return capability.hasEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) &&
           capability.hasCapability(PeerCapability::TAG) && capability.hasCapability(PeerCapability::FRAMING_CONTROL) &&
           capability.hasCapability(PeerCapability::ASYNC);
}

PayloadPtr LCPacketUtil::createIpxPayload() {
    IPXdata ipx;
    ipx.setNoRendezvous();
    ipx.setAsync();
    return std::make_shared<PayloadIPX>(ipx, nullptr, 0);
}

// Only an absent email gives no payload; one that is set but empty still gives one.
PayloadPtr LCPacketUtil::createCpIdPayload(const boost::optional<std::string>& email) {
    if (!email) return {};
    return std::make_shared<PayloadCPId>(PayloadSPId::MAIL, *email);
}

PayloadPtr LCPacketUtil::createFingerprintPayload(bool wanted, const boost::optional<Value32>& fingerprint) {
    if (!wanted || !fingerprint) return {};
    return std::make_shared<PayloadFingerprint>(*fingerprint);
}

PayloadPtr LCPacketUtil::createKeyIdPayload(const boost::optional<KeyId>& keyId) {
    if (!keyId) return {};
    return std::make_shared<PayloadKeyId>(static_cast<unsigned>(keyId->size()), keyId->data());
}

PayloadPtr LCPacketUtil::createProposedCapabilityPayload() {
    PeerCapability capability;
    for (unsigned bit : {PeerCapability::DIRECT, PeerCapability::TAG, PeerCapability::FRAMING_CONTROL,
                         PeerCapability::ASYNC, PeerCapability::FINGERPRINT}) {
        capability.setCapability(bit, true);
    }
    capability.addEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    auto payload = std::make_shared<PayloadCapability>();
    payload->setCapability(capability);
    return payload;
}

PayloadPtr LCPacketUtil::createNoncePayload(const uint8_t* bytes, std::size_t n) {
    return std::make_shared<PayloadNonce>(static_cast<unsigned>(n), bytes);
}

PayloadPtr LCPacketUtil::createNotifyPayload(uint32_t code) { return std::make_shared<PayloadNotify>(code, 0, nullptr); }

// The null check comes first because the suite code is loaded from the context. The default
// BufferOwner holds zero bytes, so the payload has no content.
PayloadPtr LCPacketUtil::createEmptyCryptoPayload(const boost::shared_ptr<CryptoContext>& context) {
    if (!context) return {};
    return std::make_shared<PayloadCrypto>(context->dataCode.load(), context, std::make_shared<BufferOwner>());
}

// Wraps the two 32-byte values in one CRYPTO payload. getEncryptedResponderRandom() and
// getEncryptedInitiatorNonce() look for the same two payload types in the device's answer.
PayloadPtr LCPacketUtil::createVerifyCryptoPayload(const boost::shared_ptr<CryptoContext>& context,
                                                   const Value32& random, const Value32& nonce) {
    if (!context) return {};
    auto crypto = std::make_shared<PayloadCrypto>(context->dataCode.load(), context);
    crypto->insertPayload(std::make_shared<PayloadRandom>(static_cast<unsigned>(random.size()), random.data()));
    crypto->insertPayload(std::make_shared<PayloadNonce>(static_cast<unsigned>(nonce.size()), nonce.data()));
    return crypto;
}

// Success is a set optional holding an error code of value 0, while an unknown code gives an empty
// optional, so test the optional before the error code. For example 0x800F gives err_bad_key_id,
// whereas NOTIFY_ABORT (0x800E) has no case and ends in the default.
boost::optional<boost::system::error_code> LCPacketUtil::mapNotification(uint32_t code) {
    switch (code) {
    case PayloadNotify::ATTACH_OK: return make_error_code(err_success);
    case PayloadNotify::ERROR_CP_ACCESS: return make_error_code(err_access_denied);
    case PayloadNotify::ERROR_ENCR_MISMATCH: return make_error_code(err_encryption_mismatch);
    case PayloadNotify::ERROR_BUSY_MICRO: return make_error_code(err_microserver_busy);
    case NOTIFY_BAD_KEY_ID: return make_error_code(err_bad_key_id);
    case NOTIFY_CLIENT_MISSING_CAPABILITIES: return make_error_code(err_client_missing_capabilities);
    case NOTIFY_BAD_KEY: return make_error_code(err_bad_key);
    default: TLOG_ERROR << "Unhandled Notification type in local connect " << code; return boost::none;
    }
}

boost::optional<boost::system::error_code> LCPacketUtil::getNotification(const std::shared_ptr<Packet>& packet) {
    PayloadPtr p = findNotify(packet);
    uint32_t code = 0;
    unsigned n = 0;
    const uint8_t* data = nullptr;
    if (!p || !p->getNotification(code, n, data)) return boost::none;
    return mapNotification(code);
}

// The notification code is not looked at: the caller must already know that the notification is
// one that carries a TSI part.
boost::optional<uint32_t> LCPacketUtil::getNotificationTSI(const std::shared_ptr<Packet>& packet) {
    PayloadPtr p = findNotify(packet);
    uint32_t code = 0;
    unsigned n = 0;
    const uint8_t* data = nullptr;
    if (!p || !p->getNotification(code, n, data)) return boost::none;
    uint32_t part = 0;
    // The length is tested first, so a value is read only from exactly 4 bytes; a notification
    // with 0 or 8 bytes of data is refused.
    if (n != 4 || data == nullptr || !IBuffer(data, n).read(part)) {
        TLOG_ERROR << "Bad response";
        return boost::none;
    }
    return part;
}

boost::optional<PeerCapability> LCPacketUtil::getCapability(const std::shared_ptr<Packet>& packet) {
    PayloadPtr p = packet ? topLevelOrCrypto(packet->payloads(), Payload::CAPABILITY) : PayloadPtr();
    if (!std::dynamic_pointer_cast<PayloadCapability>(p)) {
        TLOG_ERROR << "Failed to read peer capabilities from packet";
        return boost::none;
    }
    PeerCapability capability;
    if (!p->getCapabilities(capability)) return boost::none;
    return capability;
}

boost::optional<LCPacketUtil::Value32> LCPacketUtil::getResponderNonce(const std::shared_ptr<Packet>& packet) {
    if (!packet) return boost::none;
    for (const PayloadPtr& p : packet->payloads()) {
        // The first clear NONCE decides, even when it is unusable: a 16-byte one followed by a
        // 32-byte one gives boost::none.
        if (p->type() == Payload::NONCE) return value32(p);
    }
    return boost::none;
}

boost::optional<LCPacketUtil::Value32> LCPacketUtil::getEncryptedResponderRandom(
    const std::shared_ptr<Packet>& packet) {
    return value32(insideFirstCrypto(packet, Payload::RANDOM));
}

// Looks inside CRYPTO only, so a clear NONCE, which getResponderNonce() reads, cannot stand in for
// the echoed one.
boost::optional<LCPacketUtil::Value32> LCPacketUtil::getEncryptedInitiatorNonce(
    const std::shared_ptr<Packet>& packet) {
    return value32(insideFirstCrypto(packet, Payload::NONCE));
}

}  // namespace telvo
