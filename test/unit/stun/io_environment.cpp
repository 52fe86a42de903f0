// Test programs that use the shared io service without the C interface's teardown stop it before exit,
// so that its worker threads end (their per-thread random state freed, the handlers still queued there
// run or dropped) before the leak check and OpenSSL's exit handler run.
#include <gtest/gtest.h>

#include "util/topic/telvo_io_service.h"

namespace {
class IoServiceEnvironment : public ::testing::Environment {
public:
    void TearDown() override { telvo::TelvoIoServiceSingleton::cleanup(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new IoServiceEnvironment);
}  // namespace
