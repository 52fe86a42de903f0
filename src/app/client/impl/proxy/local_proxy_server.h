#pragma once

// The listening side of one tunnel: listens on 127.0.0.1 (never any other address) at the
// tunnel's port and gives each accepted client to a new worker, which the tunnel's worker
// manager runs and later stops. The listener moves no data and holds no device connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace telvo {

class ErrorHandlingStrategyInterface;
class LocalProxyWorker;
class LocalProxyWorkerManager;
class SessionInterface;
class TunnelStreamSettings;

class LocalProxyServer : public std::enable_shared_from_this<LocalProxyServer> {
public:
    LocalProxyServer(int port, const std::string& host, const std::string& remoteHost, int remotePort,
                     const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                     const std::shared_ptr<SessionInterface>& session,
                     const std::shared_ptr<TunnelStreamSettings>& settings);
    ~LocalProxyServer();
    LocalProxyServer(const LocalProxyServer&) = delete;
    LocalProxyServer& operator=(const LocalProxyServer&) = delete;

    // Listening and accepting; false with the error otherwise.
    bool start(boost::system::error_code& error);
    // Closes the listening socket and stops the workers; returns once they are stopped.
    bool stop();
    uint16_t getPort() const { return port_; }
    const std::shared_ptr<LocalProxyWorkerManager>& manager() const { return manager_; }

private:
    void asyncAccept();
    void socketAccepted(const boost::system::error_code& error, const std::shared_ptr<LocalProxyWorker>& worker);
    void log(const std::string& text);

    // Arming an accept (io threads) and closing (stop) never overlap on the acceptor.
    std::mutex acceptorMutex_;
    boost::asio::ip::tcp::acceptor acceptor_;
    bool stopped_ = false;
    uint16_t port_;
    const std::shared_ptr<ErrorHandlingStrategyInterface> strategy_;
    const std::shared_ptr<SessionInterface> session_;
    const std::shared_ptr<LocalProxyWorkerManager> manager_;
    const std::string remoteHost_;
    const int remotePort_;
    const std::string host_;
    const std::shared_ptr<TunnelStreamSettings> settings_;
};

}  // namespace telvo
