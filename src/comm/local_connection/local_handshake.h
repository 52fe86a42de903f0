#pragma once

// What the unencrypted and the pre-shared-key local connections share: a UDP socket on the
// shared io service, one strand for every step, a resend timer that sends a phase's request up
// to the send limit, a receive loop that takes datagrams from the device's endpoint only, and
// the finish after which neither the timer nor the socket is touched again (on success the
// socket belongs to the receiver of the result). Not part of the public interface of the
// connections.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "comm/local_connection/discovery_utility.h"
#include "comm/local_connection/local_connection_options.h"

namespace telvo {

class Packet;
class TelvoIoService;
namespace udp {
class socket;
}

class LocalHandshake : public std::enable_shared_from_this<LocalHandshake> {
public:
    virtual ~LocalHandshake();
    LocalHandshake(const LocalHandshake&) = delete;
    LocalHandshake& operator=(const LocalHandshake&) = delete;

protected:
    LocalHandshake(LocalConnectionOptions options, LocalDiscoveredPeer peer);

    // Opens the socket (dual stack) and binds it to any address, port 0; failures show at the
    // first send.
    void openSocket();
    // The first request goes out as soon as the strand runs the timer; the counter restarts.
    void startPhase();
    void startReceiving();
    void post(std::function<void()> step);
    // Sends the packet's encoded bytes to the device; a failed send ends the attempt with its
    // error, then `after` runs (on the strand) whatever the outcome when given.
    void sendPacket(const std::shared_ptr<Packet>& packet, std::function<void()> after = {});
    // Marks the attempt finished and cancels the pending timer wait and socket operations.
    void finish();
    bool finished() const { return finished_; }

    // Builds and sends the current phase's request.
    virtual void sendRequest() = 0;
    // A datagram from the device's endpoint, decoded as a packet.
    virtual void handlePacket(const std::shared_ptr<Packet>& packet) = 0;
    // Hands the error to the callback when nothing was handed over yet, and finishes.
    virtual void fail(const boost::system::error_code& ec) = 0;

    LocalConnectionOptions options_;
    LocalDiscoveredPeer peer_;
    std::shared_ptr<TelvoIoService> service_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<udp::socket> socket_;

private:
    void arm(std::chrono::steady_clock::time_point expiry);
    void timerStep(const boost::system::error_code& ec);
    void receive();

    boost::asio::steady_timer timer_;
    int sends_ = 0;
    bool finished_ = false;
    std::array<uint8_t, 1500> buffer_{};
    boost::asio::ip::udp::endpoint sender_{boost::asio::ip::address_v4::any(), 0};
};

}  // namespace telvo
