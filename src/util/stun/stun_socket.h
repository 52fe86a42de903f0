#pragma once

// A UDP socket that matches STUN answers to waiting requests by transaction id, and requests
// that resend themselves on a schedule and report exactly one outcome.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/stun/stun_utils.h"

namespace telvo {
class TelvoIoService;

namespace stun {

class RetransmissionPolicy {
public:
    virtual ~RetransmissionPolicy() = default;
    virtual bool shouldRetransmit() = 0;
    virtual void transmitPacket() = 0;
    // The wait after the latest send, in milliseconds.
    virtual int getRetransmissionTimeout() = 0;
};

// 7 sends; the wait after send n is n + 1 steps (100 ms by default): sends at 0, 2, 5, 9, 14, 20 and
// 27 steps, failure at 35. Fewer sends keep the start of that schedule and the failure at 35 steps.
class DefaultRetransmissionPolicy : public RetransmissionPolicy {
public:
    static constexpr int kSends = 7;
    static constexpr int kSpanSteps = 35;

    explicit DefaultRetransmissionPolicy(int stepMs = 100, int sends = kSends) : stepMs_(stepMs), sends_(sends) {}
    bool shouldRetransmit() override { return counter_ < sends_; }
    void transmitPacket() override { ++counter_; }
    int getRetransmissionTimeout() override {
        if (counter_ < sends_) return (counter_ + 1) * stepMs_;
        // The waits after the first counter_ - 1 sends took (counter_ - 1)(counter_ + 2) / 2 steps.
        return (kSpanSteps - (counter_ - 1) * (counter_ + 2) / 2) * stepMs_;
    }

private:
    int counter_ = 0;
    int stepMs_;
    int sends_;
};

// 3 sends one interval (10 ms by default) apart, failure one interval after the last.
class FastRetransmissionPolicy : public RetransmissionPolicy {
public:
    explicit FastRetransmissionPolicy(int intervalMs = 10) : intervalMs_(intervalMs) {}
    bool shouldRetransmit() override { return counter_ < 3; }
    void transmitPacket() override { ++counter_; }
    int getRetransmissionTimeout() override { return intervalMs_; }

private:
    int counter_ = 0;
    int intervalMs_;
};

// Makes the policies of the NAT tests; tests of the tests shorten the schedules.
struct StunPolicies {
    std::function<std::shared_ptr<RetransmissionPolicy>()> normal = [] {
        return std::make_shared<DefaultRetransmissionPolicy>();
    };
    std::function<std::shared_ptr<RetransmissionPolicy>()> fast = [] {
        return std::make_shared<FastRetransmissionPolicy>();
    };
    // The default schedule cut to `sends` datagrams: for a destination the server has not shown
    // to be its own, which gets no more than one or two.
    std::function<std::shared_ptr<RetransmissionPolicy>(int sends)> limited = [](int sends) {
        return std::make_shared<DefaultRetransmissionPolicy>(100, sends);
    };
};

class StunSocket : public std::enable_shared_from_this<StunSocket> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    explicit StunSocket(std::shared_ptr<TelvoIoService> service);
    ~StunSocket();
    StunSocket(const StunSocket&) = delete;
    StunSocket& operator=(const StunSocket&) = delete;

    // Opens an IPv4 socket on a port the system picks and starts receiving. False when the
    // socket cannot be opened or bound; every request then fails.
    bool init();

    void asyncSendRequest(const StunMessage& message, const endpoint& destination, ResponseHandler handler);
    void cancelRequest(const TransactionId& id);
    void cancel();
    // Cancels, then hands over the open, bound socket; this object keeps none.
    std::shared_ptr<udp::socket> takeSocket();

    // The local endpoint found when the socket was bound; it stays readable after takeSocket.
    endpoint localEndpoint() const;
    bool cancelled() const;
    boost::asio::io_context& io() { return io_; }

private:
    void recvPacket();
    void packetReceived(const boost::system::error_code& ec, const StunAnswer& answer);
    void messageSent(const boost::system::error_code& ec, const ResponseHandler& handler, const TransactionId& id);
    void post(ResponseHandler handler, const boost::system::error_code& ec);

    std::shared_ptr<TelvoIoService> service_;
    boost::asio::io_context& io_;
    mutable std::mutex mutex_;
    std::shared_ptr<udp::socket> socket_;
    std::map<TransactionId, ResponseHandler> handlers_;
    bool cancelled_ = false;
    endpoint localEndpoint_;
};

class RetransmitableStunRequest : public std::enable_shared_from_this<RetransmitableStunRequest> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    // Sends the first copy and arms the timer. The handler is posted exactly once.
    static std::shared_ptr<RetransmitableStunRequest> create(std::shared_ptr<StunSocket> socket,
                                                             const endpoint& destination, const StunMessage& message,
                                                             ResponseHandler handler,
                                                             std::shared_ptr<RetransmissionPolicy> policy);
    void cancel();

    // Not for direct use: create() makes requests.
    RetransmitableStunRequest(std::shared_ptr<StunSocket> socket, std::shared_ptr<RetransmissionPolicy> policy);

private:
    void init(const endpoint& destination, const StunMessage& message, ResponseHandler handler);
    void transmitRequest();
    void armTimer();
    void timerExpired(const boost::system::error_code& ec);
    void responseReceived(const boost::system::error_code& ec, const StunAnswer& answer);
    // Posts the caller's handler once; the caller holds mutex_.
    void finishLocked(const boost::system::error_code& ec, const StunAnswer& answer);

    std::shared_ptr<StunSocket> socket_;
    endpoint destination_;
    StunMessage message_;
    ResponseHandler handler_;
    bool finished_ = false;
    std::shared_ptr<RetransmissionPolicy> policy_;
    boost::asio::steady_timer timer_;
    std::mutex mutex_;
};

}  // namespace stun
}  // namespace telvo
