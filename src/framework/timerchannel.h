#pragma once

// The one source of delayed messages of an application: a message handed in with a delay is
// enqueued into the application's AutomataList when the delay has passed. Timers run on an io
// service of their own, apart from the workers and the network channels.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/channel.h"

namespace telvo {
class TelvoIoService;
}
class AutomataList;
class Message;
class TimerChannel;

// One armed timer. Dropping the caller's handle never cancels the timer; the pending set and the
// outstanding wait keep it.
class TimerHandle : public boost::enable_shared_from_this<TimerHandle> {
public:
    explicit TimerHandle(std::shared_ptr<telvo::TelvoIoService> service);
    ~TimerHandle();
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;

    // Starts the wait; its completion calls channel->sendMessage(error, message, this handle).
    void async_wait(const boost::shared_ptr<TimerChannel>& channel, const boost::shared_ptr<Message>& message);
    // Cancels the outstanding wait; the number of waits cancelled (0 or 1).
    std::size_t cancel();
    bool armed() const;

private:
    friend class TimerChannel;
    void expiresAfterMs(int delayMs);
    void completed();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TimerChannel : public Channel, public boost::enable_shared_from_this<TimerChannel> {
public:
    // Starts the io service with `workers` threads (the configured timerWorkers when negative).
    explicit TimerChannel(std::shared_ptr<AutomataList> list, int workers = -1);
    ~TimerChannel() override;

    bool initialise(int& reason) override;
    bool run() override;
    // Cancels the pending timers and stops the io service; timers armed later never expire.
    void close() override;
    void stop() override;
    std::string getName() const override;
    bool runsOnThisThread() const override;

    // Empty once the channel is stopped. A delay of 0 or less fires at once, on a timer thread.
    boost::shared_ptr<TimerHandle> registerTimedMessage(int delayMs, const boost::shared_ptr<Message>& message);
    std::size_t cancel(const boost::shared_ptr<TimerHandle>& handle);
    void stopAllPendingTimers();
    // The expiry handler of every wait.
    void sendMessage(const boost::system::error_code& error, const boost::shared_ptr<Message>& message,
                     const boost::shared_ptr<TimerHandle>& handle);

    size_t pendingCount() const;
    bool isStopped() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<telvo::TelvoIoService> ioService_;
    std::shared_ptr<AutomataList> automataList_;
    std::set<boost::shared_ptr<TimerHandle>> pending_;
    bool stopped_ = false;
};
