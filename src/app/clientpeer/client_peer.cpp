/*
 * Runs the client side as an application: it sets up the root automata, the statistics reporter
 * and the channels, and passes connects and aborts on to the root automata. Shared keys,
 * basestation pairs and the statistics factory are kept under resourcesMutex_, and readers get
 * copies. A peer comes from create, whose pointer stops the peer before deleting it. Connects fail
 * until the peer is initialised and again once it has stopped. The local diagnostics service is
 * optional, and the peer runs on without it when its port cannot be used.
 */
#include "app/clientpeer/client_peer.h"

#include <json/json.h>

#include <cstring>
#include <sstream>

#include "app/clientpeer/clientpeer_messages.h"
#include "app/clientpeer/cp_root_automata.h"
#include "app/clientpeer/diagnostics_server.h"
#include "base/concurrent_queue.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "base/telvo_thread_cache.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/packet/telvopacketph.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "framework/udpchannel.h"
#include "app/clientpeer/cp_statistics_report.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

std::shared_ptr<ClientPeer> ClientPeer::create(const std::string& name, CallbackReceiver* receiver,
                                               boost::shared_ptr<ControllerResolver> resolver, int webServicePort) {
    // The custom deleter makes the release of the last reference run stop first. Diagnostics start
    // after the constructor is done, because the handlers capture the peer and may be called as
    // soon as the server listens.
    std::shared_ptr<ClientPeer> peer(new ClientPeer(name, receiver, std::move(resolver), webServicePort),
                                     &ClientPeer::deleter);
    peer->startDiagnostics(webServicePort);
    return peer;
}

ClientPeer::ClientPeer(const std::string& name, CallbackReceiver* receiver,
                       boost::shared_ptr<ControllerResolver> resolver, int /*webServicePort*/)
    : PeerApplication(name, 0, Configuration::instance->clientPeerWorkers(false), receiver, std::move(resolver)),
      fallbackManager_("CP", 1) {
    auto manager = std::make_shared<WebsocketClientManager>();
    // A manager that fails to initialise is dropped and the member stays empty, which stop checks
    // for.
    if (manager->init()) {
        websocketClientManager_ = std::move(manager);
    } else {
        TLOG_ERROR << "ClientPeer '" << name << "': no WebSocket client manager, the WebSocket handshake is off";
    }
    TLOG_TRACE << "ClientPeer ctor";
    installPacketPrinter();
}

void ClientPeer::startDiagnostics(int webServicePort) {
    // An argument of 0 takes the configured port, and 0 there as well means no service. The range
    // check has to precede the cast to 16 bits below, which would turn 65537 into 1.
    const int port = webServicePort != 0 ? webServicePort : Configuration::instance->clientWebServicePort(false);
    if (port == 0) return;
    if (port < 0 || port > 0xFFFF) {
        TLOG_ERROR << "Diagnostics service not started: bad port " << port;
        return;
    }
    auto server = std::make_unique<DiagnosticsServer>();
    server->addResource("/api/1/stats", [this] { return clientDump(-1); });
    const char* const paths[] = {"/api/1/threads", "/api/1/ioservices", "/api/1/cq", "/api/1/automatas",
                                 "/api/1/client/fallbacks"};
    // The index of a path is also its dump kind: paths[3], the automatas, calls clientDump(3),
    // which dumps the automata list. The array and the switch must change together.
    for (int kind = 0; kind < 5; ++kind) server->addResource(paths[kind], [this, kind] { return clientDump(kind); });
    std::string error;
    if (!server->start(static_cast<uint16_t>(port), error)) {
        TLOG_ERROR << "Diagnostics service cannot listen on 127.0.0.1:" << port << ": " << error
                   << "; the client peer runs without it";
        return;
    }
    TLOG_INFO << "Diagnostics service on 127.0.0.1:" << server->port();
    diagnostics_ = std::move(server);
}

std::string ClientPeer::clientDump(int kind) const {
    Json::Value value;
    switch (kind) {
    case 0:
        value = TelvoThreadCache_DumpCacheAsJson();
        break;
    case 1:
        value = TelvoIoCache_DumpCacheAsJson();
        break;
    case 2:
        value = ConcurrentQueuePrintCacheDumpAsJson();
        break;
    case 3:
        // Without an automata list the value stays null and is written as JSON null.
        if (auto list = automataList()) value = list->dumpAsJson();
        break;
    case 4:
        value = FallbackConnectionCacheAsJson();
        break;
    default:
        break;
    }
    std::ostringstream out;
    out << value;
    return out.str();
}

uint16_t ClientPeer::diagnosticsPort() const { return diagnostics_ ? diagnostics_->port() : 0; }

ClientPeer::~ClientPeer() {
    TLOG_TRACE << "ClientPeer dtor";
    // The handlers hold a bare pointer to this peer, so the server must have ended before the
    // members go.
    if (diagnostics_) diagnostics_->stop();
}

void ClientPeer::deleter(ClientPeer* peer) {
    if (peer != nullptr) peer->selfDestruct();
}

void ClientPeer::selfDestruct() {
    // This runs while a shared pointer releases the peer, where an escaping exception would end
    // the process. A std::exception from stop is therefore logged, and the deletion goes ahead.
    try {
        stop(true);
    } catch (const std::exception& e) {
        TLOG_ERROR << "ClientPeer stop failed: " << e.what();
    }
    delete this;
}

// Can run twice on one peer, since the deleter calls it again after an explicit stop; each step
// has to bear the repeat. The WebSocket manager and the fallbacks end before the base application
// does.
void ClientPeer::stop(bool internal) {
    // The diagnostics handlers read this peer's automata list: they end first.
    if (diagnostics_) diagnostics_->stop();
    if (websocketClientManager_) {
        websocketClientManager_->stop();
        websocketClientManager_->cleanup();
    }
    fallbackManager_.stop();
    Application::stop(internal);
}

ConnectionData::connect_t ClientPeer::connectTo(const std::string& deviceId,
                                                const std::shared_ptr<ClientPeerConnectData>& data) {
    // With no data there is nowhere to put an event code, so the return value alone reports this
    // failure.
    if (!data) return ConnectionData::FAILURE;
    if (!rootAutomata_ || isStopped() || !isInitialised()) {
        data->setEventCode(Event::CONNECTION_ERROR);
        return ConnectionData::FAILURE;
    }
    return rootAutomata_->connectTo(deviceId, data);
}

void ClientPeer::abortConnection(unsigned id) {
    if (rootAutomata_) rootAutomata_->abortConnection(id);
}

void ClientPeer::setStatisticsFactory(statistics_factory_t factory) {
    std::lock_guard<std::mutex> lock(resourcesMutex_);
    statisticsFactory_ = std::move(factory);
}

std::shared_ptr<FramingStatisticsReport> ClientPeer::createStatisticsReport(const std::string& deviceId) const {
    statistics_factory_t factory;
    {
        // The factory is copied under the lock and called after its release, so that one which
        // calls back into this peer's setters does not deadlock on the mutex.
        std::lock_guard<std::mutex> lock(resourcesMutex_);
        factory = statisticsFactory_;
    }
    if (factory) return factory(deviceId);
    // The report goes out through this peer's statistics automata, and only to the basestation
    // endpoints the connect hands in later.
    const std::string user = certificate() ? certificate()->getUserId() : std::string();
    return ConnectStatisticsReport::create(deviceId, user, automataList());
}

void ClientPeer::setSharedKey(const std::string& deviceId, const uint8_t* keyId, const uint8_t* key) {
    if (keyId == nullptr || key == nullptr) return;
    LocalConnectionPsk psk;
    // Both pointers must lead to at least 16 bytes, the size of each array; only null is checked
    // above.
    std::memcpy(psk.keyId.data(), keyId, psk.keyId.size());
    std::memcpy(psk.key.data(), key, psk.key.size());
    setSharedKey(deviceId, psk);
}

void ClientPeer::setSharedKey(const std::string& deviceId, const LocalConnectionPsk& psk) {
    std::lock_guard<std::mutex> lock(resourcesMutex_);
    sharedKeys_[deviceId] = psk;
}

boost::optional<LocalConnectionPsk> ClientPeer::getSharedKey(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(resourcesMutex_);
    auto found = sharedKeys_.find(deviceId);
    if (found == sharedKeys_.end()) return boost::none;
    return found->second;
}

void ClientPeer::setBasestationAuth(auth_t pairs) {
    std::lock_guard<std::mutex> lock(resourcesMutex_);
    // The swap leaves the old pairs in the parameter, which is destroyed after the lock is
    // released, so freeing them does not hold up readers.
    basestationAuth_.swap(pairs);
}

ClientPeer::auth_t ClientPeer::basestationAuth() const {
    std::lock_guard<std::mutex> lock(resourcesMutex_);
    return basestationAuth_;
}

bool ClientPeer::initRootAutomata(int& reason) {
    // Until this is set, connectTo fails with CONNECTION_ERROR and abortConnection does nothing.
    rootAutomata_.reset(new ClientPeerRootAutomata(this, certificate(), automataList()));
    if (!rootAutomata_) {
        reason = Event::RESSOURCE_PROBLEM;
        return false;
    }
    addAutomata(rootAutomata_);
    // The reporter of connection statistics; it stays while this peer runs.
    addAutomata(StatisticsAutomataClient::create(this));
    return true;
}

bool ClientPeer::initChannels(int& reason) {
    auto udp = boost::shared_ptr<UDPChannel>(new UDPChannel(automataList(), std::make_shared<ClientPeerFacadeMessageFactory>()));
    // The port has to be set before initialise below. The channel is also registered and stored by
    // then, so it stays in both places when initialise fails.
    udp->setLocalPort(udpPort_);
    addChannel(udp);
    udpChannel_ = udp;
    if (!udp->initialise(reason)) return false;
    initWebsocketChannel();
    return true;
}

bool ClientPeer::initPost(int& /*reason*/) {
    std::string names;
    ctrlNames(names);
    const std::string user = certificate() ? certificate()->getUserId() : std::string();
    TLOG_INFO << "ClientPeer '" << user << "' running using controller(s):" << names;
    if (rootAutomata_) rootAutomata_->initGarbageCollection();
    return true;
}

}  // namespace telvo
