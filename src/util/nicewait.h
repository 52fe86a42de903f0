#pragma once

// A polling wait with a deadline and growing pauses:
//
//   NiceWait wait(500);
//   while (!condition()) { if (wait.timeOut()) return false; }
//
// Pauses by call: 0, 0, 2, 2, 4, 4, then 8 ms, never longer than the time left. The pause is an
// interruption point of Boost.Thread.

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace telvo {

class NiceWait {
public:
    using Clock = std::chrono::steady_clock;

    explicit NiceWait(uint32_t milliseconds);

    // A new deadline from now; the pause schedule carries on where it was.
    void extend(uint32_t milliseconds);
    // Milliseconds since construction.
    int64_t timePassed() const;
    // True once the deadline has passed; otherwise pauses and returns false.
    bool timeOut() const;

    uint32_t counter() const { return counter_; }
    Clock::time_point start() const { return start_; }
    Clock::time_point deadline() const { return deadline_; }

private:
    mutable uint32_t counter_;
    Clock::time_point start_;
    Clock::time_point deadline_;
};

// "(counter,start-deadline)", the time points in whole milliseconds of the steady clock.
std::ostream& operator<<(std::ostream& os, const NiceWait& wait);

}  // namespace telvo
