/*
 * Builds and parses the CP_REQ_SP and CP_CONN_SP requests and responses for both ends of the
 * handshake. A building constructor signals success by setting a packet, a receiving one by
 * setting valid; an early return does neither. CP_REQ_SP exchanges certificates, capabilities and
 * a challenge; CP_CONN_SP carries a key seed, from which, together with the challenge, both ends
 * complete crypto.secretKey. Keyed hashes then protect the CP_CONN_SP messages, apart from
 * refusals. Both ends must feed a hash the same inputs in the same order, so a change to a builder
 * needs its counterpart in the parser.
 */
#include "comm/handshake/facadeimpl_connect.h"

#include <cstring>
#include <ostream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/handshake/facadecontext_sp_cp.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "crypto/random.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace connect_labels {
// The 41 bytes are 40 characters plus the terminator. Only the 40 characters are sent and
// compared, and both places spell out that 40, so a text of another length means changing them
// too.
const char CLIENT_MARKER[41] = "telvo client peer connect request marker";
// Closes the hash of the client's message, while SERVER_LABEL closes the device's. Different
// labels keep a hash made for one direction from matching in the other.
const char CLIENT_LABEL[13] = "telvo client";
const char SERVER_LABEL[13] = "telvo server";
}  // namespace connect_labels

namespace {

constexpr unsigned CHALLENGE_SIZE = 32;
constexpr unsigned KEY_SEED_SIZE = 64;

typedef std::shared_ptr<Payload> PayloadPtr;

// The n-th top-level payload of the type (payloads inside CRYPTO payloads do not count).
PayloadPtr clearPayload(const Packet& packet, Payload::type_t type, int n = 0) {
    for (const auto& p : packet.payloads()) {
        // n-- runs only when the type matches, so n counts matches, not positions: with n = 1 the
        // first CRYPTO payload is passed over and the second returned.
        if (p->type() == type && n-- == 0) return p;
    }
    return PayloadPtr();
}

// Unlike clearPayload, this also finds payloads inside CRYPTO payloads. The container output tells
// the two cases apart: it is null for a top-level payload.
PayloadPtr anywhere(const Packet& packet, Payload::type_t type, PayloadPtr* container = nullptr) {
    PayloadPtr c;
    PayloadPtr p = packet.getPayload(type, c);
    if (container != nullptr) *container = c;
    return p;
}

bool hasNotify(const Packet& packet, bool clearOnly) {
    PayloadPtr container;
    PayloadPtr p = anywhere(packet, Payload::NOTIFY, &container);
    // With clearOnly set, a notification found inside a container does not count.
    return p && (!clearOnly || !container);
}

// The hash value of the VERIFY payload in the clear.
bool clearVerification(const Packet& packet, const uint8_t*& value, unsigned& length) {
    PayloadPtr verify = clearPayload(packet, Payload::VERIFY);
    if (verify && verify->getVerification(value, length)) return true;
    TLOG_ERROR << "Client Hash missing or not acessible";
    return false;
}

bool cryptoCode(const PayloadPtr& p, uint32_t& code) { return p && p->getCode(code); }

// Both certificates, client first, when the crypto context holds both.
void feedCertificates(KeyedHash& hash, const CryptoContext& crypto, bool clientSide) {
    const CertificatePtr local = crypto.localCertificate;
    const CertificatePtr remote = crypto.getRemoteCertificate();
    // Without both certificates nothing is fed. The two ends must therefore agree on whether both
    // are present, or their hashes differ.
    if (!local || !remote || local->getDER().empty() || remote->getDER().empty()) return;
    // Local and remote are swapped between the ends, so clientSide restores one common order. On
    // the device, which passes false, the remote certificate is the client's and goes first.
    const CertificatePtr& client = clientSide ? local : remote;
    const CertificatePtr& server = clientSide ? remote : local;
    hash.append(client->getDER().data(), static_cast<unsigned>(client->getDER().size()));
    hash.append(server->getDER().data(), static_cast<unsigned>(server->getDER().size()));
}

// The client's program version and announced capability set, 18 bytes big-endian.
void feedVersionBlock(KeyedHash& hash, const ProgramVersion& version, const PeerCapability& capability) {
    // The version takes 1 + 4 + 4 bytes, which leaves 9 for the capability's type, bits and mask.
    // The client feeds its own values and the device the ones it parsed, so both must encode to
    // identical bytes.
    uint8_t block[18];
    OBuffer out(block, sizeof(block));
    out.write(static_cast<uint8_t>(version.type()));
    out.write(static_cast<uint32_t>(version.version().getMajor()));
    out.write(static_cast<uint32_t>(version.version().getMinor()));
    out.write(capability.type());
    out.write(capability.bits());
    out.write(capability.mask());
    hash.append(block, sizeof(block));
}

ProgramVersion ownVersion(ProgramVersion::version_t type) { return ProgramVersion(type, Version()); }

PeerCapability clientCapability(const FacadeContextConnect& context) {
    // The set is computed afresh for the CP_REQ_SP request and again for the CP_CONN_SP hash.
    // async_ and p2pEncryption_ must not change in between, or the device, hashing the set it was
    // sent, gets a different result.
    return createCapability(context.async_, context.p2pEncryption_, true, 0, false, 0);
}

std::shared_ptr<PayloadCapability> capabilityPayload(const PeerCapability& capability) {
    auto p = std::make_shared<PayloadCapability>();
    p->setCapability(capability);
    return p;
}

bool nonceOf(const PayloadPtr& p, std::vector<uint8_t>& out) {
    unsigned n = 0;
    const uint8_t* data = nullptr;
    if (!p || !p->getNonce(n, data)) return false;
    // Copies the bytes, so the result does not depend on the payload's lifetime. On failure out is
    // left untouched.
    out.assign(data, data + n);
    return true;
}

// The challenge this device sent in the response it last sent.
bool transmittedChallenge(const FacadeContext& context, std::vector<uint8_t>& out) {
    // While a CP_CONN_SP request is being parsed, lastSent_ is still the CP_REQ_SP response. A
    // refusal carries no nonce, so the lookup then returns false.
    if (!context.lastSent_ || !context.lastSent_->packet()) return false;
    return nonceOf(clearPayload(*context.lastSent_->packet(), Payload::NONCE), out);
}

// Encoded bytes of a built packet before its hash value.
BufAccess bytesBeforeHash(const Packet& packet, unsigned hashSize) {
    const auto& out = packet.getOBuffer();
    // The hash value sits at the end of the packet and cannot cover itself. For a 300-byte packet
    // and a 32-byte hash the result is the first 268 bytes; a packet shorter than the hash gives
    // an empty range instead of wrapping below zero.
    if (!out || packet.lengthFromHeader() < hashSize) return BufAccess();
    return BufAccess(out->start(), packet.lengthFromHeader() - hashSize);
}

BufAccess sentBytes(const std::shared_ptr<Facade>& facade) {
    // An empty range stands for "nothing was sent"; the CP_CONN_SP response parser tests for size
    // 0.
    if (!facade || !facade->packet()) return BufAccess();
    const auto& out = facade->packet()->getOBuffer();
    if (!out || out->used() == 0) return BufAccess();
    return BufAccess(out->start(), out->used());
}

uint32_t responseRefusalCode(uint32_t reason, bool connect) {
    // The two messages treat unlisted reasons differently. For CP_REQ_SP the result is 0, which
    // makes the caller send nothing; for CP_CONN_SP it is 0x8000, so a notification still goes
    // out. SP_CERTIFICATE, for instance, yields 0x8003 in the first case and 0x8000 in the second.
    if (!connect) {
        switch (reason) {
        case FacadeContext::PROTOCOL_VERSION: return 0x8005;
        case FacadeContext::CP_ACCESS: return 0x8004;
        case FacadeContext::SP_CERTIFICATE: return 0x8003;
        case FacadeContext::UNKNOWN_MICRO: return 0x8007;
        case FacadeContext::BAD_CERT_ID: return 0x8006;
        case FacadeContext::ENCR_MISMATCH: return 0x8008;
        case FacadeContext::BUSY_MICRO: return 0x8009;
        case FacadeContext::MICRO_REATTACHING: return 0x800B;
        case FacadeContext::MICRO_SELF_SIGNED: return 0x800C;
        case FacadeContext::CP_ACCESS_BS: return 0x800D;
        default: return 0;
        }
    }
    switch (reason) {
    case FacadeContext::CP_ACCESS: return 0x8004;
    case FacadeContext::ENCR_MISMATCH: return 0x8008;
    case FacadeContext::BUSY_MICRO: return 0x8009;
    case FacadeContext::CP_ACCESS_BS: return 0x800D;
    default:
        TLOG_ERROR << "Unexpected accessfailure type: " << reason;
        return 0x8000;
    }
}

// The suites a device accepts for the key seed: its connect suite, and OAEP when it offers it.
bool acceptedSeedSuite(const FacadeContext& context, uint32_t code) {
    if (code == context.crypto_->cryptSPConnect) return true;
    // The cast is null for a context that is not the device's, which then accepts just its connect
    // suite. OAEP is an alternative to PKCS#1 only; with another connect suite configured it is
    // refused.
    auto device = dynamic_cast<const FacadeContextSP_CP*>(&context);
    return device != nullptr && device->offerOaep_ && code == CryptoContext::CRYPT_W_PUBLIC_OAEP &&
           context.crypto_->cryptSPConnect == CryptoContext::CRYPT_W_PUBLIC_PKCS1;
}

}  // namespace

PeerCapability createCapability(bool async, int p2pEncryption, bool clU, uint32_t group, bool udp, uint16_t cryptoCode) {
    PeerCapability c;
    // DIRECT and FALLBACK are set here with the rest, but the configuration decides their final
    // value further down.
    for (unsigned bit : {PeerCapability::DIRECT, PeerCapability::FALLBACK, PeerCapability::TAG, PeerCapability::FRAMING_CONTROL})
        c.setCapability(bit, true);
    bool refused = Configuration::instance->disableDirectConnection(false);
    // A nonzero group marks the caller as a device; clients pass 0 and skip this block. For a
    // device, UDP mode or disabled local discovery also withdraws DIRECT, even when the
    // configuration allows direct connections.
    if (group != 0) {
        c.setCapability(PeerCapability::MICRO_DEVICE, true);
        c.setCapability(PeerCapability::UDP, udp);
        if (udp || Configuration::instance->disableLocalDiscovery(false)) refused = true;
    }
    if (cryptoCode != 0) c.addEncryptionCode(cryptoCode);
    c.setCapability(PeerCapability::DIRECT, !refused);
    c.setCapability(PeerCapability::FALLBACK, !Configuration::instance->disableFallback(false));
    c.setCapability(PeerCapability::CLOSE_UDP, clU);
    // Values other than 1 and 2 leave NO_CRYPTO unset, so this end does not announce that it
    // accepts the unencrypted suite.
    if (p2pEncryption == 1 || p2pEncryption == 2) c.setCapability(PeerCapability::NO_CRYPTO, true);
    if (async) c.setCapability(PeerCapability::ASYNC, true);
    TLOG_TRACE << "Created capabilities " << c;
    return c;
}

// ---- CP_REQ_SP request

FacadeImplCPRequireReq::FacadeImplCPRequireReq(FacadeContextConnect& context, uint8_t idType,
                                               const std::string& deviceId) {
    // Returning early leaves the facade without a packet, which is how callers recognise failure.
    if (deviceId.empty()) return;
    auto p = std::make_shared<Packet>(context.firstVersion_, Header::CP_REQ_SP, context.tsi_.cp);
    p->insertPayload(std::make_shared<PayloadSPId>(idType, deviceId));
    const CertificatePtr own = context.crypto_->localCertificate;
    if (!own || own->getDER().empty()) {
        TLOG_ERROR << "No ClientPeer certificate found in context";
        return;
    }
    // The chain stops at the first payload that cannot be inserted, and setPacket is reached only
    // after a successful encode, so a half-built packet is not exposed.
    if (p->insertPayload(std::make_shared<PayloadCert>(own)) &&
        p->insertPayload(std::make_shared<PayloadVersion>(ownVersion(ProgramVersion::CLIENT_PEER))) &&
        p->insertPayload(capabilityPayload(clientCapability(context))) && p->encode()) {
        setPacket(p);
    }
}

// Checks structure only. Whether the client's certificate verifies is decided afterwards by the
// device context, which can then answer with a reason instead of dropping the packet.
FacadeImplCPRequireReq::FacadeImplCPRequireReq(const std::shared_ptr<Packet>& packet, FacadeContext& context) {
    if (!receivePck(context, packet, Header::CP_REQ_SP, false)) return;
    if (!clearPayload(*packet, Payload::SP_ID)) {
        TLOG_ERROR << "ServerPeer ID missing";
        return;
    }
    if (!clearPayload(*packet, Payload::CERT)) {
        TLOG_ERROR << "ClientPeer Certificate is missing";
        return;
    }
    setValid(true);
}

// ---- CP_REQ_SP response

FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(const std::shared_ptr<Packet>& packet, FacadeContext& context) {
    if (!receivePck(context, packet, Header::CP_REQ_SP, true)) return;
    // A refusal is a valid answer too and needs neither challenge nor certificate. Valid therefore
    // does not mean accepted: the notification has to be looked at before going on.
    if (hasNotify(*packet, false)) {
        setValid(true);
        return;
    }
    // Without the challenge the client could not build CP_CONN_SP, which must return it signed.
    if (!clearPayload(*packet, Payload::NONCE)) {
        TLOG_ERROR << "Server Challenge Missing";
        return;
    }
    PayloadPtr cert = clearPayload(*packet, Payload::CERT);
    // The payload being present is not enough; a certificate must also be obtainable from it.
    if (!cert || !cert->getCert()) {
        TLOG_ERROR << "Server Certificate missing";
        return;
    }
    setValid(true);
}

// Produces one of two shapes, depending on accessFailure_: certificate, challenge, capabilities
// and addresses, or a single notification. The version payload closes both.
FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(FacadeContextSP_CP& context, const std::shared_ptr<Facade>& request) {
    const CertificatePtr own = context.crypto_->localCertificate;
    if (!own || own->getDER().empty()) {
        TLOG_ERROR << "No ServerPeer certificate found in context";
        return;
    }
    if (!request || !request->packet()) return;
    auto p = std::make_shared<Packet>(context.agreedVersion_, *request->packet(), context.tsi_.sp);
    bool ok = true;
    if (context.accessFailure_ == FacadeContext::NO_FAILURE) {
        uint8_t challenge[CHALLENGE_SIZE];
        Random strong(true);
        // The challenge ties the later CP_CONN_SP to this response and enters the key, so it must
        // be unpredictable. If the generator does not report 1, no packet is made and the context
        // keeps its state.
        if (strong.random(challenge, sizeof(challenge)) != 1) return;
        PeerCapability capability = createCapability(context.async_, context.p2pEncryption_,
                                                     context.clearRelayHandshake_, context.group_,
                                                     context.groupUdp_, context.microCryptoCode_);
        // The client picks OAEP only if it finds it in this list, and acceptedSeedSuite consults
        // offerOaep_ again on the next request. The flag must keep its value between the two
        // messages.
        if (context.offerOaep_) capability.addEncryptionCode(CryptoContext::CRYPT_W_PUBLIC_OAEP);
        ok = p->insertPayload(std::make_shared<PayloadCert>(own)) &&
             p->insertPayload(std::make_shared<PayloadNonce>(CHALLENGE_SIZE, challenge)) &&
             p->insertPayload(capabilityPayload(capability)) &&
             p->insertPayload(std::make_shared<PayloadEP>(context.stunServer_));
        for (const auto& item : context.microInfo_) {
            // Once an insertion has failed, ok && skips the remaining items and the encode below.
            ok = ok && p->insertPayload(std::make_shared<PayloadDescr>(item.first, item.second));
        }
    } else {
        const uint32_t code = responseRefusalCode(context.accessFailure_, false);
        if (code == 0) return;
        const uint8_t versions[2] = {2, 2};
        // The version bytes are included only with 0x8005, the code for PROTOCOL_VERSION; for
        // other codes the length of 0 leaves them out.
        ok = p->insertPayload(std::make_shared<PayloadNotify>(code, code == 0x8005 ? 2 : 0, versions));
        context.notifyCode_ = code;
    }
    if (ok && p->insertPayload(std::make_shared<PayloadVersion>(ownVersion(ProgramVersion::SERVER_PEER))) &&
        p->encode()) {
        setPacket(p);
    }
}

// ---- CP_CONN_SP request

FacadeImplCPConnectReq::FacadeImplCPConnectReq(FacadeContextCP_SP& context, const std::shared_ptr<Facade>& response,
                                               const IPXdata& ownIpx) {
    if (!response || !response->packet()) return;
    CryptoContext& crypto = *context.crypto_;
    auto p = std::make_shared<Packet>(context.agreedVersion_, Header::CP_CONN_SP, context.tsi_, context.seqI_, 0);
    std::vector<uint8_t> challenge;
    // A refusal has no nonce, so building stops here when the device did not accept the first
    // request.
    if (!nonceOf(anywhere(*response->packet(), Payload::NONCE), challenge)) return;
    // The key seed goes under OAEP where the device offers it: PKCS#1 v1.5 decryption cannot
    // hide its padding check.
    uint32_t seedSuite = crypto.cryptSPConnect;
    if (seedSuite == CryptoContext::CRYPT_W_PUBLIC_PKCS1 &&
        context.peerCapability_.hasEncryptionCode(CryptoContext::CRYPT_W_PUBLIC_OAEP)) {
        seedSuite = CryptoContext::CRYPT_W_PUBLIC_OAEP;
    }
    auto sealed = std::make_shared<PayloadCrypto>(seedSuite, context.crypto_);
    // Has to run before the IPX payload is made, which carries initKey to the device. The device
    // passes the same bytes to its own init and so starts from the same seed.
    if (!crypto.secretKey.init(0, nullptr, 0, nullptr)) return;
    sealed->insertPayload(std::make_shared<PayloadIPX>(ownIpx, crypto.secretKey.initKey(), crypto.secretKey.initSize()));
    if (!context.basestationAuth_.empty())
        sealed->insertPayload(std::make_shared<PayloadBasestationAuth>(context.basestationAuth_));
    auto signedPart = std::make_shared<PayloadCrypto>(crypto.signSPConnect, context.crypto_);
    // The marker goes first and the challenge second, because the receiver fetches them by index 0
    // and 1.
    signedPart->insertPayload(std::make_shared<PayloadNonce>(
        40, reinterpret_cast<const uint8_t*>(connect_labels::CLIENT_MARKER)));
    signedPart->insertPayload(std::make_shared<PayloadNonce>(static_cast<unsigned>(challenge.size()), challenge.data()));
    // The order matters: the device takes the first CRYPTO payload as the sealed part and the
    // second as the signed part.
    if (!p->insertPayload(sealed) || !p->insertPayload(signedPart)) return;
    // Appending the challenge after the seed and then completing repeats on the device in the same
    // order; any difference would give the ends different keys.
    crypto.secretKey.append(static_cast<unsigned>(challenge.size()), challenge.data());
    if (!crypto.secretKey.complete(crypto.requiredKeyLength())) return;
    KeyedHash hash("CPhb", crypto.hashCode, crypto.secretKey);
    // VERIFY is inserted with just its size, so that encode fixes the layout and length. The hash
    // is then computed over the bytes before it, and insertVerification fills in the value.
    if (!p->insertPayload(std::make_shared<PayloadVerify>(hash.size())) || !p->encode()) return;
    feedCertificates(hash, crypto, true);
    // Puts what CP_REQ_SP announced under the hash, so a version or capability set altered on the
    // way makes verification fail. With agreed version 1 neither end feeds this block.
    if (context.agreedVersion_ > 1)
        feedVersionBlock(hash, ownVersion(ProgramVersion::CLIENT_PEER), clientCapability(context));
    const BufAccess before = bytesBeforeHash(*p, hash.size());
    hash.append(before.begin(), before.size());
    hash.complete(connect_labels::CLIENT_LABEL);
    if (p->insertVerification(hash)) setPacket(p);
}

FacadeImplCPConnectReq::FacadeImplCPConnectReq(const std::shared_ptr<Packet>& packet, FacadeContext& context) {
    CryptoContext& crypto = *context.crypto_;
    // Goes in with the hash size alone and is used further down as the bytes preceding the hash
    // value, the counterpart of bytesBeforeHash on the client.
    BufAccess before(static_cast<const uint8_t*>(nullptr), KeyedHash::size(crypto.hashCode));
    if (!receivePck(context, packet, Header::CP_CONN_SP, false, &before)) return;
    uint32_t code = 0;
    PayloadPtr sealed = clearPayload(*packet, Payload::CRYPTO, 0);
    if (!sealed) {
        TLOG_ERROR << "Encrypted payload missing";
        return;
    }
    cryptoCode(sealed, code);
    // A forwarder skips the suite check, since it does not open the payload.
    if (!crypto.forwarder && !acceptedSeedSuite(context, code)) {
        TLOG_ERROR << "Encryption algorithm doesn't match, expect: " << crypto.cryptSPConnect << ", get: " << code;
        return;
    }
    PayloadPtr signedPart = clearPayload(*packet, Payload::CRYPTO, 1);
    if (crypto.forwarder) {
        // A basestation holds no keys: it sees the structure only.
        if (signedPart && clearPayload(*packet, Payload::VERIFY)) setValid(true);
        return;
    }
    IPXdata ipx;
    const uint8_t* seed = nullptr;
    unsigned seedLength = 0;
    PayloadPtr ipxPayload = sealed->getPayload(Payload::IPX, 0, nullptr);
    // The lookup is made inside the sealed payload, so a top-level IPX does not count. An empty
    // seed is refused because the key is derived from it.
    if (!ipxPayload || !ipxPayload->getIPX(ipx, &seed, &seedLength) || seedLength == 0) {
        TLOG_ERROR << "Client IPX missing";
        return;
    }
    context.ipxPeer(ipx);
    if (auto auth = std::dynamic_pointer_cast<PayloadKeyValue>(anywhere(*packet, Payload::BASESTATION_AUTH))) {
        context.basestationAuth_ = auth->pairs();
    }
    if (!signedPart) {
        TLOG_ERROR << "Signed payload missing";
        return;
    }
    cryptoCode(signedPart, code);
    if (code != crypto.signSPConnect) {
        TLOG_ERROR << "Signing algorithm doesn't match, expect: " << crypto.signSPConnect << ", get: " << code;
        return;
    }
    std::vector<uint8_t> marker, challenge, sent;
    if (!nonceOf(signedPart->getPayload(Payload::NONCE, 0, nullptr), marker)) {
        TLOG_ERROR << "Client marker is missing";
        return;
    }
    // The size is compared first, so memcmp does not read beyond a shorter nonce.
    if (marker.size() != 40 || std::memcmp(marker.data(), connect_labels::CLIENT_MARKER, 40) != 0) {
        TLOG_ERROR << "Client marker is illegal";
        return;
    }
    if (!nonceOf(signedPart->getPayload(Payload::NONCE, 1, nullptr), challenge)) {
        TLOG_ERROR << "Server Challenge missing or inacessible";
        return;
    }
    if (!transmittedChallenge(context, sent)) {
        TLOG_ERROR << "System error: Can't get transmitted challenge";
        return;
    }
    // The signed challenge must equal the one from this device's last response, so a request
    // recorded in an earlier handshake does not pass.
    if (sent != challenge) {
        TLOG_ERROR << "Challenge mismatch";
        return;
    }
    // The seed is the challenge this device sent, checked above to equal the signed one.
    if (!crypto.secretKey.init(seedLength, seed, 0, nullptr)) return;
    crypto.secretKey.append(static_cast<unsigned>(sent.size()), sent.data());
    if (!crypto.secretKey.complete(crypto.requiredKeyLength())) return;
    const uint8_t* value = nullptr;
    unsigned valueLength = 0;
    if (!clearVerification(*packet, value, valueLength)) return;
    KeyedHash hash("CPhr", crypto.hashCode, crypto.secretKey);
    // From here the inputs mirror the client's builder: certificates, version block, preceding
    // bytes, label. The argument is false because on the device the client's certificate is the
    // remote one.
    feedCertificates(hash, crypto, false);
    if (context.agreedVersion_ > 1) {
        // Uses peerAnnounced_, the set exactly as received, rather than the merged
        // peerCapability_, as the client hashed what it had announced.
        auto device = dynamic_cast<FacadeContextSP_CP*>(&context);
        feedVersionBlock(hash, context.peerVersion_, device ? device->peerAnnounced_ : PeerCapability());
    }
    hash.append(before.begin(), before.size());
    hash.complete(connect_labels::CLIENT_LABEL);
    if (!hash.verify(value, valueLength)) {
        TLOG_ERROR << "Client Hash verification failed";
        return;
    }
    // Reached only after the hash has matched; the earlier returns leave the request invalid, so
    // the device context drops it without advancing seqR_.
    setValid(true);
}

// ---- CP_CONN_SP response

FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(const std::shared_ptr<Packet>& packet, FacadeContext& context) {
    CryptoContext& crypto = *context.crypto_;
    BufAccess before(static_cast<const uint8_t*>(nullptr), KeyedHash::size(crypto.hashCode));
    if (!receivePck(context, packet, Header::CP_CONN_SP, true, &before)) return;
    PayloadPtr sealed = clearPayload(*packet, Payload::CRYPTO);
    if (!sealed) {
        // Without a sealed part only a notification in the clear is accepted. verified_ is not set
        // on this path, because a refusal carries no hash.
        if (hasNotify(*packet, true)) {
            setValid(true);
        } else {
            TLOG_ERROR << "Encrypted payload missing";
        }
        return;
    }
    const uint8_t* value = nullptr;
    unsigned valueLength = 0;
    if (!clearVerification(*packet, value, valueLength)) return;
    // A forwarder stops after the structure check, again without setting verified_, as it holds no
    // key to compute the hash.
    if (crypto.forwarder) {
        setValid(true);
        return;
    }
    KeyedHash hash("SPhr", crypto.hashCode, crypto.secretKey);
    // The device hashes the request it received, so the client must feed the bytes it sent, its
    // own hash value included. This needs lastSent_ to be the CP_CONN_SP request still.
    const BufAccess request = sentBytes(context.lastSent_);
    if (request.size() == 0) {
        TLOG_ERROR << "Can't get previously sent message";
        return;
    }
    feedCertificates(hash, crypto, true);
    hash.append(request.begin(), request.size());
    IPXdata ipx;
    PayloadPtr ipxPayload = sealed->getPayload(Payload::IPX, 0, nullptr);
    if (!ipxPayload || !ipxPayload->getIPX(ipx, nullptr, nullptr)) {
        TLOG_ERROR << "Server IPX missing";
        return;
    }
    context.ipxPeer(ipx);
    PayloadPtr container;
    PayloadPtr gw = anywhere(*packet, Payload::GW, &container);
    if (!gw) {
        TLOG_WARN << "No Gateway present";
    } else {
        TcpEndpoint ep;
        // The gateway must share the sealed payload with the IPX data. One found elsewhere is an
        // error, whereas a response with no gateway at all merely logs a warning and continues.
        const bool outside = container != sealed;
        if (outside || !gw->getGW(ep, nullptr, nullptr)) {
            TLOG_ERROR << "Can't retrieve Gateway (" << (outside ? 1 : 0) << ")";
            return;
        }
    }
    hash.append(before.begin(), before.size());
    hash.complete(connect_labels::SERVER_LABEL);
    if (!hash.verify(value, valueLength)) {
        TLOG_ERROR << "Verification failure";
        return;
    }
    // Marks that the hash was checked with the shared key, which sets this outcome apart from
    // refusals and forwarded responses that are merely valid.
    verified_ = true;
    setValid(true);
}

FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(FacadeContextSP_CP& context, const std::shared_ptr<Packet>& request,
                                               const IPXdata& ownIpx) {
    if (!request) return;
    CryptoContext& crypto = *context.crypto_;
    auto p = std::make_shared<Packet>(context.agreedVersion_, *request, context.tsi_.sp);
    // A refusal is sent in the clear and without a hash, matching the notification branch of the
    // parser.
    if (context.accessFailure_ != FacadeContext::NO_FAILURE) {
        const uint32_t code = responseRefusalCode(context.accessFailure_, true);
        context.notifyCode_ = code;
        if (p->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr)) && p->encode()) setPacket(p);
        return;
    }
    auto sealed = std::make_shared<PayloadCrypto>(crypto.cryptSPConnect, context.crypto_);
    // The device sends no seed of its own, hence the null pointer and length 0; the key was
    // completed while parsing the request.
    bool ok = sealed->insertPayload(std::make_shared<PayloadIPX>(ownIpx, nullptr, 0)) &&
              sealed->insertPayload(std::make_shared<PayloadGW>(context.gateway_, 0, context.gwConnId_));
    if (ok && !context.websocketGateway_.empty())
        ok = sealed->insertPayload(std::make_shared<PayloadGWWS>(context.websocketGateway_, 0, context.gwConnId_));
    if (ok && context.syslog_) ok = sealed->insertPayload(std::make_shared<PayloadSyslogConfig>(*context.syslog_));
    KeyedHash hash("SPhb", crypto.hashCode, crypto.secretKey);
    if (!ok || !p->insertPayload(sealed) || !p->insertPayload(std::make_shared<PayloadVerify>(hash.size())) ||
        !p->encode()) {
        return;
    }
    feedCertificates(hash, crypto, false);
    // Feeds the complete request as received, which ties this response to that one request. It
    // must come between the certificates and the response's own bytes, as in the client's parser.
    hash.append(request->getIBufPtr(), request->getIBufLen());
    const BufAccess before = bytesBeforeHash(*p, hash.size());
    hash.append(before.begin(), before.size());
    hash.complete(connect_labels::SERVER_LABEL);
    // If the hash value cannot be written, no packet is set and the device context stays in its
    // current state.
    if (p->insertVerification(hash)) setPacket(p);
}

}  // namespace telvo
