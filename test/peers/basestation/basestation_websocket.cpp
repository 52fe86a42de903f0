/*
 * Takes handshakes from WebSocket clients and passes them through the relay. The channel server
 * uses Factory to turn each incoming frame into a FrameMessage, and the one Automata, run by the
 * list's single worker, receives it in event(). Relay answers then take one of two ways: back over
 * the WebSocket channel, or out through the UDP loop. The relay, the loop and the request counter
 * are held by reference, so they must outlive the worker, which the destructor stops.
 */
#include "peers/basestation/basestation_websocket.h"

#include <stdexcept>
#include <vector>

#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "comm/websocket/client/websocket_connection.h"
#include "framework/ws_channel/ws_channel_server.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/udp_peer_loop.h"

namespace telvo::peers {

namespace {

// The messages and the automaton that handles them are built with this same id, so the two must
// change together.
const AutomataId kHandshakeId('b', 1, 0);

// One message read from a client's WebSocket.
class FrameMessage : public Message {
public:
    // Copies the frame, so event() doesn't depend on how long the caller's buffer lives.
    FrameMessage(const uint8_t* b, std::size_t n, Endpoint endpoint)
        : Message(kHandshakeId, AutomataId()), bytes(b, b + n), from(std::move(endpoint)) {}
    const Bytes bytes;
    const Endpoint from;
};

}  // namespace

class BasestationWebsocket::Factory : public NetworkMessageFactory {
public:
    boost::shared_ptr<Message> createMessage(const uint8_t* bytes, std::size_t length, Endpoint endpoint) override {
        return boost::shared_ptr<Message>(new FrameMessage(bytes, length, std::move(endpoint)));
    }
};

// Hands each frame to the relay and sends what it answers.
class BasestationWebsocket::Automata : public ::Automata {
public:
    Automata(BasestationRelay& relay, UdpPeerLoop& udp, Fault fault, std::atomic<unsigned>& requests)
        : ::Automata(nullptr, kHandshakeId), relay_(relay), udp_(udp), fault_(fault), requests_(requests) {
        // Lives as long as the basestation, however long it stays silent.
        setMaxIdleTime(0x7fffffff);
    }

    void event(boost::shared_ptr<Message> message) override {
        auto* frame = dynamic_cast<FrameMessage*>(message.get());
        if (frame == nullptr) return;
        // Counted before the channel and fault checks, so requests() also includes frames that get
        // no answer.
        ++requests_;
        auto channel = frame->from.channel();
        if (!channel) return;
        if (fault_ == Fault::oversizedAnswer) {
            // 65537 bytes is one more than 64 KiB, and two more than a 16-bit length can express.
            const Bytes big(65537, 0x5a);
            channel->sendMessage(frame->from, big.data(), static_cast<uint32_t>(big.size()));
            return;
        }
        if (fault_ == Fault::closeConnection) {
            if (auto connection = frame->from.websocketConnection()) connection->close();
            return;
        }
        // One request can yield answers for both sides, so the route is chosen per reply and not
        // by where the request came from.
        for (auto& reply : relay_.handle(frame->bytes, frame->from)) {
            if (reply.to.websocketConnection()) {
                channel->sendMessage(reply.to, reply.bytes.data(), static_cast<uint32_t>(reply.bytes.size()));
            } else {
                udp_.send(Datagram{std::move(reply.bytes), reply.to.endpointUdp()});
            }
        }
    }

private:
    BasestationRelay& relay_;
    UdpPeerLoop& udp_;
    const Fault fault_;
    std::atomic<unsigned>& requests_;
};

BasestationWebsocket::BasestationWebsocket(BasestationRelay& relay, UdpPeerLoop& udp, const std::string& address,
                                           uint16_t port, Fault fault)
    : address_(address), list_(AutomataList::create("basestation_ws")) {
    list_->initialise(1);
    if (!list_->run()) throw std::runtime_error("basestation WebSocket: the worker does not run");
    // The automaton is in the list before the channel starts, so the first frame already finds its
    // handler.
    list_->insertAutomata(boost::shared_ptr<::Automata>(new Automata(relay, udp, fault, requests_)));
    channel_.reset(new WSChannelServer(list_, std::make_shared<Factory>(), port, address));
    int reason = 0;
    channel_->initialise(reason);
    channel_->run();
    port_ = channel_->port();
    // Port 0 after run() is taken as the sign that listening failed. The destructor doesn't run
    // when a constructor throws, so the channel and the worker are shut down here first.
    if (port_ == 0) {
        channel_->close();
        list_->stop();
        throw std::runtime_error("basestation WebSocket: cannot listen on " + address + ":" + std::to_string(port));
    }
}

// The channel goes first so that no new frames reach the list, then the worker that uses the
// references ends.
BasestationWebsocket::~BasestationWebsocket() {
    channel_->stop();
    channel_->close();
    list_->stop();
}

std::string BasestationWebsocket::url(const std::string& path) const {
    return "ws://" + address_ + ":" + std::to_string(port_) + path;
}

BasestationWebsocket::Fault BasestationWebsocket::faultOf(const std::string& name) {
    if (name == "none") return Fault::none;
    if (name == "oversize") return Fault::oversizedAnswer;
    if (name == "close") return Fault::closeConnection;
    throw std::runtime_error("unknown WebSocket fault: " + name);
}

}  // namespace telvo::peers
