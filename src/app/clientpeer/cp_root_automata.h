#pragma once

// The root automata of a client peer: the bridge between a thread that wants a connection and
// the message-driven connect. connectTo starts one connect-base automata per request and blocks
// its caller until the connect's one result arrives, at most 30 s on the steady clock.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/common/connection/connection_data.h"
#include "base/event.h"
#include "framework/rootautomata.h"

namespace telvo {
class Certificate;
class ClientPeer;
}  // namespace telvo
class CpConnectEnded;

// The hand-over of one connect result to the thread waiting for it.
class WaitForResult {
public:
    WaitForResult() : future_(promise_.get_future()) {}
    // The result, or 0 (failure) when none came within the limit; `timedOut` tells which.
    int waitForResult(std::chrono::steady_clock::duration limit, bool* timedOut = nullptr);
    // The first result counts; later ones are dropped.
    void setResult(int result);
    // Ends the wait as failed for an abort with that event code (a result that came first counts).
    void abort(int reason);
    // The event code of the abort that ended the wait, 0 when none did.
    int abortReason() const { return abortReason_.load(); }

private:
    std::atomic<int> abortReason_{0};
    std::promise<int> promise_;
    std::future<int> future_;
};

class ClientPeerRootAutomata : public RootAutomata {
public:
    ClientPeerRootAutomata(telvo::ClientPeer* peer, std::shared_ptr<telvo::Certificate> certificate,
                           std::shared_ptr<AutomataList> list);

    // Blocks at most the wait limit (30 s).
    telvo::ConnectionData::connect_t connectTo(const std::string& deviceId,
                                               const std::shared_ptr<telvo::ClientPeerConnectData>& data);
    // `reason` is the event code the connect ends with when it still runs.
    void abortConnection(uint32_t id, int reason = telvo::Event::USER_ABORT);

    void event(boost::shared_ptr<Message> message) override;
    void close() override;

    // The caller's wait limit; tests shorten it.
    void setWaitLimit(std::chrono::steady_clock::duration limit) { waitLimit_ = limit; }

private:
    telvo::ConnectionData::connect_t doConnectTo(const std::string& deviceId,
                                                 const std::shared_ptr<telvo::ClientPeerConnectData>& data);
    void connectEnded(const CpConnectEnded& message);

    telvo::ClientPeer* peer_;
    std::shared_ptr<telvo::Certificate> certificate_;
    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<WaitForResult>> waiting_;
    std::chrono::steady_clock::duration waitLimit_ = std::chrono::seconds(30);
};
