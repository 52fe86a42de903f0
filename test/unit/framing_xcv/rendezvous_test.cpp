// The rendezvous on loopback against a device stand-in: every step, the echo, conclusion on the
// main or an extra socket, time-out and cancel, spraying from a client behind a symmetric NAT
// (bounded, every socket closed afterwards), and what is ignored.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/framing/rendezvous.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/header.h"
#include "comm/packet/payloadipx.h"
#include "framework/telvo_udp_socket.h"
#include "support/log_capture.h"
#include "unit/framing_xcv/rendezvous_device.h"
#include "unit/framing_xcv/xcv_test_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {
namespace {

using Udp = boost::asio::ip::udp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTsiSP = 0x5150A001;
constexpr int kSocketLimit = 6;


const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SharedIoEnvironment(
    {"rendezvousTimeout=1500", "socketsForSymNatTraversal=" + std::to_string(kSocketLimit), "microKeepAliveInterval=4321"}));

const Udp::endpoint kUnset(boost::asio::ip::address_v4::any(), 0);

// Sockets of this process, counted from its descriptor table.
int countSockets() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

std::shared_ptr<telvo::udp::socket> boundSocket() {
    auto s = std::make_shared<telvo::udp::socket>(TelvoIoServiceSingleton::instancePtr());
    boost::system::error_code ec;
    s->open_ipv4(ec);
    EXPECT_FALSE(ec) << ec.message();
    s->bind_port(0, ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
}

uint16_t portOf(const std::shared_ptr<telvo::udp::socket>& s) {
    boost::system::error_code ec;
    return s->local_endpoint(ec).port();
}

Udp::endpoint loopback(uint16_t port) { return Udp::endpoint(boost::asio::ip::address_v4::loopback(), port); }

class RendezvousTest : public ::testing::Test {
protected:
    void start(const IPXdata& me, const IPXdata& peer) {
        rendezvous_ = std::make_shared<Rendezvous>("rv", kTsiSP);
        rendezvous_->asyncConnect(main_, me, peer, completions_.handler());
    }
    IPXdata deviceIpx(uint8_t nat = 0) { return IPXdata(kUnset, device_.endpoint(), nat); }
    IPXdata clientIpx(uint8_t nat = 0) { return IPXdata(loopback(portOf(main_)), loopback(portOf(main_)), nat); }
    Udp::endpoint mainEndpoint() { return loopback(portOf(main_)); }
    // Drops the test's references; nothing may keep the rendezvous alive afterwards (every
    // pending handler ends once its socket or timer is gone).
    void releaseAndExpectGone() {
        std::weak_ptr<Rendezvous> weak = rendezvous_;
        rendezvous_.reset();
        main_.reset();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!weak.expired() && Clock::now() < deadline) drainSharedIoService();
        EXPECT_TRUE(weak.expired());
    }

    RendezvousDevice device_{kTsiSP};
    std::shared_ptr<telvo::udp::socket> main_ = boundSocket();
    ErrorCodes completions_;
    std::shared_ptr<Rendezvous> rendezvous_;
};

TEST_F(RendezvousTest, DeviceAnswersTheProbeAndTheClientConcludes) {
    const Udp::endpoint echo(boost::asio::ip::make_address_v4("127.0.0.9"), 4444);
    device_.answerProbes(echo);
    start(clientIpx(), deviceIpx());
    ASSERT_TRUE(completions_.wait());
    EXPECT_FALSE(completions_.results().at(0));
    EXPECT_EQ(&TelvoErrorCategoryContainer::category(), &completions_.results().at(0).category());
    EXPECT_EQ(Rendezvous::CONNECTED, rendezvous_->state());
    EXPECT_EQ(device_.endpoint(), rendezvous_->peerEndpoint());
    EXPECT_EQ(main_, rendezvous_->winningSocket());
    EXPECT_TRUE(main_->is_open());

    // The probe carried the device's endpoint only; the closing step 2 echoes the device's second
    // endpoint and carries the keep-alive interval.
    ASSERT_TRUE(device_.waitForStep(2));
    const auto seen = device_.seen();
    const SeenPacket& probe = seen.at(0);
    EXPECT_EQ(Header::U_CONNECT, probe.type);
    EXPECT_EQ(kTsiSP, probe.tsiSP);
    EXPECT_EQ(0, probe.step);
    EXPECT_EQ(device_.endpoint(), probe.first);
    EXPECT_FALSE(probe.echo);
    EXPECT_FALSE(probe.keepAlive);
    const SeenPacket& last = seen.back();
    EXPECT_EQ(2, last.step);
    EXPECT_EQ(device_.endpoint(), last.first);
    EXPECT_EQ(echo, last.echo);
    EXPECT_EQ(4321u, last.keepAlive);
    EXPECT_EQ(mainEndpoint().port(), last.sender.port());
    EXPECT_EQ(0, rendezvous_->stats()->rendezvousType);
}

TEST_F(RendezvousTest, DeviceProbesFirstWithoutKnownAddresses) {
    start(clientIpx(), IPXdata());
    // A step-0 from the device is answered with step 1 to its sender and does not conclude.
    const Udp::endpoint echo(boost::asio::ip::make_address_v4("127.0.0.7"), 777);
    device_.sendStep(0, mainEndpoint(), echo);
    ASSERT_TRUE(device_.waitForStep(1));
    const SeenPacket answer = device_.seen().at(0);
    EXPECT_EQ(device_.endpoint(), answer.first);
    EXPECT_EQ(echo, answer.echo);
    EXPECT_FALSE(answer.keepAlive);
    EXPECT_EQ(Rendezvous::CONNECTING, rendezvous_->state());
    // Nothing else went out: the device's addresses were unknown.
    EXPECT_EQ(1u, device_.seen().size());

    device_.sendStep(2, mainEndpoint(), mainEndpoint());
    ASSERT_TRUE(completions_.wait());
    EXPECT_FALSE(completions_.results().at(0));
    EXPECT_EQ(device_.endpoint(), rendezvous_->peerEndpoint());
    drainSharedIoService();
    // Step 2 is not answered.
    EXPECT_EQ(1u, device_.seen().size());
}

TEST_F(RendezvousTest, IgnoredPacketsLeaveTheSocketReceiving) {
    ScopedCapture capture;
    start(clientIpx(), IPXdata());
    // From another sender, each of these would conclude if it were taken: another device's
    // identifier, another packet type, a step that does not exist, garbage, and a packet
    // without endpoint.
    RendezvousDevice stranger(kTsiSP);
    stranger.send(Rendezvous::makePacket(kTsiSP + 1, 2, mainEndpoint(), kUnset, 0), mainEndpoint());
    {
        auto other = std::make_shared<Packet>(Header::CURRENT_VERSION, Header::U_CONNECT - 1, TSI(0, kTsiSP, 0), 2, 0);
        other->insertPayload(std::make_shared<PayloadEP>(mainEndpoint()));
        ASSERT_TRUE(other->encode());
        stranger.send(other, mainEndpoint());
    }
    stranger.send(Rendezvous::makePacket(kTsiSP, 3, mainEndpoint(), kUnset, 0), mainEndpoint());
    stranger.sendRaw({1, 2, 3, 4, 5}, mainEndpoint());
    {
        auto bare = std::make_shared<Packet>(Header::CURRENT_VERSION, Header::U_CONNECT, TSI(0, kTsiSP, 0), 2, 0);
        ASSERT_TRUE(bare->encode());
        stranger.send(bare, mainEndpoint());
    }
    device_.sendStep(2, mainEndpoint());
    ASSERT_TRUE(completions_.wait());
    EXPECT_FALSE(completions_.results().at(0));
    EXPECT_EQ(device_.endpoint(), rendezvous_->peerEndpoint());
    EXPECT_TRUE(capture->contains("Received packet with invalid sequence number.3"));
    // None of the ignored packets was answered.
    drainSharedIoService();
    EXPECT_TRUE(stranger.seen().empty());
    EXPECT_TRUE(device_.seen().empty());
}

// A stranger who learnt tsiSP (it travels in clear) sends first, from another address or from the
// device's own address on another port (another process on the device's host, or another host
// behind the device's NAT): only the endpoint the device was announced with may conclude or be
// answered, so the device's later answer wins and the stranger hears nothing.
struct StrangerCase {
    const char* name;
    const char* address;
    uint16_t step;
};

class RendezvousStranger : public RendezvousTest, public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(RendezvousStranger, NeitherConcludesNorIsAnswered) {
    const StrangerCase& c = GetParam();
    RendezvousDevice stranger(kTsiSP, Udp::endpoint(boost::asio::ip::make_address_v4(c.address), 0));
    ASSERT_NE(device_.endpoint(), stranger.endpoint());
    start(clientIpx(), deviceIpx());
    stranger.sendStep(c.step, mainEndpoint(), mainEndpoint());
    // Sent after the stranger's packet to the same socket: it is read after it.
    device_.sendStep(2, mainEndpoint());
    ASSERT_TRUE(completions_.wait());
    EXPECT_FALSE(completions_.results().at(0));
    EXPECT_EQ(device_.endpoint(), rendezvous_->peerEndpoint());
    drainSharedIoService();
    // No answer to the stranger's probe, no step 2 to its step 1.
    EXPECT_TRUE(stranger.seen().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RendezvousStranger,
    ::testing::Values(StrangerCase{"OtherAddressStep1", "127.0.0.2", 1}, StrangerCase{"OtherAddressStep2", "127.0.0.2", 2},
                      StrangerCase{"DeviceAddressStep0", "127.0.0.1", 0},
                      StrangerCase{"DeviceAddressStep1", "127.0.0.1", 1},
                      StrangerCase{"DeviceAddressStep2", "127.0.0.1", 2}),
    [](const ::testing::TestParamInfo<StrangerCase>& info) { return std::string(info.param.name); });

TEST_F(RendezvousTest, TimeOutClosesEverySocketAndFailsOnce) {
    const auto start_ = Clock::now();
    start(clientIpx(), deviceIpx());
    ASSERT_TRUE(completions_.wait());
    EXPECT_GE(Clock::now() - start_, milliseconds(1400));
    EXPECT_EQ(make_error_code(err_rendezvous_connect_failed), completions_.results().at(0));
    EXPECT_FALSE(main_->is_open());
    EXPECT_EQ(0u, rendezvous_->openSockets());
    EXPECT_FALSE(rendezvous_->winningSocket());
    // The device heard a probe every second.
    EXPECT_GE(device_.seen().size(), 1u);
    // A late answer concludes nothing.
    rendezvous_->cancel();
    drainSharedIoService();
    EXPECT_EQ(1u, completions_.results().size());
    EXPECT_NE(Rendezvous::CONNECTED, rendezvous_->state());
}

TEST_F(RendezvousTest, CancelFailsAtOnceAndLetsTheRendezvousGo) {
    start(clientIpx(), deviceIpx());
    ASSERT_TRUE(device_.waitForStep(0));
    rendezvous_->cancel();
    ASSERT_TRUE(completions_.wait(milliseconds(1000)));
    EXPECT_EQ(make_error_code(err_rendezvous_connect_failed), completions_.results().at(0));
    EXPECT_FALSE(main_->is_open());
    releaseAndExpectGone();
}

TEST_F(RendezvousTest, CompletionIsPostedOnceAfterSuccess) {
    device_.answerProbes(kUnset);
    start(clientIpx(), deviceIpx());
    ASSERT_TRUE(completions_.wait());
    // A second concluding packet and a cancel post nothing more.
    device_.sendStep(2, mainEndpoint());
    rendezvous_->cancel();
    drainSharedIoService();
    EXPECT_EQ(1u, completions_.results().size());
    EXPECT_FALSE(completions_.results().at(0));
    EXPECT_TRUE(main_->is_open());
}

struct NatCase {
    uint8_t clientNat;
    uint8_t deviceNat;
    bool deviceGlobalKnown;
    int rendezvousType;
};

class RendezvousNat : public RendezvousTest, public ::testing::WithParamInterface<NatCase> {};

TEST_P(RendezvousNat, SprayingIsSwitchedOnOnlyForAPlainSymmetricNat) {
    const NatCase& c = GetParam();
    start(clientIpx(c.clientNat), c.deviceGlobalKnown ? deviceIpx(c.deviceNat) : IPXdata(kUnset, kUnset, c.deviceNat));
    const auto stats = rendezvous_->stats();
    EXPECT_EQ(c.rendezvousType, stats->rendezvousType);
    EXPECT_EQ(c.clientNat, stats->clientNat);
    EXPECT_EQ(c.deviceNat, stats->deviceNat);
    rendezvous_->cancel();
    ASSERT_TRUE(completions_.wait());
}

INSTANTIATE_TEST_SUITE_P(Bytes, RendezvousNat,
                         ::testing::Values(NatCase{0, 0, true, 0}, NatCase{7, 0, true, 1}, NatCase{0, 7, true, 1},
                                           NatCase{0x87, 0x87, true, 0}, NatCase{0x27, 3, true, 0},
                                           NatCase{7, 7, false, 0}));

TEST_F(RendezvousTest, SymmetricClientOpensBoundedExtraSocketsAndClosesThemAll) {
    const int before = countSockets();
    {
        start(clientIpx(Rendezvous::symmetricNat), deviceIpx());
        // Each extra socket probes the device's global endpoint from a port of its own; the main
        // socket counts towards the limit.
        auto distinctSenders = [](const std::vector<SeenPacket>& s) {
            std::set<uint16_t> ports;
            for (const auto& p : s)
                if (p.step == 0) ports.insert(p.sender.port());
            return ports;
        };
        ASSERT_TRUE(device_.waitFor([&](const std::vector<SeenPacket>& s) {
            return distinctSenders(s).size() >= static_cast<std::size_t>(kSocketLimit);
        }));
        // (The socket count, taken under the rendezvous's lock, first.)
        EXPECT_EQ(static_cast<std::size_t>(kSocketLimit), rendezvous_->openSockets());
        EXPECT_EQ(kSocketLimit - 1, rendezvous_->stats()->socketsOpened);
        EXPECT_EQ(1, rendezvous_->stats()->rendezvousType);

        // The device answers the probe of one extra socket: that socket wins.
        SeenPacket extra;
        for (const auto& p : device_.seen())
            if (p.step == 0 && p.sender.port() != mainEndpoint().port()) extra = p;
        ASSERT_NE(0, extra.sender.port());
        device_.sendStep(1, extra.sender, kUnset);
        ASSERT_TRUE(completions_.wait());
        EXPECT_FALSE(completions_.results().at(0));
        ASSERT_TRUE(rendezvous_->winningSocket());
        EXPECT_NE(main_, rendezvous_->winningSocket());
        EXPECT_EQ(extra.sender.port(), portOf(rendezvous_->winningSocket()));
        EXPECT_TRUE(rendezvous_->winningSocket()->is_open());
        // The adopted main socket and every other extra socket are closed.
        EXPECT_FALSE(main_->is_open());
        EXPECT_EQ(0u, rendezvous_->openSockets());
        EXPECT_LE(rendezvous_->stats()->socketsOpened, kSocketLimit - 1);
        boost::system::error_code ec;
        rendezvous_->winningSocket()->close(ec);
    }
    releaseAndExpectGone();
    // Sockets left over from earlier tests may close meanwhile; none of this one stays open.
    EXPECT_LE(countSockets(), before - 1);
}

TEST_F(RendezvousTest, SymmetricClientSocketsAreClosedOnTimeOut) {
    const int before = countSockets();
    start(clientIpx(Rendezvous::symmetricNat), deviceIpx());
    ASSERT_TRUE(completions_.wait());
    EXPECT_EQ(make_error_code(err_rendezvous_connect_failed), completions_.results().at(0));
    EXPECT_EQ(kSocketLimit - 1, rendezvous_->stats()->socketsOpened);
    EXPECT_EQ(0u, rendezvous_->openSockets());
    EXPECT_FALSE(main_->is_open());
    releaseAndExpectGone();
    // Sockets left over from earlier tests may close meanwhile; none of this one stays open.
    EXPECT_LE(countSockets(), before - 1);
}

TEST(RendezvousPacket, WireForm) {
    const Udp::endpoint dest(boost::asio::ip::make_address_v4("10.1.2.3"), 5570);
    const Udp::endpoint echo(boost::asio::ip::make_address_v4("192.0.2.1"), 1234);
    for (uint16_t step : {0, 1, 2}) {
        // The client's probe has no echo to give.
        auto packet = Rendezvous::makePacket(kTsiSP, step, dest, step == 0 ? kUnset : echo, 5000);
        ASSERT_TRUE(packet);
        const auto& out = *packet->getOBuffer();
        auto seen = parseRendezvous(out.start(), out.used(), Udp::endpoint());
        ASSERT_TRUE(seen);
        EXPECT_EQ(131, seen->type);
        EXPECT_EQ(step, seen->step);
        EXPECT_EQ(dest, seen->first);
        EXPECT_EQ(step != 0, seen->echo.has_value());
        EXPECT_EQ(step == 2, seen->keepAlive.has_value());
        // Version 2, no flags (so neither controller part nor tag), client part 0.
        Packet parsed(BufAccess(out.start(), out.used()), Endpoint());
        EXPECT_EQ(2, parsed.version());
        EXPECT_EQ(0, parsed.header().flags());
        EXPECT_EQ(0u, parsed.tsiCP());
        EXPECT_EQ(0u, parsed.tsiCO());
    }
    // An endpoint without an IPv4 form cannot travel.
    EXPECT_FALSE(Rendezvous::makePacket(kTsiSP, 0, Udp::endpoint(boost::asio::ip::make_address_v6("2001:db8::1"), 1),
                                        kUnset, 0));
}

}  // namespace
}  // namespace telvo::test
