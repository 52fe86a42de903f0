// Spraying toward a device behind a symmetric NAT: bursts of probes to random ports of the
// device's global address. The whole test process moves into a network namespace of its own, so
// the random ports hit nothing but this test; a redirect rule there hands every datagram for the
// device's global address to the device stand-in, which reads the port each probe was sent to
// from the probe's first endpoint.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "comm/framing/rendezvous.h"
#include "comm/framing/rendezvous_stats.h"
#include "framework/telvo_udp_socket.h"
#include "support/shell.h"
#include "unit/framework/framework_support.h"
#include "unit/framing_xcv/rendezvous_device.h"
#include "unit/framing_xcv/xcv_test_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {
namespace {

using Udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTsiSP = 0x0BADCAFE;
const char* const kGlobalAddress = "127.0.0.2";

std::string skipReason;

// Before any thread exists: every thread and socket made later lives in the new namespace.
class PrivateNetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) {
            skipReason = "network namespaces need root";
        } else if (::unshare(CLONE_NEWNET) != 0) {
            skipReason = "cannot make a network namespace here (unshare failed)";
        } else if (testsupport::run("ip link set lo up") != 0) {
            skipReason = "cannot bring up loopback in the namespace";
        } else if (testsupport::run("iptables -t nat -L OUTPUT") != 0) {
            skipReason = "iptables NAT is not available here";
        }
        loadConfiguration({"rendezvousTimeout=3000"});
        LogHandle(nullptr, 0, Log::LOG).useUnbufferedLog();
    }
    void TearDown() override { TelvoIoServiceSingleton::cleanup(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

TEST(RendezvousSpray, SymmetricDeviceGetsBurstsToRandomPortsUntilTheConclusion) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    RendezvousDevice device(kTsiSP);
    const uint16_t devicePort = device.endpoint().port();
    ASSERT_EQ(0, testsupport::run(std::string("iptables -t nat -A OUTPUT -p udp -d ") + kGlobalAddress +
                                  " -j REDIRECT --to-ports " + std::to_string(devicePort)));
    const Udp::endpoint global(boost::asio::ip::make_address_v4(kGlobalAddress), devicePort);

    auto main = std::make_shared<telvo::udp::socket>(TelvoIoServiceSingleton::instancePtr());
    boost::system::error_code ec;
    main->open_ipv4(ec);
    ASSERT_FALSE(ec);
    main->bind_port(0, ec);
    ASSERT_FALSE(ec);

    std::mutex mutex;
    std::condition_variable cond;
    int completions = 0;
    boost::system::error_code result;
    auto rendezvous = std::make_shared<Rendezvous>("spray", kTsiSP);
    const auto started = Clock::now();
    rendezvous->asyncConnect(main, IPXdata(), IPXdata(Udp::endpoint(), global, Rendezvous::symmetricNat),
                             [&](const boost::system::error_code& e) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 ++completions;
                                 result = e;
                                 cond.notify_all();
                             });
    EXPECT_EQ(1, rendezvous->stats()->rendezvousType);

    // Three bursts and more: probes sent to ports other than the device's own.
    auto randomProbes = [&](const std::vector<SeenPacket>& seen) {
        std::vector<uint16_t> ports;
        for (const auto& p : seen)
            if (p.step == 0 && p.first && p.first->port() != devicePort) ports.push_back(p.first->port());
        return ports;
    };
    ASSERT_TRUE(device.waitFor([&](const std::vector<SeenPacket>& s) { return randomProbes(s).size() >= 30; }));
    const auto ports = randomProbes(device.seen());
    for (uint16_t port : ports) {
        EXPECT_GE(port, Rendezvous::lowestRandomPort);
        EXPECT_LE(port, Rendezvous::highestRandomPort);
    }
    // Drawn at random: thirty probes do not share a handful of ports.
    EXPECT_GT(std::set<uint16_t>(ports.begin(), ports.end()).size(), 20u);
    for (const auto& p : device.seen()) EXPECT_EQ(global.address(), p.first->address());

    // A stranger on the device's global address, on a port no burst can have probed (above the
    // random range), answers first; then the device answers: the device wins, the stranger hears
    // nothing, and the bursts stop.
    const SeenPacket probe = device.seen().front();
    RendezvousDevice stranger(kTsiSP, Udp::endpoint(global.address(), 65534));
    static_assert(65534 > Rendezvous::highestRandomPort, "the stranger's port must lie outside the bursts' range");
    stranger.sendStep(1, probe.sender);
    device.sendStep(1, probe.sender);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return completions > 0; }));
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(global.address(), rendezvous->peerEndpoint().address());
    EXPECT_NE(65534, rendezvous->peerEndpoint().port());
    EXPECT_TRUE(stranger.seen().empty());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const int opened = rendezvous->stats()->portsOpened;
    EXPECT_EQ(0, opened % 10);
    // 10 every 50 ms from 5 ms on, never faster.
    EXPECT_LE(opened, 10 * (elapsed / 50 + 1));
    EXPECT_TRUE(main->is_open());
    // A burst still queued when the rendezvous concluded sends nothing.
    drainSharedIoService();
    EXPECT_EQ(opened, rendezvous->stats()->portsOpened);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(1, completions);
}

}  // namespace
}  // namespace telvo::test
