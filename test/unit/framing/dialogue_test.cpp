// The request/response dialogue of the framing base over a framing whose peer is a script:
// answers, wrong sequence numbers, acknowledgements, notifications, busy sends and closes arrive
// at set times after a transmission.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <string>
#include <thread>

#include "base/configuration.h"
#include "comm/framing/framing.h"
#include "unit/config/test_dirs.h"
#include "unit/framing/framing_fakes.h"
#include "util/buffer.h"

namespace telvo {
namespace {

using test::Bytes;
using Clock = std::chrono::steady_clock;

// REPLY_OTHER_TAG: data on another tag that carries the request's number; NOTIFY_STALE: a
// notification carrying another request's number (a late or duplicated one).
enum Kind { REPLY, REPLY_WRONG, REPLY_OTHER_TAG, NOTIFY, NOTIFY_STALE, CLOSE };

struct Action {
    unsigned onSend;  // 1 = after the first transmission
    int delayMs;
    Kind kind;
    uint32_t code = 0;
};

struct Sent {
    bool hadSequence;
    uint16_t sequence;
    uint8_t count;
};

// A framing whose sends go to a script instead of a transport.
class ScriptedFraming : public Framing {
public:
    explicit ScriptedFraming(bool sequenced = true) : Framing("Test", "scripted", true), sequenced_(sequenced) {}
    ~ScriptedFraming() override {
        for (auto& t : peers_) t.join();
    }

    int framingType() const override { return 0; }
    bool isTagSupported() const override { return true; }
    int framingState() const override { return closed_ ? 1 : 0; }
    result_t framingClose() override {
        closed_ = true;
        stopReceiving();
        return CLOSED;
    }
    result_t send(const Buffer&, uint16_t, bool, const payloads_t&) override { return OK; }

    result_t sendWithSeq(const Buffer& buffer, uint16_t tag, const uint16_t* sequenceIn, uint8_t count,
                         uint16_t& sequenceOut) override {
        if (!sequenced_) return Framing::sendWithSeq(buffer, tag, sequenceIn, count, sequenceOut);
        std::lock_guard<std::mutex> lock(mutex_);
        const result_t res = results_.empty() ? OK : results_.front();
        if (!results_.empty()) results_.pop_front();
        sequenceOut = sequenceIn != nullptr ? *sequenceIn : nextSequence_;
        if (res == OK && sequenceIn == nullptr) ++nextSequence_;
        sent_.push_back(Sent{sequenceIn != nullptr, sequenceOut, count});
        requests_.push_back(Bytes(buffer.start(), buffer.getPos()));
        const unsigned n = static_cast<unsigned>(sent_.size());
        const uint16_t seq = sequenceOut;
        std::vector<Action> due;
        for (const Action& a : actions_) {
            if (a.onSend == n) due.push_back(a);
        }
        if (!due.empty()) {
            // One peer thread per transmission, acting at the scripted times after it.
            const auto sentAt = std::chrono::steady_clock::now();
            peers_.emplace_back([this, due, seq, sentAt] {
                for (const Action& a : due) {
                    std::this_thread::sleep_until(sentAt + std::chrono::milliseconds(a.delayMs));  // the peer's latency
                    act(a, seq);
                }
            });
        }
        return res;
    }

    bool getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (notifications_.empty()) return false;
        code = notifications_.front().first;
        sequence = notifications_.front().second;
        tag = 0;
        notifications_.pop_front();
        return true;
    }
    // A notification that is already pending when the next dialogue starts.
    void leftOver(uint32_t code, uint16_t sequence) {
        std::lock_guard<std::mutex> lock(mutex_);
        notifications_.emplace_back(code, sequence);
    }

    void script(std::vector<Action> actions, std::deque<result_t> results) {
        actions_ = std::move(actions);
        results_ = std::move(results);
    }
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    void act(const Action& a, uint16_t seq) {
        switch (a.kind) {
            case REPLY:
            case REPLY_WRONG:
            case REPLY_OTHER_TAG: {
                FramingBuffer m;
                m.bytes = a.kind == REPLY ? Bytes{'o', 'k'} : Bytes{'n', 'o'};
                m.sequence = a.kind == REPLY_WRONG ? uint16_t(seq + 7) : seq;
                m.tag = a.kind == REPLY_OTHER_TAG ? 0xFFFF : 0;
                pushReceived(std::move(m));
                break;
            }
            case NOTIFY:
            case NOTIFY_STALE: {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    notifications_.emplace_back(a.code, a.kind == NOTIFY ? seq : uint16_t(seq - 1));
                }
                signalReceived();
                break;
            }
            case CLOSE:
                framingClose();
                break;
        }
    }

    bool sequenced_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<Action> actions_;
    std::deque<result_t> results_;
    std::vector<Sent> sent_;
    std::vector<Bytes> requests_;
    std::vector<std::thread> peers_;
    uint16_t nextSequence_ = 100;
    std::deque<std::pair<uint32_t, uint16_t>> notifications_;
};

struct DialogueCase {
    const char* name;
    uint32_t wait, retransmit;
    std::vector<Action> actions;
    std::deque<Framing::result_t> sendResults;
    Framing::result_t expect;
    Bytes answer;               // expected buffer content when OK or NOTIFICATION
    unsigned minSends, maxSends;
    int minMs, maxMs;
};

// An acknowledgement right after each of the first `sends` transmissions.
std::vector<Action> acksOfEverySend(uint32_t code, unsigned sends) {
    std::vector<Action> a;
    for (unsigned n = 1; n <= sends; ++n) a.push_back(Action{n, 0, NOTIFY, code});
    return a;
}

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, EndsAsTheScriptedPeerDecides) {
    const DialogueCase c = GetParam();
    ScriptedFraming framing;
    framing.script(c.actions, c.sendResults);
    uint8_t bytes[64] = {'r', 'e', 'q'};
    unsigned received = 99;
    uint16_t tag = 0;
    const auto start = Clock::now();
    const Framing::result_t res = framing.sendRecv(bytes, sizeof(bytes), 3, received, tag, c.wait, c.retransmit);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(c.expect, res);
    if (res == Framing::OK || res == Framing::NOTIFICATION) {
        EXPECT_EQ(c.answer, Bytes(bytes, bytes + received));
    } else {
        EXPECT_EQ(0u, received);
    }
    const auto sent = framing.sent();
    EXPECT_GE(sent.size(), c.minSends);
    EXPECT_LE(sent.size(), c.maxSends);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    framing.framingClose();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dialogue,
    ::testing::Values(
        DialogueCase{"answer", 2000, 2000, {{1, 20, REPLY}}, {}, Framing::OK, {'o', 'k'}, 1, 1, 15, 1000},
        DialogueCase{"retransmitted_until_answered", 3000, 100, {{3, 10, REPLY}}, {}, Framing::OK, {'o', 'k'}, 3, 3,
                     200, 2000},
        DialogueCase{"wrong_sequence_dropped", 2000, 2000, {{1, 10, REPLY_WRONG}, {1, 60, REPLY}}, {}, Framing::OK,
                     {'o', 'k'}, 1, 1, 55, 1500},
        DialogueCase{"ack_extends_the_wait", 300, 300, {{1, 200, NOTIFY, 3}, {1, 420, REPLY}}, {}, Framing::OK,
                     {'o', 'k'}, 2, 3, 400, 1500},
        // An acknowledgement of every transmission, for ever: the dialogue still ends after its wait
        // plus four more. Each acknowledgement follows a transmission (every 100 ms), not a clock of
        // the peer's own, so a peer thread held up on a loaded host cannot let the wait lapse early.
        DialogueCase{"ack_extension_capped", 300, 100, acksOfEverySend(3, 40), {}, Framing::NONE_AVAIL, {}, 5, 16,
                     1450, 3000},
        DialogueCase{"notification_ends_it", 2000, 2000, {{1, 20, NOTIFY, 0x8004}}, {}, Framing::NOTIFICATION,
                     {0, 0, 0x80, 0x04}, 1, 1, 15, 1000},
        DialogueCase{"reply_on_another_tag_dropped", 2000, 2000, {{1, 10, REPLY_OTHER_TAG}, {1, 60, REPLY}}, {},
                     Framing::OK, {'o', 'k'}, 1, 1, 55, 1500},
        DialogueCase{"stale_notification_dropped", 2000, 2000, {{1, 10, NOTIFY_STALE, 0x8004}, {1, 60, REPLY}}, {},
                     Framing::OK, {'o', 'k'}, 1, 1, 55, 1500},
        // A stale notification right before the real one must not push it out.
        DialogueCase{"stale_after_real_notification", 2000, 2000,
                     {{1, 20, NOTIFY, 0x8005}, {1, 20, NOTIFY_STALE, 0x8004}}, {}, Framing::NOTIFICATION,
                     {0, 0, 0x80, 0x05}, 1, 1, 15, 1000},
        DialogueCase{"stale_ack_extends_nothing", 300, 300, {{1, 200, NOTIFY_STALE, 3}, {1, 420, REPLY}}, {},
                     Framing::NONE_AVAIL, {}, 1, 2, 300, 1000},
        DialogueCase{"time_limit", 600, 150, {}, {}, Framing::NONE_AVAIL, {}, 3, 5, 600, 2000},
        DialogueCase{"wait_zero_sends_once", 0, 50, {}, {}, Framing::NONE_AVAIL, {}, 1, 1, 0, 500},
        DialogueCase{"interval_above_wait_sends_once", 100, 500, {}, {}, Framing::NONE_AVAIL, {}, 1, 1, 100, 1000},
        DialogueCase{"close_during_dialogue", 3000, 3000, {{1, 50, CLOSE}}, {}, Framing::CLOSED, {}, 1, 1, 45, 1500},
        DialogueCase{"send_failure_ends_it", 1000, 100, {}, {Framing::SEND_FAIL}, Framing::SEND_FAIL, {}, 1, 1, 0,
                     500}),
    [](const ::testing::TestParamInfo<DialogueCase>& i) { return std::string(i.param.name); });

TEST(DialogueSequence, RetransmissionsReuseTheFirstAcceptedNumberAndCount) {
    ScriptedFraming framing;
    framing.script({{4, 5, REPLY}}, {});
    uint8_t bytes[16] = {1};
    unsigned received = 0;
    ASSERT_EQ(Framing::OK, framing.sendRecv(bytes, sizeof(bytes), 1, received, 3000, 60));
    const auto sent = framing.sent();
    // The answer follows the fourth transmission; a peer thread held up past the 60 ms interval
    // on a loaded host lets further ones out first, which must reuse the number just the same.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_FALSE(sent[0].hadSequence);
    for (unsigned i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(100, sent[i].sequence);
        EXPECT_EQ(i, sent[i].count);
        if (i > 0) {
            EXPECT_TRUE(sent[i].hadSequence);
        }
    }
    EXPECT_EQ(100, framing.getLatestSeq());
}

TEST(DialogueSequence, ABusySendAsksForANewNumberNextTime) {
    ScriptedFraming framing;
    framing.script({{2, 5, REPLY}}, {Framing::SEND_BUSY, Framing::OK});
    uint8_t bytes[16] = {1};
    unsigned received = 0;
    ASSERT_EQ(Framing::OK, framing.sendRecv(bytes, sizeof(bytes), 1, received, 3000, 60));
    const auto sent = framing.sent();
    // A peer thread slowed past the 60 ms interval lets a third transmission out first.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_FALSE(sent[0].hadSequence);
    EXPECT_FALSE(sent[1].hadSequence);  // the busy one assigned nothing
    EXPECT_EQ(1, sent[1].count);
}

TEST(DialogueSequence, ANotificationPendingBeforeTheDialogueIsNotItsAnswer) {
    ScriptedFraming framing;
    // Left by the previous request (100 is also the number this dialogue will get).
    framing.leftOver(0x8004, 100);
    framing.leftOver(3, 100);
    framing.script({{1, 40, REPLY}}, {});
    uint8_t bytes[16] = {1};
    unsigned received = 0;
    ASSERT_EQ(Framing::OK, framing.sendRecv(bytes, sizeof(bytes), 1, received, 3000, 3000));
    EXPECT_EQ((Bytes{'o', 'k'}), Bytes(bytes, bytes + received));
}

TEST(DialogueSequence, AFramingWithoutSequencedSendingAnswersInvalidOperation) {
    ScriptedFraming framing(false);
    uint8_t bytes[16] = {1};
    unsigned received = 5;
    EXPECT_EQ(Framing::INV_OP, framing.sendRecv(bytes, sizeof(bytes), 1, received, 100, 50));
    EXPECT_EQ(0u, received);
}

// ---- the reader over the received queue

class QueueFraming : public ScriptedFraming {
public:
    void put(Bytes b, uint16_t tag, uint32_t seq) {
        FramingBuffer m;
        m.bytes = std::move(b);
        m.tag = tag;
        m.sequence = seq;
        pushReceived(std::move(m));
    }
};

TEST(FramingReader, ReadsInPiecesThenDrainsAfterCloseThenReportsClosed) {
    QueueFraming framing;
    framing.put({1, 2, 3, 4, 5}, 0xF001, 9);
    framing.put({6}, 0, 10);
    framing.framingClose();
    uint8_t small[2];
    Buffer reader(small, 2);
    uint16_t tag = 0;
    uint32_t seq = 0;
    std::vector<Bytes> pieces;
    while (framing.recv(reader, tag, 0, &seq) == Framing::OK) {
        pieces.push_back(Bytes(reader.start(), reader.getPos()));
        if (pieces.size() <= 3) {
            EXPECT_EQ(0xF001, tag);
            EXPECT_EQ(9u, seq);
        }
    }
    EXPECT_EQ((std::vector<Bytes>{{1, 2}, {3, 4}, {5}, {6}}), pieces);
    EXPECT_EQ(Framing::CLOSED, framing.recv(reader, tag, 100, &seq));
}

TEST(FramingReader, AFullQueueDropsTheOldestAndCountsIt) {
    QueueFraming framing;
    framing.setQueueLimit(3);
    for (uint8_t i = 0; i < 5; ++i) framing.put({i}, 0, i);
    EXPECT_EQ(2u, framing.droppedReceived());
    EXPECT_EQ(3u, framing.rcvdQueue()->size());
    uint8_t one[1];
    Buffer reader(one, 1);
    uint16_t tag = 0;
    ASSERT_EQ(Framing::OK, framing.recv(reader, tag, 0));
    EXPECT_EQ(2, one[0]);  // 0 and 1 went first
}

// Large messages: the queue is bounded in bytes too, whatever their count.
struct ByteBoundCase {
    const char* name;
    size_t byteLimit;  // 0: the default
    size_t messageSize;
    unsigned messages;
    size_t kept;
};

class FramingByteBound : public ::testing::TestWithParam<ByteBoundCase> {};

TEST_P(FramingByteBound, DropsTheOldestUntilTheNewMessageFits) {
    const auto c = GetParam();
    QueueFraming framing;
    if (c.byteLimit != 0) framing.setQueueByteLimit(c.byteLimit);
    const size_t limit = c.byteLimit != 0 ? c.byteLimit : Framing::defaultQueueByteLimit;
    for (unsigned i = 0; i < c.messages; ++i) {
        framing.put(Bytes(c.messageSize, uint8_t(i)), 0, i);
        EXPECT_LE(framing.queuedBytes(), std::max(limit, c.messageSize));
    }
    EXPECT_EQ(c.kept, framing.rcvdQueue()->size());
    EXPECT_EQ(c.messages - c.kept, framing.droppedReceived());
    EXPECT_EQ(c.kept * c.messageSize, framing.queuedBytes());
    // The newest are kept, and reading gives their room back.
    std::vector<uint8_t> room(c.messageSize);
    Buffer reader(room.data(), static_cast<unsigned>(room.size()));
    uint16_t tag = 0;
    ASSERT_EQ(Framing::OK, framing.recv(reader, tag, 0));
    EXPECT_EQ(uint8_t(c.messages - c.kept), room[0]);
    EXPECT_EQ((c.kept - 1) * c.messageSize, framing.queuedBytes());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingByteBound,
    ::testing::Values(ByteBoundCase{"small_limit", 1000, 400, 5, 2},
                      // A message above the limit is kept alone rather than lost.
                      ByteBoundCase{"one_message_above_the_limit", 1000, 1500, 3, 1},
                      // 100 datagrams of 60 KiB: the default keeps 4 MiB of them, not the 4096 the count allows.
                      ByteBoundCase{"default_limit_large_datagrams", 0, 60 * 1024, 100, 68}),
    [](const ::testing::TestParamInfo<ByteBoundCase>& i) { return std::string(i.param.name); });

// The bound is the framingQueueMaxBytes setting as it stands when a framing is made.
TEST(FramingByteBoundSetting, AFramingTakesItsBoundFromTheConfiguration) {
    const auto kept = [](QueueFraming& framing) {
        for (uint8_t i = 0; i < 5; ++i) framing.put(Bytes(400, i), 0, i);
        return framing.rcvdQueue()->size();
    };
    test::TempDir configured;
    test::writeText(configured / "telvo_config.ini", "framingQueueMaxBytes=1000\n");
    ASSERT_TRUE(Configuration::instance->readConfigFile(configured.path(), true, ""));
    QueueFraming small;
    // A file that does not set the key leaves it as it is: the built-in value goes back explicitly.
    test::TempDir defaults;
    test::writeText(defaults / "telvo_config.ini",
                    "framingQueueMaxBytes=" + std::to_string(Framing::defaultQueueByteLimit) + "\n");
    ASSERT_TRUE(Configuration::instance->readConfigFile(defaults.path(), true, ""));
    QueueFraming usual;
    EXPECT_EQ(2u, kept(small));
    EXPECT_EQ(5u, kept(usual));
    EXPECT_EQ(Framing::defaultQueueByteLimit, Configuration::instance->framingQueueMaxBytes(true));
}

TEST(FramingReader, ALatestSendFailureIsReportedEvenWithDataQueued) {
    QueueFraming framing;
    framing.put({1}, 0, 1);
    framing.setLatestTrResult(Framing::SEND_FAIL);
    EXPECT_EQ(Framing::SEND_FAIL, framing.getReceiveStatus(0));
    framing.setLatestTrResult(Framing::OK);
    EXPECT_EQ(Framing::OK, framing.getReceiveStatus(0));
}

TEST(FramingReader, AWaitingReaderWakesOnArrivalNotAtTheEndOfItsWait) {
    QueueFraming framing;
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        framing.put({7}, 0, 1);
    });
    uint8_t one[1];
    Buffer reader(one, 1);
    uint16_t tag = 0;
    const auto start = Clock::now();
    EXPECT_EQ(Framing::OK, framing.recv(reader, tag, 5000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    pusher.join();
}

// A framing whose peer is the test: it records every transmission (request, number, thread) and
// answers only when told to, so that dialogues of several callers can be lined up on purpose.
class QueuedDialogueFraming : public Framing {
public:
    struct Transmission {
        Bytes request;
        uint16_t sequence;
        std::thread::id thread;
    };

    QueuedDialogueFraming() : Framing("Test", "queued", true) {}
    int framingType() const override { return 0; }
    bool isTagSupported() const override { return true; }
    int framingState() const override { return 0; }
    result_t framingClose() override { return CLOSED; }
    result_t send(const Buffer&, uint16_t, bool, const payloads_t&) override { return OK; }
    result_t sendWithSeq(const Buffer& buffer, uint16_t, const uint16_t* sequenceIn, uint8_t,
                         uint16_t& sequenceOut) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sequenceOut = sequenceIn != nullptr ? *sequenceIn : nextSequence_++;
        sent_.push_back(Transmission{Bytes(buffer.start(), buffer.getPos()), sequenceOut, std::this_thread::get_id()});
        changed_.notify_all();
        const bool fail = failing_.count(Bytes(buffer.start(), buffer.getPos())) != 0;
        return fail ? SEND_FAIL : OK;
    }

    // The transmissions once there are at least `n` (empty when the deadline passes first).
    std::vector<Transmission> awaitSent(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= n || stopped_; })) return {};
        return sent_;
    }
    // Ends every awaitSent.
    void stopWaiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    void answer(uint16_t sequence, Bytes bytes) {
        FramingBuffer m;
        m.bytes = std::move(bytes);
        m.sequence = sequence;
        pushReceived(std::move(m));
    }
    void failSendsOf(const Bytes& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert(request);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Transmission> sent_;
    std::set<Bytes> failing_;
    bool stopped_ = false;
    uint16_t nextSequence_ = 1;
};

struct Call {
    Framing::result_t result = Framing::ERR;
    Bytes answer;
    std::thread::id thread;
};

void runCall(Framing& framing, const Bytes& request, uint32_t waitMs, Call& call) {
    call.thread = std::this_thread::get_id();
    uint8_t bytes[64] = {};
    std::copy(request.begin(), request.end(), bytes);
    unsigned received = 0;
    call.result = framing.sendRecv(bytes, sizeof bytes, static_cast<unsigned>(request.size()), received, waitMs, waitMs);
    call.answer.assign(bytes, bytes + received);
}

bool awaitWaiting(Framing& framing, size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (framing.dialoguesWaiting() < n) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// What becomes of the dialogue that waited behind another: answered, its transmission refused,
// or never answered.
enum WaitingFate { ANSWERED, SEND_REFUSED, UNANSWERED };
struct HandOnCase {
    const char* name;
    WaitingFate fate;
    Framing::result_t expect;
};
class DialogueHandOn : public ::testing::TestWithParam<HandOnCase> {};

// The caller that ends a dialogue transmits the next waiting request itself before it returns,
// instead of waking that caller to transmit it: the next round trip starts without waiting for a
// second thread to be scheduled. Whatever becomes of that request is its own caller's result.
TEST_P(DialogueHandOn, TheNextWaitingRequestLeavesFromTheThreadThatEndsADialogue) {
    const HandOnCase c = GetParam();
    QueuedDialogueFraming framing;
    const Bytes first{'A'};
    const Bytes second{'B'};
    if (c.fate == SEND_REFUSED) framing.failSendsOf(second);
    Call a, b;
    std::thread callerA([&] { runCall(framing, first, 20000, a); });
    EXPECT_EQ(1u, framing.awaitSent(1).size());
    std::thread callerB([&] { runCall(framing, second, c.fate == UNANSWERED ? 200 : 20000, b); });
    EXPECT_TRUE(awaitWaiting(framing, 1));
    // Only one dialogue at a time: the second request is not out while the first waits.
    const auto before = framing.awaitSent(1);
    EXPECT_EQ(1u, before.size());
    if (!before.empty()) framing.answer(before[0].sequence, {'a'});
    const auto sent = framing.awaitSent(2);
    if (sent.size() >= 2 && c.fate == ANSWERED) framing.answer(sent[1].sequence, {'b'});
    callerA.join();
    callerB.join();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(second, sent[1].request);
    EXPECT_EQ(a.thread, sent[1].thread) << "the waiting caller transmitted its own request";
    EXPECT_EQ(Framing::OK, a.result);
    EXPECT_EQ(Bytes{'a'}, a.answer);
    EXPECT_EQ(c.expect, b.result);
    if (c.fate == ANSWERED) {
        EXPECT_EQ(Bytes{'b'}, b.answer);
    }
    EXPECT_EQ(0u, framing.dialoguesWaiting());
}

INSTANTIATE_TEST_SUITE_P(Fates, DialogueHandOn,
                         ::testing::Values(HandOnCase{"answered", ANSWERED, Framing::OK},
                                           HandOnCase{"send_refused", SEND_REFUSED, Framing::SEND_FAIL},
                                           HandOnCase{"unanswered", UNANSWERED, Framing::NONE_AVAIL}),
                         [](const ::testing::TestParamInfo<HandOnCase>& i) { return std::string(i.param.name); });

// Eight callers on one framing, the peer answering every request from its own thread as it comes:
// the dialogues run one at a time, in the order they were asked for, and every caller gets the
// answer to its own request.
TEST(DialogueHandOn, EightCallersEachGetTheAnswerToTheirOwnRequest) {
    QueuedDialogueFraming framing;
    constexpr int callers = 8;
    constexpr int callsEach = 40;
    std::thread peer([&] {
        size_t answered = 0;
        for (;;) {
            const auto sent = framing.awaitSent(answered + 1);
            if (sent.size() <= answered) return;
            for (; answered < sent.size(); ++answered) {
                Bytes reply = sent[answered].request;
                reply.push_back('!');
                framing.answer(sent[answered].sequence, reply);
            }
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < callsEach; ++i) {
                const Bytes request{uint8_t('a' + t), uint8_t(i)};
                Call call;
                runCall(framing, request, 20000, call);
                Bytes expected = request;
                expected.push_back('!');
                if (call.result != Framing::OK || call.answer != expected) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto sent = framing.awaitSent(callers * callsEach);
    framing.stopWaiting();
    peer.join();
    EXPECT_EQ(0, wrong.load());
    // Exactly one transmission per call: a request handed on is not transmitted again by its caller.
    EXPECT_EQ(size_t(callers * callsEach), sent.size());
    EXPECT_EQ(0u, framing.dialoguesWaiting());
}

}  // namespace
}  // namespace telvo
