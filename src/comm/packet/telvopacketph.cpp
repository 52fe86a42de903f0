/*
 * Walks a byte range packet by packet, printing each one decoded or as a hex dump, and ends with a
 * dump of whatever has no readable length.
 */
#include "comm/packet/telvopacketph.h"

#include <algorithm>
#include <ostream>

#include "base/log.h"
#include "comm/packet/packet.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

std::ostream& packet_printer(std::ostream& os, const TelvoBufPH& bytes) {
    const uint8_t* data = bytes.view().begin();
    unsigned left = bytes.view().size();
    while (left > 0) {
        // Must not exceed left, because the unsigned subtraction below would wrap.
        const unsigned announced = Packet::lengthFromBuffer(data, left);
        if (announced == 0) {
            os << BufPH(data, std::min(left, bytes.maxSize()), 0);
            break;
        }
        Packet packet(BufAccess(data, announced), Endpoint());
        if (packet.isValid()) {
            packet.readPayloads(boost::shared_ptr<CryptoContext>());
            os << PacketPH(packet);
        } else {
            // An invalid packet is dumped and stepped over by its announced length, so those
            // behind it are still printed.
            os << BufPH(data, std::min(announced, bytes.maxSize()), 0);
        }
        data += announced;
        left -= announced;
    }
    return os;
}

TelvoBufPH::Printer installPacketPrinter() { return TelvoBufPH::install(&packet_printer); }

}  // namespace telvo
