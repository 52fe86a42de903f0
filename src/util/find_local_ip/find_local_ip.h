#pragma once

// Finds the local address the routing table picks for a remote endpoint: a connected UDP socket
// shows it without sending; where it does not yet, up to three empty datagrams make it appear.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace telvo {

class FindLocalIp : public std::enable_shared_from_this<FindLocalIp> {
public:
    using Callback = std::function<void(const boost::system::error_code&, const boost::asio::ip::address&)>;

    static std::shared_ptr<FindLocalIp> create();

    // The callback is posted once: success and the address, or the connection error "Canceled"
    // and 0.0.0.0 when nothing was found (also after cancel()).
    void asyncGetLocalIp(const boost::asio::ip::udp::endpoint& target, Callback callback);
    void cancel();

    // Runs a discovery and waits for it at most `limit`. Refused (0.0.0.0 and an error line) on a
    // thread of the shared io service, which would have to run the discovery itself.
    static boost::asio::ip::address getLocalIpBlocking(const boost::asio::ip::udp::endpoint& target,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(2));

    explicit FindLocalIp(boost::asio::io_context& io);

private:
    void connected(const boost::system::error_code& ec);
    void sendPacket();
    void packetSent();
    void timeout(const boost::system::error_code& ec);
    void checkLocalIp();
    void ended(const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    std::atomic<bool> ended_{false};
    std::atomic<int> datagramsSent_{0};
    std::mutex mutex_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::ip::udp::endpoint target_;
    boost::asio::ip::address localAddress_;
    Callback callback_;
};

}  // namespace telvo
