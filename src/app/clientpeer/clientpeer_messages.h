#pragma once

// The messages of a client peer's event core: received basestation answers addressed to the
// connect they belong to, and the messages the root, connect-base and connect automata send each
// other. The automata kinds of a client peer are fixed numbers, shared by all of them here.

#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "comm/handshake/facademessage.h"
#include "comm/handshake/retransmission.h"
#include "comm/local_connection/local_connection.h"
#include "framework/message.h"
#include "framework/networkchannel.h"

namespace telvo {
class Packet;
class FacadeContext;
class FacadeContextCP_SP;
class FallbackConnection;
class CryptoHelper;
namespace stun {
class StunClient;
}
}  // namespace telvo

namespace clientpeer {
// Automata kinds of a client peer.
constexpr uint32_t ROOT_AUTOMATA = 67;
constexpr uint32_t CONNECT_AUTOMATA = 99;
constexpr uint32_t CONNECT_BASE_AUTOMATA = 110;
constexpr uint32_t LOCAL_MICRO_AUTOMATA = 109;

inline AutomataId rootId() { return AutomataId(ROOT_AUTOMATA, 0, 0); }
inline AutomataId connectId(uint32_t id) { return AutomataId(CONNECT_AUTOMATA, id, 0); }
inline AutomataId connectBaseId(uint32_t id) { return AutomataId(CONNECT_BASE_AUTOMATA, id, 0); }
}  // namespace clientpeer

// A received packet for the automata that waits for it.
class PacketMessage : public Message {
public:
    PacketMessage(const AutomataId& target, std::shared_ptr<telvo::Packet> packet)
        : Message(target, AutomataId()), packet_(std::move(packet)) {}
    const std::shared_ptr<telvo::Packet>& packet() const { return packet_; }

private:
    std::shared_ptr<telvo::Packet> packet_;
};

class CpReqSpResponse : public PacketMessage {
public:
    explicit CpReqSpResponse(const std::shared_ptr<telvo::Packet>& packet);
};

class CpConnSpResponse : public PacketMessage {
public:
    explicit CpConnSpResponse(const std::shared_ptr<telvo::Packet>& packet);
};

// A rendezvous packet that reached the client peer's own channels; no automata takes it.
class LocalMicroConnectPacket : public Message {
public:
    LocalMicroConnectPacket(uint32_t clientPart, std::vector<uint8_t> bytes)
        : Message(AutomataId(clientpeer::LOCAL_MICRO_AUTOMATA, clientPart, 0), AutomataId()), bytes_(std::move(bytes)) {}
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Turns what the client peer's UDP and WebSocket channels receive into messages; keeps no state.
class ClientPeerFacadeMessageFactory : public NetworkMessageFactory {
public:
    boost::shared_ptr<Message> createMessage(const uint8_t* bytes, std::size_t length, telvo::Endpoint endpoint) override;
};

// Root automata -> connect-base automata: stop the connect, with the event code it ends with
// (user abort, or the time-out of a caller that stopped waiting).
class CpAbortConnect : public Message {
public:
    explicit CpAbortConnect(const AutomataId& target, int reason = 7003) : Message(target, AutomataId()), reason_(reason) {}
    int reason() const { return reason_; }

private:
    int reason_;
};

// Connect-base automata -> root automata: the one result of a connect.
class CpConnectEnded : public Message {
public:
    CpConnectEnded(const AutomataId& target, uint32_t connectId, int result)
        : Message(target, AutomataId()), connectId_(connectId), result_(result) {}
    static boost::shared_ptr<CpConnectEnded> create(const AutomataId& target, uint32_t connectId, int result) {
        return boost::shared_ptr<CpConnectEnded>(new CpConnectEnded(target, connectId, result));
    }
    uint32_t connectId() const { return connectId_; }
    int result() const { return result_; }

private:
    uint32_t connectId_;
    int result_;
};

// The overall time limit of one connect.
class CpConnectTimeout : public Message {
public:
    explicit CpConnectTimeout(const AutomataId& target) : Message(target, AutomataId()) {}
};

// The local attempt's one result.
class CpLocalConnectEnded : public Message {
public:
    CpLocalConnectEnded(const AutomataId& target, telvo::LocalConnectionResult result)
        : Message(target, AutomataId()), result_(std::move(result)) {}
    const telvo::LocalConnectionResult& result() const { return result_; }

private:
    telvo::LocalConnectionResult result_;
};

typedef std::set<boost::shared_ptr<telvo::FallbackConnection>> FallbackConnectionSet;

// The remote attempt's one result.
class CpRemoteConnectEnded : public Message {
public:
    explicit CpRemoteConnectEnded(const AutomataId& target) : Message(target, AutomataId()) {}

    std::shared_ptr<telvo::FacadeContextCP_SP> context;
    FallbackConnectionSet fallbacks;
    std::shared_ptr<telvo::CryptoHelper> cryptoHelper;
    int result = 0;
    std::shared_ptr<telvo::stun::StunClient> stunClient;
    // The UDP basestation endpoints this attempt resolved and sent its handshake to, the one
    // that answered first: where a statistics report about this connect may go, and nowhere else.
    std::vector<telvo::Endpoint> basestationEndpoints;
};

// The time limit of the connect automata's STUN analysis.
class CpStunTimeoutMessage : public Message {
public:
    explicit CpStunTimeoutMessage(const AutomataId& target) : Message(target, AutomataId()) {}
};

// A handshake request on its way to a network channel.
class FacadeMessageImpl : public FacadeMessage {
public:
    explicit FacadeMessageImpl(const std::shared_ptr<telvo::Facade>& facade) : FacadeMessage(facade, AutomataId()) {}
};

// The timer of one sent handshake request: its own copy of the context's schedule, the message
// and the channel it went out on.
class CpRetransmitMessage : public Message, public telvo::Retransmission {
public:
    static boost::shared_ptr<CpRetransmitMessage> create(const AutomataId& target,
                                                         const boost::shared_ptr<FacadeMessage>& message,
                                                         const std::shared_ptr<telvo::FacadeContext>& context,
                                                         const boost::shared_ptr<NetworkChannel>& channel);
    const boost::shared_ptr<FacadeMessage>& facadeMessage() const { return message_; }
    const boost::shared_ptr<NetworkChannel>& channel() const { return channel_; }

private:
    CpRetransmitMessage(const AutomataId& target, const telvo::Retransmission& schedule,
                        boost::shared_ptr<FacadeMessage> message, boost::shared_ptr<NetworkChannel> channel);

    boost::shared_ptr<FacadeMessage> message_;
    boost::shared_ptr<NetworkChannel> channel_;
};
