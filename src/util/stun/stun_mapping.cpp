#include "util/stun/stun_mapping.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

using Udp = boost::asio::ip::udp;

std::shared_ptr<StunMapping> StunMapping::create(const StunPolicies& policies) {
    auto test = std::make_shared<StunMapping>(policies);
    test->init();
    return test;
}

StunMapping::StunMapping(const StunPolicies& policies)
    : policies_(policies),
      dnsStart_(clock::now()),
      udpStart_(dnsStart_),
      resolver_(TelvoIoServiceSingleton::instance()),
      workingServer_(unsetEndpoint()),
      alternate_(unsetEndpoint()),
      changedPortTarget_(unsetEndpoint()),
      mapped_(unsetEndpoint()),
      mappedChangedPort_(unsetEndpoint()),
      mappedChangedAddress_(unsetEndpoint()),
      socket_(std::make_shared<StunSocket>(TelvoIoServiceSingleton::instancePtr())) {}

void StunMapping::init() {
    socket_->init();
}

void StunMapping::doTest(const std::string& host, FoundServerCallback foundServer, DoneCallback done, uint16_t port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        foundServer_ = std::move(foundServer);
        done_ = std::move(done);
    }
    resolveAddress(host, port);
}

void StunMapping::resolveAddress(const std::string& host, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    dnsStart_ = clock::now();
    if (stopped_) return;
    if (host.empty()) {
        // Nothing to resolve: the completion runs as for a name that does not resolve.
        auto self = shared_from_this();
        boost::asio::post(resolver_.get_executor(), [self] {
            self->resolved(boost::asio::error::host_not_found, Udp::resolver::results_type());
        });
        return;
    }
    auto self = shared_from_this();
    resolver_.async_resolve(Udp::v4(), host, std::to_string(port), Udp::resolver::address_configured,
                            [self](const boost::system::error_code& ec, const Udp::resolver::results_type& results) {
                                self->resolved(ec, results);
                            });
}

void StunMapping::resolved(const boost::system::error_code& ec, const Udp::resolver::results_type& results) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dnsStop_ = clock::now();
    }
    if (!ec)
        for (const auto& entry : results) addServer(entry.endpoint());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resolved_ = true;
    }
    endIfNoServerLeft();
}

void StunMapping::endIfNoServerLeft() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !resolved_ || probesOpen_ > 0 || proving_ || !candidates_.empty() ||
            workingServer_ != unsetEndpoint())
            return;
        noServer_ = true;
    }
    cancel();
}

void StunMapping::addServer(const endpoint& server) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || workingServer_ != unsetEndpoint()) return;
        if (!servers_.insert(server).second) return;
    }
    sendBindingRequest(server);
}

void StunMapping::sendBindingRequest(const endpoint& server) {
    TLOG_TRACE << "Sending stun packet to " << server;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    ++probesOpen_;
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, server, StunMessageBindingRequest::create(false, false),
        [self](const boost::system::error_code& ec, const StunAnswer& answer) { self->dataReceived(ec, answer); },
        policies_.normal());
}

void StunMapping::dataReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --probesOpen_;
    }
    if (ec) {
        TLOG_ERROR << "Data recv failed " << ec.value() << " message " << ec.message();
    } else if (answer && answer->second.messageType == kBindingSuccessResponse && !stopped()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serverAnswered_ = true;
        }
        handleBindingResponseSuccess(answer->first, answer->second);
    }
    // Once every server has had its chance without qualifying, no answer can come any more.
    endIfNoServerLeft();
}

void StunMapping::handleBindingResponseSuccess(const endpoint& server, const StunMessage& message) {
    const auto plain = StunUtils::ofFamily(StunUtils::getMappedAddress(message), server);
    const auto xored = StunUtils::ofFamily(StunUtils::getXorMappedAddress(message), server);
    const auto changed = StunUtils::getChangedAddress(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workingServer_ != unsetEndpoint()) return;
        // A server without an alternate address (one that sends 0.0.0.0 as its other address)
        // cannot run the probes, and one that names an address no second interface of its own can
        // have would have them sent elsewhere.
        const bool usable = changed && StunUtils::alternateCandidate(server, *changed);
        if (changed && !usable && !changed->address().is_unspecified()) {
            TLOG_ERROR << "STUN server " << server << " names " << *changed
                       << " as its other address, which it cannot be; the server is not used for the NAT tests";
        }
        if ((plain || xored) && usable && probedAlternates_.count(*changed) == 0) {
            // The server is not taken at its word: its alternate must first show itself (prove()).
            Candidate candidate;
            candidate.server = server;
            candidate.alternate = *changed;
            candidate.mapped = xored ? *xored : *plain;
            candidate.genericNatAlg = plain && xored && *plain != *xored;
            candidates_.push_back(candidate);
        } else if (!proving_) {
            // Kept for the record only: nothing rests on a server that is not the working one.
            if (plain) mapped_ = *plain;
            if (xored) mapped_ = *xored;
        }
    }
    proveNextCandidate();
}

// One candidate at a time: its alternate gets one Binding Request (sent at most twice), and only
// an answer that shows it to be the same server's makes the candidate the working server. Until
// then nothing else is sent anywhere the server named: a server that names a third host as its
// other address, or as our mapping, draws no stream of probes to it.
void StunMapping::proveNextCandidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || proving_ || workingServer_ != unsetEndpoint() || candidates_.empty()) return;
    const Candidate candidate = candidates_.front();
    candidates_.pop_front();
    proving_ = true;
    probedAlternates_.insert(candidate.alternate);
    mapped_ = candidate.mapped;
    genericNatAlg_ = candidate.genericNatAlg;
    if (candidate.genericNatAlg) {
        TLOG_ERROR << "Mapped ep != xor mapped ep, probably due to generic nat alg.";
    }
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, candidate.alternate, StunMessageBindingRequest::create(false, false),
        [self, candidate](const boost::system::error_code& ec, const StunAnswer& answer) {
            self->alternateAnswered(candidate, ec, answer);
        },
        policies_.limited(kAlternateSends));
}

void StunMapping::alternateAnswered(const Candidate& candidate, const boost::system::error_code& ec,
                                    const StunAnswer& answer) {
    TLOG_TRACE << "StunClient::changedAddressReceived";
    const bool confirmed =
        !ec && answer && StunUtils::confirmsAlternate(candidate.server, candidate.alternate, answer->first, answer->second);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        proving_ = false;
        if (stopped_) return;
        if (confirmed) {
            workingServer_ = candidate.server;
            alternate_ = candidate.alternate;
            const auto& message = answer->second;
            if (const auto plain = StunUtils::ofFamily(StunUtils::getMappedAddress(message), answer->first))
                mappedChangedAddress_ = *plain;
            if (const auto xored = StunUtils::ofFamily(StunUtils::getXorMappedAddress(message), answer->first))
                mappedChangedAddress_ = *xored;
        }
    }
    if (confirmed) {
        foundWorkingStunServer(candidate.server, candidate.alternate, candidate.mapped);
        return;
    }
    TLOG_ERROR << "STUN server " << candidate.server << " names " << candidate.alternate
               << " as its other address, which did not answer as that server's; the server is not used for the NAT tests";
    proveNextCandidate();
    endIfNoServerLeft();
}

void StunMapping::foundWorkingStunServer(const endpoint& server, const endpoint& changed, const endpoint& mapped) {
    FoundServerCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = std::move(foundServer_);
        foundServer_ = nullptr;
    }
    // Called outside the mutex, so that the callback may read the test's results.
    if (callback) callback(make_error_code(err_success), server);
    // Our own mapped endpoint is not shown to be ours until the request comes back: one datagram.
    if (mapped != server && mapped != changed) {
        sendProbe(mapped, &StunMapping::hairpinReceived, policies_.limited(kHairpinSends));
    }
    const endpoint changedPort(server.address(), changed.port());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        udpStart_ = clock::now();
        changedPortTarget_ = changedPort;
    }
    sendProbe(changedPort, &StunMapping::changedPortReceived, policies_.normal());
}

void StunMapping::sendProbe(const endpoint& destination,
                            void (StunMapping::*received)(const boost::system::error_code&, const StunAnswer&),
                            std::shared_ptr<RetransmissionPolicy> policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, destination, StunMessageBindingRequest::create(false, false),
        [self, received](const boost::system::error_code& ec, const StunAnswer& answer) {
            ((*self).*received)(ec, answer);
        },
        std::move(policy));
}

void StunMapping::hairpinReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    TLOG_TRACE << "StunClient::hairpinReceived";
    // Only our own request, come back through the NAT, shows the mapping to be ours: an answer
    // from whoever sits at that address does not.
    if (ec || !answer || answer->second.messageType != kBindingRequest) return;
    std::lock_guard<std::mutex> lock(mutex_);
    hairpin_ = true;
}

void StunMapping::changedPortReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    TLOG_TRACE << "StunClient::changedPortReceived";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (changedPortAnswered_) return;
        changedPortAnswered_ = true;
        udpStop_ = clock::now();
        // The answer counts when it comes from where the probe went (the server's address).
        if (!ec && answer && answer->first == changedPortTarget_) {
            const auto& from = answer->first;
            if (const auto plain = StunUtils::ofFamily(StunUtils::getMappedAddress(answer->second), from))
                mappedChangedPort_ = *plain;
            if (const auto xored = StunUtils::ofFamily(StunUtils::getXorMappedAddress(answer->second), from))
                mappedChangedPort_ = *xored;
        }
    }
    // The changed-address probe completed with the alternate's proof: the test is over.
    cancel();
}

void StunMapping::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // One handler for both, the server's outcome first: the io service runs on several threads,
        // and a caller that frees its state once told "done" must not be called after that.
        if (done_ || foundServer_) {
            boost::asio::post(resolver_.get_executor(), [found = std::move(foundServer_), done = std::move(done_)] {
                if (found) found(make_error_code(err_canceled), unsetEndpoint());
                if (done) done();
            });
        }
        done_ = nullptr;
        foundServer_ = nullptr;
        resolver_.cancel();
    }
    socket_->cancel();
}

int32_t StunMapping::elapsedMs(clock::time_point start, clock::time_point stop) {
    if (stop == clock::time_point{}) stop = clock::now();
    return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(stop - start).count());
}

StunMapping::endpoint StunMapping::mappedEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
}

StunMapping::endpoint StunMapping::mappedEndpointChangedPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappedChangedPort_;
}

StunMapping::endpoint StunMapping::mappedEndpointChangedAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappedChangedAddress_;
}

bool StunMapping::hairpin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hairpin_;
}

bool StunMapping::genericNatAlg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return genericNatAlg_;
}

StunMapping::endpoint StunMapping::workingServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workingServer_;
}

StunMapping::endpoint StunMapping::alternate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alternate_;
}

std::set<StunMapping::endpoint> StunMapping::getServerList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_;
}

int32_t StunMapping::dnsLatencyMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsedMs(dnsStart_, dnsStop_);
}

int32_t StunMapping::udpLatencyMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsedMs(udpStart_, udpStop_);
}

bool StunMapping::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool StunMapping::serverAnswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverAnswered_;
}

bool StunMapping::noServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return noServer_;
}

}  // namespace telvo::stun
