#pragma once

// The NAT mapping test: finds a working STUN server, learns the mapped endpoint of its own
// socket, and probes the mapping through the server's alternate port and address and through
// the NAT itself (hairpin). Classification is the STUN client's business.
//
// A server is the working server only once the alternate address it names has answered as that
// server's (StunUtils::confirmsAlternate); until then the alternate gets one request (sent at
// most twice) and nothing else goes anywhere the server named. The hairpin request to our own
// mapped endpoint is sent once.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "util/stun/stun_socket.h"

namespace telvo {
namespace stun {

class StunMapping : public std::enable_shared_from_this<StunMapping> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using FoundServerCallback = std::function<void(const boost::system::error_code&, const endpoint&)>;
    using DoneCallback = std::function<void()>;
    using clock = std::chrono::steady_clock;

    // Opens the test's own STUN socket on the shared io service.
    static std::shared_ptr<StunMapping> create(const StunPolicies& policies = StunPolicies());
    explicit StunMapping(const StunPolicies& policies);

    // Resolves the host (IPv4, port 3478) and asks every address found. The test ends without a
    // working server (noServer() then reads true) as soon as the name is resolved and every server
    // asked has failed or answered without qualifying; at once for an empty or unresolvable name.
    void doTest(const std::string& host, FoundServerCallback foundServer, DoneCallback done, uint16_t port = 3478);
    void addServer(const endpoint& server);
    void cancel();

    endpoint mappedEndpoint() const;
    endpoint mappedEndpointChangedPort() const;
    endpoint mappedEndpointChangedAddress() const;
    bool hairpin() const;
    bool genericNatAlg() const;
    // The working server, once its alternate has shown itself; unset before.
    endpoint workingServer() const;
    // The working server's alternate address, shown to be the server's by its answer.
    endpoint alternate() const;
    std::set<endpoint> getServerList() const;
    // Whole milliseconds from start to stop, or to now while the stop is not set.
    int32_t dnsLatencyMs() const;
    int32_t udpLatencyMs() const;
    bool stopped() const;
    // The test ended because no server was left to become the working server.
    bool noServer() const;
    // Whether any server answered a Binding Request, proven or not.
    bool serverAnswered() const;
    const std::shared_ptr<StunSocket>& socket() const { return socket_; }

private:
    void init();
    void resolveAddress(const std::string& host, uint16_t port);
    void resolved(const boost::system::error_code& ec, const boost::asio::ip::udp::resolver::results_type& results);
    void endIfNoServerLeft();
    void sendBindingRequest(const endpoint& server);
    void dataReceived(const boost::system::error_code& ec, const StunAnswer& answer);
    // A server whose answer qualifies, waiting for its alternate to show itself.
    struct Candidate {
        endpoint server;
        endpoint alternate;
        endpoint mapped;
        bool genericNatAlg = false;
    };
    static constexpr int kAlternateSends = 2;
    static constexpr int kHairpinSends = 1;

    void handleBindingResponseSuccess(const endpoint& server, const StunMessage& message);
    void proveNextCandidate();
    void alternateAnswered(const Candidate& candidate, const boost::system::error_code& ec, const StunAnswer& answer);
    void foundWorkingStunServer(const endpoint& server, const endpoint& changed, const endpoint& mapped);
    void sendProbe(const endpoint& destination,
                   void (StunMapping::*received)(const boost::system::error_code&, const StunAnswer&),
                   std::shared_ptr<RetransmissionPolicy> policy);
    void hairpinReceived(const boost::system::error_code& ec, const StunAnswer& answer);
    void changedPortReceived(const boost::system::error_code& ec, const StunAnswer& answer);

    static int32_t elapsedMs(clock::time_point start, clock::time_point stop);

    StunPolicies policies_;
    mutable std::mutex mutex_;
    bool changedPortAnswered_ = false;
    bool stopped_ = false;
    bool noServer_ = false;
    bool serverAnswered_ = false;
    bool resolved_ = false;
    int probesOpen_ = 0;
    // An alternate is being asked; the candidates wait their turn.
    bool proving_ = false;
    std::deque<Candidate> candidates_;
    std::set<endpoint> probedAlternates_;
    FoundServerCallback foundServer_;
    DoneCallback done_;
    clock::time_point dnsStart_;
    clock::time_point dnsStop_{};
    clock::time_point udpStart_;
    clock::time_point udpStop_{};
    bool hairpin_ = false;
    bool genericNatAlg_ = false;
    boost::asio::ip::udp::resolver resolver_;
    std::set<endpoint> servers_;
    endpoint workingServer_;
    endpoint alternate_;
    endpoint changedPortTarget_;
    endpoint mapped_;
    endpoint mappedChangedPort_;
    endpoint mappedChangedAddress_;
    std::shared_ptr<StunSocket> socket_;
};

}  // namespace stun
}  // namespace telvo
