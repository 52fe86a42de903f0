#pragma once

// The impairment of one direction of a link: a rate limit with a drop-tail queue, one-way delay,
// jitter, random loss, reordering and duplication, all drawn from a seeded generator so that a
// run can be repeated.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace telvo::tunbridge {

struct Impairment {
    uint64_t rateBitsPerSecond = 0;  // 0: no rate limit
    uint32_t queueBytes = 64 * 1024;  // waiting for the link; more is dropped at the tail
    uint32_t delayUs = 0;
    uint32_t jitterUs = 0;           // added uniformly in [0, jitter]
    double loss = 0;                 // probabilities in [0, 1]
    double reorder = 0;              // such a packet is held back by `reorderUs` more
    uint32_t reorderUs = 0;
    double duplicate = 0;
};

// Decides, for each packet of one direction, when (and how often) it leaves the bridge.
class Direction {
public:
    Direction(const Impairment& impairment, uint64_t seed) : impairment_(impairment), random_(seed) {}

    // Delivery times (microseconds, same clock as `nowUs`) of the packet's copies: none when it is
    // lost or dropped at the queue's tail, two when duplicated.
    std::vector<uint64_t> schedule(uint64_t nowUs, std::size_t bytes);

    uint64_t dropped() const { return dropped_; }
    uint64_t lost() const { return lost_; }

private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    Impairment impairment_;
    std::mt19937_64 random_;
    uint64_t linkFreeUs_ = 0;
    uint64_t dropped_ = 0;
    uint64_t lost_ = 0;
};

// "name=value,..." with rate (kbit/s), queue (bytes), delay, jitter, reorder-delay (ms),
// loss, reorder, duplicate (percent); false on an unknown name or a bad value.
bool parseImpairment(const std::string& text, Impairment& out);

}  // namespace telvo::tunbridge
