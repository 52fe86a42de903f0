/*
 * Races two attempts to reach one device, a remote one through the basestation and a local one,
 * and reduces them to a single outcome. startConnect launches both and registers an overall
 * timeout; their ends, the timeout and an abort come back as messages through the automata list to
 * event(). Each attempt leaves the path it found in the shared connect data and its code in a
 * result field, and maybeFinishConnect decides from those fields. The first success wins at once,
 * while a failure has to wait for both attempts unless the timeout or an abort cuts the connect
 * short. Leaving CONNECTING in finish turns every later message into a no-op, so one result goes
 * out per connect.
 */
#include "app/clientpeer/cp_connect_base_automata.h"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <sstream>

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "app/clientpeer/cp_connect_automata.h"
#include "app/clientpeer/cp_statistics_report.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/local_connection/local_connection.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_socket.h"

TELVO_LOG_MODULE(DEFAULT);

using telvo::Configuration;
using telvo::ConnectionData;
using telvo::Event;
using telvo::PeerCapability;

namespace {
// Marks an attempt that has no result yet, so it must stay distinct from 0, which means success,
// and from every real event code.
constexpr int STILL_RUNNING = 1;

// A configured version of 0 counts as unset and becomes 2; any other value is used as it is.
uint8_t initiatorVersion() {
    const uint8_t configured = Configuration::instance->protocolInitiatorVersion(false);
    return configured == 0 ? 2 : configured;
}
}  // namespace

// Ranks how much a code tells the user: success 100, refusals and certificate or encryption
// failures 50, unknown device 40, general connection trouble 10, unknown codes 0. An attempt still
// running gets -5, below even an unknown code, so it is never preferred to a real reason.
int errorReasonScore(int code) {
    switch (code) {
    case 0:
        return 100;
    case Event::ACCESS_DENIED:
    case Event::CANNOT_VERIFY_CLIENT_CERTIFICATE:
    case Event::BAD_CERT_ID:
    case Event::CANNOT_VERIFY_SERVER_CERTIFICATE:
    case Event::ENCRYPTION_MISMATCH:
    case 1000027:
    case 1000028:
    case 1000029:
    case 1000030:
    case 1000031:
    case 1000032:
    case 1000034:
        return 50;
    case Event::MICROSERVER_NOT_KNOWN:
        return 40;
    case Event::CONNECTION_ERROR:
    case Event::MICROSERVER_BUSY:
    case Event::CONNECT_TIMEOUT:
    case Event::CONNECT_ABORTED:
        return 10;
    case STILL_RUNNING:
        return -5;
    default:
        TLOG_TRACE << "Unknown reason " << code << " scoring it as 0";
        return 0;
    }
}

// Picks the highest score; the strict comparison keeps the earlier code on a tie, so the order of
// the list matters. For CONNECT_TIMEOUT (10), MICROSERVER_BUSY (10) and ACCESS_DENIED (50) the
// result is ACCESS_DENIED; without the last one it is CONNECT_TIMEOUT. An empty list gives
// STILL_RUNNING.
int findBestErrorReason(const std::vector<int>& codes) {
    int best = STILL_RUNNING;
    // Has to lie below the lowest score, -5, so that the first code in the list is always taken.
    int bestScore = -100;
    for (int code : codes) {
        const int score = errorReasonScore(code);
        if (score > bestScore) {
            best = code;
            bestScore = score;
        }
    }
    return best;
}

bool isImediatelyEndReason(int code) {
    if (code == 0) return true;
    switch (code) {
    case STILL_RUNNING:
    case Event::CONNECTION_ERROR:
    case Event::ACCESS_DENIED:
    case Event::MICROSERVER_NOT_KNOWN:
    case Event::ENCRYPTION_MISMATCH:
    case Event::MICROSERVER_BUSY:
        return false;
    default:
        if (code >= 1000027 && code <= 1000034) return false;
        TLOG_TRACE << "Unknown status " << code;
        return false;
    }
}

// Translates the local attempt's error numbers into the event codes that errorReasonScore ranks,
// so that both attempts can be compared. A number without a case becomes CONNECTION_ERROR, which
// LocalOutcome also logs.
int mapLocalConnectError(int value) {
    switch (value) {
    case 16: return Event::MICROSERVER_NOT_KNOWN;
    case 23: return Event::CONNECT_TIMEOUT;
    case 24: return Event::MICROSERVER_BUSY;
    case 25: return Event::ACCESS_DENIED;
    case 26: return Event::ENCRYPTION_MISMATCH;
    case 31: return Event::CONNECT_ABORTED;
    case 32: return 1000029;
    case 33: return 1000034;
    case 34: return 1000030;
    case 35: return 1000031;
    case 36: return 1000032;
    default: return Event::CONNECTION_ERROR;
    }
}

// Only stores what the connect needs; nothing runs before startConnect. The automata id is derived
// from the connect id through connectBaseId, while the remote attempt is addressed through
// connectId, so messages for the two don't mix.
ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata(telvo::ClientPeer* peer, uint32_t connectId,
                                                             const std::string& deviceId,
                                                             std::shared_ptr<telvo::Certificate> certificate,
                                                             std::shared_ptr<telvo::ClientPeerConnectData> data)
    : Automata(peer, clientpeer::connectBaseId(connectId)),
      data_(std::move(data)),
      deviceId_(deviceId),
      certificate_(std::move(certificate)),
      connectId_(connectId),
      peer_(peer) {
    TLOG_DEBUG << "ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata";
}

ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata() {
    TLOG_DEBUG << "ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata";
}

void ClientPeerConnectBaseAutomata::startConnect() {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    // A second call does nothing, because the state leaves CREATED below and is never set back.
    if (state_ != CREATED) return;
    auto list = peer_->automataList();
    boost::shared_ptr<ClientPeerConnectAutomata> remote(
        new ClientPeerConnectAutomata(peer_, deviceId_, connectId_, certificate_, initiatorVersion()));
    auto context = remote->context();
    context->setRetransmission(context->doublingLimit(),
                               static_cast<uint32_t>(Configuration::instance->timeoutCP(false)),
                               static_cast<uint32_t>(Configuration::instance->maxRetransSP(false)));
    context->resetRetransmit();
    context->p2pEncryption_ = data_->requestedEncryption();
    // The remote automata must be in the list before it starts, since its messages are delivered
    // through the list. CONNECTING is set before the start too, because remoteConnectEnded drops
    // any result that arrives in another state.
    list->insertAutomata(remote);
    TLOG_DEBUG << "Inserted new CONNECT automata, getAutomataId: " << remote->getAutomataId();
    state_ = CONNECTING;
    remote->startConnect();

    // Decides whether the local result is ranked among the failure reasons, see rankedResults.
    localRuns_ = !Configuration::instance->disableLocalDiscovery(false);
    telvo::LocalConnectionOptions options;
    options.deviceId = deviceId_;
    if (certificate_) {
        if (auto fingerprint = certificate_->fingerprint()) {
            // The array starts zeroed and takes at most 32 bytes: a 20-byte fingerprint leaves the
            // last 12 bytes zero, and a longer one is cut at 32.
            std::array<uint8_t, 32> bytes{};
            std::copy(fingerprint->begin(), fingerprint->begin() + std::min(fingerprint->size(), bytes.size()),
                      bytes.begin());
            options.fingerprint = bytes;
        }
        options.email = certificate_->getEmail();
    }
    options.tsiCP = connectId_;
    if (auto psk = peer_->getSharedKey(deviceId_)) options.psk = *psk;
    options.resendInterval = 1000;
    options.maxSends = 3;
    // The completion reaches this automata only through the list: it may run after the
    // automata is gone.
    std::weak_ptr<AutomataList> weakList = list;
    // The completion captures the id by value instead of this, so it touches no member of an
    // automata that may be destroyed.
    const AutomataId self = getAutomataId();
    localConnection_ = std::make_unique<telvo::LocalConnection>(options, [weakList, self](telvo::LocalConnectionResult r) {
        if (auto l = weakList.lock()) l->sendMessage(boost::shared_ptr<Message>(new CpLocalConnectEnded(self, std::move(r))));
    });
    if (auto timers = peer_->timerChannel()) {
        // The timer is not cancelled when the connect ends earlier; a late CpConnectTimeout is
        // ignored by the state check in connectTimeout. Without a timer channel the connect has no
        // overall deadline of its own.
        timers->registerTimedMessage(Configuration::instance->maxConnectTimeCP(false),
                                     boost::shared_ptr<Message>(new CpConnectTimeout(self)));
    }
}

void ClientPeerConnectBaseAutomata::event(boost::shared_ptr<Message> message) {
    Message* m = message.get();
    if (m == nullptr) return;
    // Compares the exact dynamic type, so a class derived from one of these messages would not
    // match and would end in the trace below. The static casts rely on this match.
    const std::type_info& type = typeid(*m);
    if (type == typeid(CpRemoteConnectEnded)) {
        remoteConnectEnded(static_cast<const CpRemoteConnectEnded&>(*m));
    } else if (type == typeid(CpLocalConnectEnded)) {
        localConnectEnded(static_cast<const CpLocalConnectEnded&>(*m));
    } else if (type == typeid(CpConnectTimeout)) {
        connectTimeout();
    } else if (type == typeid(CpAbortConnect)) {
        userAbortConnect(static_cast<const CpAbortConnect&>(*m).reason());
    } else {
        TLOG_TRACE << "Unknown message " << m->toString();
    }
}

int ClientPeerConnectBaseAutomata::state() {
    std::lock_guard<boost::recursive_mutex> lock(eventLock());
    return state_;
}

void ClientPeerConnectBaseAutomata::close() { TLOG_DEBUG << "ClientPeerConnectBaseAutomata::close"; }

namespace {
// The local attempt's result as (event code, connect type), storing a found path in the data.
class LocalOutcome : public boost::static_visitor<std::pair<int, ConnectionData::connect_t>> {
public:
    LocalOutcome(telvo::ClientPeerConnectData& data, const std::string& deviceId) : data_(data), deviceId_(deviceId) {}

    result_type operator()(const boost::system::error_code& error) const {
        const int code = mapLocalConnectError(error.value());
        if (code == Event::CONNECTION_ERROR) {
            TLOG_ERROR << "non handled error code " << error.message() << " returning connection error";
        }
        return {code, ConnectionData::FAILURE};
    }
    // Code 0 is returned only after a connection exists, because maybeFinishConnect ends the whole
    // connect as successful on it.
    result_type operator()(const telvo::LocalLegacyResult& result) const {
        data_.setDeviceInfo(result.info);
        auto connection = connectLegacyDevice(deviceId_, result.endpoint);
        if (!connection) return {Event::CONNECTION_ERROR, ConnectionData::FAILURE};
        data_.connectedToLegacyDevice(connection);
        return {0, ConnectionData::UDP};
    }
    // No encryption was agreed here, so the crypto context is set to the null data mode; the
    // connect data still gets a crypto helper, as it does for the other paths with a transceiver.
    result_type operator()(const telvo::LocalUnencryptedResult& result) const {
        auto crypto = telvo::CryptoContext::create();
        crypto->setDataMode(telvo::CryptoContext::CRYPT_W_NULL_DATA);
        data_.setCryptoHelper(
            telvo::CryptoHelper::createHelper(crypto, result.tsi, Configuration::instance->protocolInitiatorVersion(false)));
        return direct(result.info, result.endpoint);
    }
    // Uses the context that the local handshake produced and a fixed version 2, not the configured
    // initiator version.
    result_type operator()(const telvo::LocalPskResult& result) const {
        data_.setCryptoHelper(telvo::CryptoHelper::createHelper(result.context, result.tsi, 2));
        return direct(result.info, result.endpoint);
    }

private:
    // Shared end of both local handshakes: opens a UDP transceiver to the endpoint that answered.
    // If that fails, the local attempt counts as failed and the remote one may still win.
    result_type direct(const telvo::MicroInfo& info, const boost::asio::ip::udp::endpoint& endpoint) const {
        data_.setDeviceInfo(info);
        auto transceiver = telvo::TransceiverUDP::create("micro", true, endpoint);
        if (!transceiver) return {Event::CONNECTION_ERROR, ConnectionData::FAILURE};
        data_.connectedToUDevice(transceiver);
        return {0, ConnectionData::UDP};
    }

    telvo::ClientPeerConnectData& data_;
    const std::string& deviceId_;
};
}  // namespace

void ClientPeerConnectBaseAutomata::localConnectEnded(const CpLocalConnectEnded& message) {
    TLOG_TRACE << "cpLocalConnected";
    // A result that arrives after the connect has ended must not be visited, since that would
    // overwrite the path in the connect data.
    if (state_ != CONNECTING) return;
    const auto outcome = boost::apply_visitor(LocalOutcome(*data_, deviceId_), message.result());
    localResult_ = outcome.first;
    localType_ = outcome.second;
    maybeFinishConnect();
}

// Turns the handshake's end into a usable path. A successful handshake is not yet a connection:
// without a direct UDP path or a fallback connection it is changed to CONNECTION_ERROR here.
void ClientPeerConnectBaseAutomata::remoteConnectEnded(const CpRemoteConnectEnded& message) {
    if (state_ != CONNECTING) return;
    // Whatever the outcome, the report may go to the basestation endpoints this attempt used.
    if (auto report = std::dynamic_pointer_cast<telvo::ConnectStatisticsReport>(data_->statistics())) {
        report->setBasestationEndpoints(message.basestationEndpoints);
        if (message.cryptoHelper) report->setTSI(message.cryptoHelper->tsi());
        if (message.stunClient) report->setStunResult(message.stunClient->getStunResult());
    }
    remoteResult_ = message.result;
    if (remoteResult_ != 0 || !message.context) {
        // Success without a context can't be used. Left at 0, the result would make
        // maybeFinishConnect report the connect as established.
        if (remoteResult_ == 0) remoteResult_ = Event::CONNECTION_ERROR;
        remoteType_ = ConnectionData::FAILURE;
        maybeFinishConnect();
        return;
    }
    const auto& context = message.context;
    // The fallbacks have to be stored before the path is chosen below, because TCP is picked only
    // when this list is not empty.
    for (const auto& connection : message.fallbacks) data_->addFallbackConnection(connection);
    data_->setCryptoHelper(message.cryptoHelper);
    data_->setEventCode(0);
    PeerCapability capabilities;
    if (!context->getPeerCapabilities(capabilities)) {
        TLOG_ERROR << "Cannot get peer capabilities.";
        capabilities = PeerCapability();
    }
    bool tags = false;
    // A failed lookup counts as no tag support, whatever the call left in the variable.
    if (!capabilities.getCapability(PeerCapability::TAG, tags)) tags = false;
    bool udp = false;
    std::shared_ptr<telvo::Transceiver> transceiver;
    // A direct path needs both the device's UDP capability and the STUN client, whose socket is
    // reused for the transceiver.
    if (capabilities.getCapability(PeerCapability::UDP, udp) && udp && message.stunClient) {
        std::shared_ptr<telvo::udp::socket> socket;
        if (auto stunSocket = message.stunClient->mappingSocket()) socket = stunSocket->takeSocket();
        // Without the analysis's socket there is no punched path to build on.
        if (socket) {
            std::ostringstream name;
            name << context->tsi_ << " CP";
            transceiver = telvo::TransceiverUDP::createOnSocket(name.str(), socket, context->tsi_.sp, tags,
                                                                context->ownIpx_, context->peerIpx_);
        }
    }
    bool micro = false;
    bool hasTransceiver = static_cast<bool>(transceiver);
    if (capabilities.getCapability(PeerCapability::MICRO_DEVICE, micro) && micro) {
        if (!hasTransceiver && !tags) {
            // Its framing could not use the relay either (that needs tags): it would have no
            // transceiver at all.
            TLOG_ERROR << context->tsi_ << " Failing: the device has neither a UDP path nor tag support";
            remoteResult_ = Event::CONNECTION_ERROR;
            remoteType_ = ConnectionData::FAILURE;
            maybeFinishConnect();
            return;
        }
        // The transceiver may be empty here when the device supports tags; such a device can still
        // be reached through a fallback connection.
        data_->connectedToUDevice(transceiver);
    }
    data_->setAdditional(context->tsi_, context->peerVersion_.type() != 0 ? 1 : 0, capabilities);
    data_->setDeviceInfo(context->microInfo_);
    // Direct UDP is preferred and the fallback connections come second. With neither, the 0 stored
    // above is replaced by an error before maybeFinishConnect looks at it.
    if (data_->state() == telvo::ClientPeerConnectData::U_DIRECT) {
        TLOG_INFO << context->tsi_ << " API: connectTo returns Direct UDP";
        remoteType_ = ConnectionData::UDP;
    } else if (!data_->fallbackConnections().empty()) {
        TLOG_INFO << context->tsi_ << " API: connectTo returns TCP";
        remoteType_ = ConnectionData::TCP;
    } else {
        std::ostringstream text;
        data_->print(text);
        TLOG_TRACE << context->tsi_ << " Failing: " << text.str();
        remoteResult_ = Event::CONNECTION_ERROR;
        remoteType_ = ConnectionData::FAILURE;
    }
    maybeFinishConnect();
}

// Called after each attempt's end. With local failed and remote still running no branch applies
// and the connect goes on; when the second one fails too, the better of the two reasons is
// reported.
void ClientPeerConnectBaseAutomata::maybeFinishConnect() {
    if (localResult_ == 0) {
        finish(CONNECTED, 0, localType_);
    } else if (remoteResult_ == 0) {
        finish(CONNECTED, 0, remoteType_);
    } else if (localResult_ != STILL_RUNNING && remoteResult_ != STILL_RUNNING) {
        finish(ENDED, findBestErrorReason(rankedResults({})), ConnectionData::FAILURE);
    }
}

// Codes passed in come first and therefore win ties in findBestErrorReason. The local result is
// left out when local discovery is disabled, so it can't supply the reason.
std::vector<int> ClientPeerConnectBaseAutomata::rankedResults(std::vector<int> codes) const {
    if (localRuns_) codes.push_back(localResult_);
    codes.push_back(remoteResult_);
    return codes;
}

// An attempt that already failed with a more telling reason beats the timeout: a remote
// ACCESS_DENIED (50) is reported instead of CONNECT_TIMEOUT (10). With both still running (-5
// each) the timeout is the reason.
void ClientPeerConnectBaseAutomata::connectTimeout() {
    if (state_ != CONNECTING) return;
    finish(ENDED, findBestErrorReason(rankedResults({Event::CONNECT_TIMEOUT})), ConnectionData::FAILURE);
}

void ClientPeerConnectBaseAutomata::userAbortConnect(int reason) {
    if (state_ != CONNECTING) return;
    // The caller's reason is reported unranked, even if an attempt has already failed with another
    // code.
    finish(ENDED, reason, ConnectionData::FAILURE);
}

// The single exit from CONNECTING. The event code goes into the connect data before CpConnectEnded
// is sent, because that message carries only the connect id and the connect type, not the code.
void ClientPeerConnectBaseAutomata::finish(int state, int eventCode, ConnectionData::connect_t result) {
    state_ = state;
    data_->setEventCode(eventCode);
    TLOG_DEBUG << "Connect " << connectId_ << " to " << deviceId_ << " ended: "
               << ConnectionData::connectResultStr(result) << " (" << eventCode << ")";
    if (auto list = peer_->automataList()) {
        list->sendMessage(CpConnectEnded::create(clientpeer::rootId(), connectId_, result));
    }
    stop();
}

// Ends whatever still runs: the local attempt is dropped, and the remote one is asked to abort
// only if it has not reported yet. The abort is a message, so a remote result may still arrive
// afterwards; the state check discards it.
void ClientPeerConnectBaseAutomata::stop() {
    localConnection_.reset();
    if (remoteResult_ == STILL_RUNNING) {
        if (auto list = peer_->automataList()) {
            list->sendMessage(boost::shared_ptr<Message>(new CpAbortConnect(clientpeer::connectId(connectId_))));
        }
    }
}
