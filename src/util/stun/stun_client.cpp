/*
 * Runs several NAT tests side by side and merges their findings into one description of the NAT in
 * front of this host. A start launches the mapping test, the NAT64 test and, if a target is
 * already known, the local address lookup; the filtering and firewall tests wait until the mapping
 * test names a working server. Handlers record completion in flags under the mutex, and the
 * completion callback is posted once, when nothing is outstanding or earlier on failure or cancel.
 * The blocking analysis at the end drives the same sequence on the shared io service under a time
 * limit.
 */
#include "util/stun/stun_client.h"

#include <future>

#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/address_util.h"
#include "util/find_local_ip/find_local_ip.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering.h"
#include "util/stun/stun_mapping.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

using Udp = boost::asio::ip::udp;

std::shared_ptr<StunClient> StunClient::createSymnatTest(boost::asio::io_context& io, const std::string& server,
                                                         Callback callback, const Options& options) {
    // Shared ownership has to exist before the start, which calls shared_from_this(), and init()
    // has to come first because the start uses the test objects it creates.
    auto client = std::make_shared<StunClient>(io, options);
    client->init();
    client->asyncSymnatTest(server, std::move(callback));
    return client;
}

std::shared_ptr<StunClient> StunClient::createSymnatTest(boost::asio::io_context& io, const std::string& server,
                                                         Callback callback) {
    return createSymnatTest(io, server, std::move(callback), Options());
}

StunClient::StunClient(boost::asio::io_context& io, const Options& options)
    : io_(io), options_(options), findLocalIp_(FindLocalIp::create()), localIp_(boost::asio::ip::address_v4::any()) {}

StunClient::~StunClient() = default;

void StunClient::init() {
    mapping_ = StunMapping::create(options_.policies);
    filtering_ = StunFilteringTest::create(options_.policies);
    // The firewall test runs on the shared io service, whereas the client's own callbacks are
    // posted to io_, which the caller chose.
    defectFirewall_ = std::make_shared<StunDefectFirewall>(TelvoIoServiceSingleton::instance(), options_.policies);
    defectFirewall_->init();
    nat64_ = Nat64Test::create(options_.nat64Name, options_.nat64Resolve);
}

void StunClient::asyncSymnatTest(const std::string& server, Callback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
        serverName_ = server;
    }
    // The handlers capture self, so the client stays alive while a test still holds one of them,
    // even if the caller drops its pointer.
    auto self = shared_from_this();
    mapping_->doTest(
        server, [self](const boost::system::error_code& ec, const endpoint& ep) { self->handleFoundWorkingStunServer(ec, ep); },
        [self] { self->handleMappingTestDone(); }, options_.serverPort);

    // An explicit target wins over the configured server. With either one the local address lookup
    // can begin before a STUN server has answered; with neither it waits for
    // handleFoundWorkingStunServer().
    std::optional<endpoint> target = options_.localIpTarget;
    if (!target) {
        const std::string setting = Configuration::instance->stunServer(false);
        UdpEndpoint configured;
        if (!setting.empty() && stunServer(setting, configured) && !configured.address().is_unspecified())
            target = configured;
    }
    if (target) startLocalIp(*target);

    nat64_->startNat64Test([self](const boost::system::error_code& ec) { self->handleNat64TestDone(ec); });
}

void StunClient::startLocalIp(const endpoint& target) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first target wins: once the lookup was started from the configuration, the later
        // call with the working server does nothing. After completion no new lookup begins.
        if (localIpStarted_ || done_) return;
        localIpStarted_ = true;
    }
    auto self = shared_from_this();
    findLocalIp_->asyncGetLocalIp(target, [self](const boost::system::error_code& ec, const boost::asio::ip::address& a) {
        self->handleGotLocalIp(ec, a);
    });
}

void StunClient::addServer(const endpoint& server) {
    mapping_->addServer(server);
}

// An error ends the whole run at once, since the filtering and firewall tests need a server
// address and would otherwise never set their flags. The log tells an empty server list, a naming
// problem, from servers that stayed silent.
void StunClient::handleFoundWorkingStunServer(const boost::system::error_code& ec, const endpoint& server) {
    if (ec) {
        if (mapping_->noServer()) {
            std::string name;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                name = serverName_;
            }
            if (mapping_->getServerList().empty()) {
                TLOG_ERROR << "No STUN server to ask: the name \"" << name
                           << "\" is empty or does not resolve; set the configuration key " << options_.settingName;
            } else {
                TLOG_ERROR << "No STUN server of \"" << name << "\" answered (is UDP blocked?)";
            }
        }
        // Without a working server nothing else can be learnt.
        doCallback();
        return;
    }
    auto self = shared_from_this();
    filtering_->doTest(server, [self] { self->handleFilteringTestDone(); });
    defectFirewall_->doTest(server, mapping_->alternate(),
                            [self](const boost::system::error_code& e) { self->handleDefectFirewallTestCompleted(e); });
    startLocalIp(server);
}

void StunClient::handleMappingTestDone() {
    TLOG_TRACE << "StunClient::handleMappingTestDone";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mappingDone_ = true;
    }
    testIfDone();
}

// The error code is ignored on purpose of completion: a failed test is finished too, and leaving
// its flag unset would hold the callback back until cancel().
void StunClient::handleDefectFirewallTestCompleted(const boost::system::error_code&) {
    TLOG_TRACE << "StunClient::handleDefectFirewallTestCompleted";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defectFirewallDone_ = true;
    }
    testIfDone();
}

void StunClient::handleNat64TestDone(const boost::system::error_code&) {
    TLOG_TRACE << "StunClient::handleNat64TestDone";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nat64Done_ = true;
    }
    testIfDone();
}

void StunClient::handleFilteringTestDone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        filteringDone_ = true;
    }
    testIfDone();
}

// The address is stored whatever the error code says, and the lookup counts as done either way, so
// a failure cannot stall the run.
void StunClient::handleGotLocalIp(const boost::system::error_code&, const boost::asio::ip::address& address) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        localIp_ = address;
        localIpDone_ = true;
    }
    testIfDone();
}

void StunClient::testIfDone() {
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A lookup that was never started counts as known, as nothing would ever report it done.
        const bool localIpKnown = !localIpStarted_ || localIpDone_;
        // The early notice needs only the mapping and the local address, so it can go out while
        // the filtering, firewall or NAT64 test is still running.
        if (mappingDone_ && localIpKnown) postMappingKnownLocked();
        complete = mappingDone_ && defectFirewallDone_ && nat64Done_ && filteringDone_ && localIpKnown;
    }
    if (complete) doCallback();
}

// The caller must hold mutex_. Clearing the function after posting makes the notice go out at most
// once, although testIfDone() may reach this point several times and doCallback() once more.
void StunClient::postMappingKnownLocked() {
    if (!options_.mappingKnown) return;
    boost::asio::post(io_, std::move(options_.mappingKnown));
    options_.mappingKnown = nullptr;
}

void StunClient::doCallback() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Completion, failure and cancel() can race to this point; the flag lets the first one
        // through and turns the others into no-ops, so the callback is not posted twice.
        if (done_) return;
        done_ = true;
        // A run that ends early still delivers the mapping notice, queued ahead of the completion
        // callback.
        postMappingKnownLocked();
        if (callback_) boost::asio::post(io_, std::move(callback_));
        callback_ = nullptr;
    }
    // Every test posts its own callbacks, so none of these calls comes back here on this thread.
    mapping_->cancel();
    findLocalIp_->cancel();
    filtering_->cancel();
    defectFirewall_->cancel();
    nat64_->cancel();
}

// Cancelling also posts the completion callback if it has not been posted yet, so a caller waiting
// for it is released.
void StunClient::cancel() {
    doCallback();
}

bool StunClient::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

// The mapped endpoint the working server reported, when something other than that server's word
// backs it: it is our local endpoint (no NAT), our own request came back from it (hairpin), or
// the server's alternate address, shown to be the server's, saw the same address. A server that
// names a third host as our mapping otherwise has that host probed by every device we connect to.
StunClient::endpoint StunClient::provenMapping(const endpoint& local) const {
    const endpoint mapped = mapping_->mappedEndpoint();
    // Without a working server the mapped address of a stray answer tells nothing about the NAT.
    if (mapped == unsetEndpoint() || mapping_->workingServer() == unsetEndpoint()) return unsetEndpoint();
    if (mapped == local || mapping_->hairpin()) return mapped;
    const endpoint throughAddress = mapping_->mappedEndpointChangedAddress();
    // Only the addresses are compared, because a NAT may give each destination its own port: port
    // 4000 through the server and 4001 through its alternate, on one address, still confirm the
    // mapping.
    if (throughAddress != unsetEndpoint() && throughAddress.address() == mapped.address()) return mapped;
    return unsetEndpoint();
}

StunMappingType StunClient::mappingTypeOf(const endpoint& local) const {
    const endpoint mapped = provenMapping(local);
    if (mapped == unsetEndpoint()) {
        if (mapping_->workingServer() != unsetEndpoint()) {
            TLOG_DEBUG << "The mapped endpoint " << mapping_->mappedEndpoint() << " that " << mapping_->workingServer()
                       << " reported is not confirmed by its alternate address; no mapping is reported";
        }
        // BLOCKED covers both the case without a working server and the one where its report is
        // unconfirmed; the debug line above is written only for the latter.
        return StunMappingType::BLOCKED;
    }
    if (mapped == local) return StunMappingType::NO_NAT;
    const endpoint throughAddress = mapping_->mappedEndpointChangedAddress();
    const endpoint throughPort = mapping_->mappedEndpointChangedPort();
    // Without both probe answers the NAT's behaviour cannot be classified, only its presence.
    if (throughAddress == unsetEndpoint() || throughPort == unsetEndpoint()) return StunMappingType::NAT;
    // Suppose the mapped port is 4000 and the address stays the same. If the alternate address
    // also sees 4000, the mapping is independent. If it sees 4001 while the changed port sees
    // 4000, it depends on the address; if both see other ports, it depends on the port.
    if (throughAddress == mapped) return StunMappingType::INDEPENDENT;
    if (throughPort == mapped) return StunMappingType::ADDRESS_DEPENDENT;
    return StunMappingType::PORT_DEPENDENT;
}

StunMappingType StunClient::getMappingType() const {
    return mappingTypeOf(getLocalEp());
}

bool StunClient::isSymNat() const {
    const auto type = getMappingType();
    return type == StunMappingType::ADDRESS_DEPENDENT || type == StunMappingType::PORT_DEPENDENT;
}

bool StunClient::portPreserving() const {
    const endpoint local = getLocalEp();
    return local.port() == provenMapping(local).port();
}

std::optional<bool> StunClient::missingRouterFirewall() const {
    // Before init() there is no test object, and the answer is then empty rather than false.
    if (!defectFirewall_) return std::nullopt;
    return defectFirewall_->isDefectFirewall(isSymNat());
}

StunFilteringType StunClient::getFilteringType() const {
    if (!filtering_) return StunFilteringType::PENDING;
    return filtering_->getFilteringType();
}

StunClient::endpoint StunClient::getLocalEp() const {
    boost::asio::ip::address ip;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ip = localIp_;
    }
    // The address comes from the lookup and the port from the mapping test's socket. Until the
    // lookup reports, the address is the unspecified IPv4 one set in the constructor.
    return endpoint(ip, mapping_->socket()->localEndpoint().port());
}

IPXdata StunClient::getIPX() const {
    const endpoint local = getLocalEp();
    // Type 7 is the one IPXdata names "SymNAT", and 0 is "Unknown"; other NAT kinds are not
    // distinguished here.
    IPXdata ipx(local, provenMapping(local), isSymNat() ? 7 : 0);
    TLOG_TRACE << "getIPX " << ipx;
    return ipx;
}

StunResult StunClient::getStunResult() const {
    StunResult r;
    r.nat64 = nat64_->result();
    r.filteringType = getFilteringType();
    // The local endpoint is read once and reused below, so the mapping type, the mapped address
    // and the port comparison agree even if the lookup reports in between.
    r.localAddress = getLocalEp();
    r.mappingType = mappingTypeOf(r.localAddress);
    const bool symmetric =
        r.mappingType == StunMappingType::ADDRESS_DEPENDENT || r.mappingType == StunMappingType::PORT_DEPENDENT;
    r.missingRouterFirewall = defectFirewall_->isDefectFirewall(symmetric);
    r.mappedAddress = provenMapping(r.localAddress);
    r.portPreserving = r.localAddress.port() == r.mappedAddress.port();
    r.hairpin = mapping_->hairpin();
    r.genericNatAlg = mapping_->genericNatAlg();
    // What the probes saw stands only beside a mapping that is reported.
    if (r.mappedAddress != unsetEndpoint()) {
        r.mappedAddressChangedAddress = mapping_->mappedEndpointChangedAddress();
        r.mappedAddressChangedPort = mapping_->mappedEndpointChangedPort();
    }
    r.globalIpChanges = r.mappedAddressChangedAddress.address() != r.mappedAddress.address();
    r.dnsLatency = mapping_->dnsLatencyMs();
    r.udpLatency = mapping_->udpLatencyMs();
    r.knownStunServers = mapping_->getServerList();
    r.fastestStunServer = mapping_->workingServer();
    r.serverAnswered = mapping_->serverAnswered();
    return r;
}

std::shared_ptr<StunSocket> StunClient::mappingSocket() const {
    return mapping_->socket();
}

AnalyzeSTUN::AnalyzeSTUN()
    : AnalyzeSTUN(Configuration::instance->stunServer(false), [] {
          StunClient::Options options;
          // The name appears in the error logged when there is no server to ask, pointing the user
          // to the key to set.
          options.settingName = "stunServer";
          return options;
      }()) {}

AnalyzeSTUN::AnalyzeSTUN(const std::string& server, const StunClient::Options& options,
                         std::chrono::milliseconds limit) {
    auto& io = TelvoIoServiceSingleton::instance();
    // Waiting here would block a thread that has to run the completion callback. The constructor
    // returns early instead, leaving the result as default-constructed.
    if (io.get_executor().running_in_this_thread()) {
        TLOG_ERROR << "AnalyzeSTUN refused on a thread of the shared io service: it would wait for itself";
        return;
    }
    // The callback shares ownership of the promise, so it may still run after the bounded waits
    // have expired and this constructor has returned.
    auto completed = std::make_shared<std::promise<void>>();
    auto future = completed->get_future();
    auto client = StunClient::createSymnatTest(io, server, [completed] { completed->set_value(); }, options);
    future.wait_for(limit);
    // After a timeout this ends the tests, and the result below holds whatever they had found by
    // then; after a normal completion it has no effect.
    client->cancel();
    // The completion is posted by cancel() at the latest; the wait stays bounded all the same.
    future.wait_for(std::chrono::seconds(1));
    result_ = client->getStunResult();
}

std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis) {
    return os << analysis.result();
}

}  // namespace telvo::stun
