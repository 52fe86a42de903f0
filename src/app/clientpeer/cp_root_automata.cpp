#include "app/clientpeer/cp_root_automata.h"

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "app/clientpeer/cp_connect_base_automata.h"
#include "base/log.h"
#include "comm/framing/statistics_report.h"
#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "util/tsi_generator.h"

TELVO_LOG_MODULE(AUTOMATA);

using telvo::ConnectionData;

namespace {
// Statistics type of a report sent after a failed connect.
constexpr uint8_t STATS_GAVE_UP = 5;
}  // namespace

int WaitForResult::waitForResult(std::chrono::steady_clock::duration limit, bool* timedOut) {
    if (timedOut != nullptr) *timedOut = false;
    try {
        if (future_.wait_until(std::chrono::steady_clock::now() + limit) != std::future_status::ready) {
            if (timedOut != nullptr) *timedOut = true;
            return 0;
        }
        return future_.get();
    } catch (const std::exception&) {
        return 0;
    }
}

void WaitForResult::setResult(int result) {
    try {
        promise_.set_value(result);
    } catch (const std::future_error&) {
        // The first result counts.
    }
}

void WaitForResult::abort(int reason) {
    // Before the result, so that the woken waiter reads it.
    int none = 0;
    abortReason_.compare_exchange_strong(none, reason);
    setResult(ConnectionData::FAILURE);
}

ClientPeerRootAutomata::ClientPeerRootAutomata(telvo::ClientPeer* peer, std::shared_ptr<telvo::Certificate> certificate,
                                               std::shared_ptr<AutomataList> list)
    : RootAutomata(peer, clientpeer::rootId(), std::move(list)), peer_(peer), certificate_(std::move(certificate)) {
    TLOG_INFO << "Create new ClientPeerRootAutomata";
}

ConnectionData::connect_t ClientPeerRootAutomata::connectTo(const std::string& deviceId,
                                                            const std::shared_ptr<telvo::ClientPeerConnectData>& data) {
    auto report = peer_->createStatisticsReport(deviceId);
    data->setStatistics(report);
    if (report) report->setConnectionType(telvo::FramingStatisticsReport::CONNECTING);
    const auto result = doConnectTo(deviceId, data);
    if (report && result == ConnectionData::FAILURE) report->sendStatisticsMessage(STATS_GAVE_UP);
    return result;
}

ConnectionData::connect_t ClientPeerRootAutomata::doConnectTo(const std::string& deviceId,
                                                              const std::shared_ptr<telvo::ClientPeerConnectData>& data) {
    uint32_t id = 0;
    // 0 names no connect: the handle reads 0 as "not yet".
    while (id == 0) id = static_cast<uint32_t>(telvo::TSIgenerator::instance()->nextPeer());
    auto handle = data->connectionHandle();
    if (handle && !handle->publish(id)) {
        TLOG_DEBUG << "Connect " << id << " to " << deviceId << " aborted before it started";
        data->setEventCode(telvo::Event::USER_ABORT);
        return ConnectionData::FAILURE;
    }
    auto list = peer_->automataList();
    boost::shared_ptr<ClientPeerConnectBaseAutomata> automata(
        new ClientPeerConnectBaseAutomata(peer_, id, deviceId, certificate_, data));
    list->insertAutomata(automata);
    TLOG_DEBUG << "Inserted new CONNECT automata, getAutomataId: " << automata->getAutomataId();
    auto wait = std::make_shared<WaitForResult>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_[id] = wait;
    }
    automata->startConnect();
    // An abort that came while the connect was being set up found no automata yet.
    if (handle && handle->abortRequested()) abortConnection(id);
    bool timedOut = false;
    const int result = wait->waitForResult(waitLimit_, &timedOut);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(id);
    }
    // Woken by an abort before the automata wrote their code: the abort's code is the outcome.
    if (!timedOut && wait->abortReason() != 0 && data->eventCode() == -1) data->setEventCode(wait->abortReason());
    if (timedOut) {
        // The caller gives up: the connect ends as timed out, not with a code it never set.
        TLOG_DEBUG << "Connect " << id << " to " << deviceId << " not done in time";
        if (data->eventCode() == -1) data->setEventCode(telvo::Event::CONNECT_TIMEOUT);
        abortConnection(id, telvo::Event::CONNECT_TIMEOUT);
    } else {
        abortConnection(id);
    }
    return static_cast<ConnectionData::connect_t>(result);
}

void ClientPeerRootAutomata::connectEnded(const CpConnectEnded& message) {
    std::shared_ptr<WaitForResult> wait;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = waiting_.find(message.connectId());
        if (found != waiting_.end()) wait = found->second;
    }
    if (wait) wait->setResult(message.result());
}

void ClientPeerRootAutomata::event(boost::shared_ptr<Message> message) {
    if (!message) return;
    if (typeid(*message) == typeid(CpConnectEnded)) {
        connectEnded(static_cast<const CpConnectEnded&>(*message));
    } else {
        TLOG_TRACE << "Unknown message " << message->toString();
    }
}

void ClientPeerRootAutomata::abortConnection(uint32_t id, int reason) {
    TLOG_TRACE << "abortConnection";
    if (auto list = peer_->automataList()) {
        list->sendMessage(boost::shared_ptr<Message>(new CpAbortConnect(clientpeer::connectBaseId(id), reason)));
    }
    // The caller waiting for that connect returns now: the automata wind down on their own, and
    // a rendezvous in its retries would otherwise hold the caller until it timed out.
    std::shared_ptr<WaitForResult> wait;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = waiting_.find(id);
        if (found != waiting_.end()) wait = found->second;
    }
    if (wait) wait->abort(reason);
}

void ClientPeerRootAutomata::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : waiting_) entry.second->setResult(ConnectionData::FAILURE);
}
