/*
 * Answers handshake and UDP rendezvous datagrams one at a time, keeping one context per client
 * exchange in contexts_. A U_CONNECT datagram goes to rendezvous(), which only looks the exchange
 * up, while request and connect packets go through contextFor() into the context's own analysis,
 * whose response is copied out as the reply. Contexts are not removed, so connected() can still
 * report an exchange long after its handshake. The map has no lock here, so callers must not let
 * these calls overlap.
 */
#include "peers/device/device_handshake.h"

#include <stdexcept>

#include "comm/framing/rendezvous.h"
#include "comm/handshake/facade.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "crypto/certificate_store.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/address_util.h"

namespace telvo::peers {

// Loads the files up front, so a wrong path stops the device here and not at the first client. A
// root that the store does not accept is reported like an unreadable file.
DeviceHandshake::DeviceHandshake(const DeviceOptions& options)
    : options_(options), roots_(std::make_shared<CertificateRootStore>()) {
    certificate_ = Certificate::createFromFileWithKey(options.cert, options.key, "", true);
    if (!certificate_ || !certificate_->hasPrivateKey()) throw std::runtime_error("cannot read " + options.cert);
    auto root = Certificate::createFromFile(options.roots, true);
    if (!root || !roots_->insert(root)) throw std::runtime_error("cannot read " + options.roots);
}

// Options are applied only when the context is made. A repeated request with the same key
// therefore meets the same context, with its state and its random part unchanged.
std::shared_ptr<FacadeContextSP_CP> DeviceHandshake::contextFor(uint64_t co, uint32_t cp) {
    auto& slot = contexts_[{co, cp}];
    if (!slot) {
        // Zero doubles as "nothing drawn yet", so a drawn 0 is discarded and the context is never
        // built with it.
        uint32_t part = 0;
        Random strong(true);
        while (part == 0) {
            if (strong.random(&part, sizeof(part)) != 1) throw std::runtime_error("no random numbers");
        }
        slot = std::make_shared<FacadeContextSP_CP>(part, options_.group);
        slot->crypto_->localCertificate = certificate_;
        slot->roots_ = roots_;
        slot->groupUdp_ = options_.udp;
        slot->offerOaep_ = options_.oaep;
        slot->clearRelayHandshake_ = options_.clearRelay;
        slot->p2pEncryption_ = options_.clear ? 1 : 0;
        slot->setMicroCryptoCode(options_.cryptoCode);
        if (!options_.stun.empty()) slot->stunServer(options_.stun);
        if (!options_.gateway.empty()) {
            // endpointOf() yields a UDP endpoint, so address and port are moved into a TCP one for
            // the gateway.
            const UdpEndpoint gw = endpointOf(options_.gateway);
            slot->gateway_ = TcpEndpoint(gw.address(), gw.port());
        }
        slot->websocketGateway_ = options_.websocketGateway;
        if (!options_.ipxPrivate.empty()) {
            const UdpEndpoint priv = endpointOf(options_.ipxPrivate);
            // Without a global address the private one fills both places, as for a device that is
            // not behind a NAT.
            slot->ownIpx_ = IPXdata(priv, options_.ipxGlobal.empty() ? priv : endpointOf(options_.ipxGlobal), 0);
        }
        if (!options_.announceVersion.empty()) slot->microInfo_.emplace(MicroInfo::VERSION, options_.announceVersion);
        if (!options_.announceUrl.empty()) slot->microInfo_.emplace(MicroInfo::URL, options_.announceUrl);
        if (options_.refuse != 0) slot->accessFailure(static_cast<FacadeContext::accessFailure_t>(options_.refuse));
    }
    return slot;
}

namespace {

constexpr uint32_t kRendezvousKeepAliveMs = 5000;

std::vector<Datagram> rendezvousPacket(uint32_t tsiSP, uint16_t step, const UdpEndpoint& to, const UdpEndpoint& echo) {
    // The bytes are copied into the datagram, which therefore does not depend on the packet's
    // buffer. When no packet can be made the result is empty and nothing is sent.
    auto packet = Rendezvous::makePacket(tsiSP, step, to, echo, kRendezvousKeepAliveMs);
    if (!packet) return {};
    const auto& out = *packet->getOBuffer();
    return {Datagram{Bytes(out.start(), out.start() + out.used()), to}};
}

}  // namespace

// The device's side of the UDP rendezvous, on the socket its handshake uses: a client's probe
// (step 0) of a known exchange is answered with step 1, a step 1 with step 2, as the client's
// side does. The device sends no probes of its own: it is reached through its router's port
// forwarding or without a NAT.
std::vector<Datagram> DeviceHandshake::rendezvous(const Packet& packet, const UdpEndpoint& from) const {
    bool known = false;
    // The map is keyed by controller and client part, but this lookup has only the server part, so
    // all contexts are scanned.
    for (const auto& c : contexts_) known = known || c.second->tsi_.sp == packet.tsiSP();
    // The sequence number carries the step: 0 is answered with 1 and 1 with 2, while 2 or more
    // gets no answer, which ends the exchange.
    if (!known || packet.sequence() > 1) return {};
    UdpEndpoint echo(boost::asio::ip::address_v4::any(), 0);
    if (auto second = packet.getPayload(Payload::EP, 1)) {
        if (!second->getEP(echo)) echo = UdpEndpoint(boost::asio::ip::address_v4::any(), 0);
    }
    return rendezvousPacket(packet.tsiSP(), static_cast<uint16_t>(packet.sequence() + 1), from, echo);
}

std::vector<Datagram> DeviceHandshake::handle(const Bytes& bytes, const UdpEndpoint& from) {
    auto packet = std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint(from));
    if (!packet->isHeaderValid()) return {};
    if (packet->type() == Header::U_CONNECT) {
        // Rendezvous payloads are read without a crypto context, and validity is tested only once
        // they have been read.
        packet->readPayloads(boost::shared_ptr<CryptoContext>());
        return packet->isValid() ? rendezvous(*packet, from) : std::vector<Datagram>();
    }
    if (packet->type() != Header::CP_REQ_SP && packet->type() != Header::CP_CONN_SP) return {};
    // A new exchange starts only with a CP_REQ_SP request.
    const auto key = std::make_pair(packet->tsiCO(), packet->tsiCP());
    // Checked before contextFor(), which would otherwise create a context for a stray CP_CONN_SP.
    if (packet->type() != Header::CP_REQ_SP && contexts_.find(key) == contexts_.end()) return {};
    auto context = contextFor(key.first, key.second);
    // Taken before the packet is processed, so that the step into CONNECTED_TO_CP can be told from
    // a repeat on an exchange that was already connected.
    const bool wasConnected = context->state_ == FacadeContextSP_CP::CONNECTED_TO_CP;
    auto request = context->analyse(packet);
    if (!request) return {};
    auto response = context->factorySender(request);
    auto buffer = response ? response->getTransmitBuffer() : nullptr;
    if (!buffer) return {};
    std::vector<Datagram> answer{Datagram{Bytes(buffer->start(), buffer->start() + buffer->used()), from}};
    if (!wasConnected && context->state_ == FacadeContextSP_CP::CONNECTED_TO_CP && onConnected_) onConnected_(context);
    return answer;
}

// The order is that of the map's keys, not the order in which the exchanges connected. The
// contexts are shared with this object, not copied.
std::vector<std::shared_ptr<FacadeContextSP_CP>> DeviceHandshake::connected() const {
    std::vector<std::shared_ptr<FacadeContextSP_CP>> out;
    for (const auto& c : contexts_) {
        if (c.second->state_ == FacadeContextSP_CP::CONNECTED_TO_CP) out.push_back(c.second);
    }
    return out;
}

}  // namespace telvo::peers
