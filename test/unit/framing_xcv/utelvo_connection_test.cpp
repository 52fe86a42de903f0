// The legacy dialogue against a loopback device stand-in: answers of every shape, late and stale
// answers, answers from a foreign sender, retransmission timing and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/framing/utelvo_connection.h"
#include "support/log_capture.h"
#include "unit/framing_xcv/legacy_responder.h"
#include "unit/framing_xcv/xcv_test_support.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Registered while statics are initialised, so the environment is in place before main runs the
// tests. GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SharedIoEnvironment);

// Builds the one buffer a dialogue uses both ways: the request is read from its first n bytes and
// the answer's payload is written over it. It must therefore be as long as the larger of the two,
// and the part past n is zero. The letters a, b, c and so on cannot be mistaken for an answer's
// payload, which counts up from 1.
std::vector<char> request(std::size_t n, std::size_t capacity = UTelvoConnection::kDatagramSize) {
    std::vector<char> b(std::max(n, capacity), 0);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
}

// One scripted exchange: what the device sends back, and what dialogue() must make of it.
struct AnswerCase {
    const char* name;
    // The datagrams the device sends for a request with this sequence number.
    std::function<std::vector<LegacyAnswer>(uint32_t)> answers;
    // Used both as the buffer's real size and as the limit given to dialogue(), so a copy past it
    // would leave the vector.
    int capacity;
    int expectResult;
    // Payload bytes only, without the 12 byte header: a datagram of 30 bytes gives 18.
    int expectReceived;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LegacyAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LegacyAnswers, DialogueResult) {
    const AnswerCase& c = GetParam();
    // The answers are made from the sequence number the device received, so a case can match it,
    // miss it by one or reuse it from another sender.
    LegacyResponder device([&](const LegacyRequest& r) { return c.answers(r.sequence); });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    std::vector<char> buffer = request(10, static_cast<std::size_t>(c.capacity));
    // Starts at -1 so that an expected 0 proves dialogue() set it, even when the dialogue fails.
    int received = -1;
    // A 10 byte request, a wait of 400 ms and no retransmission. A case without any acceptable
    // answer takes the whole wait.
    const int result = conn.dialogue(buffer.data(), c.capacity, 10, received, 400, 0);
    EXPECT_EQ(c.expectResult, result);
    EXPECT_EQ(c.expectReceived, received);
    // Whatever came back is the device's payload (counting up from 1), never a foreign one.
    for (int i = 0; i < received; ++i) ASSERT_EQ(static_cast<char>(i + 1), buffer[i]) << i;
}

// Wraps a single datagram as the device's whole answer; foreign makes it leave from an endpoint
// other than the one the connection talks to.
std::vector<LegacyAnswer> one(std::vector<uint8_t> bytes, bool foreign = false) { return {{std::move(bytes), foreign}}; }

// A well-formed 20 byte datagram whose 8 payload bytes are all 0x77 behind an intact header. Were
// it accepted by mistake, both the count of 8 and the bytes would differ from what the cases here
// expect.
std::vector<uint8_t> foreignPayload(uint32_t seq) {
    auto d = legacyDatagram(seq, 20);
    for (std::size_t i = 12; i < d.size(); ++i) d[i] = 0x77;
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LegacyAnswers,
    ::testing::Values(
        AnswerCase{"plain", [](uint32_t s) { return one(legacyDatagram(s, 30)); }, 1500, UTelvoConnection::DLG_OK, 18},
        AnswerCase{"errorBit", [](uint32_t s) { return one(legacyDatagram(s, 16, true)); }, 1500,
                   UTelvoConnection::DLG_DEVICE_ERROR, 4},
        // A bare header carries no exception, so the error bit does not count.
        AnswerCase{"headerOnlyWithErrorBit", [](uint32_t s) { return one(legacyDatagram(s, 12, true)); }, 1500,
                   UTelvoConnection::DLG_OK, 0},
        // 2000 bytes arrive as 1500; 100 fit the caller's buffer.
        AnswerCase{"oversize", [](uint32_t s) { return one(legacyDatagram(s, 2000)); }, 100, UTelvoConnection::DLG_OK,
                   100},
        AnswerCase{"short then right",
                   [](uint32_t s) {
                       // Seven bytes cannot hold the 12 byte header, so the first datagram is
                       // passed over and the wait goes on. The second leaves 14 - 12 = 2 payload
                       // bytes.
                       return std::vector<LegacyAnswer>{{legacyDatagram(s, 7), false}, {legacyDatagram(s, 14), false}};
                   },
                   1500, UTelvoConnection::DLG_OK, 2},
        AnswerCase{"stale sequence then right",
                   [](uint32_t s) {
                       // The first request of a new connection has number 1, so the stale answer
                       // carries 0. Taking it would give 8 bytes instead of 15 - 12 = 3.
                       return std::vector<LegacyAnswer>{{foreignPayload(s - 1), false}, {legacyDatagram(s, 15), false}};
                   },
                   1500, UTelvoConnection::DLG_OK, 3},
        // An answer with the right sequence number from another endpoint is not the device's.
        AnswerCase{"foreign then right",
                   [](uint32_t s) {
                       return std::vector<LegacyAnswer>{{foreignPayload(s), true}, {legacyDatagram(s, 13), false}};
                   },
                   1500, UTelvoConnection::DLG_OK, 1},
        AnswerCase{"foreign only", [](uint32_t s) { return one(foreignPayload(s), true); }, 1500,
                   UTelvoConnection::DLG_RECEIVE_FAILURE, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) {
        // Test names may not contain spaces: "short then right" becomes "short_then_right". The
        // cast to unsigned char is needed because isalnum is undefined for negative char values.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The result stays DLG_OK although the payload is cut, so the log line is what tells of the loss.
// Its 1488 is the 1500 bytes that arrive less the 12 byte header, not the 2000 sent.
TEST(LegacyDialogue, OversizeAnswerIsReportedAsDataLost) {
    ScopedCapture capture;
    LegacyResponder device([](const LegacyRequest& r) { return one(legacyDatagram(r.sequence, 2000)); });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    std::vector<char> buffer = request(4);
    int received = 0;
    EXPECT_EQ(UTelvoConnection::DLG_OK, conn.dialogue(buffer.data(), 100, 4, received, 1000, 0));
    EXPECT_TRUE(capture->contains("dev: Data lost, room for 100 bytes of 1488"));
}

// The late answer and the right one are both 20 bytes long, so the count of 8 cannot tell them
// apart; only the payload can, 0x77 against 1 to 8.
TEST(LegacyDialogue, LateAnswerIsDroppedByTheNextDialogue) {
    LegacyResponder device([](const LegacyRequest& r) {
        // Silent to the first request, answers the second at once.
        return r.sequence == 1 ? std::vector<LegacyAnswer>{} : one(legacyDatagram(r.sequence, 20));
    });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    std::vector<char> buffer = request(4);
    int received = 0;
    EXPECT_EQ(UTelvoConnection::DLG_RECEIVE_FAILURE, conn.dialogue(buffer.data(), 1500, 4, received, 100, 0));
    EXPECT_EQ(0, received);
    // The answer to the first request arrives after its dialogue gave up, and is held.
    ASSERT_TRUE(device.waitForRequests(1));
    // Carries number 1, while the next dialogue sends number 2 and so has to skip it.
    device.sendNow({foreignPayload(1), false});
    buffer = request(4);
    EXPECT_EQ(UTelvoConnection::DLG_OK, conn.dialogue(buffer.data(), 1500, 4, received, 2000, 0));
    ASSERT_EQ(8, received);
    for (int i = 0; i < received; ++i) EXPECT_EQ(static_cast<char>(i + 1), buffer[i]);
    ASSERT_TRUE(device.waitForRequests(2));
    const auto requests = device.requests();
    ASSERT_EQ(2u, requests.size());
    // The number moves on even after a dialogue that got no answer; otherwise the late datagram
    // would match.
    EXPECT_EQ(2u, requests[1].sequence);
}

// A retransmission repeats number and payload, so an answer to any of the copies fits the
// dialogue.
TEST(LegacyDialogue, SilentDeviceGetsRetransmissionsWithOneSequenceNumber) {
    LegacyResponder device([](const LegacyRequest&) { return std::vector<LegacyAnswer>{}; });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    std::vector<char> buffer = request(5);
    int received = 0;
    const auto start = Clock::now();
    EXPECT_EQ(UTelvoConnection::DLG_RECEIVE_FAILURE, conn.dialogue(buffer.data(), 1500, 5, received, 1000, 300));
    const auto elapsed = Clock::now() - start;
    // Retransmitting must not shorten or restart the wait: it ends after 1000 ms, with a generous
    // upper bound for slow machines.
    EXPECT_GE(elapsed, milliseconds(1000));
    EXPECT_LT(elapsed, milliseconds(3000));
    ASSERT_TRUE(device.waitForRequests(3));
    const auto requests = device.requests();
    // 0, 300, 600 and 900 ms; a slow machine may push the last one past the limit.
    EXPECT_GE(requests.size(), 3u);
    EXPECT_LE(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(1u, r.sequence);
        EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e'}), r.payload);
    }
    // The interval is 300 ms; 50 ms are allowed for jitter in when the device sees each request.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].when - requests[i - 1].when, milliseconds(250));
}

// Zero, a negative interval and one longer than the 300 ms wait all behave the same: the request
// goes out once and the wait still runs to its end.
TEST(LegacyDialogue, RetransmissionIntervalOutsideTheWaitMeansOneTransmission) {
    for (int retrans : {0, -5, 5000}) {
        LegacyResponder device([](const LegacyRequest&) { return std::vector<LegacyAnswer>{}; });
        UTelvoConnection conn("dev");
        ASSERT_TRUE(conn.connectLocal(device.endpoint()));
        std::vector<char> buffer = request(3);
        int received = 0;
        EXPECT_EQ(UTelvoConnection::DLG_RECEIVE_FAILURE, conn.dialogue(buffer.data(), 1500, 3, received, 300, retrans));
        ASSERT_TRUE(device.waitForRequests(1));
        EXPECT_EQ(1u, device.requests().size()) << retrans;
    }
}

// 1488 bytes of payload and the 12 byte header make exactly 1500. One byte more is refused before
// anything is sent, which is why the first request the device records is the one of 1488.
TEST(LegacyDialogue, RequestSizeLimit) {
    LegacyResponder device([](const LegacyRequest& r) { return one(legacyDatagram(r.sequence, 12)); });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    std::vector<char> buffer = request(1489);
    int received = 0;
    EXPECT_EQ(UTelvoConnection::DLG_SEND_FAILURE, conn.dialogue(buffer.data(), 1500, 1489, received, 300, 0));
    buffer = request(1488);
    EXPECT_EQ(UTelvoConnection::DLG_OK, conn.dialogue(buffer.data(), 1500, 1488, received, 2000, 0));
    ASSERT_TRUE(device.waitForRequests(1));
    EXPECT_EQ(1488u, device.requests().at(0).payload.size());
}

// The dialogue would wait 20 seconds, so an end within 900 ms can only come from close(). It runs
// on its own thread because dialogue() blocks its caller.
TEST(LegacyDialogue, CloseEndsAWaitingDialogueAtOnce) {
    LegacyResponder device([](const LegacyRequest&) { return std::vector<LegacyAnswer>{}; });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    ASSERT_TRUE(conn.isOpen());
    int result = -1;
    Clock::time_point ended;
    std::thread dialogue([&] {
        std::vector<char> buffer = request(3);
        int received = 0;
        result = conn.dialogue(buffer.data(), 1500, 3, received, 20000, 0);
        ended = Clock::now();
    });
    // The request has reached the device, so the close meets a dialogue that has already sent and
    // not one about to start.
    ASSERT_TRUE(device.waitForRequests(1));
    const auto closing = Clock::now();
    EXPECT_TRUE(conn.close());
    // The outstanding receive ends as soon as the socket closes: no fixed wait.
    EXPECT_LT(Clock::now() - closing, milliseconds(900));
    // result and ended are written by the other thread without a lock; they may be read only after
    // this join.
    dialogue.join();
    EXPECT_EQ(UTelvoConnection::DLG_RECEIVE_FAILURE, result);
    EXPECT_LT(ended - closing, milliseconds(900));
    EXPECT_FALSE(conn.isOpen());

    std::vector<char> buffer = request(3);
    int received = 0;
    // A dialogue begun after the close fails at sending, unlike the interrupted one, which
    // reported a receive failure.
    EXPECT_EQ(UTelvoConnection::DLG_SEND_FAILURE, conn.dialogue(buffer.data(), 1500, 3, received, 100, 0));
}

// The refused second connect is logged and leaves the first socket open.
TEST(LegacyDialogue, SecondConnectFails) {
    ScopedCapture capture;
    LegacyResponder device([](const LegacyRequest&) { return std::vector<LegacyAnswer>{}; });
    UTelvoConnection conn("dev");
    ASSERT_TRUE(conn.connectLocal(device.endpoint()));
    EXPECT_FALSE(conn.connectLocal(device.endpoint()));
    EXPECT_TRUE(capture->contains("dev: Can't open socket ("));
    EXPECT_TRUE(conn.isOpen());
}

// Without a socket the failure is reported as one of sending, the same result as after a close.
TEST(LegacyDialogue, NotConnectedDialogueFailsToSend) {
    UTelvoConnection conn("dev");
    EXPECT_FALSE(conn.isOpen());
    std::vector<char> buffer = request(3);
    int received = 0;
    EXPECT_EQ(UTelvoConnection::DLG_SEND_FAILURE, conn.dialogue(buffer.data(), 1500, 3, received, 100, 0));
}

}  // namespace
}  // namespace telvo::test
