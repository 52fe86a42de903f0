#pragma once

// Helpers of the local connection tests: a configuration with chosen discovery settings,
// discovery confined to loopback, and a box that waits for the one value a callback delivers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "unit/framework/framework_support.h"
#include "comm/local_connection/discovery_utility.h"
#include "util/topic/telvo_io_service.h"
#include "support/loopback_only.h"

namespace telvo::test {

// In the machine's own namespace discovery searches from loopback only: nothing is broadcast.
class LoopbackDiscoveryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        loadConfiguration({});
        telvo::test::confineDiscoveryToLoopback();
    }
    void TearDown() override {
        DiscoveryUtility::setInterfaceSource({});
        TelvoIoServiceSingleton::cleanup();
    }
};

// Collects every value a callback is given, with the time it came.
template <class T>
class Outcomes {
public:
    void operator()(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(std::move(value));
        times_.push_back(std::chrono::steady_clock::now());
        cond_.notify_all();
    }
    bool wait(std::size_t n = 1, std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return values_.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }
    T first() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.front();
    }
    std::chrono::steady_clock::time_point firstTime() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<T> values_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace telvo::test
