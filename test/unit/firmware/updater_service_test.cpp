// The update service's state as the firmware pages read it: a verdict that ends a request without
// an update stands against the reports of an update that was still running.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/client/impl/magic/firmware/firmware_updater_service.h"

namespace telvo {
namespace {

struct LateReport {
    const char* name;
    int32_t state;
    int32_t progress;
    int32_t total;
};
void PrintTo(const LateReport& c, std::ostream* os) { *os << c.name; }

class ForcedState : public ::testing::TestWithParam<LateReport> {};

// The page forced its verdict; a report of the earlier update's worker arrives afterwards.
TEST_P(ForcedState, StandsAgainstALateReportOfTheEarlierUpdate) {
    const auto service = FirmwareUpdaterService::instance();
    for (const auto forced : {FirmwareUpdaterService::NO_NEWER_FIRMWARE, FirmwareUpdaterService::NO_FIRMWARE_FILE}) {
        SCOPED_TRACE(forced);
        service->forceState(forced);
        const LateReport& late = GetParam();
        service->reportProgress(late.state, late.progress, late.total);
        EXPECT_EQ(forced, service->state());
        EXPECT_EQ(0, service->progress());
        EXPECT_EQ(0, service->total());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ForcedState,
    ::testing::Values(LateReport{"transferring", FirmwareUpdaterService::TRANSFERRING, 4096, 65536},
                      LateReport{"written", FirmwareUpdaterService::WRITTEN, -1, -1},
                      LateReport{"aborted", FirmwareUpdaterService::ABORTED, -1, -1},
                      LateReport{"waiting", FirmwareUpdaterService::WAITING_FOR_DEVICE, -1, -1}),
    [](const ::testing::TestParamInfo<LateReport>& info) { return info.param.name; });

}  // namespace
}  // namespace telvo
