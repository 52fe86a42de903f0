#pragma once

// A log output that keeps every line it receives, for tests that check what was logged.

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_output.h"

namespace telvo::test {

class CapturingOutput : public LogOutput {
public:
    explicit CapturingOutput(const std::string& name = "capture") : LogOutput(name, true) {}

    void print(LogMask::log_t level, std::chrono::system_clock::time_point, const std::string& stamp,
               const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(stamp + text);
        levels_.push_back(level);
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<LogMask::log_t> levels() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return levels_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        levels_.clear();
    }
    // Number of lines that contain `needle`.
    size_t count(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(needle) != std::string::npos;
        }));
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<LogMask::log_t> levels_;
};

// Installs a capturing output for the lifetime of the object (the back end owns it while installed).
// It receives the lines logged from its construction on, none logged before.
class ScopedCapture {
public:
    ScopedCapture() : handle_(nullptr, 0, Log::LOG), output_(new CapturingOutput()) {
        // Synchronous writing: lines are written on the logging threads, not some time later by
        // the log thread.
        handle_.useUnbufferedLog();
        // Until the first output is activated, the back end keeps what is logged and writes it to
        // the outputs at the activation: activated here first, those lines (an earlier test's,
        // say) go out to the outputs already installed, not to this capture.
        handle_.install(std::shared_ptr<LogOutput>(), true, __FILE__, __LINE__);
        handle_.install(output_, true, __FILE__, __LINE__);
    }
    ~ScopedCapture() {
        if (handle_.uninstall(output_, __FILE__, __LINE__)) delete output_;
    }
    // Every access first waits for the lines logged before it: a statement that finds another
    // thread writing (a handler of an earlier test, say) returns before its line is out.
    CapturingOutput& operator*() {
        handle_.useUnbufferedLog();
        return *output_;
    }
    CapturingOutput* operator->() {
        handle_.useUnbufferedLog();
        return output_;
    }

private:
    LogHandle handle_;
    CapturingOutput* output_;
};

// Every level of the given modules while the object lives; the default levels afterwards.
class ScopedAllLevels {
public:
    ScopedAllLevels(std::initializer_list<Log::module_t> modules) : modules_(modules) {
        for (auto m : modules_) Log::enableEnum(m, LogMask::all, __FILE__, __LINE__);
    }
    ~ScopedAllLevels() {
        for (auto m : modules_) {
            Log::disableEnum(m, LogMask::all, __FILE__, __LINE__);
            Log::enableEnum(m, LogMask::fatal | LogMask::error | LogMask::warn | LogMask::info, __FILE__, __LINE__);
        }
    }
    ScopedAllLevels(const ScopedAllLevels&) = delete;
    ScopedAllLevels& operator=(const ScopedAllLevels&) = delete;

private:
    std::vector<Log::module_t> modules_;
};

}  // namespace telvo::test
