// The STUN socket and retransmitted requests against a scripted responder on loopback, with the
// schedules shortened to 10 ms steps.
#include <gtest/gtest.h>

#include "comm/framing/telvo_error.h"
#include "framework/telvo_udp_socket.h"
#include "scripted_stun_server.h"
#include "stun_test_support.h"
#include "support/log_capture.h"
#include "util/stun/stun_socket.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::stun {
namespace {

using test::Outcomes;
using test::ScriptedStunServer;
using namespace std::chrono_literals;
using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

// Each test gets its own responder and its own STUN socket, so recorded requests start from none.
// The I/O service underneath is the process-wide singleton shared by all tests.
class StunSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.bound()) << "cannot bind the scripted responder on 127.0.0.1 and 127.0.0.2";
        socket_ = std::make_shared<StunSocket>(TelvoIoServiceSingleton::instancePtr());
        ASSERT_TRUE(socket_->init());
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then the socket may never have
        // been created. Tests that already cancelled get a second cancel here, which must be
        // harmless.
        if (socket_) socket_->cancel();
    }
    // Default arguments are evaluated at each call, so every request gets its own message and
    // transaction id. A null policy stands for the default schedule with a 10 ms step, which lets
    // a test pass its own message without choosing a policy.
    std::shared_ptr<RetransmitableStunRequest> send(Outcomes& outcomes, const boost::asio::ip::udp::endpoint& to,
                                                    std::shared_ptr<RetransmissionPolicy> policy = nullptr,
                                                    StunMessage message = StunMessageBindingRequest::create(false, false)) {
        if (!policy) policy = std::make_shared<DefaultRetransmissionPolicy>(10);
        return RetransmitableStunRequest::create(socket_, to, message, outcomes.handler(), policy);
    }

    ScriptedStunServer server_;
    std::shared_ptr<StunSocket> socket_;
};

TEST_F(StunSocketTest, SilentServerSchedules) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<RetransmissionPolicy>()> policy;
        std::vector<int> sendsAt;  // ms
        int timeoutAt;
    } cases[] = {
        {"default", [] { return std::make_shared<DefaultRetransmissionPolicy>(10); }, {0, 20, 50, 90, 140, 200, 270}, 350},
        {"fast", [] { return std::make_shared<FastRetransmissionPolicy>(10); }, {0, 10, 20}, 30},
    };
    ScriptedStunServer::Knobs silent;
    silent.drop = true;
    server_.setKnobs(silent);
    // The responder keeps its list of requests across the cases, so this is the index at which the
    // current case begins: 0 for the first and 7 for the second.
    std::size_t before = 0;
    for (const auto& c : cases) {
        Outcomes outcomes;
        // Taken before the request is created, so that every scheduled time is a true lower bound
        // for what is measured from here.
        const auto started = std::chrono::steady_clock::now();
        auto request = send(outcomes, server_.ep(ScriptedStunServer::A1), c.policy());
        ASSERT_TRUE(outcomes.waitFor(1)) << c.name;
        const auto result = outcomes.all();
        ASSERT_EQ(1u, result.size()) << c.name;
        EXPECT_EQ(make_error_code(errc::timed_out), result[0].ec) << c.name;
        EXPECT_FALSE(result[0].answer) << c.name;
        EXPECT_GE(result[0].at - started, std::chrono::milliseconds(c.timeoutAt)) << c.name;

        const auto requests = server_.requests();
        // An exact count, because a copy too many is as wrong as one too few. It is fatal since
        // the loop below indexes up to that size.
        ASSERT_EQ(before + c.sendsAt.size(), requests.size()) << c.name;
        for (std::size_t i = 0; i < c.sendsAt.size(); ++i) {
            const auto& r = requests[before + i];
            ASSERT_TRUE(r.message) << c.name;
            // Copies must repeat the id of the first send, otherwise an answer to a later copy
            // could not be matched to the request.
            EXPECT_EQ(requests[before].message->transactionId, r.message->transactionId) << c.name << " send " << i;
            // Timers never fire early, so no copy arrives before its time counted from the start;
            // arrival times among themselves vary with the load of the host.
            EXPECT_GE(r.at - started, std::chrono::milliseconds(c.sendsAt[i])) << c.name << " send " << i;
        }
        before = requests.size();
    }
}

TEST_F(StunSocketTest, AnswerToSecondCopyEndsTheRequest) {
    int seen = 0;
    server_.setScript([&](const ScriptedStunServer::Request& r) {
        ScriptedStunServer::Knobs k;
        // The counter is 1 for the first copy, which is dropped, and 2 for the second, which is
        // answered.
        k.drop = ++seen < 2;
        return server_.standardAnswer(r, k);
    });
    Outcomes outcomes;
    auto request = send(outcomes, server_.ep(ScriptedStunServer::A1));
    ASSERT_TRUE(outcomes.waitFor(1));
    const auto result = outcomes.all()[0];
    EXPECT_FALSE(result.ec);
    ASSERT_TRUE(result.answer);
    EXPECT_EQ(server_.ep(ScriptedStunServer::A1), result.answer->first);
    EXPECT_EQ(kBindingSuccessResponse, result.answer->second.messageType);
    // Once answered, the timer is stopped: no further copy leaves (the next would be due 30 ms
    // after the second).
    const auto sent = server_.requests().size();
    // Not an exact 2: on a loaded host a third copy may leave before the answer has been handled.
    // The count is therefore taken after completion and only growth beyond it is an error.
    EXPECT_GE(sent, 2u);
    EXPECT_FALSE(server_.waitForRequests(sent + 1, 150ms));
}

TEST_F(StunSocketTest, AnswerFromAnotherAddressIsMatchedByTransactionId) {
    Outcomes outcomes;
    // Asking for a change of both port and address makes the responder answer from B2 although the
    // request went to A1. A socket that compared the sender with the destination would drop this
    // answer and time out.
    auto request = send(outcomes, server_.ep(ScriptedStunServer::A1), nullptr, StunMessageBindingRequest::create(true, true));
    ASSERT_TRUE(outcomes.waitFor(1));
    const auto result = outcomes.all()[0];
    ASSERT_FALSE(result.ec) << result.ec.message();
    EXPECT_EQ(server_.ep(ScriptedStunServer::B2), result.answer->first);
}

TEST_F(StunSocketTest, DuplicateAnswerIsDropped) {
    server_.setScript([&](const ScriptedStunServer::Request& r) {
        auto replies = server_.standardAnswer(r, ScriptedStunServer::Knobs());
        // The copy carries the same transaction id but arrives when the request has already been
        // completed by the first, so it must not reach the handler again.
        replies.push_back(replies.front());
        return replies;
    });
    Outcomes first;
    auto a = send(first, server_.ep(ScriptedStunServer::A1));
    ASSERT_TRUE(first.waitFor(1));
    // A second exchange on the same socket orders the duplicate before its answer.
    Outcomes second;
    auto b = send(second, server_.ep(ScriptedStunServer::A1));
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(1u, first.all().size());
}

TEST_F(StunSocketTest, MalformedAnswersAreSkipped) {
    // The capture has to exist before the request is sent, or the log line about the undecodable
    // packet could be missed.
    telvo::test::ScopedCapture capture;
    server_.setScript([&](const ScriptedStunServer::Request& r) {
        auto good = server_.standardAnswer(r, ScriptedStunServer::Knobs());
        std::vector<std::pair<int, ScriptedStunServer::Bytes>> replies;
        // One byte short of the 20-byte header, so decoding itself fails and the packet is logged.
        replies.push_back({ScriptedStunServer::A1, ScriptedStunServer::Bytes(19, 0x01)});
        auto liar = good.front().second;
        // Cutting to 26 leaves 20 header bytes and 6 of the first attribute. This still decodes
        // and still matches the request by id, so only the truncated flag tells it from a usable
        // answer.
        liar.resize(26);  // header and half an attribute
        replies.push_back({ScriptedStunServer::A1, liar});
        replies.push_back(good.front());
        return replies;
    });
    Outcomes outcomes;
    auto request = send(outcomes, server_.ep(ScriptedStunServer::A1));
    ASSERT_TRUE(outcomes.waitFor(1));
    const auto result = outcomes.all()[0];
    ASSERT_TRUE(result.answer);
    EXPECT_FALSE(result.ec);
    // The truncated copy carried the same transaction id; only the whole answer behind it counts.
    EXPECT_FALSE(result.answer->second.truncated());
    EXPECT_EQ(server_.ep(ScriptedStunServer::A1), result.answer->first);
    EXPECT_TRUE(StunUtils::getXorMappedAddress(result.answer->second));
    EXPECT_TRUE(StunUtils::getChangedAddress(result.answer->second));
    EXPECT_TRUE(capture->contains("Could not decode stun packet"));
}

TEST_F(StunSocketTest, CancelFailsWaitingRequestsOnce) {
    ScriptedStunServer::Knobs silent;
    silent.drop = true;
    server_.setKnobs(silent);
    Outcomes outcomes;
    std::vector<std::shared_ptr<RetransmitableStunRequest>> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(send(outcomes, server_.ep(ScriptedStunServer::A1)));
    // Cancelling waits until datagrams have reached the responder, so the requests are under way
    // and not merely queued.
    ASSERT_TRUE(server_.waitForRequests(3, 2s));
    socket_->cancel();
    // A second cancel must not report the same requests again; the count of outcomes below would
    // show it.
    socket_->cancel();
    ASSERT_TRUE(outcomes.waitFor(3));
    Outcomes late;
    // A request made on a cancelled socket still completes through its handler, with
    // operation_canceled, instead of leaving the caller waiting.
    auto afterwards = send(late, server_.ep(ScriptedStunServer::A1));
    ASSERT_TRUE(late.waitFor(1));
    EXPECT_EQ(make_error_code(errc::operation_canceled), late.all()[0].ec);
    // Wait past the whole default schedule: no handler runs twice.
    EXPECT_FALSE(outcomes.waitFor(4, 400ms));
    for (const auto& o : outcomes.all()) EXPECT_EQ(make_error_code(errc::operation_canceled), o.ec);
}

TEST_F(StunSocketTest, TakeSocketKeepsPortAndFailsRequests) {
    ScriptedStunServer::Knobs silent;
    silent.drop = true;
    server_.setKnobs(silent);
    const auto local = socket_->localEndpoint();
    // A port of 0 would make the comparison after the handover meaningless.
    ASSERT_NE(0, local.port());
    Outcomes outcomes;
    auto request = send(outcomes, server_.ep(ScriptedStunServer::A1));
    ASSERT_TRUE(server_.waitForRequests(1, 2s));
    // Taking the socket hands it over still open and bound to the same port, and ends the waiting
    // request with operation_canceled. Afterwards the StunSocket still reports the old local
    // endpoint, but a second take returns null.
    auto taken = socket_->takeSocket();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->is_open());
    boost::system::error_code ec;
    EXPECT_EQ(local.port(), taken->local_endpoint(ec).port());
    EXPECT_EQ(local, socket_->localEndpoint());
    EXPECT_FALSE(socket_->takeSocket());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(make_error_code(errc::operation_canceled), outcomes.all()[0].ec);
}

TEST_F(StunSocketTest, NothingIsSentToTheUnsetAddress) {
    telvo::test::ScopedCapture capture;
    Outcomes outcomes;
    // On this host a datagram to 0.0.0.0 would reach the responder on 127.0.0.1.
    const boost::asio::ip::udp::endpoint unset(boost::asio::ip::address_v4::any(), server_.ep(ScriptedStunServer::A1).port());
    auto request = send(outcomes, unset);
    Outcomes zeroPort;
    // The counterpart to the request above: a real address with port 0, so that each half of the
    // destination check is exercised alone. Both must fail with destination_address_required
    // rather than run into the timeout.
    auto other = send(zeroPort, boost::asio::ip::udp::endpoint(server_.ep(ScriptedStunServer::A1).address(), 0));
    ASSERT_TRUE(outcomes.waitFor(1));
    ASSERT_TRUE(zeroPort.waitFor(1));
    EXPECT_EQ(make_error_code(errc::destination_address_required), outcomes.all()[0].ec);
    EXPECT_EQ(make_error_code(errc::destination_address_required), zeroPort.all()[0].ec);
    // The responder has seen no request in this test, so waiting for a single one covers both
    // sends.
    EXPECT_FALSE(server_.waitForRequests(1, 100ms));
    EXPECT_TRUE(capture->contains("is not sent"));
}

}  // namespace
}  // namespace telvo::stun
