// Every STUN test binary stops the shared io service before exit, so that its worker threads end
// (and their per-thread random state is freed) before the leak check runs.
#include <gtest/gtest.h>

#include "util/topic/telvo_io_service.h"

namespace {
class IoServiceEnvironment : public ::testing::Environment {
public:
    void TearDown() override { telvo::TelvoIoServiceSingleton::cleanup(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new IoServiceEnvironment);
}  // namespace
