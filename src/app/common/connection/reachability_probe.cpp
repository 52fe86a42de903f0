/*
 * Probes a host in a chain of asynchronous steps: resolve, connect, read, each started by the
 * completion of the one before. The public class is a thin handle that forwards to a shared
 * implementation, and destroying the handle cancels the probe. A step checks the cancel flag under
 * the mutex before it starts the next one. The outcome is recorded together with a wake-up, so a
 * thread blocked in waitUntilDoneOrTimeout() learns of success, failure or cancellation without
 * polling.
 */
#include "app/common/connection/reachability_probe.h"

#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/topic/telvo_io_service.h"
#include "util/util.h"

TELVO_LOG_MODULE(CONNECTION);

namespace telvo {

namespace {

typedef std::chrono::steady_clock Clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// Gives category and number, so value 5 in category "system" reads "system:5".
std::string errorText(const boost::system::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

}  // namespace

// The probe's state lives here so that pending completions keep it alive after the handle went.
// The mutex makes the cancel flag and the start of every asynchronous step atomic with respect to
// each other, and serialises every use of the resolver and the socket. The two result flags are
// atomics that waiters read without it; they change under it together with a wake-up of waiters.
class ReachabilityProbeImpl : public std::enable_shared_from_this<ReachabilityProbeImpl> {
public:
    // Resolver and socket are bound to the shared io service, so the completions run on whichever
    // threads drive that service, not in the call to start().
    explicit ReachabilityProbeImpl(const std::string& host)
        : host_(host),
          resolver_(TelvoIoServiceSingleton::instance()),
          socket_(TelvoIoServiceSingleton::instance()) {}

    // Runs only once no completion holds a reference any more, so no lock is needed, and it may
    // run on an io service thread.
    ~ReachabilityProbeImpl() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    void start();
    bool waitUntilDoneOrTimeout(long limitMs);
    bool succeeded() const { return succeeded_.load(); }
    bool done() const { return done_.load(); }
    void stop();

private:
    void onResolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
    void onConnect(const boost::system::error_code& ec);
    void startRead();
    void handleRead(const boost::system::error_code& ec, std::size_t n);
    // Both under the mutex; nothing changes after a cancel.
    void finish(bool success);

    const std::string host_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::atomic<bool> done_{false};
    std::atomic<bool> succeeded_{false};
    bool cancelRequested_ = false;
    // Base of the deadline in waitUntilDoneOrTimeout(); empty until start() has got past its
    // cancel check.
    std::optional<Clock::time_point> startTime_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // A member because the pending read writes into it after startRead() has returned.
    std::array<uint8_t, 16> buffer_{};
    uint32_t bytesReceived_ = 0;
};

void ReachabilityProbeImpl::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // startTime_ stays empty here, and a waiter returns at once because of the cancel flag.
    if (cancelRequested_) {
        TLOG_TRACE << "Probe was cancelled before start";
        return;
    }
    if (Configuration::instance->disableReachabilityProbe(false)) {
        TLOG_TRACE << "Reachability check disabled, returning positive default answer";
        succeeded_ = true;
        done_ = true;
        changed_.notify_all();
    } else if (!ReachabilityProbe::isProbeable(host_)) {
        startTime_ = Clock::now();
        // The lock is already held and the mutex is not recursive, so finish() relies on its
        // caller for it.
        finish(false);
        return;
    } else {
        const std::string port = std::to_string(Configuration::instance->probeServicePort(false));
        auto self = shared_from_this();
        // Asks for IPv4 addresses only. The captured self keeps the object alive until the
        // completion has run, even if the handle is destroyed meanwhile.
        resolver_.async_resolve(tcp::v4(), host_, port, tcp::resolver::address_configured,
                                [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                    self->onResolve(ec, results);
                                });
    }
    startTime_ = Clock::now();
}

void ReachabilityProbeImpl::onResolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    TLOG_TRACE << "onResolve - ec=" << errorText(ec);
    if (ec || results.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        finish(false);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // stop() may have run while this completion was queued. Going on would open a socket and start
    // a connect that nothing cancels any more.
    if (cancelRequested_) return;
    // Only the first address is tried: if a host resolves to two and the first refuses, the probe
    // fails without trying the second.
    const tcp::endpoint first = results.begin()->endpoint();
    boost::system::error_code openError;
    socket_.open(first.protocol(), openError);
    if (openError) {
        finish(false);
        return;
    }
    auto self = shared_from_this();
    socket_.async_connect(first, [self](const boost::system::error_code& e) { self->onConnect(e); });
}

// An accepted connection is not yet a success; the result stays open until the peer has sent
// something.
void ReachabilityProbeImpl::onConnect(const boost::system::error_code& ec) {
    TLOG_TRACE << "onConnect - ec=" << errorText(ec);
    if (ec) {
        std::lock_guard<std::mutex> lock(mutex_);
        finish(false);
        return;
    }
    startRead();
}

void ReachabilityProbeImpl::startRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelRequested_) return;
    auto self = shared_from_this();
    // Completes as soon as anything arrives, from 1 to 16 bytes. The content is only logged and
    // does not affect the result.
    socket_.async_read_some(asio::buffer(buffer_), [self](const boost::system::error_code& ec, std::size_t n) {
        self->handleRead(ec, n);
    });
}

void ReachabilityProbeImpl::handleRead(const boost::system::error_code& ec, std::size_t n) {
    TLOG_TRACE << "handleRead - ec=" << errorText(ec);
    if (ec) {
        // A peer that closes without a byte, or a cancel: the probe stays not done.
        TLOG_DEBUG << "Error during read, probably due to shutdown in progress: " << errorText(ec);
        // Since nobody is woken here, a waiter sits out the rest of its limit and then gets false.
        return;
    }
    TLOG_TRACE << "Got " << n << " bytes: " << printable(std::string(buffer_.begin(), buffer_.begin() + n));
    std::lock_guard<std::mutex> lock(mutex_);
    bytesReceived_ += uint32_t(n);
    finish(true);
}

void ReachabilityProbeImpl::finish(bool success) {
    // A completion that arrives after stop() must not overwrite the cancelled result.
    if (cancelRequested_) return;
    // Stored before done_, so a thread that sees done() turn true through this call can also read
    // the matching result without the lock.
    succeeded_ = success;
    done_ = true;
    changed_.notify_all();
    if (success)
        TLOG_DEBUG << "Successfully probed reachability of " << host_;
    else
        TLOG_DEBUG << "Failure probing reachability of " << host_;
}

// The limit runs from start(), not from this call. With a limit of 500, a call 200 ms after the
// start blocks for at most 300 ms more, and a call after 700 ms returns at once. A negative limit
// counts as 0.
bool ReachabilityProbeImpl::waitUntilDoneOrTimeout(long limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Comes before the deadline check, so a finished probe reports its result however late it is
    // asked.
    if (done_) return succeeded_;
    const Clock::time_point now = Clock::now();
    if (cancelRequested_) return succeeded_;
    // A probe never started has no deadline base: the time is up at once.
    const Clock::time_point deadline =
        startTime_ ? *startTime_ + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs) : now;
    if (startTime_ && now > deadline) return succeeded_;
    // The predicate is checked again after each wake-up, so a spurious one does not end the wait
    // early.
    changed_.wait_until(lock, deadline, [this] { return done_.load() || cancelRequested_; });
    if (done_) return succeeded_;
    TLOG_DEBUG << "Failure probing reachability of " << host_ << " within time limit";
    return succeeded_;
}

void ReachabilityProbeImpl::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        TLOG_TRACE << "Probe::stop()";
    else
        TLOG_TRACE << "Probe cancelled before completion, client probably succeeded in task running in parallel";
    // The cancelled operations still complete, with an error. Their handlers need the mutex to
    // record anything, and by then find the cancel flag set.
    resolver_.cancel();
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.cancel(ignored);
    }
    cancelRequested_ = true;
    done_ = true;
    // Also clears an earlier success, so read the result before calling cancel().
    succeeded_ = false;
    changed_.notify_all();
}

// Compares the last eight characters, dot included, after dropping one trailing dot.
// "Host.INVALID." is refused, while "notinvalid" passes because its tail is "tinvalid". A lone "."
// becomes empty and is refused.
bool ReachabilityProbe::isProbeable(const std::string& host) {
    static const std::string reserved = ".invalid";
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    if (name == reserved.substr(1)) return false;
    // Also keeps the subtraction below from wrapping around for short names.
    if (name.size() < reserved.size()) return true;
    std::string tail = name.substr(name.size() - reserved.size());
    // The cast is needed because tolower() is undefined for negative char values.
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail != reserved;
}

std::shared_ptr<ReachabilityProbe> ReachabilityProbe::create(const std::string& host) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<ReachabilityProbe>(new ReachabilityProbe(host));
}

ReachabilityProbe::ReachabilityProbe(const std::string& host) : impl_(std::make_shared<ReachabilityProbeImpl>(host)) {}

ReachabilityProbe::~ReachabilityProbe() {
    TLOG_TRACE << "~dtor~";
    impl_->stop();
}

void ReachabilityProbe::start() { impl_->start(); }

bool ReachabilityProbe::waitUntilDoneOrTimeout(long limitMs) { return impl_->waitUntilDoneOrTimeout(limitMs); }

bool ReachabilityProbe::succeeded() const { return impl_->succeeded(); }

bool ReachabilityProbe::done() const { return impl_->done(); }

void ReachabilityProbe::cancel() { impl_->stop(); }

}  // namespace telvo
