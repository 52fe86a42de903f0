// The fallback transceiver over in-memory relay connections: the race of the candidates, the
// send queue of 11 with one send in flight (what queued behind it goes out in one send), a busy
// relay's packets sent again, a failed send closing the transceiver, close while connecting, and
// what the chosen connection decides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "comm/framing/telvo_error.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "support/log_capture.h"
#include "unit/framing_xcv/fake_relay.h"
#include "unit/framing_xcv/xcv_test_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {
namespace {

using std::chrono::milliseconds;
typedef boost::shared_ptr<FakeRelay> RelayPtr;


const auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new SharedIoEnvironment({"microKeepAliveInterval=1234", "microKeepAliveTimeOut=5678"}));

// An encoded packet told apart by its sequence number.
std::shared_ptr<Packet> numbered(uint16_t n) {
    auto p = std::make_shared<Packet>(Header::CURRENT_VERSION, Header::U_CONNECT, TSI(0, 1, 0), n, 0);
    EXPECT_TRUE(p->encode());
    return p;
}

uint16_t numberOf(const std::vector<uint8_t>& bytes) {
    Packet p(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint());
    return p.sequence();
}

class FbTest : public ::testing::Test {
protected:
    void make(int candidates) {
        TransceiverFB::connections_t set;
        for (int i = 0; i < candidates; ++i) {
            relays_.push_back(boost::make_shared<FakeRelay>("relay" + std::to_string(i)));
            set.insert(relays_.back());
        }
        tr_ = TransceiverFB::create("fb", set, true);
    }
    // Connected over relay 0.
    void connect() {
        make(1);
        tr_->asyncConnect(verdicts_.handler());
        relays_[0]->verdict(boost::system::error_code());
        ASSERT_TRUE(verdicts_.wait());
        ASSERT_FALSE(verdicts_.results().at(0));
    }

    // A connect still pending at the end reports "stopped" on the shared io service: let that run
    // while the test's recorder is still there.
    void TearDown() override {
        tr_.reset();
        for (auto& relay : relays_) relay->drain();
        drainSharedIoService();
    }

    std::vector<RelayPtr> relays_;
    std::shared_ptr<TransceiverFB> tr_;
    ErrorCodes verdicts_;
};

// ---- the race of the candidates

struct RaceCase {
    const char* name;
    // Relay index and whether it connects, in the order the verdicts come.
    std::vector<std::pair<int, bool>> verdicts;
    bool success;
    // Stops of each relay: a candidate still undecided at the choice is stopped by it.
    int stops[2];
    const char* logged;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class FbRace : public FbTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(FbRace, FirstSuccessWins) {
    const RaceCase& c = GetParam();
    ScopedCapture capture;
    ScopedAllLevels trace({Log::TRANSCEIVE});
    make(2);
    tr_->asyncConnect(verdicts_.handler());
    EXPECT_EQ(TransceiverFB::CONNECTING, tr_->state());
    const auto failure = make_error_code(err_connection_closed);
    for (const auto& [index, ok] : c.verdicts) relays_[index]->verdict(ok ? boost::system::error_code() : failure);
    ASSERT_TRUE(verdicts_.wait());
    // Whatever comes after the choice is ignored.
    for (auto& relay : relays_) relay->drain();
    drainSharedIoService();
    ASSERT_EQ(1u, verdicts_.results().size());
    EXPECT_EQ(c.success, !verdicts_.results()[0]);
    if (!c.success) {
        EXPECT_EQ(failure, verdicts_.results()[0]);
    }
    EXPECT_EQ(c.success ? TransceiverFB::CONNECTED : TransceiverFB::CLOSED, tr_->state());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.stops[i], relays_[i]->stops()) << i;
    EXPECT_TRUE(capture->contains(c.logged)) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, FbRace,
    ::testing::Values(RaceCase{"secondFirst", {{1, true}, {0, true}}, true, {1, 0}, "Fallback already assigned."},
                      RaceCase{"secondFirstLoserFails", {{1, true}, {0, false}}, true, {1, 0},
                               "Fallback already assigned."},
                      RaceCase{"firstFailsSecondConnects",
                               {{0, false}, {1, true}},
                               true,
                               {0, 0},
                               " remaining fallback connections: 1"},
                      RaceCase{"bothFail", {{0, false}, {1, false}}, false, {0, 0}, " remaining fallback connections: 0"}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

TEST_F(FbTest, CloseWhileConnectingReportsStoppedOnce) {
    make(2);
    tr_->asyncConnect(verdicts_.handler());
    tr_->trClose();
    tr_->trClose();
    ASSERT_TRUE(verdicts_.wait());
    EXPECT_EQ(make_error_code(err_stopped), verdicts_.results().at(0));
    EXPECT_EQ(1, relays_[0]->stops());
    EXPECT_EQ(1, relays_[1]->stops());
    // A verdict that comes later changes nothing.
    relays_[0]->verdict(boost::system::error_code());
    drainSharedIoService();
    EXPECT_EQ(1u, verdicts_.results().size());
    EXPECT_EQ(TransceiverFB::CLOSED, tr_->state());
    EXPECT_TRUE(tr_->isClosedConn());
}

// ---- sending

TEST_F(FbTest, SendBeforeConnectIsBusyAndAfterCloseClosed) {
    make(1);
    EXPECT_EQ(Transceiver::SEND_BUSY, tr_->trSendPacket(numbered(1)));
    tr_->asyncConnect(verdicts_.handler());
    EXPECT_EQ(Transceiver::SEND_BUSY, tr_->trSendPacket(numbered(1)));
    tr_->trClose();
    EXPECT_EQ(Transceiver::SEND_CLOSED, tr_->trSendPacket(numbered(1)));
    EXPECT_TRUE(relays_[0]->sent().empty());
}

TEST_F(FbTest, QueueOfElevenBehindOnePacketInFlight) {
    ScopedCapture capture;
    connect();
    RelayPtr relay = relays_[0];
    relay->setAutoComplete(false);
    EXPECT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(0)));
    ASSERT_TRUE(relay->waitForSent(1));
    for (uint16_t n = 1; n <= 11; ++n) {
        EXPECT_EQ(0, tr_->canSendPacket()) << n;
        EXPECT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(n))) << n;
    }
    EXPECT_EQ(11u, tr_->queued());
    EXPECT_EQ(4, tr_->canSendPacket());
    EXPECT_EQ(Transceiver::SEND_BUSY, tr_->trSendPacket(numbered(99)));
    EXPECT_TRUE(capture->contains("tcp fb send queue is too large, discarding the message."));

    // The framing is told when room comes back.
    // Shared with the handler: the transceiver calls it once more when it closes at the end.
    auto ready = std::make_shared<std::atomic<int>>(0);
    tr_->setSendReadyHandler([ready] { ++*ready; });
    // The eleven that queued behind the first go out together in one send once it has ended.
    ASSERT_TRUE(relay->completeSend());
    ASSERT_TRUE(relay->waitForSent(12));
    ASSERT_TRUE(relay->completeSend());
    // The completion runs on the relay's thread first, and what it hands on runs on the shared one.
    relay->drain();
    drainSharedIoService();
    const auto sent = relay->sent();
    ASSERT_EQ(12u, sent.size());
    for (uint16_t n = 0; n < 12; ++n) EXPECT_EQ(n, numberOf(sent[n]));
    EXPECT_EQ((std::vector<std::size_t>{1, 11}), relay->batches());
    EXPECT_EQ(0, relay->overlaps());
    EXPECT_EQ(0, tr_->canSendPacket());
    EXPECT_GE(ready->load(), 1);
}

// A relay whose socket takes every send at once: each packet goes out inside trSendPacket, on the
// sender's thread, and the queue never fills, so a sender never waits for the io service.
TEST_F(FbTest, SendsTheRelayTakesAtOnceGoOutInsideTheCall) {
    connect();
    RelayPtr relay = relays_[0];
    relay->setWritesAtOnce(true);
    auto ready = std::make_shared<std::atomic<int>>(0);
    tr_->setSendReadyHandler([ready] { ++*ready; });
    for (uint16_t n = 0; n < 3 * TransceiverFB::maxQueued; ++n) {
        ASSERT_EQ(0, tr_->canSendPacket()) << n;
        ASSERT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(n))) << n;
        ASSERT_EQ(std::size_t(n) + 1, relay->sent().size()) << n;
        EXPECT_EQ(0u, tr_->queued()) << n;
    }
    const auto sent = relay->sent();
    for (uint16_t n = 0; n < sent.size(); ++n) EXPECT_EQ(n, numberOf(sent[n]));
    EXPECT_EQ(0, relay->overlaps());
    // Nobody was refused: nobody is woken.
    EXPECT_EQ(0, ready->load());
}

// Packets handed over inside a SendBatch (a stream's burst from one turn) are held until its end and
// leave in one gather write; a full queue goes out at once, without waiting for the end.
struct HeldCase {
    const char* name;
    uint16_t packets;
    std::vector<std::size_t> batches;
};

class FbHeld : public FbTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(FbHeld, ABurstInsideASendBatchLeavesInOneWriteAtItsEnd) {
    connect();
    RelayPtr relay = relays_[0];
    relay->setWritesAtOnce(true);
    const HeldCase& c = GetParam();
    {
        SendBatch batch;
        for (uint16_t n = 0; n < c.packets; ++n) ASSERT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(n)));
        EXPECT_EQ(c.batches.size() > 1 ? c.batches[0] : 0u, relay->sent().size());
    }
    EXPECT_EQ(c.batches, relay->batches());
    const auto sent = relay->sent();
    ASSERT_EQ(c.packets, sent.size());
    for (uint16_t n = 0; n < c.packets; ++n) EXPECT_EQ(n, numberOf(sent[n]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FbHeld,
    ::testing::Values(HeldCase{"One", 1, {1}}, HeldCase{"Five", 5, {5}},
                      HeldCase{"AFullQueueGoesAtOnce", TransceiverFB::maxQueued + 2, {TransceiverFB::maxQueued, 2}}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The framing's senders are woken when a send leaves room, but only when one of them was refused
// for want of it (trSendPacket or canSendPacket busy): a wake-up per send's end is a context switch
// per send for nothing.
struct WakeCase {
    const char* name;
    int refusal;  // 0 none, 1 trSendPacket busy, 2 canSendPacket busy
    int wakes;
};

class FbWake : public FbTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(FbWake, ASenderIsWokenOnlyWhenItWasRefused) {
    connect();
    RelayPtr relay = relays_[0];
    relay->setAutoComplete(false);
    auto ready = std::make_shared<std::atomic<int>>(0);
    tr_->setSendReadyHandler([ready] { ++*ready; });
    ASSERT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(0)));
    ASSERT_TRUE(relay->waitForSent(1));
    for (uint16_t n = 1; n <= TransceiverFB::maxQueued; ++n)
        ASSERT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(n)));
    if (GetParam().refusal == 1) {
        EXPECT_EQ(Transceiver::SEND_BUSY, tr_->trSendPacket(numbered(99)));
    }
    if (GetParam().refusal == 2) {
        EXPECT_EQ(4, tr_->canSendPacket());
    }
    ASSERT_TRUE(relay->completeSend());
    ASSERT_TRUE(relay->waitForSent(1 + TransceiverFB::maxQueued));
    ASSERT_TRUE(relay->completeSend());
    relay->drain();
    drainSharedIoService();
    EXPECT_EQ(GetParam().wakes, ready->load());
    EXPECT_EQ((std::vector<std::size_t>{1, TransceiverFB::maxQueued}), relay->batches());
}

INSTANTIATE_TEST_SUITE_P(Cases, FbWake,
                         ::testing::Values(WakeCase{"NobodyRefused", 0, 0}, WakeCase{"SendRefused", 1, 1},
                                           WakeCase{"AskedAndRefused", 2, 1}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST_F(FbTest, BusyRelayGetsTheSamePacketAgainInOrder) {
    ScopedCapture capture;
    connect();
    RelayPtr relay = relays_[0];
    relay->refuseAsBusy(3);
    for (uint16_t n = 0; n < 5; ++n) EXPECT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(n)));
    ASSERT_TRUE(relay->waitForSent(5));
    const auto sent = relay->sent();
    for (uint16_t n = 0; n < 5; ++n) EXPECT_EQ(n, numberOf(sent[n]));
    EXPECT_EQ(3, relay->refused());
    EXPECT_EQ(0, relay->overlaps());
    EXPECT_TRUE(capture->contains("Alredy sending try again later. "));
    EXPECT_EQ(TransceiverFB::CONNECTED, tr_->state());
}

TEST_F(FbTest, FailedSendClosesTheTransceiver) {
    ScopedCapture capture;
    connect();
    RelayPtr relay = relays_[0];
    relay->setAutoComplete(false);
    // The close wakes a framing waiting for room.
    auto closed = std::make_shared<Latch>();
    tr_->setSendReadyHandler([closed] { closed->countDown(); });
    EXPECT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(0)));
    ASSERT_TRUE(relay->waitForSent(1));
    EXPECT_EQ(Transceiver::SEND_ACCEPTED, tr_->trSendPacket(numbered(1)));
    ASSERT_TRUE(relay->completeSend(make_error_code(err_connection_closed)));
    ASSERT_TRUE(closed->wait());
    EXPECT_EQ(TransceiverFB::CLOSED, tr_->state());
    EXPECT_TRUE(capture->contains("sending of packet failed "));
    EXPECT_EQ(1, relay->stops());
    EXPECT_EQ(Transceiver::SEND_CLOSED, tr_->trSendPacket(numbered(2)));
    // Nothing queued behind the failure went out on the broken path.
    EXPECT_EQ(1u, relay->sent().size());
}

TEST_F(FbTest, ClosedChosenConnectionRefusesSends) {
    connect();
    relays_[0]->markClosed();
    EXPECT_EQ(Transceiver::SEND_CLOSED, tr_->trSendPacket(numbered(0)));
}

TEST_F(FbTest, ReceivesThroughTheChosenConnection) {
    connect();
    std::vector<uint8_t> buffer(64);
    Latch got;
    uint32_t count = 0;
    boost::system::error_code error;
    tr_->asyncRecvPacket(buffer.data(), 64, [&](const boost::system::error_code& ec, uint32_t n) {
        error = ec;
        count = n;
        got.countDown();
    });
    relays_[0]->deliver({9, 8, 7});
    ASSERT_TRUE(got.wait());
    EXPECT_FALSE(error);
    EXPECT_EQ(3u, count);
    EXPECT_EQ(9, buffer[0]);
}

// ---- what the chosen connection decides

struct PathCase {
    bool microTcp;
    bool keepAlive;
    bool reliable;
    int connType;
    int interval;
    int timeOut;
};

class FbPath : public FbTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FbPath, ChosenConnectionDecides) {
    const PathCase& c = GetParam();
    make(1);
    relays_[0]->setFlags(c.microTcp, c.keepAlive, c.reliable);
    // Nothing chosen yet.
    EXPECT_EQ(1, tr_->connType());
    EXPECT_EQ(0, tr_->keepAliveInterval());
    EXPECT_FALSE(tr_->isReliable());
    tr_->asyncConnect(verdicts_.handler());
    relays_[0]->verdict(boost::system::error_code());
    ASSERT_TRUE(verdicts_.wait());
    EXPECT_EQ(c.connType, tr_->connType());
    EXPECT_EQ(c.interval, tr_->keepAliveInterval());
    EXPECT_EQ(c.timeOut, tr_->keepAliveTimeOut());
    EXPECT_EQ(c.reliable, tr_->isReliable());
    EXPECT_FALSE(tr_->rendezvousStats());
}

INSTANTIATE_TEST_SUITE_P(Flags, FbPath,
                         ::testing::Values(PathCase{false, true, true, 1, 1234, 5678},
                                           PathCase{true, true, false, 6, 1234, 5678},
                                           PathCase{false, false, true, 1, 0, 0}));

TEST_F(FbTest, DestructionClosesAndStopsTheChosenConnection) {
    connect();
    RelayPtr relay = relays_[0];
    std::weak_ptr<TransceiverFB> weak = tr_;
    tr_.reset();
    // The relay's thread may still hold the verdict's handler for a moment.
    relay->drain();
    drainSharedIoService();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(1, relay->stops());
}

}  // namespace
}  // namespace telvo::test
