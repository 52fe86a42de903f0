#pragma once

// Session identifier numbers: one process-wide counter, seeded with random bytes and never
// handing out a value below 1001.

#include <cstdint>
#include <memory>
#include <mutex>

namespace telvo {

class TSIGeneratorImpl {
public:
    // Unseeded: the first number seeds the counter from the random source.
    TSIGeneratorImpl() = default;
    // Starts from the given counter.
    explicit TSIGeneratorImpl(uint64_t counter) : counter_(counter), seeded_(true) {}

    // Seeds the counter from the random source. False, with the counter unseeded, when the source
    // fails.
    bool init();
    // 0 (never a valid number) when the counter is unseeded and the random source fails.
    uint64_t nextController();
    uint64_t nextPeer() { return nextController(); }

private:
    bool seedLocked();
    void iIncrementTSI();

    std::mutex lock_;
    uint64_t counter_ = 0;
    bool seeded_ = false;
};

class TSIgenerator {
public:
    // The process-wide generator, seeded on the first call.
    static TSIgenerator* instance();

    bool init() { return impl_->init(); }
    // 0 (never a valid number) when the random source could not seed the counter.
    uint64_t nextPeer() { return impl_->nextPeer(); }
    uint64_t nextController() { return impl_->nextController(); }

private:
    TSIgenerator() : impl_(std::make_unique<TSIGeneratorImpl>()) {}
    std::unique_ptr<TSIGeneratorImpl> impl_;
};

}  // namespace telvo
