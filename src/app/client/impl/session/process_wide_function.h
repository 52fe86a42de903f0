#pragma once

// A function that the library registers once at start (tests: their own), read by any thread.

#include <mutex>

namespace telvo {

template <typename Function>
class ProcessWideFunction {
public:
    void set(Function function) {
        std::lock_guard<std::mutex> lock(mutex_);
        function_ = std::move(function);
    }
    // A copy, so that a call runs without the lock.
    Function get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return function_;
    }

private:
    mutable std::mutex mutex_;
    Function function_;
};

}  // namespace telvo
