#pragma once

// One connect to a device: races the local attempt (discovery on the local network, then a
// legacy, unencrypted or pre-shared-key connect) against the remote attempt (the connect
// automata) under the overall time limit. The first success ends the connect at once; when both
// fail, the better-ranked error is reported. The winner's ingredients go into the connect data,
// the result to the root automata.

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/common/connection/connection_data.h"
#include "framework/automata.h"

namespace telvo {
class Certificate;
class ClientPeer;
class LocalConnection;
class UTelvoConnection;
}  // namespace telvo
class CpLocalConnectEnded;
class CpRemoteConnectEnded;

// The error ranking: the code with the highest score wins, the first on equal scores; an empty
// list gives 1 (still running).
int findBestErrorReason(const std::vector<int>& codes);
// The score of one code in that ranking.
int errorReasonScore(int code);
bool isImediatelyEndReason(int code);
// The local attempt's error codes as event codes.
int mapLocalConnectError(int value);

class ClientPeerConnectBaseAutomata : public Automata {
public:
    enum state_t { CREATED = 0, CONNECTING = 1, CONNECTED = 2, ENDED = 3 };

    ClientPeerConnectBaseAutomata(telvo::ClientPeer* peer, uint32_t connectId, const std::string& deviceId,
                                  std::shared_ptr<telvo::Certificate> certificate,
                                  std::shared_ptr<telvo::ClientPeerConnectData> data);
    ~ClientPeerConnectBaseAutomata() override;

    void startConnect();
    void event(boost::shared_ptr<Message> message) override;
    void close() override;

    // Under the automata's lock.
    int state();

private:
    void localConnectEnded(const CpLocalConnectEnded& message);
    void remoteConnectEnded(const CpRemoteConnectEnded& message);
    void connectTimeout();
    void userAbortConnect(int reason);
    void maybeFinishConnect();
    // The results of the attempts that ran, after the given codes.
    std::vector<int> rankedResults(std::vector<int> codes) const;
    void finish(int state, int eventCode, telvo::ConnectionData::connect_t result);
    void stop();

    int state_ = CREATED;
    std::shared_ptr<telvo::ClientPeerConnectData> data_;
    std::string deviceId_;
    std::shared_ptr<telvo::Certificate> certificate_;
    uint32_t connectId_;
    telvo::ClientPeer* peer_;
    int localResult_ = 1;
    // False when local discovery is off: the local attempt only ends, it never looks for the
    // device, so its "not found" says nothing and takes no part in the error ranking.
    bool localRuns_ = true;
    telvo::ConnectionData::connect_t localType_ = telvo::ConnectionData::FAILURE;
    int remoteResult_ = 1;
    telvo::ConnectionData::connect_t remoteType_ = telvo::ConnectionData::FAILURE;
    std::unique_ptr<telvo::LocalConnection> localConnection_;
};

// The direct dialogue with an old device at `endpoint`; empty when it cannot be made.
std::shared_ptr<telvo::UTelvoConnection> connectLegacyDevice(const std::string& deviceId,
                                                            const boost::asio::ip::udp::endpoint& endpoint);
