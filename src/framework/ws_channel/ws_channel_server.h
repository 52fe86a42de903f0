#pragma once

// The accepting side's WebSocket channel: owns a WebSocket server on one TCP port, reads every
// connection that opens and closes connections that stay inactive. Used by the simulated peers
// and tests; the client library makes none.

#include "framework/ws_channel/ws_channel.h"

namespace telvo {

class WebsocketServerConnection;
class WebsocketServerManager;

class WSChannelServer : public WSChannel {
public:
    // A connection that neither sends nor receives for this long is closed.
    static constexpr int32_t kInactivityPeriodMs = 60000;

    // Listens on `address` ("127.0.0.1" unless given) and `port` (0: chosen by the system).
    WSChannelServer(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory, uint16_t port,
                    const std::string& address = "127.0.0.1");
    ~WSChannelServer() override;

    bool initialise(int& reason) override;
    bool run() override;
    void close() override;
    void stop() override;
    std::string getName() const override;

    // The port listened on once initialised.
    uint16_t port() const;
    // For tests: the period the next accepted connections are watched with.
    void setInactivityPeriod(int32_t milliseconds) { inactivityPeriodMs_ = milliseconds; }

    Endpoint recvMessage(const std::shared_ptr<WebsocketServerConnection>& connection);

private:
    void startAccept();
    void connectionAccepted(const boost::system::error_code& error,
                            const std::shared_ptr<WebsocketServerConnection>& connection);

    std::shared_ptr<WebsocketServerManager> manager_;
    int32_t inactivityPeriodMs_ = kInactivityPeriodMs;
};

}  // namespace telvo
