/*
 * Runs the remote attempt of one connect. CP_REQ_SP goes out over UDP and WebSocket in parallel,
 * and the first accepted answer fixes the endpoint for the rest of the handshake. CP_CONN_SP
 * follows once both that answer and the end of the STUN analysis are there, and success or failure
 * is posted to the connect-base automata as a CpRemoteConnectEnded. The state decides which
 * messages and callbacks still count. Callbacks from the resolver, STUN client and WebSocket take
 * the event lock and check for close, because they can arrive after the attempt is over.
 */
#include "app/clientpeer/cp_connect_automata.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>

#include "app/clientpeer/client_peer.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_context.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "framework/udpchannel.h"
#include "util/address_util.h"
#include "util/groupname.h"
#include "util/stun/stun_client.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(AUTOMATA);

using telvo::Configuration;
using telvo::Event;
using telvo::FacadeContextCP_SP;
using telvo::PeerCapability;

namespace {
// The device-id type of CP_REQ_SP: the id is a name (URL form).
constexpr uint8_t DEVICE_ID_TYPE_URL = 2;

// The NAT64 lookup of the analysis goes to the peer's resolver when it was given one, so that a
// replaced resolver sees every name the connect looks up; without one the system resolver is
// asked. The resolver blocks its caller, so it runs on the shared io service, not under the
// connect's lock.
telvo::stun::Nat64Test::Resolve nat64Lookup(const boost::shared_ptr<telvo::ControllerResolver>& resolver) {
    if (!resolver) return nullptr;
    return [resolver](const std::string& name, telvo::stun::Nat64Test::Resolved done) {
        boost::asio::post(telvo::TelvoIoServiceSingleton::instance(), [resolver, name, done = std::move(done)] {
            std::set<telvo::Endpoint> endpoints;
            std::vector<boost::asio::ip::address_v6> found;
            // An exception must not escape into the io service's thread. After a failure the
            // callback below still runs, with whatever endpoints were collected, so the analysis
            // is not left waiting for the lookup.
            try {
                resolver->resolve(name, endpoints);
            } catch (const std::exception& e) {
                TLOG_ERROR << "The resolver failed on " << name << ": " << e.what();
            }
            for (const auto& endpoint : endpoints) {
                const auto address = endpoint.endpointUdp().address();
                // IPv4 results are dropped because the callback takes IPv6 addresses only; a name
                // with no IPv6 address therefore reports success with an empty list.
                if (address.is_v6()) found.push_back(address.to_v6());
            }
            done(boost::system::error_code(), found);
        });
    };
}
}  // namespace

ClientPeerConnectAutomata::ClientPeerConnectAutomata(telvo::ClientPeer* peer, const std::string& deviceId,
                                                     uint32_t connectId, std::shared_ptr<telvo::Certificate> certificate,
                                                     uint8_t protocolVersion)
    : Automata(peer, clientpeer::connectId(connectId)),
      peer_(peer),
      certificate_(std::move(certificate)),
      connectId_(connectId),
      spID_(deviceId),
      resolver_(telvo::TelvoIoServiceSingleton::instance()),
      startTime_(std::chrono::steady_clock::now()) {
    TLOG_TRACE << "ClientPeerConnectAutomata::ClientPeerConnectAutomata";
    context_ = std::make_shared<FacadeContextCP_SP>(connectId, protocolVersion, false);
    TLOG_INFO << context_->tsi_ << " Create new ClientPeerConnectAutomata";
    context_->crypto_->localCertificate = certificate_;
    // The pairs are copied into this attempt's context, so a later setBasestationAuth() affects
    // new connects and not this one.
    for (const auto& pair : peer_->basestationAuth()) context_->basestationAuth_.insert(pair);
}

ClientPeerConnectAutomata::~ClientPeerConnectAutomata() = default;

bool ClientPeerConnectAutomata::certificateIdMatches(const std::string& certificateId, const std::string& deviceId) {
    if (certificateId.empty() || deviceId.empty()) return false;
    if (certificateId == deviceId) return true;
    if (!telvo::GroupName::isGroup(certificateId.c_str())) return false;
    // A group covers the names under one domain: "*" alone, or a suffix that does not start at a
    // label boundary, would cover devices that are not the group's.
    const std::string suffix = certificateId.substr(1);
    // For a group "*.a.net" the suffix is ".a.net". A bare "*" leaves an empty suffix and "*."
    // leaves one character, so both are refused here, and "*cam" fails because its suffix has no
    // leading dot.
    if (suffix.size() < 2 || suffix[0] != '.') return false;
    // The device name must be longer than the suffix, so something has to stand in front of the
    // dot: "cam.a.net" (9 characters against 6) goes on to the match, ".a.net" does not.
    return deviceId.size() > suffix.size() && telvo::GroupName::match(deviceId.c_str(), certificateId.c_str());
}

int ClientPeerConnectAutomata::state() {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    return state_;
}

bool ClientPeerConnectAutomata::stunDone() {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    return stunDone_;
}

// Takes no lock itself. Setting the current state again is a no-op, which lets handleConnected()
// repeat the RC_CONNECTED its caller has already set without a second log line.
void ClientPeerConnectAutomata::setState(RemoteConnectState state) {
    if (state_ == state) return;
    TLOG_DEBUG << context_->tsi_ << " remote connect state " << state_ << " -> " << state;
    state_ = state;
}

void ClientPeerConnectAutomata::startConnect() {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    // Only an idle attempt starts, so a repeated call, or one after close, sends nothing.
    if (closed_ || state_ != RC_IDLE) return;
    cpReqSpRequest_ = context_->factoryCpReqSpRequest(DEVICE_ID_TYPE_URL, spID_);
    if (!cpReqSpRequest_ || !cpReqSpRequest_->packet()) {
        TLOG_ERROR << context_->tsi_ << " Could not create valid facade for connecting to spId:" << spID_;
        handleError(Event::RESSOURCE_PROBLEM);
        return;
    }
    // The state has to change before the paths start: startWsConnect(), sendCpReqSp() and
    // checkPathsLeft() all do nothing outside RC_AWAIT_REQ_SP_RSP.
    setState(RC_AWAIT_REQ_SP_RSP);
    startStunAnalysis();
    startDnsResolving();
    startWsConnect();
    // Checked only after both paths had their chance to start. A check between the two would fail
    // a connect whose UDP handshake is disabled before the WebSocket was tried.
    checkPathsLeft();
}

void ClientPeerConnectAutomata::checkPathsLeft() {
    // The state test keeps a path that is lost late from ending an attempt that already has its
    // answer. While the request is unanswered, one live path is enough to keep waiting.
    if (udpPathLive_ || websocketPathLive_ || state_ != RC_AWAIT_REQ_SP_RSP) return;
    // Nothing was sent, or nothing can arrive any more: waiting would only run into the
    // connect's time limit.
    TLOG_DEBUG << context_->tsi_ << " No path to the basestation of " << spID_ << " is left";
    handleError(Event::NO_RSP_FROM_CONTROLLER);
}

// ---- STUN

void ClientPeerConnectAutomata::startStunAnalysis() {
    // The callback owns a reference, so the automata outlives the pending analysis.
    // shared_from_this() needs an existing shared owner, which is why the analysis cannot be
    // started from the constructor.
    auto self = shared_from_this();
    telvo::stun::StunClient::Options options;
    options.nat64Resolve = nat64Lookup(peer_->controllerResolver());
    stunClient_ = telvo::stun::StunClient::createSymnatTest(telvo::TelvoIoServiceSingleton::instance(),
                                                            Configuration::instance->stunServerDNS(false),
                                                            [self] { self->stunAnalysisDone(); }, options);
}

void ClientPeerConnectAutomata::stunAnalysisDone() {
    TLOG_DEBUG << "ClientPeerConnectAutomata::stunAnalysisDone";
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    // Recorded even when the attempt is closed or over, so that stunDone() still reports that the
    // analysis finished.
    stunDone_ = true;
    // After close or abort, or once the attempt has ended, the analysis only ends.
    if (closed_ || ended()) return;
    stunOrCpReqSpDone();
}

void ClientPeerConnectAutomata::stunOrCpReqSpDone() {
    // Called from both sides, by the end of the analysis and by the accepted CP_REQ_SP answer.
    // Whichever comes second passes this test, and the state test lets the step happen only once.
    if (!stunDone_ || !cpReqSpDone_ || state_ != RC_AWAIT_STUN) return;
    // The analysis result must be in the context before sendCpConnSpReq() has the context build
    // the next request. The state is also moved first, because that method returns in any other
    // state.
    if (stunClient_) context_->ownIpx_ = stunClient_->getIPX();
    setState(RC_AWAIT_CONN_SP_RSP);
    sendCpConnSpReq();
}

void ClientPeerConnectAutomata::handleStunAnalysisTimeout() {
    // The time-out does not move the state on by itself. CP_CONN_SP still waits for stunDone_,
    // which only stunAnalysisDone() sets.
    if (stunClient_) stunClient_->cancel();
}

// ---- UDP path

void ClientPeerConnectAutomata::startDnsResolving() {
    if (Configuration::instance->disableUDPHandshake(false)) {
        TLOG_TRACE << "Udp handshake is disabled";
        return;
    }
    TLOG_TRACE << "startDnsResolving";
    // Marked live before the lookup starts, so the path check at the end of startConnect() counts
    // a lookup that is still running as a path.
    udpPathLive_ = true;
    auto self = shared_from_this();
    // Only the addresses of the results are used; the ports come from the configuration in
    // dnsIsResolved(). The address_configured flag limits the results to address families the host
    // has configured.
    resolver_.async_resolve(spID_, "5566", boost::asio::ip::udp::resolver::address_configured,
                            [self](const boost::system::error_code& error,
                                   const boost::asio::ip::udp::resolver::results_type& results) {
                                self->dnsIsResolved(error, results);
                            });
}

void ClientPeerConnectAutomata::dnsIsResolved(const boost::system::error_code& error,
                                              const boost::asio::ip::udp::resolver::results_type& results) {
    TLOG_DEBUG << "ClientPeerConnectAutomata::dnsIsResolved " << error.message();
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    if (closed_) return;
    TLOG_TRACE << "dnsIsResolved";
    if (error) {
        TLOG_ERROR << "Can't resolve address " << error.message() << " spID_ " << spID_;
    } else {
        const auto ports = Configuration::instance->controllerUDPPorts(false);
        for (const auto& entry : results) {
            for (int port : ports) {
                // Ports outside 1 to 65535 are skipped because the cast below would wrap them:
                // 70000 would become 4464. Every address is combined with each valid port, so two
                // addresses and three ports give six endpoints.
                if (port <= 0 || port > 0xFFFF) continue;
                basestationEndpoints_.insert(
                    boost::asio::ip::udp::endpoint(entry.endpoint().address(), static_cast<uint16_t>(port)));
            }
        }
    }
    // Also reached after a failed lookup. The endpoint set is then empty, nothing is sent, and the
    // test below gives the UDP path up.
    sendCpReqSpUdp();
    if (basestationEndpoints_.empty() || !peer_->udpChannel()) {
        udpPathLive_ = false;
        checkPathsLeft();
    }
}

void ClientPeerConnectAutomata::sendCpReqSpUdp() {
    boost::shared_ptr<NetworkChannel> channel = peer_->udpChannel();
    if (!channel) return;
    for (const auto& endpoint : basestationEndpoints_) {
        // The endpoint carries its channel as a weak pointer, so remembering where a request went
        // does not keep the UDP channel alive.
        sendCpReqSp(channel, telvo::Endpoint(endpoint, boost::weak_ptr<NetworkChannel>(channel)));
    }
}

// ---- WebSocket path

void ClientPeerConnectAutomata::startWsConnect() {
    if (Configuration::instance->disableWebsocketHandshake(false)) {
        TLOG_TRACE << "Websocket handshake disabled";
        return;
    }
    if (state_ != RC_AWAIT_REQ_SP_RSP) return;
    const auto& manager = peer_->websocketClientManager();
    if (!manager || !peer_->websocketNetworkChannel()) {
        TLOG_INFO << "Connect not attempted, websocket connection not initialized - shutdown in progress?";
        return;
    }
    const std::string url = Configuration::instance->websocketHandshakeProtocol(false) + "://" + spID_ + ":" +
                            std::to_string(Configuration::instance->websocketHandshakePort(false)) +
                            Configuration::instance->websocketHandshakePath(false);
    TLOG_TRACE << "Connecting to websocket " << url;
    websocketConnection_ = manager->createConnection(url);
    if (!websocketConnection_) {
        TLOG_INFO << "Connect not attempted, websocket connection not initialized - shutdown in progress?";
        return;
    }
    // Set before the connect starts, so that the false written by a failing callback is not
    // overwritten afterwards.
    websocketPathLive_ = true;
    auto self = shared_from_this();
    websocketConnection_->asyncConnect([self](const boost::system::error_code& error) { self->websocketConnected(error); });
}

void ClientPeerConnectAutomata::websocketConnected(const boost::system::error_code& error) {
    TLOG_TRACE << "ClientPeerConnectAutomata::websocketConnected " << error.message();
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    if (closed_) return;
    if (error || !websocketConnection_) {
        TLOG_ERROR << "Could not connect to controller websocket host.";
        websocketPathLive_ = false;
        checkPathsLeft();
        return;
    }
    auto self = shared_from_this();
    // Reading starts before the request is sent, so the answer finds a reader. The returned
    // endpoint names this connection and serves as the request's destination.
    const telvo::Endpoint endpoint = peer_->receiveOnWebsocket(
        websocketConnection_, [self](const boost::system::error_code& e) { self->websocketEnded(e); });
    if (endpoint.isEmpty()) {
        websocketPathLive_ = false;
        checkPathsLeft();
        return;
    }
    // If UDP has already brought an accepted answer, the state has moved on and sendCpReqSp()
    // sends nothing.
    sendCpReqSp(peer_->websocketNetworkChannel(), endpoint);
}

void ClientPeerConnectAutomata::websocketEnded(const boost::system::error_code& error) {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    if (closed_ || ended()) return;
    TLOG_DEBUG << context_->tsi_ << " The handshake websocket ended: " << error.message();
    // What the loss means depends on where the handshake runs. If the answer came over this
    // WebSocket, the attempt fails; if it came over UDP, only the flag changes, since
    // checkPathsLeft() acts just while the first answer is awaited.
    websocketPathLive_ = false;
    if (basestationOverWebsocket_ && (state_ == RC_AWAIT_STUN || state_ == RC_AWAIT_CONN_SP_RSP)) {
        // The path the handshake goes on is gone.
        failByState();
        return;
    }
    checkPathsLeft();
}

void ClientPeerConnectAutomata::closeWebsocket() {
    if (websocketConnection_) websocketConnection_->close();
}

// ---- CP_REQ_SP

void ClientPeerConnectAutomata::sendCpReqSp(const boost::shared_ptr<NetworkChannel>& channel,
                                            const telvo::Endpoint& endpoint) {
    if (state_ != RC_AWAIT_REQ_SP_RSP || !channel) return;
    TLOG_DEBUG << context_->tsi_ << " Start connecting, Cp-TSI:" << cpReqSpRequest_->packet()->tsiCP();
    boost::shared_ptr<FacadeMessage> message(new FacadeMessageImpl(cpReqSpRequest_));
    message->setEndpoint(endpoint);
    // Recorded before sending, because cpReqSpWentTo() drops answers from endpoints that are not
    // in this set and a quick answer must already find its entry.
    cpReqSpAddressed_.insert(endpoint);
    channel->sendMessage(endpoint, boost::shared_ptr<Message>(message));
    uint32_t interval = 0;
    // The call also fills in the first waiting time. Each destination gets its own timer message,
    // so the UDP endpoints and the WebSocket are resent to independently although they share one
    // request.
    if (!cpReqSpRequest_->isRetransmitable(*context_, interval)) return;
    auto timer = CpRetransmitMessage::create(getAutomataId(), message, context_, channel);
    TLOG_DEBUG << context_->tsi_ << " Start timer, msec: " << interval;
    if (auto timers = application()->timerChannel()) timers->registerTimedMessage(static_cast<int>(interval), timer);
}

bool ClientPeerConnectAutomata::checkCertificate() {
    const auto certificate = context_->crypto_->getUnconfirmedCertificate();
    const std::string id = certificate->getServerPeerId();
    // The caller must have made sure that a certificate is present, as it is dereferenced above.
    // The name is compared before the chain is checked, and a mismatch is recorded in the context,
    // from which the caller derives the code to report.
    if (!certificateIdMatches(id, spID_)) {
        TLOG_WARN << context_->tsi_ << " Certificate has unexpected ID. ServerId: " << id << " spID_: " << spID_;
        context_->accessFailure(telvo::FacadeContext::BAD_CERT_ID);
        return false;
    }
    if (!context_->checkServerCertificate(application()->rootStore(), spID_)) return false;
    if (Configuration::instance->disableDirectConnection(false)) {
        context_->peerCapability_.setCapability(PeerCapability::UDP, false);
    }
    // A STUN server named in the answer joins the analysis of this attempt; port 0 counts as none
    // given. This has to happen before stunOrCpReqSpDone() reads the result.
    if (stunClient_ && context_->stunServer_.port() != 0) stunClient_->addServer(context_->stunServer_);
    return true;
}

bool ClientPeerConnectAutomata::cpReqSpWentTo(const telvo::Endpoint& endpoint) const {
    if (cpReqSpAddressed_.count(endpoint) > 0) return true;
    // The same UDP endpoint may come back in its IPv4-mapped form from a dual-stack socket.
    const auto plain = [](boost::asio::ip::udp::endpoint e) {
        const auto a = e.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) {
            // Only the address is replaced and the port stays, so a mapped address equals its
            // plain IPv4 form only on the same port.
            e.address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
        }
        return e;
    };
    const auto udp = endpoint.endpointUdp();
    // An endpoint without a UDP port can match only through the exact lookup above, never through
    // the address comparison below.
    if (udp.port() == 0) return false;
    for (const auto& asked : cpReqSpAddressed_) {
        const auto to = asked.endpointUdp();
        if (to.port() != 0 && plain(to) == plain(udp)) return true;
    }
    return false;
}

void ClientPeerConnectAutomata::handleCpReqSpResponse(const std::shared_ptr<telvo::Packet>& packet) {
    // The first accepted answer wins. Answers from other endpoints, or repeats of the same one,
    // arrive in a later state and are ignored.
    if (state_ != RC_AWAIT_REQ_SP_RSP) return;
    TLOG_TRACE << "handleCpReqSpResponse";
    // Anyone can send to the client's port; an answer from where the request never went would
    // end the connect (a refusal) or send CP_CONN_SP to whoever forged it.
    if (!cpReqSpWentTo(packet->endpoint)) {
        TLOG_WARN << context_->tsi_ << " CP_REQ_SP answer from " << packet->endpoint
                  << ", where no request went: dropped";
        return;
    }
    auto answer = context_->analyse(packet);
    // A packet the context cannot use leaves the state as it was, so a later answer can still
    // succeed and the retransmit timers keep running.
    if (!answer) {
        TLOG(0x40) << context_->tsi_ << " Drop packet";
        return;
    }
    // The packet was understood but the context has left the expected state, so the attempt ends
    // with the context's notify code.
    if (context_->state_ != FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP) {
        failWithNotification();
        return;
    }
    // CP_CONN_SP goes to this endpoint and over its channel. The WebSocket flag next to it tells
    // websocketEnded() whether losing the WebSocket breaks the handshake.
    basestationEndpoint_ = packet->endpoint;
    basestationOverWebsocket_ = peer_->websocketNetworkChannel() &&
                                basestationEndpoint_.channel() == peer_->websocketNetworkChannel();
    const auto certificate = context_->crypto_->getUnconfirmedCertificate();
    if (!certificate) {
        TLOG_ERROR << "missing cert";
        return;
    }
    if (context_->peerVersion_.type() != 0) {
        TLOG_INFO << context_->tsi_ << " Update ClientPeerConnectAutomata from " << context_->peerVersion_;
    } else {
        TLOG_INFO << context_->tsi_ << " Update ClientPeerConnectAutomata";
    }
    TLOG_DEBUG << context_->tsi_ << " CP: Receive CP_REQ_SP response from " << certificate->getServerPeerId();
    if (!checkCertificate()) {
        // A refused device certificate ends the attempt now: nothing that follows could succeed.
        context_->notifyCode_ = telvo::FacadeContext::notifyCodeFor(context_->accessFailure_);
        failWithNotification();
        return;
    }
    cpReqSpAnswer_ = answer;
    cpReqSpDone_ = true;
    setState(RC_AWAIT_STUN);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime_).count();
    // The analysis gets twice the time the answer took, but at least a second: 200 ms gives 1000,
    // 800 ms gives 1600. The upper bound of 1073741824 keeps the cast to int in range.
    const int limit = static_cast<int>(std::min<long long>(std::max<long long>(1000, 2 * elapsed), 1 << 30));
    if (auto timers = application()->timerChannel()) {
        timers->registerTimedMessage(limit, boost::shared_ptr<Message>(new CpStunTimeoutMessage(getAutomataId())));
    }
    // When the analysis finished before the answer, this sends CP_CONN_SP at once. The timer
    // registered above is not withdrawn and its message still arrives later.
    stunOrCpReqSpDone();
}

// ---- CP_CONN_SP

void ClientPeerConnectAutomata::sendCpConnSpReq() {
    if (state_ != RC_AWAIT_CONN_SP_RSP) return;
    auto request = context_->factorySender(cpReqSpAnswer_);
    if (!request) {
        // The context refused to go on (a recorded refusal): report it rather than wait.
        if (context_->state_ == FacadeContextCP_SP::ERROR_CP_SP) failWithNotification();
        return;
    }
    boost::shared_ptr<NetworkChannel> channel = basestationEndpoint_.channel();
    // The endpoint does not own its channel, so the channel can have gone since the answer came
    // in. Without it the request cannot be sent and the attempt ends.
    if (!channel) {
        TLOG_ERROR << context_->tsi_ << " The basestation's channel is gone";
        handleError(Event::CONNECTION_PROBLEM);
        return;
    }
    boost::shared_ptr<FacadeMessage> message(new FacadeMessageImpl(request));
    message->setEndpoint(basestationEndpoint_);
    channel->sendMessage(basestationEndpoint_, boost::shared_ptr<Message>(message));
    auto timer = CpRetransmitMessage::create(getAutomataId(), message, context_, channel);
    // Only the yes or no is used here. Unlike the first CP_REQ_SP wait, the first wait comes from
    // the timer's own jittered schedule.
    uint32_t unused = 0;
    if (!request->isRetransmitable(*context_, unused)) return;
    const uint32_t interval = timer->jitteredInterval();
    TLOG_DEBUG << context_->tsi_ << " Start timer, msec: " << interval;
    if (auto timers = application()->timerChannel()) timers->registerTimedMessage(static_cast<int>(interval), timer);
}

void ClientPeerConnectAutomata::handleCpConnSpResponse(const std::shared_ptr<telvo::Packet>& packet) {
    if (state_ != RC_AWAIT_CONN_SP_RSP) return;
    TLOG_TRACE << context_->tsi_ << " Got facade message in ClientPeerConnectAutomata:" << getAutomataId();
    // An unusable packet is dropped and the wait goes on. After a usable one the context's state
    // decides between success and failure; in any other context state the attempt keeps waiting.
    if (!context_->analyse(packet)) {
        TLOG(0x40) << context_->tsi_ << " Drop packet";
        return;
    }
    if (context_->state_ == FacadeContextCP_SP::CONNECTED_TO_SP) {
        // Not yet final: handleConnected() still moves to RC_ERROR when the data-phase keys cannot
        // be made.
        setState(RC_CONNECTED);
        logConnectionSummary();
        handleConnected();
    } else if (context_->state_ == FacadeContextCP_SP::ERROR_CP_SP) {
        failWithNotification();
    }
}

void ClientPeerConnectAutomata::logConnectionSummary() const {
    const auto& tsi = context_->tsi_;
    TLOG_INFO << tsi << " Connected to '" << spID_ << "'";
    TLOG_DEBUG << tsi << " CP IPX: " << context_->ownIpx_;
    TLOG_DEBUG << tsi << " SP IPX: " << context_->peerIpx_;
    // A gateway counts as missing only if both its address is unspecified and its port is 0. In
    // the lines below, "disabled" takes precedence over both other texts.
    const bool noGateway = context_->gateway_.address().is_unspecified() && context_->gateway_.port() == 0;
    TLOG_DEBUG << tsi << " TCP Gateway: " << context_->gateway_
               << (Configuration::instance->disableTcpFallback(false) ? " (disabled)"
                   : noGateway                                        ? " (none)"
                                                                      : " (enabled)");
    TLOG_DEBUG << tsi << " Websocket Gateway: " << context_->websocketGateway_
               << (Configuration::instance->disableWebsocketFallback(false) ? " (disabled)"
                   : !context_->websocketGateway_.empty()                  ? " (enabled)"
                                                                           : " (none)");
    TLOG_DEBUG << tsi << " STUNserver: " << context_->stunServer_;
    TLOG_INFO << tsi << " ASYNC Micro Dialogue: " << (context_->async_ ? 1 : 0) << "/"
              << (context_->useAsyncPeer() ? 1 : 0);
}

// ---- results

void ClientPeerConnectAutomata::handleConnected() {
    // The data-phase keys first: a connection whose keys cannot be made would fail every send.
    if (!context_->startDataPhase()) {
        TLOG_ERROR << context_->tsi_ << " Cannot initialise the data-phase keys";
        handleError(Event::ENCRYPTION_MISMATCH);
        return;
    }
    // The message is filled completely before it is posted. It shares the context and the STUN
    // client with this automata through shared pointers rather than copying them.
    boost::shared_ptr<CpRemoteConnectEnded> message(
        new CpRemoteConnectEnded(clientpeer::connectBaseId(context_->tsi_.cp)));
    message->context = context_;
    setState(RC_CONNECTED);
    message->fallbacks = createFallbackConnections();
    message->cryptoHelper = telvo::CryptoHelper::createStdHelper(context_);
    message->result = 0;
    message->stunClient = stunClient_;
    message->basestationEndpoints = usedBasestationEndpoints();
    closeWebsocket();
    if (auto list = application()->automataList()) list->sendMessage(message);
}

void ClientPeerConnectAutomata::handleError(int code) {
    boost::shared_ptr<CpRemoteConnectEnded> message(
        new CpRemoteConnectEnded(clientpeer::connectBaseId(context_->tsi_.cp)));
    // On failure the context, relay set and crypto helper stay empty, so a receiver has to look at
    // the result code first. The STUN client and the endpoints are passed on in both outcomes.
    message->result = code;
    message->stunClient = stunClient_;
    message->basestationEndpoints = usedBasestationEndpoints();
    // Set before the WebSocket is closed: the closing can bring websocketEnded(), which in this
    // state neither fails the attempt again nor posts a second result.
    setState(RC_ERROR);
    TLOG_DEBUG << context_->tsi_ << " remote attempt failed: " << code;
    closeWebsocket();
    if (auto list = application()->automataList()) list->sendMessage(message);
}

std::vector<telvo::Endpoint> ClientPeerConnectAutomata::usedBasestationEndpoints() const {
    std::vector<telvo::Endpoint> used;
    const boost::asio::ip::udp::endpoint accepted = basestationEndpoint_.endpointUdp();
    const bool acceptedUdp = !basestationOverWebsocket_ && accepted.port() != 0;
    if (acceptedUdp) used.emplace_back(accepted);
    for (const auto& endpoint : basestationEndpoints_) {
        // The accepted endpoint is already in front and is not listed twice: with A, B and C
        // resolved and B accepted the order is B, A, C. After an answer over WebSocket all
        // resolved endpoints follow in set order.
        if (!acceptedUdp || endpoint != accepted) used.emplace_back(endpoint);
    }
    return used;
}

void ClientPeerConnectAutomata::failWithNotification() {
    // The notify code must be in the context before this is called; the refused-certificate branch
    // sets it for that reason.
    handleError(Event::event(static_cast<int>(context_->notifyCode_), Event::UNSPECIFIED_ERROR));
}

void ClientPeerConnectAutomata::failByState() {
    // Must run while the state still says what was awaited, because handleError() overwrites it.
    // RC_AWAIT_STUN falls under the default and reports CONNECTION_PROBLEM.
    switch (state_) {
    case RC_AWAIT_REQ_SP_RSP:
        handleError(Event::NO_RSP_FROM_CONTROLLER);
        break;
    case RC_AWAIT_CONN_SP_RSP:
        handleError(Event::NO_RSP_FROM_SERVERPEER);
        break;
    default:
        handleError(Event::CONNECTION_PROBLEM);
        break;
    }
}

FallbackConnectionSet ClientPeerConnectAutomata::createFallbackConnections() {
    FallbackConnectionSet set;
    PeerCapability capabilities;
    // An empty set does not fail the connect: handleConnected() still reports success, only
    // without relay connections.
    if (!context_->getPeerCapabilities(capabilities)) {
        TLOG_ERROR << "Cannot build handshake packet";
        return set;
    }
    if (TLOG_ENABLED(telvo::LogMask::trace)) {
        std::ostringstream text;
        capabilities.print(text);
        TLOG_TRACE << "buildHandshakePacket: Capability bits. " << text.str();
    }
    bool clearHandshake = false;
    // A capability that cannot be read counts as not set, which keeps the TCP relay encrypted and
    // leaves the WebSocket relay out.
    if (!capabilities.getCapability(PeerCapability::CLOSE_UDP, clearHandshake)) clearHandshake = false;
    // Each relay gets a context object of its own, as the gateway and flag fields differ, while
    // the crypto context is shared between them and with the handshake.
    auto base = [&] {
        auto c = boost::shared_ptr<telvo::FallbackConnectionContext>(new telvo::FallbackConnectionContext());
        c->tsi = context_->tsi_;
        c->gwConnId = context_->gwConnId();
        c->version = 2;
        c->role = telvo::FallbackConnectionContext::ROLE_CLIENT;
        c->cryptoContext = context_->crypto_;
        return c;
    };
    if (!Configuration::instance->disableTcpFallback(false)) {
        auto c = base();
        // Without CLOSE_UDP the result is at most one encrypted TCP relay. With it, TCP is created
        // with encrypted off and a WebSocket relay, also with encrypted off, can join it.
        c->encrypted = !clearHandshake;
        c->gatewayTcpEndpoint = context_->gateway_;
        c->gwConnUFlags = Configuration::instance->enableTcpRelayKeepAlive(false)
                              ? telvo::GW_CONN_U_RELIABLE | telvo::GW_CONN_U_KEEPALIVE
                              : telvo::GW_CONN_U_RELIABLE;
        c->gwConnUType = telvo::TP_GW_CONN_U_TYPE_TCP;
        // The manager may return no connection; it is then left out, so the set holds no null
        // pointers.
        if (auto connection = peer_->fallbackManager().createFallbackConnectionTCP(c)) set.insert(connection);
    }
    if (clearHandshake && !Configuration::instance->disableWebsocketFallback(false)) {
        auto c = base();
        c->encrypted = false;
        c->gatewayWebsocketUrl = context_->websocketGateway_;
        c->gwConnUFlags = telvo::GW_CONN_U_RELIABLE | telvo::GW_CONN_U_KEEPALIVE;
        c->gwConnUType = telvo::TP_GW_CONN_U_TYPE_WEBSOCKET;
        if (auto connection = peer_->fallbackManager().createFallbackConnectionWebsocket(c)) set.insert(connection);
    }
    return set;
}

// ---- timers, abort, close

void ClientPeerConnectAutomata::handleRetransmitMessage(const boost::shared_ptr<CpRetransmitMessage>& timer) {
    CpRetransmitMessage& message = *timer;
    // Timers are not cancelled when the state moves on. One that fires in another state is simply
    // not registered again, which ends its chain.
    if (state_ != RC_AWAIT_REQ_SP_RSP && state_ != RC_AWAIT_CONN_SP_RSP) return;
    TLOG_TRACE << context_->tsi_ << " Got timermessage in clientpeercontrollerautomata:" << getAutomataId();
    const auto& facade = message.facadeMessage()->getFacade();
    uint32_t unused = 0;
    // Both handshake steps share this handler, so a CP_REQ_SP timer can fire while CP_CONN_SP is
    // awaited. The context decides whether that request may still be resent.
    if (context_->retransmitAllowed(facade) && facade->isRetransmitable(*context_, unused)) {
        // False means this timer's resends are used up. Each destination has its own count, and
        // the first one to run out ends the whole attempt with the code for the awaited answer.
        if (!message.sendAfterTimeout()) {
            failByState();
            return;
        }
        TLOG_TRACE << context_->tsi_ << " The facade was in retransmit-mode";
        uint32_t count = 0;
        const uint32_t interval = message.jitteredInterval(&count);
        TLOG_DEBUG << context_->tsi_ << " Retransmitting (" << count << ") and starting time, msec: " << interval;
        if (!message.channel()) {
            TLOG_TRACE << "No channel defined for retransmitted message";
            return;
        }
        message.channel()->sendMessage(message.facadeMessage()->getEndpoint(),
                                       boost::shared_ptr<Message>(message.facadeMessage()));
        if (auto timers = application()->timerChannel()) {
            // The same timer object is registered again, so its resend count and growing interval
            // carry over to the next round.
            timers->registerTimedMessage(static_cast<int>(interval), timer);
        }
        return;
    }
    TLOG_TRACE << context_->tsi_ << " The facade was not in retransmit-mode";
    if (context_->state_ == FacadeContextCP_SP::ERROR_CP_SP) failByState();
}

void ClientPeerConnectAutomata::abortConnect() {
    TLOG_TRACE << "abortConnect";
    if (ended()) return;
    // The state changes before the cancellations so that the callbacks they cause find nothing
    // left to do. Unlike the other endings, an abort posts no CpRemoteConnectEnded.
    setState(RC_ABORTED);
    // Nothing of this attempt is wanted any more.
    if (stunClient_) stunClient_->cancel();
    closeWebsocket();
}

void ClientPeerConnectAutomata::close() {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    TLOG_TRACE << "ClientPeerConnectAutomata::close";
    // Set before anything is cancelled: the resolver, STUN and WebSocket callbacks that follow
    // wait for the lock, see the flag and return. The state is left as it was and no result is
    // posted.
    closed_ = true;
    resolver_.cancel();
    if (stunClient_) stunClient_->cancel();
    closeWebsocket();
}

void ClientPeerConnectAutomata::event(boost::shared_ptr<Message> message) {
    Message* m = message.get();
    if (m == nullptr) return;
    // The exact dynamic type is compared, which makes the static casts below valid; a class
    // derived from one of these messages would end in the last branch.
    const std::type_info& type = typeid(*m);
    if (type == typeid(CpReqSpResponse)) {
        handleCpReqSpResponse(static_cast<CpReqSpResponse*>(m)->packet());
    } else if (type == typeid(CpStunTimeoutMessage)) {
        handleStunAnalysisTimeout();
    } else if (type == typeid(CpConnSpResponse)) {
        handleCpConnSpResponse(static_cast<CpConnSpResponse*>(m)->packet());
    } else if (type == typeid(CpAbortConnect)) {
        abortConnect();
    } else if (type == typeid(CpRetransmitMessage)) {
        // The handler gets the shared pointer rather than the raw one because it registers the
        // same timer again.
        handleRetransmitMessage(boost::static_pointer_cast<CpRetransmitMessage>(message));
    } else {
        TLOG_TRACE << "Unknown message: " << static_cast<const void*>(m);
    }
}
