#pragma once

// The defect-firewall test: is the mapping towards the server's changed address still the
// mapping towards the server, after an unsolicited packet from that changed address came in?

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/stun/stun_socket.h"

namespace telvo {
namespace stun {

class StunDefectFirewall : public std::enable_shared_from_this<StunDefectFirewall> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using Callback = std::function<void(const boost::system::error_code&)>;

    explicit StunDefectFirewall(boost::asio::io_context& io, const StunPolicies& policies = StunPolicies());
    void init();
    // The callback is posted once: success (0) when both mapped addresses were learnt, else the
    // error that ended the test (operation canceled when it was cut short).
    // `alternate` is the server's second address as the mapping test confirmed it: the third
    // request goes there only, and only when the server's first answer names it too.
    void doTest(const endpoint& server, const endpoint& alternate, Callback callback);
    // Empty while unknown, and for a symmetric NAT; else whether the two mapped addresses differ.
    std::optional<bool> isDefectFirewall(bool symmetric) const;
    void cancel();

private:
    void sendFirstPacket();
    void firstPacketReceived(const boost::system::error_code& ec, const StunAnswer& answer);
    void sendSecondPacket();
    void sendThirdPacket();
    void thirdPacketReceived(const boost::system::error_code& ec, const StunAnswer& answer);
    void finish(const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    StunPolicies policies_;
    std::shared_ptr<StunSocket> socket_;
    Callback callback_;
    bool stopped_ = false;
    endpoint server_;
    endpoint alternate_;
    endpoint changed_;
    endpoint firstMapped_;
    endpoint thirdMapped_;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point rttStart_;
    std::chrono::steady_clock::time_point rttStop_{};
    boost::asio::steady_timer waitTimer_;
};

}  // namespace stun
}  // namespace telvo
