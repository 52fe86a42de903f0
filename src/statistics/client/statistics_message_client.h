#pragma once

// One statistics report: filled by the connection code while one connection attempt runs, then
// encoded once as a STATS packet and posted to the statistics automata of the client peer, which
// sends it over UDP to the basestation endpoints the connect itself resolved and used. Without
// such endpoints the report goes nowhere.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/udpmessage.h"
#include "util/telvoendpoint.h"
#include "util/tsi.h"

class AutomataList;

namespace telvo {

class Packet;
class PayloadSystemInfo;
class StatsInfo;
struct RendezvousStats;
namespace stun {
struct StunResult;
}

class StatisticsMessageClient : public UDPMessage, public boost::enable_shared_from_this<StatisticsMessageClient> {
public:
    // Statistics events a client sends.
    enum event_t : uint8_t { CLIENT_CONNECTION_OPEN = 4, CLIENT_CONNECTION_FAIL = 5 };
    // Values of the connection type.
    enum connection_type_t : uint8_t { CONNECTING = 0, LOCAL = 1, P2P = 2, TCP_RELAY = 4 };

    // A report about a connection to `host` (the device id), posted to `list` when sent.
    static boost::shared_ptr<StatisticsMessageClient> create(const std::string& host,
                                                             std::shared_ptr<AutomataList> list);
    ~StatisticsMessageClient() override;

    void setTSI(const TSI& tsi) { tsi_ = tsi; }
    void setCPId(const std::string& id) { clientId_ = id; }
    void setConnectionType(uint8_t type) { connectionType_ = type; }
    void setRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats) { rendezvousStats_ = stats; }
    void setStunResult(const stun::StunResult& result);
    void addSystemInfo(const std::shared_ptr<StatsInfo>& item);
    // The basestation endpoints the connect resolved and sent its handshake to: the only places
    // the report may go. UDP endpoints only; others are ignored. Without any, nothing is sent.
    void setBasestationEndpoints(const std::vector<Endpoint>& endpoints);
    // One more such endpoint, after those already given; an unspecified address or port 0 is ignored.
    void addBasestationEndpoint(const UdpEndpoint& endpoint);
    const std::vector<Endpoint>& basestationEndpoints() const { return basestationEndpoints_; }

    // Keeps a copy of the packet's encoding; false, keeping nothing, when it cannot be encoded.
    bool init(const std::shared_ptr<Packet>& packet);
    // Builds the STATS packet for `event` and posts the report; send each report once.
    void sendStatisticsMessage(uint8_t event);

    const std::string& host() const { return host_; }
    int32_t messageBufferSize() override;
    boost::shared_array<uint8_t> toBuffer() override;
    std::string toString() const override;

    bool isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata) override;

    // For tests: the start of the reported duration.
    void setStartTime(std::chrono::system_clock::time_point start) { start_ = start; }

private:
    StatisticsMessageClient(const std::string& host, std::shared_ptr<AutomataList> list);
    std::shared_ptr<Packet> buildPacket(uint8_t event) const;

    std::string host_;
    std::chrono::system_clock::time_point start_;
    std::shared_ptr<AutomataList> automataList_;
    TSI tsi_;
    std::string clientId_;
    uint8_t connectionType_ = CONNECTING;
    boost::shared_ptr<RendezvousStats> rendezvousStats_;
    std::shared_ptr<PayloadSystemInfo> systemInfo_;
    std::unique_ptr<stun::StunResult> stunResult_;
    std::vector<Endpoint> basestationEndpoints_;
    boost::shared_array<uint8_t> encoded_;
    uint32_t encodedSize_ = 0;
};

}  // namespace telvo
