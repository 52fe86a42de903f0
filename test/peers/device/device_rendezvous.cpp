/*
 * Tells hole-punching packets from other datagrams and queues the step 1 answer to a probe,
 * keeping nothing between calls.
 */
#include "peers/device/device_rendezvous.h"

#include "comm/framing/rendezvous.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"

namespace telvo::peers {

bool answerRendezvous(const Bytes& bytes, const UdpEndpoint& from, std::vector<Datagram>& out) {
    Packet packet(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint());
    if (!packet.isHeaderValid() || packet.type() != Header::U_CONNECT || packet.tsiSP() == 0) return false;
    if (!packet.readPayloads(boost::shared_ptr<CryptoContext>()) || !packet.getPayload(Payload::EP, 0)) return false;
    // A later step is still reported as taken though nothing is queued: true means recognised, not
    // answered.
    if (packet.sequence() != 0) return true;
    const auto answer = Rendezvous::makePacket(packet.tsiSP(), 1, from, from, 5000);
    if (!answer) return true;
    const auto& buffer = *answer->getOBuffer();
    out.push_back(Datagram{Bytes(buffer.start(), buffer.start() + buffer.used()), from});
    return true;
}

}  // namespace telvo::peers
