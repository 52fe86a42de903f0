#include "util/tsi_generator.h"

#include <openssl/rand.h>

#include "base/log.h"

TELVO_LOG_MODULE(CONFIG);

namespace telvo {

namespace {
constexpr uint64_t firstNumber = 1001;
}

bool TSIGeneratorImpl::init() {
    std::lock_guard<std::mutex> guard(lock_);
    return seedLocked();
}

bool TSIGeneratorImpl::seedLocked() {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1) {
        TLOG_ERROR << "Could not seed the session identifier counter: random source failed";
        return false;
    }
    counter_ = seed;
    seeded_ = true;
    return true;
}

void TSIGeneratorImpl::iIncrementTSI() {
    // Below 1000, or about to wrap to 0: start again at 1001.
    if (counter_ < firstNumber - 1 || counter_ == UINT64_MAX) {
        counter_ = firstNumber;
    } else {
        ++counter_;
    }
}

uint64_t TSIGeneratorImpl::nextController() {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbers that could be guessed must not be handed out: seed now, or give none.
    if (!seeded_ && !seedLocked()) return 0;
    iIncrementTSI();
    return counter_;
}

TSIgenerator* TSIgenerator::instance() {
    static std::mutex mutex_;
    static std::unique_ptr<TSIgenerator> inst;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!inst) {
        inst.reset(new TSIgenerator());
        inst->init();
    }
    return inst.get();
}

}  // namespace telvo
