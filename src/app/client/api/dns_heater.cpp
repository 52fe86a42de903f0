/*
 * Runs a chain of timer waits and resolver calls on the shared io service. run() arms the timer,
 * startDnsLookup() takes the front name and resolves it, and onResolve() arms the timer again, so
 * a single operation is pending at a time. The chain ends when the list is empty, the wait fails
 * or stop() has set its flag. Each pending handler holds a shared_ptr to the object, and mutex_
 * guards the list, timer and resolver against callers on other threads.
 */
#include "app/client/api/dns_heater.h"

#include "app/client/impl/magic/magic_history.h"
#include "base/log.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

std::vector<std::string> DnsHeater::splitHints(const std::string& hints) {
    std::vector<std::string> names;
    std::string current;
    for (const char c : hints) {
        if (c == ' ' || c == ',' || c == ';' || c == ':') {
            // Adjacent separators add no name: in "a, b" the comma stores "a" and the blank then
            // finds nothing collected.
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

std::shared_ptr<DnsHeater> DnsHeater::create(const std::string& hints) {
    // The constructor is private, which rules out make_shared; shared ownership must exist before
    // run() calls shared_from_this().
    return std::shared_ptr<DnsHeater>(new DnsHeater(hints));
}

DnsHeater::DnsHeater(const std::string& hints) : hosts_(splitHints(hints)) {
    std::vector<std::string> history;
    MagicHistory::accessInstance()->lastHosts(history, kHistoryHosts);
    // Hints come first and so are resolved first; a host also found in the history is looked up
    // twice.
    hosts_.insert(hosts_.end(), history.begin(), history.end());
    std::string joined;
    for (const auto& h : hosts_) joined += (joined.empty() ? "" : ", ") + h;
    TLOG_TRACE << "DNS heater hosts after api input: " << joined;
}

DnsHeater::~DnsHeater() = default;

std::vector<std::string> DnsHeater::hosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
}

void DnsHeater::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    TLOG_INFO << "Pre-caching " << hosts_.size() << " DNS entries";
    // stopped_ is never reset, so a stop() that came before run() still holds.
    if (stopped_.load()) {
        TLOG_TRACE << "Early cancel";
        return;
    }
    boost::asio::io_context& io = TelvoIoServiceSingleton::instance();
    timer_ = std::make_unique<boost::asio::steady_timer>(io);
    resolver_ = std::make_unique<boost::asio::ip::udp::resolver>(io);
    timer_->expires_after(kPace);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& e) { self->startDnsLookup(e); });
}

void DnsHeater::startDnsLookup(const boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked apart from the error, since a wait that had already expired when stop() cancelled it
    // still reports success.
    if (stopped_.load()) {
        TLOG_TRACE << "Cancel requested";
        return;
    }
    if (error) {
        TLOG_TRACE << "An error occurred: " << error.category().name() << ":" << error.value();
        return;
    }
    if (hosts_.empty()) return;
    const std::string name = hosts_.front();
    // Removed before the answer is known: a name that fails is not tried again.
    hosts_.erase(hosts_.begin());
    TLOG_TRACE << "Starting dns lookup of host " << name;
    resolver_->async_resolve(name, "5566",
                             [self = shared_from_this()](const boost::system::error_code& e,
                                                         const boost::asio::ip::udp::resolver::results_type&) {
                                 self->onResolve(e);
                             });
    TLOG_TRACE << "Resolving " << name << " to populate DNS cache";
}

// A failed lookup does not end the chain; after stop() the next startDnsLookup() does.
void DnsHeater::onResolve(const boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    TLOG_TRACE << "Resolve complete, ec is " << error.category().name() << ":" << error.value() << ", scheduling next";
    // Paced from the previous deadline: a slow answer delays the next lookup only until it came.
    timer_->expires_at(timer_->expiry() + kPace);
    // With the last deadline at 1 s, an answer at 1.3 s leads to a lookup at 2 s; one at 4.5 s
    // finds 2 s already past, and the wait completes at once.
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& e) { self->startDnsLookup(e); });
}

void DnsHeater::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true);
    // Both pointers are null until run() has got past its early return.
    if (resolver_) resolver_->cancel();
    if (timer_) timer_->cancel();
}

}  // namespace telvo
