/*
 * Items enter at the back in push() and leave at the front through internal_cleanup_pop(), which
 * the blocking, timed and non-waiting pops share. One mutex guards the items, and one condition
 * variable wakes consumers on a push or a stop. Each queue carries a statistics record that the
 * queue updates as it works and that diagnostics read from other threads. Stopping is permanent:
 * it ends waiting, but neither discards items nor refuses new ones.
 */
#pragma once

// The one blocking first-in first-out queue between threads. Every queue has a name and a
// statistics record in a process-wide registry, so diagnostics can show how busy each queue is.
// After stop() consumers still receive what is left and then get nothing instead of blocking.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

namespace Json {
class Value;
}

namespace telvo {

class LogHandle;

// The two questions a waiting consumer asks at each wake-up: has the queue stopped, and is there
// still nothing to take.
class concurrent_queue_predicate {
public:
    virtual ~concurrent_queue_predicate() = default;
    virtual bool stopped() const = 0;
    // Reads the container without locking, so the caller must already hold the queue's mutex.
    virtual bool no_guarded_empty() const = 0;
};

template <class T>
class concurrent_queue_interface {
public:
    virtual ~concurrent_queue_interface() = default;
    virtual void addToName(std::string suffix) = 0;
    virtual unsigned size() const = 0;
    // Takes a copy of the item, so T must be copyable; the pops move it out again.
    virtual void push(const T& item) = 0;
    virtual bool empty() const = 0;
    virtual void clear() = 0;
    virtual bool try_pop(T& out, unsigned timeoutMs) = 0;
    // Takes the front item if there is one and never waits, whether or not the queue has stopped.
    virtual bool cleanup_pop(T& out) = 0;
    virtual bool pop(T& out) = 0;
    // Unlike pop(), needs no T made beforehand; an empty optional means the queue is stopped and
    // drained.
    virtual std::optional<T> pop_move() = 0;
    virtual bool stopped() const = 0;
    virtual void stop() = 0;
};

// Statistics of one queue; registered in the process-wide registry for its whole life.
class concurrent_queue_perfdata {
public:
    explicit concurrent_queue_perfdata(const std::string& name);
    ~concurrent_queue_perfdata();
    concurrent_queue_perfdata(const concurrent_queue_perfdata&) = delete;
    concurrent_queue_perfdata& operator=(const concurrent_queue_perfdata&) = delete;

    void add_to_name(const std::string& suffix);
    std::string name() const;
    // Relaxed order is enough for these counters: they are only displayed, and no other data is
    // published through them.
    void queue_will_be_suspended() { suspensions_.fetch_add(1, std::memory_order_relaxed); }
    void queue_will_notify_one() { notifyCount_.fetch_add(1, std::memory_order_relaxed); }
    // Holds the size after the latest push or pop, not the highest one reached: two pushes and a
    // pop leave 1.
    void set_watermark(uint32_t size) { watermark_.store(size, std::memory_order_relaxed); }
    // Leaves the watermark alone, as it is a level and not a running count.
    void reset_suspendedcount() {
        suspensions_.store(0, std::memory_order_relaxed);
        notifyCount_.store(0, std::memory_order_relaxed);
    }
    uint32_t suspensions() const { return suspensions_.load(std::memory_order_relaxed); }
    uint32_t notifyCount() const { return notifyCount_.load(std::memory_order_relaxed); }
    uint32_t watermark() const { return watermark_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex nameMutex_;  // a rename may race with a registry dump
    std::string name_;
    std::atomic<uint32_t> suspensions_{0};
    std::atomic<uint32_t> watermark_{0};
    std::atomic<uint32_t> notifyCount_{0};
};

namespace queue_detail {
// The queue's own log lines, written through the owner's log handle (module DEFAULT without one).
void logStopped(const LogHandle* owner);
void logLock(const LogHandle* owner);
}  // namespace queue_detail

template <class T>
class concurrent_queue_boost : public concurrent_queue_interface<T>, public concurrent_queue_predicate {
public:
    // Building perf_ registers the queue. The owner handle is kept as a plain pointer, so it must
    // outlive the queue.
    explicit concurrent_queue_boost(const std::string& name, const LogHandle* owner = nullptr)
        : perf_(name), owner_(owner) {}
    ~concurrent_queue_boost() override = default;
    concurrent_queue_boost(const concurrent_queue_boost&) = delete;
    concurrent_queue_boost& operator=(const concurrent_queue_boost&) = delete;

    void addToName(std::string suffix) override { perf_.add_to_name(suffix); }

    // A snapshot: other threads may change the size before the caller uses it.
    unsigned size() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>(items_.size());
    }

    bool empty() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }

    // Does not look at the stop flag, so an item pushed after stop() is still queued and a later
    // pop can take it.
    void push(const T& item) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
            perf_.set_watermark(static_cast<uint32_t>(items_.size()));
        }
        // Counts one per push, whether or not a consumer was waiting.
        perf_.queue_will_notify_one();
        // Signalled after the lock is released, so the woken consumer does not run straight into a
        // held mutex.
        cond_.notify_one();
    }

    void clear() override {
        // Declared before the lock and therefore destroyed after it is released: the items'
        // destructors run outside the mutex and may use the queue.
        std::deque<T> gone;
        std::lock_guard<std::mutex> lock(mutex_);
        items_.swap(gone);
    }

    bool pop(T& out) override {
        std::optional<T> item = pop_move();
        // The caller's object is left untouched when there is nothing to return.
        if (!item) return false;
        out = std::move(*item);
        return true;
    }

    std::optional<T> pop_move() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) return internal_cleanup_pop();
        if (items_.empty()) {
            // Counted once per call that finds the queue empty, however often the wait wakes up.
            perf_.queue_will_be_suspended();
            try {
                // The predicate runs with the lock held and is tested again after each wake-up,
                // since another consumer may have taken the item first.
                cond_.wait(lock, [this] { return stopped() || !no_guarded_empty(); });
            } catch (const std::system_error&) {
                return internal_cleanup_pop();
            }
            if (stopped_) return internal_cleanup_pop();
        }
        // The lock has been held since the queue was seen to be non-empty, so this returns an
        // item.
        return internal_cleanup_pop();
    }

    bool try_pop(T& out, unsigned timeoutMs) override {
        queue_detail::logLock(owner_);
        std::unique_lock<std::mutex> lock(mutex_);
        // A stopped and empty queue gives false here at once instead of using up the timeout.
        if (stopped_ || !items_.empty()) return takeFront(out);
        // A timeout of 0 makes the call a plain poll.
        if (timeoutMs == 0) return false;
        queue_detail::logLock(owner_);
        // Fixed once before waiting, so wake-ups that bring no item do not extend the timeout, and
        // steady_clock is not affected by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        try {
            if (!cond_.wait_until(lock, deadline, [this] { return stopped() || !no_guarded_empty(); })) {
                return false;
            }
        } catch (...) {
            return false;
        }
        if (stopped_) return false;  // the item stays queued for the next pop
        return takeFront(out);
    }

    bool cleanup_pop(T& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return takeFront(out);
    }

    // Caller holds the lock.
    std::optional<T> internal_cleanup_pop() {
        if (items_.empty()) return std::nullopt;
        // Moved out first, because pop_front() destroys the element.
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        perf_.set_watermark(static_cast<uint32_t>(items_.size()));
        return item;
    }

    // Atomic so that it can be asked without the mutex; the consumers also read it while holding
    // the lock.
    bool stopped() const override { return stopped_.load(std::memory_order_acquire); }
    bool no_guarded_empty() const override { return items_.empty(); }

    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex: otherwise a consumer that had just tested its predicate could
            // miss the wake-up and sleep on.
            stopped_.store(true, std::memory_order_release);
            queue_detail::logStopped(owner_);
        }
        // Wakes all consumers, since each one has to notice the stop; notify_one would leave the
        // others blocked.
        cond_.notify_all();
    }

    const concurrent_queue_perfdata& perfdata() const { return perf_; }

private:
    bool takeFront(T& out) {
        std::optional<T> item = internal_cleanup_pop();
        if (!item) return false;
        out = std::move(*item);
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<T> items_;
    std::atomic<bool> stopped_{false};
    // Declared after items_ and so destroyed before it: the queue leaves the registry before its
    // leftover items are destroyed.
    concurrent_queue_perfdata perf_;
    const LogHandle* owner_;
};

// Registry of every live queue's statistics (free functions; neutral results without a registry).
bool ConcurrentQueueRegister(concurrent_queue_perfdata* record);
void ConcurrentQueueUnregister(concurrent_queue_perfdata* record);
// Null when no queue has that name; otherwise valid only while that queue exists.
const concurrent_queue_perfdata* ConcurrentQueueLookupPerfData(const std::string& name);
void ConcurrentQueueResetSuspendendCounts();
std::ostream& ConcurrentQueuePrintStats(std::ostream& out);
Json::Value ConcurrentQueuePrintCacheDumpAsJson();

// Tag for writing the registry into a log line.
struct TelvoConcurrentQueueCachePrint {};
std::ostream& operator<<(std::ostream& out, const TelvoConcurrentQueueCachePrint&);

// Exit reporter: reports still registered queues as leaks and ends the registry.
class InitTelvoConcurrentQueueStats {
public:
    InitTelvoConcurrentQueueStats() = default;
    // Ends the registry for the whole process, so the object should outlive the queues that are
    // meant to be counted.
    ~InitTelvoConcurrentQueueStats();
};

}  // namespace telvo
