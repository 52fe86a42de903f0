#pragma once

// Shared by the legacy connection, rendezvous and fallback transceiver tests: the test program's
// configuration, a recorder of the error codes a completion is given, and a wait for the shared
// io service to run what was posted to it before.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "unit/framework/framework_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {

// Reads a configuration with the given lines and logs synchronously; the shared io service goes
// at the end of the program.
class SharedIoEnvironment : public ::testing::Environment {
public:
    explicit SharedIoEnvironment(std::vector<std::string> lines = {}) : lines_(std::move(lines)) {}
    void SetUp() override {
        loadConfiguration(lines_);
        LogHandle(nullptr, 0, Log::LOG).useUnbufferedLog();
    }
    void TearDown() override { TelvoIoServiceSingleton::cleanup(); }

private:
    std::vector<std::string> lines_;
};

// The handler shares the record, so a completion that comes after the test (a close on
// destruction reports "stopped") still has somewhere to go.
class ErrorCodes {
public:
    std::function<void(const boost::system::error_code&)> handler() {
        auto state = state_;
        return [state](const boost::system::error_code& ec) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->results.push_back(ec);
            state->cond.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->cond.wait_for(lock, limit, [&] { return !state_->results.empty(); });
    }
    std::vector<boost::system::error_code> results() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->results;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<boost::system::error_code> results;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline void drainSharedIoService() {
    Latch latch;
    boost::asio::post(TelvoIoServiceSingleton::instance(), [&] { latch.countDown(); });
    ASSERT_TRUE(latch.wait());
}

}  // namespace telvo::test
