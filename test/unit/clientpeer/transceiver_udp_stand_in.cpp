// Stand-in for the UDP transceiver's factories while the transceiver's implementation is not
// part of this build: no transceiver can be made, as when its socket cannot be opened.

#include "comm/framing/transceiver_udp.h"

namespace telvo {

std::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string&, bool, const endpoint_t&) { return nullptr; }

std::shared_ptr<TransceiverUDP> TransceiverUDP::createOnSocket(const std::string&, const std::shared_ptr<udp::socket>&,
                                                               uint32_t, bool, const IPXdata&, const IPXdata&) {
    return nullptr;
}

}  // namespace telvo
