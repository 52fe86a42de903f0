// Stop and start of the log core are process-wide, so they have an executable of their own.
#include <gtest/gtest.h>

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
    test::ScopedCapture capture;
    std::vector<std::string> ours;
    for (const std::string& l : capture->lines()) {
        if (l.find("first") != std::string::npos || l.find("second") != std::string::npos) ours.push_back(l);
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_NE(ours[0].find("first"), std::string::npos);
    EXPECT_NE(ours[1].find("second"), std::string::npos);
    // The installation itself is announced after the backlog.
    EXPECT_TRUE(capture->contains("Log Adapter [0,capture] installed to "));
}

}  // namespace
}  // namespace telvo
