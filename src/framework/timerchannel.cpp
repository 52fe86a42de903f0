#include "framework/timerchannel.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <limits>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(TIMER);

struct TimerHandle::Impl {
    explicit Impl(std::shared_ptr<telvo::TelvoIoService> s) : service(std::move(s)), timer(service->getIoService()) {}
    // Keeps the io service alive for as long as the timer object exists.
    std::shared_ptr<telvo::TelvoIoService> service;
    // Cancels may come from any thread while another arms or expires the timer.
    mutable std::mutex mutex;
    boost::asio::steady_timer timer;
    bool armed = false;
};

TimerHandle::TimerHandle(std::shared_ptr<telvo::TelvoIoService> service) : impl_(new Impl(std::move(service))) {}

TimerHandle::~TimerHandle() = default;

void TimerHandle::expiresAfterMs(int delayMs) {
    using clock = boost::asio::steady_timer::clock_type;
    const clock::time_point now = clock::now();
    const auto delay = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(delayMs));
    clock::time_point at;
    if (delay > clock::duration::zero() && now > clock::time_point::max() - delay) {
        at = clock::time_point::max();
    } else if (delay < clock::duration::zero() && now < clock::time_point::min() - delay) {
        at = clock::time_point::min();
    } else {
        at = now + delay;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->timer.expires_at(at);
}

void TimerHandle::async_wait(const boost::shared_ptr<TimerChannel>& channel, const boost::shared_ptr<Message>& message) {
    // The wait keeps the handle and the message, but not the channel: the channel owns the io
    // service whose queue holds the wait, and a strong reference would keep both alive forever.
    boost::weak_ptr<TimerChannel> weakChannel(channel);
    boost::shared_ptr<TimerHandle> self = shared_from_this();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->armed = true;
    impl_->timer.async_wait([weakChannel, message, self](const boost::system::error_code& error) {
        self->completed();
        if (boost::shared_ptr<TimerChannel> channel = weakChannel.lock()) channel->sendMessage(error, message, self);
    });
}

void TimerHandle::completed() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->armed = false;
}

std::size_t TimerHandle::cancel() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->armed) return 0;
    const std::size_t cancelled = impl_->timer.cancel();
    impl_->armed = false;
    return cancelled;
}

bool TimerHandle::armed() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->armed;
}

namespace {

int configuredTimerWorkers() { return telvo::Configuration::instance->timerWorkers(false); }

}  // namespace

TimerChannel::TimerChannel(std::shared_ptr<AutomataList> list, int workers)
    : ioService_(std::make_shared<telvo::TelvoIoService>("TimerChannel io service")), automataList_(std::move(list)) {
    const int count = workers < 0 ? configuredTimerWorkers() : workers;
    ioService_->start(count > 0 ? static_cast<unsigned>(count) : 1u);
}

// Released inside one of its own expiry handlers, the channel leaves the joining of its timer
// thread to the io service, which is then released from another thread.
TimerChannel::~TimerChannel() { TimerChannel::stop(); }

bool TimerChannel::initialise(int& reason) {
    reason = 0;
    return true;
}

bool TimerChannel::run() { return true; }

void TimerChannel::close() {
    // Stopping the io service lets every outstanding wait run to its end: cancel them first.
    stopAllPendingTimers();
    ioService_->stop();
}

bool TimerChannel::runsOnThisThread() const { return ioService_->runningInThisThread(); }

void TimerChannel::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    close();
}

std::string TimerChannel::getName() const { return "TimerChannel"; }

boost::shared_ptr<TimerHandle> TimerChannel::registerTimedMessage(int delayMs,
                                                                  const boost::shared_ptr<Message>& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return boost::shared_ptr<TimerHandle>();
    boost::shared_ptr<TimerHandle> handle(new TimerHandle(ioService_));
    handle->expiresAfterMs(delayMs);
    pending_.insert(handle);
    handle->async_wait(shared_from_this(), message);
    return handle;
}

std::size_t TimerChannel::cancel(const boost::shared_ptr<TimerHandle>& handle) {
    return handle ? handle->cancel() : 0;
}

void TimerChannel::stopAllPendingTimers() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& handle : pending_) handle->cancel();
}

void TimerChannel::sendMessage(const boost::system::error_code& error, const boost::shared_ptr<Message>& message,
                               const boost::shared_ptr<TimerHandle>& handle) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(handle);
        // A wait that expired just before stop() cancelled it would otherwise still deliver.
        if (stopped_) return;
    }
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
        TLOG_WARN << "Very strange - boost timer returned an error: " << error.category().name() << ":"
                  << error.value();
    }
    if (!message) return;
    TLOG_DEBUG << "Enqueue Message: Timer " << *message;
    automataList_->sendMessage(message);
}

size_t TimerChannel::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

bool TimerChannel::isStopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}
