#pragma once

// The statistics reporter's report as a connect and its framing see it. The framing library only
// knows `FramingStatisticsReport`; the connect also hands in what the framing cannot know: the
// basestation endpoints it used (the only places the report may go), the TSI and the NAT analysis.

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "comm/framing/statistics_report.h"
#include "util/telvoendpoint.h"

class AutomataList;

namespace telvo {

class StatisticsMessageClient;
class TSI;
namespace stun {
struct StunResult;
}

class ConnectStatisticsReport : public FramingStatisticsReport {
public:
    // A report about a connect to `deviceId`, posted to `list` when sent; `clientId` names the user.
    static std::shared_ptr<ConnectStatisticsReport> create(const std::string& deviceId, const std::string& clientId,
                                                           std::shared_ptr<AutomataList> list);

    void setConnectionType(uint8_t type) override;
    void setRendezvousStats(const std::shared_ptr<RendezvousStats>& stats) override;
    void sendStatisticsMessage(uint8_t type) override;

    void setBasestationEndpoints(const std::vector<Endpoint>& endpoints);
    void setTSI(const TSI& tsi);
    void setStunResult(const stun::StunResult& result);

    const boost::shared_ptr<StatisticsMessageClient>& report() const { return report_; }

private:
    explicit ConnectStatisticsReport(boost::shared_ptr<StatisticsMessageClient> report);
    boost::shared_ptr<StatisticsMessageClient> report_;
};

}  // namespace telvo
