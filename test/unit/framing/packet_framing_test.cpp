// The packet framing over transceivers the test drives: the race between the UDP and the fallback
// candidate with its time limit, the send rules, dispatch by tag, control commands, and close.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "comm/framing/framing_stream_manager.h"
#include "comm/packet/payloadnonce.h"
#include "support/log_capture.h"
#include "unit/framing/framing_fakes.h"
#include "util/buffer.h"

namespace telvo {
namespace {

using test::Bytes;
using test::FakeTransceiver;
using test::ManualTimer;

// Records what a framing hands to its stream manager.
class RecordingStreamManager : public FramingStreamManagerC {
public:
    explicit RecordingStreamManager(test::Waiter& w) : waiter(w) {}
    // Packets can arrive on a thread other than the test's, so tags changes only through the
    // waiter, which also wakes a test waiting for the packet.
    void put(const std::shared_ptr<Framing>&, const std::shared_ptr<Packet>& packet) override {
        waiter.change([&] { tags.push_back(packet->tag()); });
    }
    void stopListen() override { ++stopListens; }
    void framingClosed() override { ++closes; }
    void stop() override { ++stops; }
    test::Waiter& waiter;
    std::vector<uint16_t> tags;
    // Plain atomic counters suffice here because the tests read them after the close or
    // destruction has returned and do not wait on them.
    std::atomic<int> stopListens{0}, closes{0}, stops{0};
};

// Installs a stream-manager maker for one test and removes it afterwards.
struct StreamLayer {
    // The maker is global and captures this. A test therefore declares its StreamLayer before its
    // Rig: the Rig is destroyed first and closes its framing while the maker and the waiter still
    // exist.
    StreamLayer() {
        FramingStreamManagerCFactory::setMaker([this](const std::string&, bool) {
            auto m = std::make_shared<RecordingStreamManager>(waiter);
            waiter.change([&] { made = m; });
            return m;
        });
    }
    ~StreamLayer() { FramingStreamManagerCFactory::setMaker(nullptr); }
    test::Waiter waiter;
    std::shared_ptr<RecordingStreamManager> made;
};

// Builds a client framing over the chosen fake transceivers. The fakes' types, 5 for UDP and 1 for
// the fallback, are what framingType reports once one of them has won. The framing owns the
// ManualTimer, but the Rig shares its state and can so fire the timer or count its cancels later.
struct Rig {
    Rig(bool withTr1, bool withTr2, int tr2Type = 1) {
        if (withTr1) tr1 = std::make_shared<FakeTransceiver>(5);
        if (withTr2) tr2 = std::make_shared<FakeTransceiver>(tr2Type);
        framing = PacketFraming::create("(11.22.33) test", true, keys.client, tr1, tr2, stats,
                                        std::unique_ptr<FramingConnectTimer>(new ManualTimer(timer)));
    }
    ~Rig() {
        // A test may have reset framing already to check what its destructor does, hence the null
        // test.
        if (framing) framing->framingClose();
    }
    Framing::result_t send(const Bytes& data, uint16_t tag, bool internal = false) {
        // Buffer wraps writable memory and data is const, so a copy is handed over. Moving the
        // position to the end makes the whole copy the content; SendTags checks that {1, 2, 3}
        // arrives complete.
        Bytes copy = data;
        Buffer b(copy.data(), static_cast<unsigned>(copy.size()));
        b.goTo(b.end());
        return framing->send(b, tag, internal, std::shared_ptr<Payload>());
    }
    // Opens what the client side sealed, using the device's half of the key pair, so a good result
    // also shows that the peer could read it.
    test::Opened opened(const Bytes& bytes) { return test::openWith(*keys.device, bytes); }

    test::CryptoPair keys;
    std::shared_ptr<FakeTransceiver> tr1, tr2;
    // The default initialisers of keys, timer and stats run before the constructor body, which
    // needs them to create the framing.
    std::shared_ptr<ManualTimer::State> timer = std::make_shared<ManualTimer::State>();
    std::shared_ptr<test::RecordingStatistics> stats = std::make_shared<test::RecordingStatistics>();
    std::shared_ptr<PacketFraming> framing;
};

// ---- the race

enum Event { T1_OK, T1_FAIL, T2_OK, T2_FAIL, TIMER };

// One order of events and the outcome it must lead to. In the table, state 2 goes with a chosen
// candidate and state 3 with a framing that gave up, which then reports type 7.
struct RaceCase {
    const char* name;
    bool tr1, tr2;
    std::vector<Event> events;
    int state;        // connection state afterwards
    int type;         // framingType afterwards
    bool tr1Closed, tr2Closed;
    bool udtOk;       // UDT_OK went out first on the fallback
    int statsType, statsConnection;
};

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, KeepsTheRightCandidate) {
    const RaceCase c = GetParam();
    Rig rig(c.tr1, c.tr2);
    // The verdicts and the timer are fired one after another from the test thread, so the order in
    // the table is the order the framing sees.
    for (Event e : c.events) {
        switch (e) {
            case T1_OK: rig.tr1->verdict(true); break;
            case T1_FAIL: rig.tr1->verdict(false); break;
            case T2_OK: rig.tr2->verdict(true); break;
            case T2_FAIL: rig.tr2->verdict(false); break;
            case TIMER: ManualTimer::fire(rig.timer); break;
        }
    }
    EXPECT_EQ(c.state, rig.framing->connectionState());
    // Giving up also closes the framing: state 3 requires framingState 1, and a connected framing
    // must still be at 0.
    EXPECT_EQ(c.state == 3 ? 1 : 0, rig.framing->framingState());
    EXPECT_EQ(c.type, rig.framing->framingType());
    if (rig.tr1) {
        EXPECT_EQ(c.tr1Closed, rig.tr1->closed());
    }
    if (rig.tr2) {
        EXPECT_EQ(c.tr2Closed, rig.tr2->closed());
    }
    if (rig.tr2) {
        // The fallback announces itself with UDT_OK, bytes 0 0 0 1 on tag 3, only when it is
        // chosen. Where udtOk is false, nothing at all may have been sent on it, even if it had
        // connected.
        const auto sent = rig.tr2->sentPackets();
        EXPECT_EQ(c.udtOk, !sent.empty());
        if (!sent.empty()) {
            const auto o = rig.opened(sent[0]);
            EXPECT_TRUE(o.ok);
            EXPECT_EQ(3, o.tag);
            EXPECT_EQ((Bytes{0, 0, 0, 1}), o.data);
        }
    }
    EXPECT_EQ(c.statsType, rig.stats->sentType);
    EXPECT_EQ(c.statsConnection, rig.stats->connectionType);
    // Late verdicts or a late timer must not report the outcome a second time.
    EXPECT_LE(rig.stats->sends, 1);
}

// A connected fallback does not decide the race while UDP is still open. T2_OK then T1_OK ends
// with type 5, the fallback closed and no UDT_OK; T2_OK then T1_FAIL ends with type 1 and a
// UDT_OK. If the timer fires after T2_OK with UDP still undecided, the framing gives up with state
// 3 and closes both, although the fallback was connected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Race,
    ::testing::Values(
        RaceCase{"udp_after_fallback_wins", true, true, {T2_OK, T1_OK}, 2, 5, false, true, false, 4, 1},
        RaceCase{"udp_first", true, true, {T1_OK}, 2, 5, false, true, false, 4, 1},
        RaceCase{"fallback_connected_then_udp_fails", true, true, {T2_OK, T1_FAIL}, 2, 1, true, false, true, 4, 4},
        RaceCase{"udp_fails_then_fallback", true, true, {T1_FAIL, T2_OK}, 2, 1, true, false, true, 4, 4},
        RaceCase{"fallback_only", false, true, {T2_OK}, 2, 1, false, false, true, 4, 4},
        RaceCase{"no_candidates", false, false, {}, 3, 7, false, false, false, 5, 0},
        RaceCase{"both_fail", true, true, {T1_FAIL, T2_FAIL}, 3, 7, true, true, false, 5, 0},
        RaceCase{"limit_with_fallback_connected", true, true, {T2_OK, TIMER}, 3, 7, true, true, false, 5, 0},
        // A verdict after the limit must not reopen the framing: the late transceiver is closed.
        RaceCase{"late_udp_after_limit", true, true, {T2_OK, TIMER, T1_OK}, 3, 7, true, true, false, 5, 0},
        RaceCase{"late_fallback_after_limit", true, true, {TIMER, T1_FAIL, T2_OK}, 3, 7, true, true, false, 5, 0},
        RaceCase{"expiry_due_at_the_choice_changes_nothing", true, false, {T1_OK, TIMER}, 2, 5, false, false, false,
                 4, 1}),
    [](const ::testing::TestParamInfo<RaceCase>& i) { return std::string(i.param.name); });

TEST(RaceLimit, NoCandidatesFailsAtOnceAndTheChoiceCancelsTheTimer) {
    // Without candidates there is no verdict to wait for, so the state must be 3 as soon as the
    // framing is created, with no timer fired.
    Rig none(false, false);
    EXPECT_EQ(3, none.framing->connectionState());
    Rig one(true, false);
    // The count is compared with its earlier value, not with zero, so cancels made during set-up
    // do not matter.
    const int before = one.timer->cancels;
    one.tr1->verdict(true);
    EXPECT_GT(one.timer->cancels, before);
}

TEST(RaceLimit, AVerdictAfterCloseNeverReopens) {
    Rig rig(true, true);
    // Close comes while both candidates are undecided. Their successes then arrive at a closed
    // framing, which must close the transceivers and not move to state 2.
    rig.framing->framingClose();
    rig.tr1->verdict(true);
    rig.tr2->verdict(true);
    EXPECT_NE(2, rig.framing->connectionState());
    EXPECT_EQ(1, rig.framing->framingState());
    EXPECT_TRUE(rig.tr1->closed());
    EXPECT_TRUE(rig.tr2->closed());
}

// ---- sending

struct TagCase {
    uint16_t tag;
    bool internal;
    Framing::result_t expect;
};

class SendTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(SendTags, OnlyUserTagsWithoutTheInternalFlag) {
    const TagCase c = GetParam();
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // Capturing starts after the connection is up, so the log holds only what the send under test
    // writes.
    test::ScopedCapture log;
    EXPECT_EQ(c.expect, rig.send({1, 2, 3}, c.tag, c.internal));
    // The message must appear exactly when the send is refused; an accepted tag must not log it.
    EXPECT_EQ(c.expect == Framing::SEND_FAIL, log->contains(" Invalid TAG:"));
    if (c.expect == Framing::OK) {
        const auto o = rig.opened(rig.tr1->sentPackets().back());
        EXPECT_EQ(c.tag, o.tag);
        EXPECT_EQ((Bytes{1, 2, 3}), o.data);
    }
}

// The values sit on the edges of the user range: 0xEFFF is refused and 0xF000 accepted, and 0 is
// accepted while 1 is not. Tag 4096 appears twice and differs only in the internal flag, which
// turns SEND_FAIL into OK.
INSTANTIATE_TEST_SUITE_P(Cases, SendTags,
                         ::testing::Values(TagCase{0, false, Framing::OK}, TagCase{0xF000, false, Framing::OK},
                                           TagCase{0xFFFF, false, Framing::OK},
                                           TagCase{1, false, Framing::SEND_FAIL},
                                           TagCase{3, false, Framing::SEND_FAIL},
                                           TagCase{4096, false, Framing::SEND_FAIL},
                                           TagCase{0xEFFF, false, Framing::SEND_FAIL},
                                           TagCase{4096, true, Framing::OK}));

TEST(Send, BusyBeforeTheChoiceFailedAfterGivingUp) {
    Rig rig(true, true);
    // An undecided race is a passing state, so the sender is told to try again. Once both
    // candidates have failed, the same call has to report a final failure.
    EXPECT_EQ(Framing::SEND_BUSY, rig.send({1}, 0));
    rig.tr1->verdict(false);
    rig.tr2->verdict(false);
    EXPECT_EQ(Framing::SEND_FAIL, rig.send({1}, 0));
}

TEST(Send, ABusyTransceiverIsReportedBusyAndItsReadinessWakesAWaitingSender) {
    Rig rig(true, false);
    rig.tr1->verdict(true);
    rig.tr1->busy = true;
    EXPECT_EQ(Framing::SEND_BUSY, rig.send({1}, 0));
    // Here the transceiver does not look busy but its send returns 1, which must be reported as
    // busy too. The scripted result is used up by this send, so the later sendWait can succeed.
    rig.tr1->sendResults = {1};
    rig.tr1->busy = false;
    EXPECT_EQ(Framing::SEND_BUSY, rig.send({1}, 0));
    // Set before the thread starts, so that sendWait meets a busy transceiver and has to wait.
    rig.tr1->busy = true;
    std::thread ready([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The flag is cleared before the wake-up; in the other order the woken sender could still
        // find the transceiver busy and go back to waiting.
        rig.tr1->busy = false;
        rig.tr1->readyAgain();
    });
    Bytes data{9};
    Buffer b(data.data(), 1);
    b.goTo(b.end());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Framing::OK, rig.framing->sendWait(b, 5000, 0, false));
    // Readiness comes after about 30 ms and the limit is 5000 ms. Staying under 2500 ms shows that
    // the wake-up ended the wait and not the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ready.join();
}

TEST(Send, ARefusedSendWhileConnectedFailsAndReadersDrainThenSeeClosed) {
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // Queued before the failure, so there is something left for the reader to drain.
    ASSERT_TRUE(rig.tr1->deliver(test::sealWith(*rig.keys.device, {5, 5}, 0)));
    // A result of 2 is a refusal, unlike the 1 that means busy. It ends the connection, and
    // latestTrResult keeps the failure.
    rig.tr1->sendResults = {2};
    EXPECT_EQ(Framing::SEND_FAIL, rig.send({1}, 0));
    EXPECT_EQ(Framing::SEND_FAIL, rig.framing->latestTrResult());
    uint8_t bytes[8];
    Buffer reader(bytes, 8);
    uint16_t tag = 9;
    // The first recv still yields the packet queued before the failure; the second finds the queue
    // empty and reports CLOSED. With a limit of 0 neither call waits.
    EXPECT_EQ(Framing::OK, rig.framing->recv(reader, tag, 0));
    EXPECT_EQ(Framing::CLOSED, rig.framing->recv(reader, tag, 0));
}

// ---- dispatch by tag

struct DispatchCase {
    uint16_t tag;
    Bytes content;
    // Return value of dispatchPacket: 0 in this table except for UDP_CLOSED, which gives 6.
    int result;
    bool queued, streamed;
    const char* logged;  // a text the log must show, or ""
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, GoesWhereItsTagSays) {
    const DispatchCase c = GetParam();
    // Declared before the Rig so that the maker is in place when the framing asks for a stream
    // manager.
    StreamLayer streams;
    Rig rig(true, false);
    rig.tr1->verdict(true);
    test::ScopedCapture log;
    // Opens the levels of the FRAMING log, so that the texts expected for control commands can
    // reach the capture.
    test::ScopedAllLevels all({Log::FRAMING});
    const uint64_t wakeUps = rig.framing->arrivalWakeUps();
    EXPECT_EQ(c.result, rig.framing->dispatchPacket(test::parsed(test::sealWith(*rig.keys.device, c.content, c.tag))));
    EXPECT_EQ(c.queued ? 1u : 0u, rig.framing->rcvdQueue()->size());
    // One wake-up per packet, once the receive lock is free: a dialogue woken earlier would
    // block on that lock at once (a second thread hand-off per answer).
    EXPECT_EQ(wakeUps + 1, rig.framing->arrivalWakeUps());
    // A manager may not have been made when the packet was no stream packet, so made is tested
    // before its tags.
    const bool streamed = streams.made && !streams.made->tags.empty();
    EXPECT_EQ(c.streamed, streamed);
    if (*c.logged) {
        EXPECT_TRUE(log->contains(c.logged)) << c.logged;
    }
    // No packet in the table closes the framing, not even UDT_CLOSED or UDP_CLOSED.
    EXPECT_EQ(0, rig.framing->framingState());
}

// Tags 4096 to 8191 go to the stream manager; the neighbours 4095 and 8192 are queued for recv.
// Tag 3 is consumed as a control command and reaches neither. Its first four bytes are the
// command: 0 0 0 1 is UDT_OK, and 0 0 0 0 is a keep-alive whose next four bytes are the counter, 7
// in the first case. The two-byte content is too short for a command and is only logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(DispatchCase{0, {1}, 0, true, false, ""}, DispatchCase{0xF000, {1}, 0, true, false, ""},
                      DispatchCase{4095, {1}, 0, true, false, ""}, DispatchCase{8192, {1}, 0, true, false, ""},
                      DispatchCase{4096, {1}, 0, false, true, ""}, DispatchCase{8191, {1}, 0, false, true, ""},
                      DispatchCase{3, {0, 0, 0, 0, 0, 0, 0, 7}, 0, false, false, "bytes: KEEP_ALIVE[7]"},
                      // A short keep-alive: the counter is not read past the content.
                      DispatchCase{3, {0, 0, 0, 0, 0, 1}, 0, false, false, "6 bytes: KEEP_ALIVE"},
                      DispatchCase{3, {0, 0, 0, 1}, 0, false, false, "bytes: UDT_OK"},
                      DispatchCase{3, {0, 0, 0, 2}, 0, false, false, "bytes: UDT_CLOSED"},
                      DispatchCase{3, {0, 0, 0, 3}, 6, false, false, "bytes: UDP_CLOSED"},
                      DispatchCase{3, {0, 9}, 0, false, false, "2 bytes: 12345678"}));

TEST(DispatchMore, StreamPacketsWithoutAStreamLayerAreDropped) {
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // Tag 5000 lies in the stream range, but no StreamLayer has installed a maker here. The packet
    // must not fall back into the recv queue, where a reader would take it for user data.
    EXPECT_EQ(0, rig.framing->dispatchPacket(test::parsed(test::sealWith(*rig.keys.device, {1}, 5000))));
    EXPECT_EQ(0u, rig.framing->rcvdQueue()->size());
}

TEST(DispatchMore, ForeignOrDamagedPacketsAreDroppedAndReceivingGoesOn) {
    Rig rig(true, false);
    rig.tr1->verdict(true);
    Bytes sealed = test::sealWith(*rig.keys.device, {1, 2}, 0);
    // Changing the last byte of the sealed packet makes its integrity check fail.
    sealed[sealed.size() - 1] ^= 0xFF;
    ASSERT_TRUE(rig.tr1->deliver(sealed));
    // Three bytes cannot hold a packet, so this one already fails at parsing, a different path
    // from the damaged one before it.
    ASSERT_TRUE(rig.tr1->deliver(Bytes{1, 2, 3}));
    ASSERT_TRUE(rig.tr1->deliver(test::sealWith(*rig.keys.device, {7}, 0)));
    // Only the third packet is queued. It could be delivered because the framing went on receiving
    // after each of the two drops.
    EXPECT_EQ(1u, rig.framing->rcvdQueue()->size());
    EXPECT_TRUE(rig.tr1->receiving());
}

TEST(DispatchMore, AReceiveErrorFailsTheFramingAndClosesTheTransceiver) {
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // A receive error concerns the transceiver itself, unlike a bad packet, which is dropped while
    // receiving goes on.
    rig.tr1->failReceive();
    EXPECT_EQ(3, rig.framing->connectionState());
    EXPECT_TRUE(rig.tr1->closed());
    EXPECT_EQ(Framing::SEND_FAIL, rig.send({1}, 0));
}

// ---- close

TEST(Close, AUdpFramingSendsOneUdtClosedAndThenFailsSendsAtOnce) {
    StreamLayer streams;
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // Counted before the close, so that only packets sent by the close are judged.
    const size_t before = rig.tr1->sentPackets().size();
    EXPECT_EQ(Framing::CLOSED, rig.framing->framingClose());
    EXPECT_EQ(1, rig.framing->framingState());
    EXPECT_EQ(Framing::SEND_FAIL, rig.send({1}, 0));
    // The second close reports CLOSED again but must send nothing: the total grows by one packet,
    // the UDT_CLOSED with bytes 0 0 0 2. The stream manager likewise hears of the close once.
    EXPECT_EQ(Framing::CLOSED, rig.framing->framingClose());
    const auto sent = rig.tr1->sentPackets();
    ASSERT_EQ(before + 1, sent.size());
    const auto o = rig.opened(sent.back());
    EXPECT_EQ(3, o.tag);
    EXPECT_EQ((Bytes{0, 0, 0, 2}), o.data);
    EXPECT_TRUE(rig.tr1->closed());
    ASSERT_TRUE(streams.made);
    EXPECT_EQ(1, streams.made->stopListens);
    EXPECT_EQ(1, streams.made->closes);
}

TEST(Close, AFallbackFramingSendsNoUdtClosed) {
    Rig rig(false, true);
    rig.tr2->verdict(true);
    // UDT_CLOSED belongs to the UDP road only, so the packet count on the fallback stays at one
    // after the close.
    rig.framing->framingClose();
    ASSERT_EQ(1u, rig.tr2->sentPackets().size());  // only the UDT_OK
    EXPECT_TRUE(rig.tr2->closed());
}

TEST(Close, DestroyingTheLastReferenceClosesTheFramingAndStopsItsStreamManager) {
    StreamLayer streams;
    auto tr1 = std::make_shared<FakeTransceiver>(5);
    {
        Rig rig(true, false);
        // This extra reference keeps the fake alive after the Rig is gone, so its closed state can
        // still be read.
        tr1 = rig.tr1;
        rig.tr1->verdict(true);
        // Makes sure a stream manager exists, since the test is about stopping it.
        rig.framing->getStreamManager();
        // Drops the Rig's reference without calling framingClose, and ~Rig then skips its own
        // close. Only the destruction of the framing can have closed the transceiver.
        rig.framing.reset();
    }
    EXPECT_TRUE(tr1->closed());
    ASSERT_TRUE(streams.made);
    EXPECT_EQ(1, streams.made->stops);
}

// A stream packet that arrives while a dialogue retransmits: the receive path holds the packet
// framing's lock and asks for the stream manager; the dialogue holds the dialogue mutex and wants
// the packet framing's lock for its next transmission. Creating the manager under the dialogue
// mutex would deadlock the two.
TEST(Deadlock, AStreamPacketDuringARetransmittingDialogueIsDelivered) {
    StreamLayer streams;
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // Starts at -1 so that a dialogue that has not ended cannot be mistaken for one with a result.
    std::atomic<int> dialogue{-1};
    std::thread requester([&] {
        uint8_t bytes[64] = {1};
        unsigned received = 0;
        // No answer is ever delivered, so the dialogue sends again about every 20 ms for up to
        // 4000 ms and keeps asking for the framing's lock.
        dialogue = rig.framing->sendRecv(bytes, sizeof(bytes), 1, received, 4000, 20);
    });
    // Let the dialogue start retransmitting.
    ASSERT_TRUE(rig.tr1->waitForSent(2));
    std::thread arrival([&] { rig.tr1->deliver(test::sealWith(*rig.keys.device, {1}, 4096)); });
    // The 3000 ms limit is shorter than the dialogue's 4000 ms, which makes the delivery have to
    // succeed while the dialogue is running and not after it has timed out.
    const bool delivered = streams.waiter.waitFor(
        [&] { return streams.made && !streams.made->tags.empty(); }, std::chrono::milliseconds(3000));
    if (!delivered) {
        std::fprintf(stderr, "stream packet not delivered while a dialogue ran: deadlock\n");
        // Joining would hang, and destroying a joinable std::thread would call terminate; _Exit
        // leaves without running destructors.
        std::_Exit(1);  // the two threads cannot be joined any more
    }
    // One more packet after the delivery shows that the dialogue also kept going.
    const size_t sends = rig.tr1->sentPackets().size();
    EXPECT_TRUE(rig.tr1->waitForSent(sends + 1));
    // Closing before the joins ends the dialogue early, which is why it returns CLOSED and not a
    // timeout.
    rig.framing->framingClose();
    requester.join();
    arrival.join();
    EXPECT_EQ(Framing::CLOSED, dialogue.load());
}

// ---- a dialogue through the packet framing

TEST(PacketDialogue, AnswerWithTheRequestSequenceEndsItAndANotificationWithoutDataEndsItToo) {
    Rig rig(true, false);
    rig.tr1->verdict(true);
    // Plays the device: it waits for the request, opens it to learn its sequence number and seals
    // the answer with that same number, which is what ties the answer to the request.
    std::thread device([&] {
        ASSERT_TRUE(rig.tr1->waitForSent(1));
        const auto request = rig.opened(rig.tr1->sentPackets()[0]);
        const uint16_t seq = request.sequence;
        rig.tr1->deliver(test::sealWith(*rig.keys.device, {'a'}, 0, &seq));
    });
    uint8_t bytes[64] = {'q'};
    unsigned received = 0;
    // The retransmission interval equals the limit, so the answer has to match the first
    // transmission.
    EXPECT_EQ(Framing::OK, rig.framing->sendRecv(bytes, sizeof(bytes), 1, received, 3000, 3000));
    device.join();
    ASSERT_EQ(1u, received);
    EXPECT_EQ('a', bytes[0]);
}

// ---- who may end a dialogue: a device that duplicates datagrams, and strangers on its path

// A refusal the device seals: an exception DATA packet for the request with that number.
Bytes sealedException(CryptoHelper& device, uint32_t code, uint16_t sequence, uint16_t tag) {
    // The code goes out with its high byte first: 0x8001 becomes 0 0 0x80 0x01.
    const uint8_t body[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    auto p = std::make_shared<Packet>(device.version(), 22, device.tsi(), sequence, tag);
    p->setException();
    auto view = std::make_shared<Buffer>(const_cast<uint8_t*>(body), 4u);
    const auto& ctx = device.cryptoContext();
    EXPECT_TRUE(p->insertPayload(std::make_shared<PayloadCrypto>(static_cast<uint32_t>(ctx->dataCode), ctx, view)));
    // encode comes before the integrity is added, because the integrity is computed over the
    // encoded packet.
    EXPECT_TRUE(p->encode());
    EXPECT_TRUE(p->insertSharedIntegrity(ctx));
    return test::wire(p);
}

// A clear notification as devices send their acknowledgements and refusals: no integrity.
Bytes clearNotify(const TSI& tsi, uint32_t code, uint16_t sequence, uint16_t tag) {
    auto p = std::make_shared<Packet>(2, 22, tsi, sequence, tag);
    // No crypto context is involved, so only the TSI, the tag and the sequence number can tie this
    // packet to a call.
    EXPECT_TRUE(p->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr)));
    EXPECT_TRUE(p->encode());
    return test::wire(p);
}

enum Arrival {
    DUP_EXCEPTION_1,   // call 1's refusal once more
    CLEAR_TSI0,        // clear refusal, TSI 0, the running call's number
    CLEAR_OTHER_SP,    // clear refusal, right client part, another server part
    CLEAR_OTHER_CP,    // clear refusal, another client part, right server part
    CLEAR_STALE,       // clear refusal of this connection for call 1's number
    ANSWER_OTHER_TAG,  // sealed data on 0xFFFF with the running call's number
    CLEAR_ACK,         // the device's real acknowledgement
    CLEAR_REFUSAL,     // the device's real clear refusal of the running call
    ANSWER,            // the device's real answer
};

// One set of arrivals around a second call. The field answer is compared only when the call ends
// with OK or NOTIFICATION.
struct DuplicateCase {
    const char* name;
    std::vector<Arrival> between;  // after call 1 ended, before call 2 is sent
    std::vector<Arrival> during;   // after call 2 is sent
    Framing::result_t expect;
    Bytes answer;
};

class DialogueAgainstStrangers : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DialogueAgainstStrangers, OnlyTheDeviceAnswerForTheRunningCallEndsIt) {
    const DuplicateCase c = GetParam();
    Rig rig(true, false);
    rig.tr1->verdict(true);
    const TSI tsi = rig.keys.device->tsi();
    uint16_t first = 0;
    // Builds an arrival when it is needed, because the numbers are known only at run time: first
    // belongs to call 1, current to the running call. The clear refusals with a wrong TSI carry
    // the right number, and CLEAR_STALE has the right TSI with the old number, so each differs
    // from a real refusal in one respect.
    auto make = [&](Arrival a, uint16_t current) {
        switch (a) {
            case DUP_EXCEPTION_1: return sealedException(*rig.keys.device, 0x8001, first, 0);
            case CLEAR_TSI0: return clearNotify(TSI(), 0x8004, current, 0);
            case CLEAR_OTHER_SP: return clearNotify(TSI(tsi.cp, tsi.sp + 1, 0), 0x8004, current, 0);
            case CLEAR_OTHER_CP: return clearNotify(TSI(tsi.cp + 1, tsi.sp, 0), 0x8004, current, 0);
            case CLEAR_STALE: return clearNotify(tsi, 0x8004, first, 0);
            case ANSWER_OTHER_TAG: return test::sealWith(*rig.keys.device, {'x'}, 0xFFFF, &current);
            case CLEAR_ACK: return clearNotify(tsi, 3, current, 0);
            case CLEAR_REFUSAL: return clearNotify(tsi, 0x8006, current, 0);
            // ANSWER leaves the switch for the return below it.
            case ANSWER: break;
        }
        return test::sealWith(*rig.keys.device, {'a'}, 0, &current);
    };

    // Call 1: the device refuses it.
    std::thread device1([&] {
        ASSERT_TRUE(rig.tr1->waitForSent(1));
        first = rig.opened(rig.tr1->sentPackets()[0]).sequence;
        rig.tr1->deliver(sealedException(*rig.keys.device, 0x8001, first, 0));
    });
    uint8_t bytes[64] = {'q'};
    unsigned received = 0;
    ASSERT_EQ(Framing::NOTIFICATION, rig.framing->sendRecv(bytes, sizeof(bytes), 1, received, 3000, 3000));
    // The join comes before first is read on this thread; without it the read would race with the
    // write in device1.
    device1.join();
    // These packets arrive before call 2 exists, so its number is predicted as first + 1. The cast
    // wraps as a 16-bit sequence does: 0xFFFF is followed by 0.
    for (Arrival a : c.between) ASSERT_TRUE(rig.tr1->deliver(make(a, static_cast<uint16_t>(first + 1))));

    std::thread device2([&] {
        // Call 1 sent one packet, as its interval equals its limit, so the second packet is the
        // request of call 2 and index 1 holds it.
        ASSERT_TRUE(rig.tr1->waitForSent(2));
        const uint16_t second = rig.opened(rig.tr1->sentPackets()[1]).sequence;
        for (Arrival a : c.during) ASSERT_TRUE(rig.tr1->deliver(make(a, second)));
    });
    // The buffer was also the receive buffer of call 1, so the request byte is written afresh.
    bytes[0] = 'r';
    const Framing::result_t res = rig.framing->sendRecv(bytes, sizeof(bytes), 1, received, 3000, 3000);
    device2.join();
    EXPECT_EQ(c.expect, res);
    if (res == Framing::OK || res == Framing::NOTIFICATION) {
        // For a notification the buffer holds the four bytes of its code, so a refusal with 0x8006
        // reads 0 0 0x80 0x06.
        EXPECT_EQ(c.answer, Bytes(bytes, bytes + received));
    }
}

// In the cases with an ANSWER, the packets before it must be passed over and the call must end
// with 'a'; that includes the real acknowledgement, code 3, which does not finish a call. The last
// two cases show the opposite: a clear refusal with the right TSI and number does end it, also
// after a duplicate has been ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogueAgainstStrangers,
    ::testing::Values(
        DuplicateCase{"plain_answer", {}, {ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"duplicate_exception_pending_before", {DUP_EXCEPTION_1}, {ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"duplicate_exception_during", {}, {DUP_EXCEPTION_1, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"stale_clear_refusal_during", {}, {CLEAR_STALE, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"clear_refusal_tsi0_pending_before", {CLEAR_TSI0}, {ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"clear_refusal_tsi0_during", {}, {CLEAR_TSI0, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"clear_refusal_other_server_part", {}, {CLEAR_OTHER_SP, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"clear_refusal_other_client_part", {}, {CLEAR_OTHER_CP, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"data_on_another_tag", {}, {ANSWER_OTHER_TAG, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"real_ack_then_answer", {}, {CLEAR_ACK, ANSWER}, Framing::OK, {'a'}},
        DuplicateCase{"real_clear_refusal", {}, {CLEAR_REFUSAL}, Framing::NOTIFICATION, {0, 0, 0x80, 0x06}},
        DuplicateCase{"duplicate_then_real_clear_refusal", {}, {DUP_EXCEPTION_1, CLEAR_REFUSAL},
                      Framing::NOTIFICATION, {0, 0, 0x80, 0x06}}),
    [](const ::testing::TestParamInfo<DuplicateCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace telvo
