/*
 * Turns a client's handshake packet into a GatewayRequest, and a GatewayAnswer back into packet
 * bytes. GW_CONN_U carries transport, flags and ids in a clear nonce, while GW_CONN carries only
 * the ids, sealed with the certificates in a CryptoContext. Reading a GW_CONN stores the client's
 * certificate in that context and building the answer seals to it, so one context must serve both
 * steps for a connection.
 */
#include "peers/gateway/gateway_handshake.h"

#include <memory>

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

namespace telvo::peers {

namespace {

// Writes the ids in the order the reader takes them: cp, sp, co, id. The buffer starts at an upper
// bound and is cut to what was written, so a smaller idLength really shortens the nonce.
std::vector<uint8_t> ids(const GatewayAnswer& a) {
    std::vector<uint8_t> out(4 + 4 + 8 + 20 + 2 + a.extra.size());
    OBuffer w(out.data(), static_cast<unsigned>(out.size()));
    w.write(a.tsi.cp);
    w.write(a.tsi.sp);
    w.write(a.tsi.co);
    const auto& idBytes = a.id.bytes();
    // The minimum keeps an idLength larger than the id from reading past its bytes.
    w.write(idBytes.data(), std::min<unsigned>(a.idLength, static_cast<unsigned>(idBytes.size())));
    if (!a.extra.empty()) w.write(a.extra.data(), static_cast<unsigned>(a.extra.size()));
    out.resize(w.used());
    return out;
}

}  // namespace

// Fields not copied keep their defaults, which give a full id and a properly sealed nonce. The two
// low flag bits are kept and the role bit is swapped: 0x05 becomes 0x09 and 0x0A becomes 0x06. A
// request with neither role bit gets 0x04.
GatewayAnswer GatewayAnswer::honest(const GatewayRequest& request) {
    GatewayAnswer a;
    a.type = request.type;
    a.version = request.version;
    a.tsi = request.tsi;
    a.id = request.id;
    a.transport = request.transport;
    // Grant what was asked for, in the other role.
    a.flags = static_cast<uint8_t>((request.flags & 0x03) | ((request.flags & 0x04) ? 0x08 : 0x04));
    return a;
}

// Fills request as it parses, so after a false return it may be partly written. A GW_CONN leaves
// flags and transport untouched.
bool readGatewayRequest(const std::vector<uint8_t>& bytes, const boost::shared_ptr<CryptoContext>& gateway,
                        GatewayRequest& request, std::string& error) {
    const BufAccess span(bytes.data(), static_cast<unsigned>(bytes.size()));
    Packet first(span, Endpoint());
    if (first.state() != Packet::DECODED) {
        error = "undecodable packet";
        return false;
    }
    request.type = first.type();
    request.version = first.version();
    const uint8_t* data = nullptr;
    unsigned length = 0;
    if (first.type() == Header::GW_CONN_U) {
        if (!first.readPayloads(boost::shared_ptr<CryptoContext>())) {
            error = "bad payloads";
            return false;
        }
        auto nonce = first.getPayload(Payload::NONCE);
        if (!nonce || !nonce->getNonce(length, data)) {
            error = "no nonce";
            return false;
        }
        IBuffer in(data, length);
        // The reads stop at the first field that does not fit. Bytes left after the id are
        // ignored.
        if (!in.read(request.transport) || !in.read(request.flags) || !in.read(request.tsi.cp) ||
            !in.read(request.tsi.sp) || !in.read(request.tsi.co) || !request.id.decode(in)) {
            error = "short nonce";
            return false;
        }
        return true;
    }
    // A GW_CONN without a context ends here too, with the same error text.
    if (first.type() != Header::GW_CONN || !gateway) {
        error = "unexpected packet type";
        return false;
    }
    // The client's certificate comes in clear; it opens the signed part.
    Packet probe(span, Endpoint());
    if (!probe.readPayloads(boost::shared_ptr<CryptoContext>())) {
        error = "bad payloads";
        return false;
    }
    auto cert = probe.getPayload(Payload::CERT);
    auto certificate = cert ? cert->getCert() : nullptr;
    if (!certificate) {
        error = "unreadable certificate";
        return false;
    }
    // Must come before the packet is read again with this context, because the signed part is
    // checked against the certificate set here.
    gateway->confirmRemoteCertificate(certificate);
    Packet full(span, Endpoint());
    if (!full.readPayloads(gateway)) {
        error = "payloads do not open";
        return false;
    }
    // The sealed nonce (code 38) carries the ids followed by the random bytes.
    std::shared_ptr<Payload> container;
    // Goes through the nonces by index until none is left. One that has no container, another code
    // or too few bytes is passed over, so a clear nonce ahead of the sealed one does no harm.
    for (int n = 0;; ++n) {
        auto nonce = full.getPayload(Payload::NONCE, container, n);
        if (!nonce) break;
        uint32_t code = 0;
        if (container && container->getCode(code) && code == CryptoContext::CRYPT_W_PUBLIC_OAEP &&
            nonce->getNonce(length, data)) {
            IBuffer in(data, length);
            if (in.read(request.tsi.cp) && in.read(request.tsi.sp) && in.read(request.tsi.co) && request.id.decode(in)) {
                return true;
            }
        }
    }
    error = "no sealed nonce";
    return false;
}

std::vector<uint8_t> buildGatewayAnswer(const GatewayAnswer& a, const boost::shared_ptr<CryptoContext>& gateway) {
    Packet packet(a.version, a.type, a.tsi, 0, 0);
    std::vector<uint8_t> body;
    // Every type except GW_CONN takes this branch, so an answer bent to some other type still goes
    // out in the clear layout.
    if (a.type == Header::GW_CONN_U || a.type != Header::GW_CONN) {
        body.push_back(a.transport);
        body.push_back(a.flags);
        const auto rest = ids(a);
        body.insert(body.end(), rest.begin(), rest.end());
        packet.insertPayload(std::make_shared<PayloadNonce>(static_cast<unsigned>(body.size()), body.data()));
    } else {
        body = ids(a);
        auto nonce = std::make_shared<PayloadNonce>(static_cast<unsigned>(body.size()), body.data());
        // With noCrypto the clear nonce is the only one, whatever nonceOutsideCrypto says. With
        // nonceOutsideCrypto alone, the same body is sent twice, clear first and then sealed.
        if (a.nonceOutsideCrypto || a.noCrypto) packet.insertPayload(nonce);
        if (!a.noCrypto) {
            auto sealed = std::make_shared<PayloadCrypto>(a.cryptoCode, gateway);
            sealed->insertPayload(std::make_shared<PayloadNonce>(static_cast<unsigned>(body.size()), body.data()));
            packet.insertPayload(sealed);
        }
    }
    auto encoded = packet.getEncodedBuffer();
    // An empty result means the packet could not be encoded; SimGateway::answer() then records an
    // error and closes the side.
    if (!encoded) return {};
    return std::vector<uint8_t>(encoded->start(), encoded->start() + encoded->size());
}

}  // namespace telvo::peers
