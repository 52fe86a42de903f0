// The discovery engine and its front ends against the simulated device on loopback, with short
// timeouts set in the configuration.
#include <gtest/gtest.h>

#include <thread>

#include "comm/framing/telvo_error.h"
#include "comm/local_connection/discovery_utility.h"
#include "comm/local_connection/local_discovery.h"
#include "peers/local_device/sim_local_device.h"
#include "support/log_capture.h"
#include "unit/local_connection/local_test_support.h"

namespace telvo {
namespace {

using namespace std::chrono;
using sim::DiscoveryAnswer;
using sim::LocalDevice;
using sim::LocalDeviceOptions;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::LoopbackDiscoveryEnvironment);

DiscoveryAnswer answerFor(const std::string& id) {
    DiscoveryAnswer a;
    a.id = id;
    a.items = {{MicroInfo::LOCAL_CONNECTION, "1"}};
    return a;
}

class DiscoveryTest : public ::testing::Test {
protected:
    // The file sets only the keys it names: every test starts from the defaults of the keys
    // discovery reads.
    void configure(std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"disableLocalDiscovery=false", "localDiscoveryInterval=100",
                                     "localDiscoveryMaxRetries=5", "localDiscoveryTimeout=2000", "uDevicePort=5570"});
        test::loadConfiguration(lines);
    }
    void SetUp() override { configure({}); }
    void TearDown() override { configure({}); }

    std::shared_ptr<DiscoveryUtility> engine(const LocalDevice& device, const std::string& id) {
        return DiscoveryUtility::create(TelvoIoServiceSingleton::instance(), device.endpoint().port(), id);
    }
};

// Every device: the request goes out five times 100 ms apart, and the set comes only at the
// overall timeout, with each id once although every request was answered.
TEST_F(DiscoveryTest, AllDevicesAtTheTimeout) {
    configure({"localDiscoveryTimeout=700"});
    LocalDeviceOptions options;
    options.discoveryAnswers = {answerFor("dev-b"), answerFor("dev-a")};
    LocalDevice device(options);
    test::Outcomes<LocalDiscoveredPeers> outcome;
    auto e = engine(device, "*");
    const auto start = steady_clock::now();
    e->start([&](LocalDiscoveredPeers& found) { outcome(found); });
    ASSERT_TRUE(outcome.wait());
    EXPECT_GE(outcome.firstTime() - start, milliseconds(690));
    LocalDiscoveredPeers found = outcome.first();
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("dev-a", found.begin()->deviceId);
    EXPECT_EQ(device.endpoint().port(), found.begin()->endpoint.port());
    EXPECT_EQ(boost::asio::ip::make_address("127.0.0.1"), found.begin()->localAddress);
    EXPECT_EQ(10u, e->count());  // five requests, two answers each
    EXPECT_EQ(0u, e->numberOfSockets());

    auto requests = device.received();
    ASSERT_EQ(5u, requests.size());
    // Each interval runs from the send before it: send i leaves no earlier than i * 100 ms after
    // the first. Measured when the kernel took each in, which the load of the host does not move.
    EXPECT_LT(requests[0].at - start, milliseconds(100));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        ASSERT_NE(system_clock::time_point(), requests[i].arrived);
        const auto since = duration_cast<milliseconds>(requests[i].arrived - requests[0].arrived);
        EXPECT_GE(since, milliseconds(100 * i - 20)) << i;
        EXPECT_LT(since, milliseconds(100 * i + 250)) << i;
    }
}

// One device: the first answer with its id ends the search at once.
TEST_F(DiscoveryTest, OneDeviceAtItsFirstAnswer) {
    LocalDeviceOptions options;
    options.id = "dev-1";
    options.items[MicroInfo::LOCAL_CONNECTION_PSK] = "1";
    LocalDevice device(options);
    test::Outcomes<LocalDiscoveredPeers> outcome;
    auto e = engine(device, "dev-1");
    const auto start = steady_clock::now();
    e->start([&](LocalDiscoveredPeers& found) { outcome(found); });
    ASSERT_TRUE(outcome.wait());
    EXPECT_LT(outcome.firstTime() - start, milliseconds(1000));  // the timeout is 2000
    ASSERT_EQ(1u, outcome.first().size());
    EXPECT_TRUE(outcome.first().begin()->info.hasInfo(MicroInfo::LOCAL_CONNECTION_PSK));
    EXPECT_EQ(device.endpoint(), outcome.first().begin()->endpoint);
}

// Anyone can answer a broadcast: answers for another id, or for none, neither end a search for
// one device nor are handed to it.
TEST_F(DiscoveryTest, OneDeviceIgnoresOtherIds) {
    configure({"localDiscoveryTimeout=500"});
    DiscoveryAnswer empty = answerFor("");
    empty.idTerminated = false;
    empty.items.clear();
    LocalDeviceOptions options;
    options.discoveryAnswers = {answerFor("intruder"), empty};
    LocalDevice device(options);
    test::Outcomes<LocalDiscoveredPeers> outcome;
    auto e = engine(device, "dev-1");
    e->start([&](LocalDiscoveredPeers& found) { outcome(found); });
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.first().empty());
    EXPECT_EQ(0u, e->count());
    EXPECT_EQ(5u, device.count(0));

    LocalDeviceOptions mixed;
    mixed.discoveryAnswers = {answerFor("intruder"), answerFor("dev-1")};
    LocalDevice second(mixed);
    test::Outcomes<LocalDiscoveredPeers> found;
    engine(second, "dev-1")->start([&](LocalDiscoveredPeers& peers) { found(peers); });
    ASSERT_TRUE(found.wait());
    ASSERT_EQ(1u, found.first().size());
    EXPECT_EQ("dev-1", found.first().begin()->deviceId);
}

// One host answering with a thousand made-up devices, some with overlong ids: the set stays
// bounded, no id is longer than a request may carry, and the drops are told once. The flood is
// spread over the requests (each answered by the next 120) so that more than the cap reaches the
// engine whatever the socket's receive buffer holds and however late the engine reads: a burst
// of all 1020 after every request lost the same tail each time on a loaded host, and with it every
// answer beyond the cap.
TEST_F(DiscoveryTest, AFloodOfAnswersIsCappedAndCountedOnce) {
    configure({"localDiscoveryTimeout=1500", "localDiscoveryInterval=200", "localDiscoveryMaxRetries=5"});
    LocalDeviceOptions options;
    for (int i = 0; i < 20; ++i) options.discoveryAnswers.push_back(answerFor(std::string(300, 'a' + i % 26)));
    for (int i = 0; i < 1000; ++i) options.discoveryAnswers.push_back(answerFor("fake-" + std::to_string(i)));
    options.discoveryAnswersPerRequest = 120;
    LocalDevice device(options);
    telvo::test::ScopedCapture capture;
    test::Outcomes<LocalDiscoveredPeers> outcome;
    auto e = engine(device, "*");
    e->start([&](LocalDiscoveredPeers& found) { outcome(found); });
    ASSERT_TRUE(outcome.wait());
    const LocalDiscoveredPeers found = outcome.first();
    EXPECT_EQ(5u, device.count(0));
    EXPECT_EQ(DiscoveryUtility::maxPeersKept, found.size());
    for (const auto& peer : found) EXPECT_LE(peer.deviceId.size(), DiscoveryUtility::maxIdLength);
    EXPECT_LE(e->count(), 5u * 120u);
    EXPECT_EQ(1u, capture->count("discovery answer(s) dropped"));
}

TEST_F(DiscoveryTest, SendCountFollowsTheRetryLimit) {
    struct Case {
        int retries;
        std::size_t sends;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}};
    for (const auto& c : cases) {
        configure({"localDiscoveryTimeout=500", "localDiscoveryInterval=50",
                   "localDiscoveryMaxRetries=" + std::to_string(c.retries)});
        LocalDeviceOptions options;
        options.answerDiscovery = false;
        LocalDevice device(options);
        test::Outcomes<LocalDiscoveredPeers> outcome;
        engine(device, "*")->start([&](LocalDiscoveredPeers& found) { outcome(found); });
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(c.sends, device.count(0)) << c.retries;
    }
}

TEST_F(DiscoveryTest, DisabledSendsNothing) {
    configure({"disableLocalDiscovery=true"});
    LocalDevice device(LocalDeviceOptions{});
    test::Outcomes<LocalDiscoveredPeers> outcome;
    auto e = engine(device, "*");
    const auto start = steady_clock::now();
    e->start([&](LocalDiscoveredPeers& found) { outcome(found); });
    ASSERT_TRUE(outcome.wait());
    EXPECT_LT(outcome.firstTime() - start, milliseconds(500));
    EXPECT_TRUE(outcome.first().empty());
    EXPECT_EQ(0u, e->numberOfSockets());
    std::set<std::string> ids{"stale"};
    EXPECT_FALSE(LocalDiscovery::findAll(ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(0u, device.count(0));
}

// The completion runs outside the engine's lock: it may call back into the engine.
TEST_F(DiscoveryTest, CompletionMayCallTheEngine) {
    LocalDeviceOptions options;
    options.id = "dev-1";
    LocalDevice device(options);
    auto e = engine(device, "dev-1");
    e->cancel();  // before start: nothing
    test::Outcomes<uint32_t> outcome;
    e->start([&](LocalDiscoveredPeers&) {
        e->cancel();
        outcome(e->count());
    });
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(1u, outcome.first());
    e->cancel();
    EXPECT_EQ(1u, outcome.size());
}

TEST_F(DiscoveryTest, FindWithPortZeroReturnsAtOnce) {
    LocalDiscoveredPeers peers;
    LocalDiscoveredPeer kept;
    kept.deviceId = "kept";
    peers.insert(kept);
    EXPECT_FALSE(DiscoveryUtility::create(TelvoIoServiceSingleton::instance(), 0, "*")->find(peers));
    EXPECT_EQ(1u, peers.size());
}

TEST_F(DiscoveryTest, FindAllListsEveryId) {
    LocalDeviceOptions options;
    options.discoveryAnswers = {answerFor("dev-b"), answerFor("dev-a")};
    LocalDevice device(options);
    configure({"localDiscoveryTimeout=400", "uDevicePort=" + std::to_string(device.endpoint().port())});
    std::set<std::string> ids{"stale"};
    EXPECT_TRUE(LocalDiscovery::findAll(ids));
    EXPECT_EQ((std::set<std::string>{"dev-a", "dev-b"}), ids);
}

TEST_F(DiscoveryTest, DiscoverOneReportsTheDeviceOrNotFound) {
    configure({"localDiscoveryTimeout=400"});
    LocalDeviceOptions options;
    options.id = "dev-1";
    LocalDevice device(options);
    typedef std::pair<boost::system::error_code, LocalDiscoveredPeer> Result;
    test::Outcomes<Result> found;
    LocalDiscoverOne one("dev-1", device.endpoint().port(),
                         [&](boost::system::error_code ec, LocalDiscoveredPeer peer) { found({ec, peer}); });
    ASSERT_TRUE(found.wait());
    EXPECT_FALSE(found.first().first);
    EXPECT_EQ("dev-1", found.first().second.deviceId);

    test::Outcomes<Result> missing;
    const auto start = steady_clock::now();
    LocalDiscoverOne none("dev-2", device.endpoint().port(),
                          [&](boost::system::error_code ec, LocalDiscoveredPeer peer) { missing({ec, peer}); });
    ASSERT_TRUE(missing.wait());
    EXPECT_GE(missing.firstTime() - start, milliseconds(390));
    EXPECT_EQ(make_error_code(err_device_not_found), missing.first().first);
    EXPECT_TRUE(missing.first().second.deviceId.empty());
}

// Aborted or destroyed at once: the callback still comes once, later, never inside the call.
TEST_F(DiscoveryTest, DiscoverOneAbortedOrDestroyedReportsOnce) {
    LocalDeviceOptions options;
    options.answerDiscovery = false;
    LocalDevice device(options);
    for (bool destroy : {false, true}) {
        test::Outcomes<boost::system::error_code> outcome;
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> onCaller{false};
        auto one = std::make_unique<LocalDiscoverOne>("dev-1", device.endpoint().port(),
                                                      [&](boost::system::error_code ec, LocalDiscoveredPeer) {
                                                          if (std::this_thread::get_id() == caller) onCaller = true;
                                                          outcome(ec);
                                                      });
        if (destroy) {
            one.reset();
        } else {
            one->abort();
            one->abort();
        }
        ASSERT_TRUE(outcome.wait());
        EXPECT_FALSE(onCaller.load());
        EXPECT_EQ(make_error_code(err_device_not_found), outcome.first());
        one.reset();
        EXPECT_FALSE(outcome.wait(2, milliseconds(200)));
    }
}

}  // namespace
}  // namespace telvo
