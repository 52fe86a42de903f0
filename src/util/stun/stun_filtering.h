#pragma once

// The NAT filtering test: from a fresh socket, asks the working server to answer from its
// alternate IP address and from its alternate port; which answers get through tells the filtering.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "util/stun/stun_socket.h"
#include "util/stun/stun_types.h"

namespace telvo {
namespace stun {

class StunFilteringTest : public std::enable_shared_from_this<StunFilteringTest> {
public:
    using DoneCallback = std::function<void()>;

    static std::shared_ptr<StunFilteringTest> create(const StunPolicies& policies = StunPolicies());
    explicit StunFilteringTest(const StunPolicies& policies);

    // Starts both requests; `done` is posted once both have ended (or the test was cancelled).
    void doTest(const boost::asio::ip::udp::endpoint& server, DoneCallback done = DoneCallback());
    // PORT_DEPENDENT before doTest; PENDING while the outcome is still open; then INDEPENDENT,
    // ADDRESS_DEPENDENT or PORT_DEPENDENT. An answer from the alternate IP address decides at once.
    StunFilteringType getFilteringType() const;
    bool ended() const;
    void cancel();

private:
    void initRequests();
    void answered(bool changeIp, const boost::system::error_code& ec);
    void postDoneLocked();

    StunPolicies policies_;
    std::shared_ptr<StunSocket> socket_;
    boost::asio::ip::udp::endpoint server_;
    mutable std::mutex mutex_;
    bool started_ = false;
    bool cancelled_ = false;
    bool changeIpAnswered_ = false;
    bool changePortAnswered_ = false;
    int requestsEnded_ = 0;
    DoneCallback done_;
};

}  // namespace stun
}  // namespace telvo
