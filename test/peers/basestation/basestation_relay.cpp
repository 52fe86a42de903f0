/*
 * Relays handshake packets between clients and the devices they ask for, holding one context per
 * handshake. A client's packets find their context by sender endpoint and client id, a device's
 * responses by the controller id chosen here. The context analyses each packet and builds the next
 * one, which goes to the client or to the device looked up from the handshake's first message. The
 * maps are shared between calls, so handling a packet and changing a device both take the mutex.
 */
#include "peers/basestation/basestation_relay.h"

#include <fstream>
#include <stdexcept>

#include <json/json.h>

#include "comm/handshake/facade.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "crypto/random.h"
#include "framework/networkchannel.h"

namespace telvo::peers {

namespace {

// Copies the used bytes out, so the reply can be sent after the lock is released. The caller must
// have checked that a transmit buffer exists.
BasestationRelay::Reply reply(const std::shared_ptr<Facade>& f, const Endpoint& to) {
    auto b = f->getTransmitBuffer();
    return BasestationRelay::Reply{Bytes(b->start(), b->start() + b->used()), to};
}

}  // namespace

BasestationRelay::devices_t BasestationRelay::parseDevice(const std::string& argument, devices_t into) {
    const auto eq = argument.find('=');
    if (eq == std::string::npos || eq == 0) throw std::runtime_error("not id=ipv4:port: " + argument);
    into[argument.substr(0, eq)] = endpointOf(argument.substr(eq + 1));
    return into;
}

// Entries are merged into a copy, so a throw halfway leaves the caller's map as it was.
BasestationRelay::devices_t BasestationRelay::readDeviceFile(const std::string& path, devices_t into) {
    std::ifstream in(path);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject())
        throw std::runtime_error("cannot read device map " + path + ": " + errors);
    for (const auto& id : root.getMemberNames()) {
        if (!root[id].isString()) throw std::runtime_error("device " + id + ": not \"ipv4:port\"");
        into[id] = endpointOf(root[id].asString());
    }
    return into;
}

std::shared_ptr<FacadeContextCO_CP_SP> BasestationRelay::newContext() {
    uint64_t co = 0;
    Random strong(true);
    // Zero and ids already in use are drawn again, because a response is matched to its context by
    // this id alone.
    while (co == 0 || byController_.count(co) != 0) {
        if (strong.random(&co, sizeof(co)) != 1) throw std::runtime_error("no random numbers");
    }
    auto context = std::make_shared<FacadeContextCO_CP_SP>(co);
    byController_[co] = context;
    return context;
}

std::vector<Datagram> BasestationRelay::handle(const Bytes& bytes, const UdpEndpoint& from) {
    std::vector<Datagram> out;
    // The inner call has released the mutex by the time replies are sent. WebSocket replies go out
    // here; only UDP ones are returned.
    for (Reply& r : handle(bytes, Endpoint(from))) {
        if (r.to.websocketConnection()) {
            if (auto channel = r.to.channel()) channel->sendMessage(r.to, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        } else if (r.to.port() != 0) {
            // (A client whose WebSocket has gone has no address left: its answer is dropped.)
            out.push_back(Datagram{std::move(r.bytes), r.to.endpointUdp()});
        }
    }
    return out;
}

// Affects handshakes that start later; one already under way keeps the endpoint stored in
// deviceOf_.
void BasestationRelay::setDevice(const std::string& id, const UdpEndpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[id] = endpoint;
}

std::vector<BasestationRelay::Reply> BasestationRelay::handle(const Bytes& bytes, const Endpoint& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto packet = std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), from);
    if (!packet->isHeaderValid()) return {};
    if (packet->type() != Header::CP_REQ_SP && packet->type() != Header::CP_CONN_SP) return {};
    std::shared_ptr<FacadeContextCO_CP_SP> context;
    if (packet->isResponse()) {
        auto c = byController_.find(packet->tsiCO());
        if (c == byController_.end()) return {};
        context = c->second;
    } else {
        auto& slot = byClient_[{from, packet->tsiCP()}];
        if (!slot) {
            if (packet->type() != Header::CP_REQ_SP) {
                // The lookup has just inserted an empty slot; erasing it keeps stray packets from
                // leaving entries behind.
                byClient_.erase({from, packet->tsiCP()});
                return {};
            }
            slot = newContext();
        }
        context = slot;
    }
    // Read before analyse, which may move the state on.
    const bool fresh = context->state_ == FacadeContextCO_CP_SP::IDLE_cp;
    auto message = context->analyse(packet);
    if (!message) return {};
    if (fresh) {
        int type = 0;
        std::string id;
        auto device = message->getSPId(type, id) ? devices_.find(id) : devices_.end();
        if (device == devices_.end()) {
            context->registerSPIdFailure();
        } else {
            deviceOf_[context->tsi_.co] = device->second;
        }
    }
    bool toClient = false;
    auto out = context->factorySender(message, toClient);
    if (!out || !out->getTransmitBuffer()) return {};
    if (toClient) return {reply(out, context->peerEndpoint_)};
    return {reply(out, Endpoint(deviceOf_[context->tsi_.co]))};
}

}  // namespace telvo::peers
