// Stop and start of the log core are process-wide, so they have an executable of their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"

TELVO_LOG_MODULE(FRAMING);

namespace telvo {
namespace {

TEST(LogLifecycle, StopSilencesEveryHandleAndStartRestoresDefaults) {
    LogHandle config(nullptr, 0, Log::CONFIG);
    LogHandle app(nullptr, 0, Log::APP);
    Log::enableString("*.trace", __FILE__, __LINE__);
    ASSERT_NE(app.handle(), nullptr);

    LogHandle::stop();
    EXPECT_EQ(app.handle(), nullptr);
    EXPECT_EQ(TELVO_LOG_HANDLE_NAME.handle(), nullptr);
    EXPECT_FALSE(app.enable(LogMask::info, __FILE__, __LINE__));
    EXPECT_FALSE(Log::enabled(Log::APP, LogMask::error));
    TLOG(LogMask::error) << "dropped";  // must be a no-op, not a crash

    LogHandle::start();
    ASSERT_NE(app.handle(), nullptr);
    EXPECT_EQ(config.handle()->get(), 271u);
    EXPECT_EQ(app.handle()->get(), 263u);
    LogHandle::start();  // a running core is kept
    EXPECT_EQ(app.handle()->get(), 263u);
}

TEST(LogLifecycle, EntriesBeforeTheFirstOutputAreWrittenInOrder) {
    LogHandle::stop();
    LogHandle::start();
    TLOG(LogMask::error) << "first";
    TLOG(LogMask::error) << "second";
    // The first output activated gets the backlog (a plain output: the test capture refuses it).
    auto output = std::make_shared<test::CapturingOutput>();
    TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    ASSERT_TRUE(TELVO_LOG_HANDLE_NAME.install(output, true, __FILE__, __LINE__));
    TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    std::vector<std::string> ours;
    for (const std::string& l : output->lines()) {
        if (l.find("first") != std::string::npos || l.find("second") != std::string::npos) ours.push_back(l);
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_NE(ours[0].find("first"), std::string::npos);
    EXPECT_NE(ours[1].find("second"), std::string::npos);
    // The installation itself is announced after the backlog.
    EXPECT_TRUE(output->contains("Log Adapter [0,capture] installed to "));
    EXPECT_TRUE(TELVO_LOG_HANDLE_NAME.uninstall(output.get(), __FILE__, __LINE__));
}

// A test's capture holds only what was logged while it lived: an earlier test's lines, kept by a
// back end that no output had activated yet, go elsewhere.
TEST(LogLifecycle, ACaptureGetsNoLineLoggedBeforeIt) {
    LogHandle::stop();
    LogHandle::start();
    TLOG(LogMask::error) << "an earlier test's line";
    test::ScopedCapture capture;
    TLOG(LogMask::error) << "this test's line";
    EXPECT_FALSE(capture->contains("an earlier test's line"));
    EXPECT_TRUE(capture->contains("this test's line"));
}

}  // namespace
}  // namespace telvo
