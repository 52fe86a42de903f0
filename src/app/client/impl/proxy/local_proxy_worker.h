#pragma once

// One TCP client of a tunnel. It asks the session's tunnel connection pool for the device
// connection, opens a stream on it and writes the tunnel command line; from then on both
// directions are forwarded until either side ends, and the worker asks its manager to stop it.
// No step has a thread of its own: each runs on the thread that completed the one before (an io
// thread, or the pool's connect thread for the first), and each direction goes straight from a
// completed read to the write on the other side, without a hand-off in between.
//
// The tunnel command line, the first bytes of the stream: "tunnel version=0 type=tcp", then
// " host=<remote host>" when a remote host is given and " port=<remote port>" when the port is
// not 0, then one line feed. The device connects to that endpoint on its side.

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/client/impl/proxy/utelvo_tunnel_manager.h"

namespace telvo {

class ErrorHandlingStrategyInterface;
class LocalProxyWorkerManager;
class SessionInterface;
class StreamingInterface;
class TunnelStreamSettings;
class UTelvoLink;

class LocalProxyWorker : public std::enable_shared_from_this<LocalProxyWorker> {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    static std::shared_ptr<LocalProxyWorker> create(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                                                    const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                                                    const std::shared_ptr<SessionInterface>& session,
                                                    const std::string& host, const std::string& remoteHost,
                                                    int remotePort,
                                                    const std::shared_ptr<TunnelStreamSettings>& settings);
    ~LocalProxyWorker();
    LocalProxyWorker(const LocalProxyWorker&) = delete;
    LocalProxyWorker& operator=(const LocalProxyWorker&) = delete;

    // False when the remote host holds a blank or a control character, or the port is outside
    // 0-65535: such a line would carry fields of its own or end early.
    static bool validRemoteEndpoint(const std::string& remoteHost, int remotePort);
    // The command line for the endpoint (valid or not; callers check first).
    static std::string commandLine(const std::string& remoteHost, int remotePort);

    // The listener accepts the client into it.
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Starts setting the client up; always true.
    bool run();
    // The worker is finished: its manager schedules its stop.
    void stop();
    // On the manager's stop thread: ends the worker's wait for its connection or stream, and
    // both sides. Returns at once; always true.
    bool stopFromManager();

private:
    LocalProxyWorker(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                     const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                     const std::shared_ptr<SessionInterface>& session, const std::string& host,
                     const std::string& remoteHost, int remotePort,
                     const std::shared_ptr<TunnelStreamSettings>& settings);

    void connectionReady(const std::shared_ptr<UTelvoLink>& connection);
    void streamOpened(const std::shared_ptr<StreamingInterface>& stream);
    void startForwarding(bool failed);
    void forwardTelvoToTcp();
    void dataReadFromTelvo(bool failed, unsigned n);
    void dataWroteToTcp(const boost::system::error_code& error);
    void stopTelvoToTcp();
    void forwardTcpToTelvo();
    void dataReadFromTcp(const boost::system::error_code& error, std::size_t n);
    void dataWroteToStream(bool failed);
    void stopTcpToTelvo();
    void streamClosed();

    boost::asio::ip::tcp::socket socket_;
    // Starting a socket operation or a shutdown: the two directions and the stop thread do so
    // from different threads.
    std::mutex socketMutex_;
    // Guards the set-up's state below; the forwarding reads stream_ only after it was set.
    std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<UTelvoTunnelManager::Request> request_;
    std::shared_ptr<StreamingInterface> stream_;
    std::shared_ptr<ErrorHandlingStrategyInterface> strategy_;
    const std::string remoteHost_;
    const int remotePort_;
    const std::string host_;
    const std::weak_ptr<LocalProxyWorkerManager> manager_;
    const std::shared_ptr<SessionInterface> session_;
    const std::shared_ptr<TunnelStreamSettings> settings_;
    std::array<char, kBufferSize> fromDevice_;
    std::array<char, kBufferSize> toDevice_;
};

}  // namespace telvo
