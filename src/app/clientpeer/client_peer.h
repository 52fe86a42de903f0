#pragma once

// The event-core application one logged-in session owns: the root automata that runs connects
// to devices, the UDP and WebSocket channels the basestation handshake travels on, the relay
// managers, the per-device pre-shared keys and the basestation authentication pairs, and an
// optional diagnostics HTTP service on the loopback address.

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/common/connection/connection_data.h"
#include "comm/fallback/fb_manager.h"
#include "comm/local_connection/local_connection_options.h"
#include "framework/peerapplication.h"
#include "util/telvoendpoint.h"

class UDPChannel;
class NetworkChannel;

namespace telvo {
class StatisticsMessageClient;
class WebsocketClientManager;
class WebsocketClientConnection;
class WSChannelClient;
class DiagnosticsServer;
}  // namespace telvo

class ClientPeerRootAutomata;

namespace telvo {

class ClientPeer : public PeerApplication, public ClientPeerInterface {
public:
    typedef std::map<std::string, std::string> auth_t;

    // A stopped-then-destroyed peer when the last owner lets go. A diagnostics service that
    // cannot listen is logged and left off; it never fails the creation.
    static std::shared_ptr<ClientPeer> create(const std::string& name, CallbackReceiver* receiver,
                                              boost::shared_ptr<ControllerResolver> resolver, int webServicePort);
    ~ClientPeer() override;

    // Blocks the caller at most 30 s.
    ConnectionData::connect_t connectTo(const std::string& deviceId,
                                        const std::shared_ptr<ClientPeerConnectData>& data) override;
    void abortConnection(unsigned id) override;

    // Where a connect's statistics report comes from; without one a connect reports nothing.
    typedef std::function<std::shared_ptr<StatisticsMessageClient>(const std::string& deviceId)> statistics_factory_t;
    void setStatisticsFactory(statistics_factory_t factory);
    std::shared_ptr<StatisticsMessageClient> createStatisticsReport(const std::string& deviceId) const;

    void stop(bool internal) override;

    // Pre-shared keys for local connects, one per device id; 16 bytes from each pointer.
    void setSharedKey(const std::string& deviceId, const uint8_t* keyId, const uint8_t* key);
    void setSharedKey(const std::string& deviceId, const LocalConnectionPsk& psk);
    boost::optional<LocalConnectionPsk> getSharedKey(const std::string& deviceId) const;

    // The pairs the connect handshake hands to the basestation; replaced as a whole.
    void setBasestationAuth(auth_t pairs);
    auth_t basestationAuth() const;

    FallbackManager& fallbackManager() { return fallbackManager_; }
    const std::shared_ptr<WebsocketClientManager>& websocketClientManager() const { return websocketClientManager_; }
    const boost::shared_ptr<WSChannelClient>& websocketChannel() const { return websocketChannel_; }
    // The channel the WebSocket channel is as a network channel; empty without one.
    boost::shared_ptr<NetworkChannel> websocketNetworkChannel() const;
    // Starts reading the handshake WebSocket's messages into the automata list; the endpoint
    // that names the connection (empty without a WebSocket channel). `onEnd` runs once when
    // reading ends with an error.
    Endpoint receiveOnWebsocket(const std::shared_ptr<WebsocketClientConnection>& connection,
                                std::function<void(const boost::system::error_code&)> onEnd = {}) const;
    const boost::shared_ptr<UDPChannel>& udpChannel() const { return udpChannel_; }
    const boost::shared_ptr<ClientPeerRootAutomata>& rootAutomata() const { return rootAutomata_; }
    // 0 when the diagnostics service is off.
    uint16_t diagnosticsPort() const;

    // Which UDP port the channel binds (0: chosen by the system); before initialise.
    void setUdpPort(int port) { udpPort_ = port; }

    // The diagnostics answers, by resource kind: 0 threads, 1 io services, 2 queues, 3 automata,
    // 4 fallback connections; -1 the statistics resource.
    std::string clientDump(int kind) const;

protected:
    bool initRootAutomata(int& reason) override;
    bool initChannels(int& reason) override;
    bool initPost(int& reason) override;

private:
    ClientPeer(const std::string& name, CallbackReceiver* receiver, boost::shared_ptr<ControllerResolver> resolver,
               int webServicePort);
    static void deleter(ClientPeer* peer);
    void selfDestruct();
    void startDiagnostics(int webServicePort);
    void initWebsocketChannel();

    FallbackManager fallbackManager_;
    boost::shared_ptr<ClientPeerRootAutomata> rootAutomata_;
    boost::shared_ptr<UDPChannel> udpChannel_;
    boost::shared_ptr<WSChannelClient> websocketChannel_;
    std::shared_ptr<WebsocketClientManager> websocketClientManager_;
    // Written on the application's threads, read by automata workers.
    mutable std::mutex resourcesMutex_;
    auth_t basestationAuth_;
    std::map<std::string, LocalConnectionPsk> sharedKeys_;
    statistics_factory_t statisticsFactory_;
    std::unique_ptr<DiagnosticsServer> diagnostics_;
    int udpPort_ = 0;
};

}  // namespace telvo
