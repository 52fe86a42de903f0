/*
 * Turns received bytes into messages for the connect automata and builds the timer message for a
 * sent handshake request. The factory parses the header, picks a message class by packet type, and
 * the two response classes take their target automata from the packet's client part, so an answer
 * finds its connect without a lookup table. An empty pointer means there is no message.
 */
#include "app/clientpeer/clientpeer_messages.h"

#include "base/log.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"

TELVO_LOG_MODULE(MESSAGE);

namespace {
// The shortest packet a basestation or device sends to a client peer: a header with the
// controller part.
constexpr std::size_t MIN_PACKET = 24;
}  // namespace

// The packet is dereferenced to compute the target, so it must not be null.
CpReqSpResponse::CpReqSpResponse(const std::shared_ptr<telvo::Packet>& packet)
    : PacketMessage(clientpeer::connectId(packet->tsiCP()), packet) {}

CpConnSpResponse::CpConnSpResponse(const std::shared_ptr<telvo::Packet>& packet)
    : PacketMessage(clientpeer::connectId(packet->tsiCP()), packet) {}

boost::shared_ptr<Message> ClientPeerFacadeMessageFactory::createMessage(const uint8_t* bytes, std::size_t length,
                                                                         telvo::Endpoint endpoint) {
    // The bounds are checked before the header is read and before the length is narrowed: 23 bytes
    // or 65536 bytes give an empty message, 24 and 65535 go on.
    if (bytes == nullptr || length < MIN_PACKET || length > 0xFFFF) return boost::shared_ptr<Message>();
    auto packet = std::make_shared<telvo::Packet>(telvo::BufAccess(bytes, static_cast<unsigned>(length)), endpoint);
    switch (packet->type()) {
    case telvo::Header::U_CONNECT:
        return boost::shared_ptr<Message>(
            new LocalMicroConnectPacket(packet->tsiCP(), std::vector<uint8_t>(bytes, bytes + length)));
    case telvo::Header::CP_REQ_SP:
        return boost::shared_ptr<Message>(new CpReqSpResponse(packet));
    case telvo::Header::CP_CONN_SP:
        return boost::shared_ptr<Message>(new CpConnSpResponse(packet));
    default:
        return boost::shared_ptr<Message>();
    }
}

// Only the three schedule parameters are taken from the given schedule, and the progress starts
// afresh through resetRetransmit(), so each sent request counts its own resends.
CpRetransmitMessage::CpRetransmitMessage(const AutomataId& target, const telvo::Retransmission& schedule,
                                         boost::shared_ptr<FacadeMessage> message,
                                         boost::shared_ptr<NetworkChannel> channel)
    : Message(target, AutomataId()),
      telvo::Retransmission(schedule.doublingLimit(), schedule.initialInterval(), schedule.maxRetransmissions()),
      message_(std::move(message)),
      channel_(std::move(channel)) {
    resetRetransmit();
}

boost::shared_ptr<CpRetransmitMessage> CpRetransmitMessage::create(const AutomataId& target,
                                                                   const boost::shared_ptr<FacadeMessage>& message,
                                                                   const std::shared_ptr<telvo::FacadeContext>& context,
                                                                   const boost::shared_ptr<NetworkChannel>& channel) {
    return boost::shared_ptr<CpRetransmitMessage>(new CpRetransmitMessage(target, *context, message, channel));
}
