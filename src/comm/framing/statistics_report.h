#pragma once

// The connection statistics report as a packet framing uses it: told the connection type and the
// rendezvous counters, then sent once. The event core's statistics automata provides the report
// that goes to the network.

#include <cstdint>
#include <memory>

namespace telvo {

struct RendezvousStats;

class StatisticsMessageClient {
public:
    // Connection types of the report.
    enum { CONNECTING = 0, LOCAL = 1, P2P = 2, UDP_RELAY = 3, TCP_RELAY = 4, HTTP_RELAY = 5, LOCAL_LEGACY = 6 };

    virtual ~StatisticsMessageClient() = default;
    virtual void setConnectionType(uint8_t type) = 0;
    virtual void setRendezvousStats(const std::shared_ptr<RendezvousStats>& stats) = 0;
    // 4 after a transceiver was chosen, 5 after giving up.
    virtual void sendStatisticsMessage(uint8_t type) = 0;
};

}  // namespace telvo
