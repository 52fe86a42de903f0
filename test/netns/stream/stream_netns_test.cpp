// Data crosses a rate-limited, delayed, lossy, reordering and duplicating link intact, with
// kernel TCP and with the stream, each way. No speed is asserted.
#include "peers/tunbridge/impaired_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace telvo::tunbridge;

namespace {

// 20 Mbit/s, 5 ms each way with 1 ms jitter, 2 % loss, 2 % reordered by 3 ms, 1 % duplicated.
const char* const impairment = "rate=20000,queue=60000,delay=5,jitter=1,loss=2,reorder=2,reorder-delay=3,duplicate=1";
constexpr uint64_t transferBytes = 512 * 1024;

class ImpairedTransfer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string whyNot;
        link = ImpairedLink::create(impairment, impairment, 20261217, whyNot);
        if (!link) GTEST_SKIP() << "impaired link unavailable: " << whyNot;
    }
    std::unique_ptr<ImpairedLink> link;
};

}  // namespace

TEST_P(ImpairedTransfer, KernelTcpArrivesIntact) {
    TransferResult r = tcpTransfer(*link, transferBytes, GetParam());
    EXPECT_TRUE(r.intact) << r.failure;
}

TEST_P(ImpairedTransfer, StreamArrivesIntact) {
    TransferResult r = streamTransfer(*link, transferBytes, GetParam());
    EXPECT_TRUE(r.intact) << r.failure;
}

INSTANTIATE_TEST_SUITE_P(EachWay, ImpairedTransfer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "AtoB" : "BtoA"; });

// The flow that the fair-share benchmark runs beside the stream carries data on a link whose
// round trip (300 ms) is longer than its sender's short send time-out.
TEST(TcpFlowTest, StartsOverALongRoundTrip) {
    std::string whyNot;
    auto link = ImpairedLink::create("rate=10000,queue=100000,delay=150", "rate=10000,queue=100000,delay=150",
                                     20261218, whyNot);
    if (!link) GTEST_SKIP() << "impaired link unavailable: " << whyNot;
    TcpFlow flow(*link, true, 5004);
    ASSERT_TRUE(flow.listening());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flow.received() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(flow.received(), 0u);
}
