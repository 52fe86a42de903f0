#include "util/stun/stun_mapping.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

using boost::asio::ip::udp;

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
            self->resolved(boost::asio::error::host_not_found, udp::resolver::results_type());
        });
        return;
    }
    auto self = shared_from_this();
    resolver_.async_resolve(udp::v4(), host, std::to_string(port), udp::resolver::address_configured,
                            [self](const boost::system::error_code& ec, const udp::resolver::results_type& results) {
                                self->resolved(ec, results);
                            });
}

void StunMapping::resolved(const boost::system::error_code& ec, const udp::resolver::results_type& results) {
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
        if (stopped_ || !resolved_ || probesOpen_ > 0 || workingServer_ != unsetEndpoint()) return;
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
        handleBindingResponseSuccess(answer->first, answer->second);
    }
    // Once every server has had its chance without qualifying, no answer can come any more.
    endIfNoServerLeft();
}

void StunMapping::handleBindingResponseSuccess(const endpoint& server, const StunMessage& message) {
    const auto plain = StunUtils::ofFamily(StunUtils::getMappedAddress(message), server);
    const auto xored = StunUtils::ofFamily(StunUtils::getXorMappedAddress(message), server);
    const auto changed = StunUtils::getChangedAddress(message);
    bool working = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workingServer_ != unsetEndpoint()) return;
        // A server without an alternate address (one that sends 0.0.0.0 as its other address)
        // cannot run the probes, and one that names an address no second interface of its own can
        // have would have them sent elsewhere.
        const bool usable = changed && StunUtils::plausibleAlternate(server, *changed);
        if (changed && !usable && !changed->address().is_unspecified()) {
            TLOG_ERROR << "STUN server " << server << " names " << *changed
                       << " as its other address, which it cannot be; the server is not used for the NAT tests";
        }
        if ((plain || xored) && usable) {
            workingServer_ = server;
            working = true;
            if (plain && xored && *plain != *xored) {
                TLOG_ERROR << "Mapped ep != xor mapped ep, probably due to generic nat alg.";
                genericNatAlg_ = true;
            }
        }
        if (plain) mapped_ = *plain;
        if (xored) mapped_ = *xored;
    }
    if (working) foundWorkingStunServer(server, *changed, xored ? *xored : *plain);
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
    sendProbe(mapped, &StunMapping::hairpinReceived);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        udpStart_ = clock::now();
    }
    sendProbe(endpoint(server.address(), changed.port()), &StunMapping::changedPortReceived);
    sendProbe(changed, &StunMapping::changedAddressReceived);
}

void StunMapping::sendProbe(const endpoint& destination,
                            void (StunMapping::*received)(const boost::system::error_code&, const StunAnswer&)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    auto self = shared_from_this();
    RetransmitableStunRequest::create(
        socket_, destination, StunMessageBindingRequest::create(false, false),
        [self, received](const boost::system::error_code& ec, const StunAnswer& answer) {
            ((*self).*received)(ec, answer);
        },
        policies_.normal());
}

void StunMapping::hairpinReceived(const boost::system::error_code& ec, const StunAnswer&) {
    TLOG_TRACE << "StunClient::hairpinReceived";
    if (ec) return;
    std::lock_guard<std::mutex> lock(mutex_);
    hairpin_ = true;
}

void StunMapping::changedPortReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    TLOG_TRACE << "StunClient::changedPortReceived";
    changedProbeCompleted(true, ec, answer);
}

void StunMapping::changedAddressReceived(const boost::system::error_code& ec, const StunAnswer& answer) {
    TLOG_TRACE << "StunClient::changedAddressReceived";
    changedProbeCompleted(false, ec, answer);
}

void StunMapping::changedProbeCompleted(bool port, const boost::system::error_code& ec, const StunAnswer& answer) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool& answered = port ? changedPortAnswered_ : changedAddressAnswered_;
        if (answered) return;
        answered = true;
        if (port) udpStop_ = clock::now();
        if (!ec && answer) {
            endpoint& target = port ? mappedChangedPort_ : mappedChangedAddress_;
            const auto& from = answer->first;
            if (const auto plain = StunUtils::ofFamily(StunUtils::getMappedAddress(answer->second), from)) target = *plain;
            if (const auto xored = StunUtils::ofFamily(StunUtils::getXorMappedAddress(answer->second), from))
                target = *xored;
        }
        // A failed probe completes as well: the other one's outcome is all there is to wait for.
        done = changedPortAnswered_ && changedAddressAnswered_;
    }
    if (done) cancel();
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

bool StunMapping::noServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return noServer_;
}

}  // namespace telvo::stun
