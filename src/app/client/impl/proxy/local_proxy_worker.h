#pragma once

// One TCP client of a tunnel. Its own thread takes the device connection from the session's
// tunnel connection pool, opens a stream on it and writes the tunnel command line; from then on
// both directions are forwarded with asynchronous operations on the shared io service until
// either side ends, and the worker asks its manager to stop it.
//
// The tunnel command line, the first bytes of the stream: "tunnel version=0 type=tcp", then
// " host=<remote host>" when a remote host is given and " port=<remote port>" when the port is
// not 0, then one line feed. The device connects to that endpoint on its side.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>

namespace telvo {

class ErrorHandlingStrategyInterface;
class LocalProxyWorkerManager;
class SessionInterface;
class StreamingInterface;
class TelvoBasicThread;
class TunnelStreamSettings;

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
    // Starts the worker's thread; always true.
    bool run();
    // The worker is finished: its manager schedules its stop.
    void stop();
    // On the manager's stop thread: ends both sides and joins the worker's thread. Always true.
    bool stopFromManager();

    // Threads started by run() so far, across all tunnels.
    static int startedThreads() { return uniqueThreadId_.load(); }

private:
    LocalProxyWorker(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                     const std::shared_ptr<ErrorHandlingStrategyInterface>& strategy,
                     const std::shared_ptr<SessionInterface>& session, const std::string& host,
                     const std::string& remoteHost, int remotePort,
                     const std::shared_ptr<TunnelStreamSettings>& settings);

    void proxyThreadFunc(const std::string& name);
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
    // Socket operations and shutdowns from the io threads and the stop thread run one at a time.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::mutex mutex_;
    std::unique_ptr<TelvoBasicThread> thread_;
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

    static std::atomic<int> uniqueThreadId_;
};

}  // namespace telvo
