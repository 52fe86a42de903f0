#pragma once

// When an unanswered handshake request is sent again: an interval that doubles a limited number
// of times, a random jitter on every wait and a cap on the number of retransmissions.

#include <cstdint>

namespace telvo {

class Retransmission {
public:
    Retransmission(uint32_t doublingLimit, uint32_t initialInterval, uint32_t maximum)
        : doublingLimit_(doublingLimit), initial_(initialInterval), max_(maximum) {}

    void resetRetransmit() {
        count_ = 0;
        interval_ = initial_;
    }
    uint32_t interval(uint32_t* count = nullptr) const {
        if (count != nullptr) *count = count_;
        return interval_;
    }
    // value plus up to 255/1024 of it.
    static uint32_t jitter(uint32_t value);
    // The jitter part for a given random byte; jitter() draws the byte.
    static uint32_t jitter(uint32_t value, uint8_t random);
    uint32_t jitteredInterval(uint32_t* count = nullptr) const { return jitter(interval(count)); }
    // The wait has passed: true (and the next interval) while retransmissions are left.
    bool sendAfterTimeout();

    void setRetransmission(uint32_t doublingLimit, uint32_t initialInterval, uint32_t maximum) {
        doublingLimit_ = doublingLimit;
        initial_ = initialInterval;
        max_ = maximum;
    }
    void setInitialInterval(uint32_t ms) { initial_ = ms; }
    void setMaxRetransmissions(uint32_t maximum) { max_ = maximum; }
    uint32_t doublingLimit() const { return doublingLimit_; }
    uint32_t initialInterval() const { return initial_; }
    uint32_t maxRetransmissions() const { return max_; }
    uint32_t count() const { return count_; }

private:
    uint32_t doublingLimit_;
    uint32_t initial_;
    uint32_t count_ = 0;
    uint32_t interval_ = 0;
    uint32_t max_;
};

}  // namespace telvo
