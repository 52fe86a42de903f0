/*
 * Keeps log lines in memory so that a test can search them, registering with a LogHandle on
 * construction and unregistering on destruction. One mutex guards the lines, since print() may run
 * on a different thread from the test.
 */
#pragma once

// Collects the log lines written while it exists, synchronously.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_output.h"

namespace telvo {
namespace test {

class LogCapture : public LogOutput {
public:
    explicit LogCapture(LogHandle& handle) : LogOutput("test-capture", false), handle_(handle) {
        handle_.useUnbufferedLog();
        handle_.install(this, true, __FILE__, __LINE__);
    }
    // The handle is held by reference and used here, so it must outlive this object.
    ~LogCapture() override { handle_.uninstall(this, __FILE__, __LINE__); }

    void print(LogMask::log_t, std::chrono::system_clock::time_point, const std::string& prefix,
               const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Prefix and text are joined without a separator, so a search can match across the two.
        lines_.push_back(prefix + text);
    }

    bool contains(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    LogHandle& handle_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace test
}  // namespace telvo
