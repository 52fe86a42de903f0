#pragma once

// The counters of one UDP rendezvous, shared by the rendezvous, its transceiver and the
// statistics report.

#include <cstdint>
#include <ostream>

#include <boost/asio/ip/address.hpp>

namespace telvo {

struct RendezvousStats {
    // Extra sockets opened because the client is behind a symmetric NAT.
    int socketsOpened = 0;
    // Packets sent to random ports because the device is behind a symmetric NAT.
    int portsOpened = 0;
    uint8_t clientNat = 0;
    uint8_t deviceNat = 0;
    // 0 plain, 1 when symmetric-NAT traversal was switched on for either side.
    uint8_t rendezvousType = 0;
    // The device's global address from its address exchange data; the report's device address.
    boost::asio::ip::address deviceAddress;
};

inline std::ostream& operator<<(std::ostream& os, const RendezvousStats& s) {
    return os << "Rendezvous stats. Ports opened " << s.portsOpened << ", Sockets opened " << s.socketsOpened
              << ", rendezvous type " << static_cast<unsigned>(s.rendezvousType);
}

}  // namespace telvo
