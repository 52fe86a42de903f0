#pragma once

// The connection statistics report as a packet framing uses it: told the connection type and the
// rendezvous counters, then sent once. The client peer adapts the statistics reporter's report
// (which goes to the network) to it; the framing library stays below the reporter.

#include <cstdint>
#include <memory>

namespace telvo {

struct RendezvousStats;

class FramingStatisticsReport {
public:
    // Connection types of the report.
    enum { CONNECTING = 0, LOCAL = 1, P2P = 2, UDP_RELAY = 3, TCP_RELAY = 4, HTTP_RELAY = 5, LOCAL_LEGACY = 6 };

    virtual ~FramingStatisticsReport() = default;
    virtual void setConnectionType(uint8_t type) = 0;
    virtual void setRendezvousStats(const std::shared_ptr<RendezvousStats>& stats) = 0;
    // 4 after a transceiver was chosen, 5 after giving up.
    virtual void sendStatisticsMessage(uint8_t type) = 0;
};

}  // namespace telvo
