#pragma once

// The remote attempt of one connect: the client's side of the basestation handshake for one
// device id. It finds the basestation by resolving the device id, sends CP_REQ_SP over UDP to
// every resolved address and port and over a handshake WebSocket, runs a STUN analysis beside
// it, checks the device certificate of the first accepted answer and completes the exchange
// with CP_CONN_SP on that path. Its one result goes to the connect-base automata.

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/clientpeer/clientpeer_messages.h"
#include "framework/automata.h"
#include "util/telvoendpoint.h"

namespace telvo {
class Certificate;
class ClientPeer;
class Facade;
class FacadeContextCP_SP;
class WebsocketClientConnection;
namespace stun {
class StunClient;
}
}  // namespace telvo

class ClientPeerConnectAutomata : public Automata, public boost::enable_shared_from_this<ClientPeerConnectAutomata> {
public:
    enum RemoteConnectState {
        RC_IDLE = 0,
        RC_AWAIT_REQ_SP_RSP = 1,
        RC_AWAIT_STUN = 2,
        RC_AWAIT_CONN_SP_RSP = 3,
        RC_CONNECTED = 4,
        RC_ERROR = 5,
        RC_ABORTED = 6,
    };

    ClientPeerConnectAutomata(telvo::ClientPeer* peer, const std::string& deviceId, uint32_t connectId,
                              std::shared_ptr<telvo::Certificate> certificate, uint8_t protocolVersion);
    ~ClientPeerConnectAutomata() override;

    void startConnect();
    void event(boost::shared_ptr<Message> message) override;
    void close() override;

    const std::shared_ptr<telvo::FacadeContextCP_SP>& context() const { return context_; }
    // Under the automata's lock.
    int state();
    bool stunDone();

    // A device certificate id is acceptable for a device id when it equals it, or when it is a
    // group pattern "*" + suffix whose suffix is not empty, starts with '.' and ends the device id.
    static bool certificateIdMatches(const std::string& certificateId, const std::string& deviceId);

private:
    void startStunAnalysis();
    void stunAnalysisDone();
    void stunOrCpReqSpDone();
    void startDnsResolving();
    void dnsIsResolved(const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type& results);
    void sendCpReqSpUdp();
    void startWsConnect();
    void websocketConnected(const boost::system::error_code& error);
    void websocketEnded(const boost::system::error_code& error);
    // Ends the attempt when no path to the basestation is left while it waits for the first answer.
    void checkPathsLeft();
    void sendCpReqSp(const boost::shared_ptr<NetworkChannel>& channel, const telvo::Endpoint& endpoint);
    void handleCpReqSpResponse(const std::shared_ptr<telvo::Packet>& packet);
    // The device certificate of the accepted answer; false, with the access failure recorded in
    // the context, when it is refused.
    bool checkCertificate();
    void handleStunAnalysisTimeout();
    void sendCpConnSpReq();
    void handleCpConnSpResponse(const std::shared_ptr<telvo::Packet>& packet);
    void handleRetransmitMessage(const boost::shared_ptr<CpRetransmitMessage>& timer);
    void abortConnect();
    void logConnectionSummary() const;
    void handleConnected();
    void handleError(int code);
    void failWithNotification();
    std::vector<telvo::Endpoint> usedBasestationEndpoints() const;
    void failByState();
    FallbackConnectionSet createFallbackConnections();
    void closeWebsocket();
    bool ended() const { return state_ == RC_CONNECTED || state_ == RC_ERROR || state_ == RC_ABORTED; }
    void setState(RemoteConnectState state);
    bool cpReqSpWentTo(const telvo::Endpoint& endpoint) const;

    std::shared_ptr<telvo::FacadeContextCP_SP> context_;
    telvo::ClientPeer* peer_;
    std::shared_ptr<telvo::Certificate> certificate_;
    uint32_t connectId_;
    std::string spID_;
    std::shared_ptr<telvo::stun::StunClient> stunClient_;
    bool stunDone_ = false;
    bool cpReqSpDone_ = false;
    bool closed_ = false;
    telvo::Endpoint basestationEndpoint_;
    std::shared_ptr<telvo::Facade> cpReqSpRequest_;
    std::shared_ptr<telvo::Facade> cpReqSpAnswer_;
    std::set<boost::asio::ip::udp::endpoint> basestationEndpoints_;
    // Where CP_REQ_SP went: only these may answer it.
    std::set<telvo::Endpoint> cpReqSpAddressed_;
    boost::asio::ip::udp::resolver resolver_;
    std::chrono::steady_clock::time_point startTime_;
    int state_ = RC_IDLE;
    std::shared_ptr<telvo::WebsocketClientConnection> websocketConnection_;
    // A path that may still bring the basestation's answer.
    bool udpPathLive_ = false;
    bool websocketPathLive_ = false;
    // The accepted answer came over the handshake WebSocket.
    bool basestationOverWebsocket_ = false;
};
