#pragma once

// One NAT analysis: runs the mapping, filtering, defect-firewall and NAT64 tests and the local
// address discovery, decides when it is complete, and classifies what they found.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "util/ipxdata.h"
#include "util/stun/stun_nat64.h"
#include "util/stun/stun_result.h"
#include "util/stun/stun_socket.h"

namespace telvo {
class FindLocalIp;

namespace stun {
class StunMapping;
class StunFilteringTest;
class StunDefectFirewall;

class StunClient : public std::enable_shared_from_this<StunClient> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using Callback = std::function<void()>;

    struct Options {
        StunPolicies policies;
        // The configuration key that names the server, for the line that asks to set it.
        std::string settingName = "stunServerDNS";
        uint16_t serverPort = 3478;
        // Where the local address discovery looks; unset: the configured `stunServer`, and
        // where that names no address, the working server once it is known.
        std::optional<endpoint> localIpTarget;
        std::string nat64Name = "ipv4only.arpa";
        // The lookup of `nat64Name`; empty: the system resolver.
        Nat64Test::Resolve nat64Resolve;
        // Posted to `io` once, as soon as the mapped endpoint, the mapping type and the local
        // address are known (or the analysis ended without them), which is all a connect needs;
        // the filtering and the other tests may take seconds longer behind a filtering NAT.
        Callback mappingKnown;
    };

    // Creates and starts an analysis. The callback is posted to `io` once, when the analysis is
    // complete or cancelled.
    static std::shared_ptr<StunClient> createSymnatTest(boost::asio::io_context& io, const std::string& server,
                                                        Callback callback, const Options& options);
    static std::shared_ptr<StunClient> createSymnatTest(boost::asio::io_context& io, const std::string& server,
                                                        Callback callback);

    StunClient(boost::asio::io_context& io, const Options& options);
    ~StunClient();

    void addServer(const endpoint& server);
    void cancel();
    bool done() const;

    StunMappingType getMappingType() const;
    bool isSymNat() const;
    bool portPreserving() const;
    std::optional<bool> missingRouterFirewall() const;
    StunFilteringType getFilteringType() const;
    endpoint getLocalEp() const;
    IPXdata getIPX() const;
    StunResult getStunResult() const;
    // The mapping test's socket, to be taken for the data path after the results were read.
    std::shared_ptr<StunSocket> mappingSocket() const;

private:
    void init();
    void asyncSymnatTest(const std::string& server, Callback callback);
    void startLocalIp(const endpoint& target);
    void handleFoundWorkingStunServer(const boost::system::error_code& ec, const endpoint& server);
    void handleMappingTestDone();
    void handleDefectFirewallTestCompleted(const boost::system::error_code& ec);
    void handleNat64TestDone(const boost::system::error_code& ec);
    void handleFilteringTestDone();
    void handleGotLocalIp(const boost::system::error_code& ec, const boost::asio::ip::address& address);
    void testIfDone();
    void postMappingKnownLocked();
    void doCallback();
    StunMappingType mappingTypeOf(const endpoint& local) const;
    endpoint provenMapping(const endpoint& local) const;

    boost::asio::io_context& io_;
    Options options_;
    std::string serverName_;
    mutable std::mutex mutex_;
    bool done_ = false;
    Callback callback_;
    std::shared_ptr<FindLocalIp> findLocalIp_;
    std::shared_ptr<StunMapping> mapping_;
    std::shared_ptr<StunFilteringTest> filtering_;
    std::shared_ptr<StunDefectFirewall> defectFirewall_;
    std::shared_ptr<Nat64Test> nat64_;
    bool mappingDone_ = false;
    bool defectFirewallDone_ = false;
    bool nat64Done_ = false;
    bool filteringDone_ = false;
    bool localIpStarted_ = false;
    bool localIpDone_ = false;
    boost::asio::ip::address localIp_;
};

// Runs a whole analysis against the configured `stunServer` and keeps its result. Waits at most
// `limit` for completion, then cancels and waits a bounded time more. On a thread of the shared
// io service it refuses to run (the analysis needs that thread) and reports BLOCKED.
class AnalyzeSTUN {
public:
    AnalyzeSTUN();
    explicit AnalyzeSTUN(const std::string& server, const StunClient::Options& options,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
    const StunResult& result() const { return result_; }

private:
    StunResult result_;
};

std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis);

}  // namespace stun
}  // namespace telvo
