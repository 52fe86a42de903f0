/*
 * Passes what a connect learns about itself on to the StatisticsMessageClient that builds and
 * sends the report. The factory is the way in: it makes the client first and wraps it only when
 * that worked, so the forwarding methods use the held pointer without checking it.
 */
#include "app/clientpeer/cp_statistics_report.h"

#include "comm/framing/rendezvous_stats.h"
#include "statistics/client/statistics_message_client.h"
#include "util/stun/stun_result.h"
#include "util/tsi.h"

namespace telvo {

// Null when the message client cannot be made, so the caller has to check. An empty client id is
// not passed on.
std::shared_ptr<ConnectStatisticsReport> ConnectStatisticsReport::create(const std::string& deviceId,
                                                                         const std::string& clientId,
                                                                         std::shared_ptr<AutomataList> list) {
    auto report = StatisticsMessageClient::create(deviceId, std::move(list));
    if (!report) return nullptr;
    if (!clientId.empty()) report->setCPId(clientId);
    return std::shared_ptr<ConnectStatisticsReport>(new ConnectStatisticsReport(std::move(report)));
}

ConnectStatisticsReport::ConnectStatisticsReport(boost::shared_ptr<StatisticsMessageClient> report)
    : report_(std::move(report)) {}

void ConnectStatisticsReport::setConnectionType(uint8_t type) { report_->setConnectionType(type); }

// The boost pointer's deleter frees nothing: it holds a copy of `stats`, which is released when
// the last boost reference goes. Null leaves the report as it was.
void ConnectStatisticsReport::setRendezvousStats(const std::shared_ptr<RendezvousStats>& stats) {
    // The payload codec holds its counters by a boost pointer; this one keeps the framing's alive.
    if (stats) report_->setRendezvousStats(boost::shared_ptr<RendezvousStats>(stats.get(), [stats](RendezvousStats*) {}));
}

void ConnectStatisticsReport::sendStatisticsMessage(uint8_t type) { report_->sendStatisticsMessage(type); }

void ConnectStatisticsReport::setBasestationEndpoints(const std::vector<Endpoint>& endpoints) {
    report_->setBasestationEndpoints(endpoints);
}

void ConnectStatisticsReport::setTSI(const TSI& tsi) { report_->setTSI(tsi); }

void ConnectStatisticsReport::setStunResult(const stun::StunResult& result) { report_->setStunResult(result); }

}  // namespace telvo
