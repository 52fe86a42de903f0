#pragma once

// A point in time of the steady clock, handed to idle tests and garbage collection.

#include <chrono>
#include <cstdint>

namespace telvo {

class TelvoTimer {
public:
    using clock = std::chrono::steady_clock;

    TelvoTimer() : at_(clock::now()) {}
    explicit TelvoTimer(clock::time_point at) : at_(at) {}

    clock::time_point timePoint() const { return at_; }
    // Nanoseconds since the clock's epoch; lets the time be kept in an atomic integer.
    int64_t nanos() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at_.time_since_epoch()).count();
    }
    static TelvoTimer fromNanos(int64_t nanos) {
        return TelvoTimer(clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(nanos))));
    }

private:
    clock::time_point at_;
};

}  // namespace telvo
