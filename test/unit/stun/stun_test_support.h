/*
 * Lets a test thread wait for callbacks that run on other threads. Outcomes hands out a handler
 * that stores each result with its arrival time under a mutex and wakes the waiters; the test
 * waits for a number of results and then copies them out. Latch does the same with a bare counter.
 */
#pragma once

// Collects the outcomes that asynchronous STUN handlers report, with bounded waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/stun/stun_utils.h"

namespace telvo::stun::test {

class Outcomes {
public:
    struct Outcome {
        boost::system::error_code ec;
        StunAnswer answer;
        std::chrono::steady_clock::time_point at;
    };

    ResponseHandler handler() {
        // The lambda holds a plain this, so the Outcomes object must outlive whatever still keeps
        // the handler.
        return [this](const boost::system::error_code& ec, const StunAnswer& answer) {
            std::lock_guard<std::mutex> lock(mutex_);
            outcomes_.push_back({ec, answer, std::chrono::steady_clock::now()});
            cv_.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return outcomes_.size() >= n; });
    }
    std::vector<Outcome> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Outcome> outcomes_;
};

// Waits for a flag set from another thread.
class Latch {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5), int n = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count is never reset, so n is a total since construction, not a number of further
        // calls to set().
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace telvo::stun::test
