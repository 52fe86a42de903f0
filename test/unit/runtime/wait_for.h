#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace telvo_test {

// Polls a condition with a deadline (for state owned by code under test that offers no signal).
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A one-shot gate that threads under test wait on.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        c_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        c_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable c_;
    bool open_ = false;
};

}  // namespace telvo_test
