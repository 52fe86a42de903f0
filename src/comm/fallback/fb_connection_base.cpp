/*
 * Builds the opening handshake packet that a fallback connection sends to its gateway and checks
 * the packet that comes back. One context drives both directions: its encrypted flag picks the
 * clear or the encrypted form when building, and the same flag decides which form verification
 * accepts, so it has to stay the same between the two steps. Both forms carry the TSI fields and
 * the gateway connection id, and an answer passes only if it brings the same values back. The
 * clear form also exchanges a type and flags, and its build and check steps write to the context.
 * The functions at the end turn flags, types and states into text.
 */
#include "comm/fallback/fb_connection_base.h"

#include <memory>

#include "base/log.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/buffer.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(FALLBACK);

namespace telvo {

namespace {

// Lets the helpers below use the class's result type: first tells whether the build succeeded,
// second holds the packet bytes and is empty after a failure.
typedef FallbackConnectionBase::BuildResult BuildResult;

constexpr unsigned kWriterSize = 65536;
// Both the size of the local random array and the number of bytes appended to the encrypted nonce.
constexpr unsigned kRandomBytes = 32;

// The field order is part of the packet layout and has to mirror readIds. Writing stops at the
// first failure and may leave part of the identifiers in the buffer, so callers give up the whole
// build on false.
bool writeIds(OBuffer& out, const FallbackConnectionContext& c) {
    return out.write(c.tsi.cp) && out.write(c.tsi.sp) && out.write(c.tsi.co) && c.gwConnId.encode(out);
}

// Reads in the order writeIds writes. On false the outputs may be partly filled and must not be
// used. Bytes after the id are left unread, and neither caller looks at them.
bool readIds(const IBuffer& in, TSI& tsi, GatewayConnectionId& id) {
    return in.read(tsi.cp) && in.read(tsi.sp) && in.read(tsi.co) && id.decode(in);
}

// Copies the encoded bytes into a vector of their own, so the result stays usable after the local
// packet of the caller is gone.
BuildResult encodedBytes(Packet& packet) {
    auto buffer = packet.getEncodedBuffer();
    if (!buffer) return {false, {}};
    return {true, std::vector<uint8_t>(buffer->start(), buffer->start() + buffer->size())};
}

// The identities every answer must carry back.
bool idsMatch(const std::string& name, const FallbackConnectionContext& c, const TSI& tsi,
              const GatewayConnectionId& id) {
    if (tsi != c.tsi) {
        TLOG_WARN << name << " TSI's don't match, my: " << c.tsi << " recvd: " << tsi;
        return false;
    }
    if (id != c.gwConnId) {
        TLOG_WARN << name << " GWconnID's don't match";
        return false;
    }
    return true;
}

}  // namespace

// A null context gives a failed result instead of a crash. The choice made here binds the answer
// too, as verifyHandshake refuses a packet of the other form.
FallbackConnectionBase::BuildResult FallbackConnectionBase::buildHandshakePacket(
    const std::string& name, const FallbackConnectionContextPtr& context) {
    if (!context) return {false, {}};
    if (context->encrypted) {
        TLOG_TRACE << name << " encrypted";
        return buildEncryptedHandshakePacket(name, context);
    }
    TLOG_TRACE << name << " unencrypted";
    return buildUnEncryptedHandshakePacket(name, context);
}

FallbackConnectionBase::BuildResult FallbackConnectionBase::buildUnEncryptedHandshakePacket(
    const std::string& name, const FallbackConnectionContextPtr& context) {
    if (!context) return {false, {}};
    FallbackConnectionContext& c = *context;
    Packet packet(c.version, Header::GW_CONN_U, c.tsi, 0, 0);
    // The role bit is set in the context itself, not in a copy, so it is still there when the
    // answer is logged. Building again with the same role changes nothing, because OR-ing a set
    // bit has no effect. A context with neither role sends neither bit.
    if (c.role == FallbackConnectionContext::ROLE_CLIENT) c.gwConnUFlags |= GW_CONN_U_CLIENT;
    if (c.role == FallbackConnectionContext::ROLE_SERVER) c.gwConnUFlags |= GW_CONN_U_SERVER;

    OBufferOwner writer(kWriterSize);
    // The layout is type, flags, then the identifiers. verifyUnEncryptedHandshake reads its answer
    // in the same order, taking one byte each for type and flags.
    if (!writer.write(c.gwConnUType) || !writer.write(c.gwConnUFlags) || !writeIds(writer, c)) {
        TLOG_ERROR << name << " Can't write values";
        return {false, {}};
    }
    if (!packet.insertPayload(std::make_shared<PayloadNonce>(writer.used(), writer.start()))) {
        TLOG_ERROR << name << " Could not insert payload into packet";
        return {false, {}};
    }
    BuildResult result = encodedBytes(packet);
    if (!result.first) {
        TLOG_ERROR << name << " Could not encode buffer";
        return result;
    }
    TLOG_DEBUG << name << " Build Handshake:\n" << packet;
    return result;
}

// Adds three payloads in this order: the local certificate, a signed part with the identifiers,
// and a part encrypted with a public key that holds the identifiers and random bytes. Any failing
// step drops the whole packet and returns an empty result.
FallbackConnectionBase::BuildResult FallbackConnectionBase::buildEncryptedHandshakePacket(
    const std::string& name, const FallbackConnectionContextPtr& context) {
    if (!context || !context->cryptoContext) return {false, {}};
    FallbackConnectionContext& c = *context;
    Packet packet(c.version, Header::GW_CONN, c.tsi, 0, 0);
    if (!c.cryptoContext->localCertificate) {
        TLOG_ERROR << name << " No local certificate";
        return {false, {}};
    }
    if (!packet.insertPayload(std::make_shared<PayloadCert>(c.cryptoContext->localCertificate))) {
        TLOG_ERROR << name << " Can't insert payload";
        return {false, {}};
    }
    auto signedPart = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_PRIVATE_PKCS1, c.cryptoContext);
    OBufferOwner writer(kWriterSize);
    if (!writeIds(writer, c)) {
        TLOG_ERROR << name << " Can't write values";
        return {false, {}};
    }
    // The nonce goes into the signed part before that part goes into the packet; the short circuit
    // keeps a part without its nonce out. At this point the writer holds the identifiers alone, so
    // these are what the signed part carries.
    if (!signedPart->insertPayload(std::make_shared<PayloadNonce>(writer.used(), writer.start())) ||
        !packet.insertPayload(signedPart)) {
        TLOG_ERROR << name << " Can't insert payload";
        return {false, {}};
    }
    auto sealedPart = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, c.cryptoContext);
    // Fresh bytes from the cryptographic generator make every encrypted handshake unique. The
    // gateway's answer carries only the identifiers (encrypted to our key), nothing derived from
    // these bytes, so the answer cannot be checked against them: it shows only that its sender
    // knows the identifiers and our public key, not that it read these bytes.
    uint8_t randomBytes[kRandomBytes];
    Random strong(true);
    // The random bytes go behind the identifiers already in the writer. With identifiers of n
    // bytes, the signed nonce has n bytes and the encrypted one n + 32. Moving this write above
    // the signed part would change what that part carries.
    if (strong.random(randomBytes, sizeof randomBytes) != 1 || !writer.write(randomBytes, kRandomBytes)) {
        TLOG_ERROR << name << " Can't write values";
        return {false, {}};
    }
    if (!sealedPart->insertPayload(std::make_shared<PayloadNonce>(writer.used(), writer.start())) ||
        !packet.insertPayload(sealedPart)) {
        TLOG_ERROR << name << " Can't insert payload";
        return {false, {}};
    }
    TLOG(LogMask::trffc) << name << " Handshake:\n" << PacketPH(packet);
    BuildResult result = encodedBytes(packet);
    if (!result.first) {
        TLOG_ERROR << name << " Can't encode data";
        return result;
    }
    TLOG_TRACE << name << " Build Handshake:\n" << packet;
    return result;
}

// Checks the packet type against the form that was sent before any payload is read, then leaves
// the rest to the matching function. The raw bytes serve only the log line for an invalid packet;
// both of those functions ignore them.
bool FallbackConnectionBase::verifyHandshake(const IBuffer& bytes, Packet& packet, const std::string& name,
                                             const FallbackConnectionContextPtr& context) {
    if (!context) return false;
    if (!packet.isValid()) {
        TLOG_WARN << name << " Invalid packet:\n" << packet << "\n" << BufPH(bytes.start(), bytes.size(), 0);
        return false;
    }
    if (packet.type() == Header::GW_CONN_U) {
        // An encrypted attempt that accepted a clear answer would let anyone on the path take
        // the relay over unauthenticated: only the form that was sent is accepted.
        if (context->encrypted) {
            TLOG_ERROR << name
                       << " Mixing encrypted and unencrypted fallback traffic, the connection is marked as encrypted "
                          "but a GW_CONN_U packet was received from the other end.";
            return false;
        }
        if (!verifyUnEncryptedHandshake(bytes, packet, name, context)) return false;
        // Set only once a clear answer has passed every check; the encrypted path leaves the field
        // alone.
        context->microTcpFallback = true;
        return true;
    }
    if (packet.type() != Header::GW_CONN) {
        TLOG_ERROR << "expected packet type GW_CONN or GW_CONN_U but got " << static_cast<int>(packet.type());
        return false;
    }
    if (!context->encrypted) {
        TLOG_ERROR << name
                   << " Mixing encrypted and unencrypted fallback traffic, the connection is marked as using "
                      "unencrypted fallback handshake. But a packet of Type GW_CONN was received.";
        return false;
    }
    return verifyEncryptedHandshake(bytes, packet, name, context);
}

bool FallbackConnectionBase::verifyUnEncryptedHandshake(const IBuffer&, Packet& packet, const std::string& name,
                                                        const FallbackConnectionContextPtr& context) {
    if (!context || !packet.isValid()) return false;
    if (packet.type() != Header::GW_CONN_U) {
        TLOG_ERROR << "expected packet type GW_CONN_U but got " << static_cast<int>(packet.type());
        return false;
    }
    // The clear form has no encrypted payloads to open, so a null crypto context is passed.
    if (!packet.readPayloads(boost::shared_ptr<CryptoContext>())) {
        TLOG_TRACE << name << " Receive Handshake:\n" << packet;
        TLOG_WARN << name << " Invalid payloads";
        return false;
    }
    TLOG_DEBUG << name << " Receive Handshake:\n" << packet;
    auto nonce = packet.getPayload(Payload::NONCE);
    unsigned length = 0;
    const uint8_t* data = nullptr;
    if (!nonce || !nonce->getNonce(length, data) || data == nullptr) {
        TLOG_WARN << name << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
        return false;
    }
    IBuffer in(data, length);
    uint8_t type = 0;
    uint8_t flags = 0;
    TSI tsi;
    GatewayConnectionId id;
    if (!in.read(type) || !in.read(flags) || !readIds(in, tsi, id)) {
        TLOG_WARN << name << " Error reading NONCE payload in GW_CONN_U";
        return false;
    }
    TLOG_DEBUG << name << " Received: " << tsi;
    if (!idsMatch(name, *context, tsi, id)) return false;
    TLOG_DEBUG << name << " Fallback Connection established: " << tsi << " Type: ("
               << nameGwConnUType(context->gwConnUType) << "," << nameGwConnUType(type) << ") localFbFlags: ["
               << nameGwConnUFlags(context->gwConnUFlags) << "], remoteFbFlags: [" << nameGwConnUFlags(flags) << "]";
    // Stored only after the identifiers matched, so a refused answer leaves the peer fields as
    // they were.
    context->peerGwConnUFlags = flags;
    context->peerGwConnUType = type;
    return true;
}

bool FallbackConnectionBase::verifyEncryptedHandshake(const IBuffer&, Packet& packet, const std::string& name,
                                                      const FallbackConnectionContextPtr& context) {
    if (!context || !context->cryptoContext || !packet.isValid()) return false;
    if (packet.type() != Header::GW_CONN) {
        TLOG_ERROR << "expected packet type GW_CONN but got " << static_cast<int>(packet.type());
        return false;
    }
    // The decrypted payloads are key-exchange material: they go to the trace level only.
    if (!packet.readPayloads(context->cryptoContext)) {
        TLOG_TRACE << name << " Receive Handshake:\n" << packet;
        TLOG_WARN << name << " Invalid payloads";
        return false;
    }
    TLOG_TRACE << name << " Receive Handshake:\n" << packet;
    // Takes the first crypto payload and ignores later ones. If that first one has another code
    // than CRYPT_W_PUBLIC_OAEP, the answer is refused even when a suitable one follows.
    std::shared_ptr<Payload> crypto;
    for (const auto& p : packet.payloads()) {
        if (p && p->type() == Payload::CRYPTO) {
            crypto = p;
            break;
        }
    }
    uint32_t code = 0;
    if (!crypto || !crypto->getCode(code) || code != CryptoContext::CRYPT_W_PUBLIC_OAEP) {
        TLOG_WARN << name << " Crypto payload not valid (" << (crypto ? 1 : 0) << ")";
        return false;
    }
    std::shared_ptr<Payload> container;
    auto nonce = packet.getPayload(Payload::NONCE, container, 0);
    unsigned length = 0;
    const uint8_t* data = nullptr;
    // The nonce must sit inside the crypto payload chosen above. Without the container comparison,
    // a nonce placed in the clear beside it would be accepted as if it had been encrypted.
    if (!nonce || container != crypto || !nonce->getNonce(length, data) || data == nullptr) {
        TLOG_WARN << name << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
        return false;
    }
    IBuffer in(data, length);
    TSI tsi;
    GatewayConnectionId id;
    if (!readIds(in, tsi, id)) return false;
    TLOG_DEBUG << name << " Received: " << tsi;
    if (!idsMatch(name, *context, tsi, id)) return false;
    TLOG_DEBUG << name << " Fallback Connection established: " << context->tsi;
    return true;
}

// Names appear in table order, joined by commas: KEEPALIVE and Client together give
// "KEEPALIVE,Client". Bits outside the table are left out, and no known bit gives an empty string.
std::string nameGwConnUFlags(unsigned flags) {
    static const struct {
        unsigned bit;
        const char* name;
    } names[] = {{GW_CONN_U_RELIABLE, "RELIABLE"},
                 {GW_CONN_U_KEEPALIVE, "KEEPALIVE"},
                 {GW_CONN_U_CLIENT, "Client"},
                 {GW_CONN_U_SERVER, "Server"}};
    std::string text;
    for (const auto& n : names) {
        if ((flags & n.bit) == 0) continue;
        if (!text.empty()) text += ",";
        text += n.name;
    }
    return text;
}

// An unknown value keeps its number in the text, so a log line still shows what the peer sent.
std::string nameGwConnUType(int type) {
    switch (type) {
        case TP_GW_CONN_U_TYPE_TCP:
            return "TP_GW_CONN_U_TYPE_TCP";
        case TP_GW_CONN_U_TYPE_WEBSOCKET:
            return "TP_GW_CONN_U_TYPE_WEBSOCKET";
        default:
            return "Unknown TP_GW_CONN_U_TYPE (" + std::to_string(type) + ")";
    }
}

// The cases are plain numbers, so the compiler will not notice if the states are renumbered; this
// list has to follow by hand. The returned literals live as long as the program and need no
// freeing.
const char* fallbackStateName(int state) {
    switch (state) {
        case 0:
            return "FB_INIT";
        case 1:
            return "FB_CONNECTING";
        case 2:
            return "FB_HANDSHAKE";
        case 3:
            return "FB_DATA";
        case 4:
            return "FB_CLOSED";
        case 5:
            return "FB_FAILED";
        default:
            return "?";
    }
}

}  // namespace telvo
