// The facade context, the receive check, the handshake message carrier and the client's state
// machine on their edges.

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/handshake/facademessage.h"
#include "comm/handshake/facadeimpl_connect.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "support/log_capture.h"
#include "unit/handshake/exchange.h"

namespace telvo {
namespace {

using test::Bytes;
using test::Exchange;
using test::Hop;

// Rewrites the one ini file the test world uses and reads it into the global Configuration, so a
// setting outlasts the test that made it until the next call. Tests that change a value call this
// again with an empty text when they are done. The ASSERT ends only this function on a failed
// read, and the calling test carries on.
void configure(const std::string& text) {
    auto& w = test::HandshakeWorld::instance();
    test::writeText(w.dir / "cfg/telvo_config.ini", text);
    ASSERT_TRUE(Configuration::instance->readConfigFile(w.dir / "cfg", true, ""));
}


// ---- protocol version

struct VersionRow {
    uint8_t first;       // preset as the client does
    uint8_t responder;   // protocolResponderVersion
    uint8_t version;     // received
    // What verifyProtocolVersion returns. In the table 0 goes with an accepted version, 3 with a
    // refusal that also sets the failure, and 2 with a version other than 2 when nothing was
    // preset, which leaves the failure at 0.
    int result;
    // Expected even when the version is refused: a preset of 2 that meets a received 3 leaves 3
    // here, whereas a received 5 without a preset leaves 2.
    uint8_t agreed;
    uint32_t failure;
};

class ProtocolVersion : public ::testing::TestWithParam<VersionRow> {};

// Each row gets a context of its own, because a verification leaves its outcome in the context.
// The configuration is written before the context is built, so the row's responder version is in
// force from the start.
TEST_P(ProtocolVersion, AgreesOrRecordsTheRefusal) {
    const VersionRow r = GetParam();
    configure("protocolResponderVersion=" + std::to_string(r.responder) + "\n");
    FacadeContextSP_CP context(1, 0);
    context.firstVersion_ = r.first;
    EXPECT_EQ(r.result, context.verifyProtocolVersion(r.version));
    EXPECT_EQ(r.agreed, context.agreedVersion_);
    EXPECT_EQ(r.failure, context.accessFailure_);
    // The checks above are EXPECT, so this line is reached even when one of them fails. With
    // ASSERT a failing row would leave its responder version behind for later tests.
    configure("");
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolVersion,
                         // The configuration holds only 0 or 2 for the responder version (any other
                         // value is set back to 2 when read), so a peer can never change it.
                         ::testing::Values(VersionRow{2, 0, 2, 0, 2, 0}, VersionRow{2, 2, 2, 0, 2, 0},
                                           VersionRow{2, 0, 3, 3, 3, 1}, VersionRow{0, 0, 5, 2, 2, 0},
                                           VersionRow{0, 2, 3, 2, 2, 0}, VersionRow{0, 0, 2, 0, 2, 0}));

// Both calls go to the same context, so the second one meets the state left by the first. A
// version accepted once gives no licence for another: 2 returns 0, then 3 returns 3 and records
// the failure.
TEST(ProtocolVersion, ALaterPacketMustKeepTheAgreedVersion) {
    FacadeContextSP_CP context(1, 0);
    context.firstVersion_ = 2;
    EXPECT_EQ(0, context.verifyProtocolVersion(2));
    EXPECT_EQ(3, context.verifyProtocolVersion(3));
    EXPECT_EQ(uint32_t(FacadeContext::PROTOCOL_VERSION), context.accessFailure_);
}

// ---- context

TEST(FacadeContext, StateNamesAndRetransmissionOfTheLastMessageOnly) {
    // setStateName appends to the string, so the three calls build one text. With two names the
    // valid indexes are 0 and 1; -1 and 2 lie just outside on either side and are written as
    // numbers instead of being used to index the array.
    std::string s;
    const char* const names[] = {"A", "B"};
    FacadeContext::setStateName(s, -1, names, 2);
    FacadeContext::setStateName(s, 2, names, 2);
    FacadeContext::setStateName(s, 1, names, 2);
    EXPECT_EQ("unknown(-1)unknown(2)B", s);

    configure("");
    FacadeContextCP_SP client(7, 2, true);
    client.crypto_->localCertificate = test::HandshakeWorld::instance().user;
    auto req = client.factoryCpReqSpRequest(2, "device-1");
    ASSERT_TRUE(req);
    // Made directly and not by the factory, with the same arguments as req. Having the same
    // content does not make it the last message, so it may not be sent again.
    auto other = std::make_shared<FacadeImplCPRequireReq>(client, 2, "device-1");
    EXPECT_TRUE(client.retransmitAllowed(req));
    EXPECT_FALSE(client.retransmitAllowed(other));
    // A refusal for a foreign message changes neither the counter nor the state. The false
    // returned for req further down means something else: there the attempts are used up and the
    // handshake ends in ERROR_CP_SP.
    EXPECT_FALSE(client.sendAfterTimeout(other));
    EXPECT_EQ(0u, client.count());
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client.state_);
    // count starts at 9 so that the 0 expected below proves it was written. The interval is
    // checked against a range, 500 to 624, since it need not be one fixed value.
    uint32_t interval = 0, count = 9;
    ASSERT_TRUE(req->isRetransmitable(client, interval, &count));
    EXPECT_GE(interval, 500u);
    EXPECT_LE(interval, 624u);
    EXPECT_EQ(0u, count);
    // Four retransmissions (maxRetransCP), then the time-out ends the handshake.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(client.sendAfterTimeout(req));
    EXPECT_FALSE(client.sendAfterTimeout(req));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client.state_);
    // A received message is never retransmitted.
    FacadeImplCPRequireReq received(test::arrive(test::wire(req), test::ep("127.0.0.1", 1)), client);
    // 77 is a marker: finding it unchanged after the refusal shows that the output is written only
    // for a message that can be retransmitted.
    interval = 77;
    EXPECT_FALSE(received.isRetransmitable(client, interval));
    EXPECT_EQ(77u, interval);
}

TEST(FacadeContext, ACopyOfTheLastRequestIsRecognisedAndADifferentOneExplained) {
    configure("");
    FacadeContextSP_CP device(1, 0);
    test::ScopedCapture capture;
    // Nothing has been received yet, so there is nothing to compare with. The answer is false and
    // no mismatch is logged.
    EXPECT_FALSE(device.isCopyOfReceived(nullptr, 0));
    EXPECT_EQ(0u, capture->count("MISMATCH"));
    Exchange x;
    auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
    Bytes b = test::wire(req);
    device.lastReceived_ = std::make_shared<FacadeReceiver>(test::arrive(b, x.clientEp));
    EXPECT_TRUE(device.isCopyOfReceived(b.data(), static_cast<unsigned>(b.size())));
    EXPECT_EQ(0u, capture->count("MISMATCH"));
    // Changing one bit keeps the length, so the comparison gets past the size and has to find the
    // difference in the content. That is why the size message must be missing while both packets
    // are logged.
    b[30] ^= 1;
    EXPECT_FALSE(device.isCopyOfReceived(b.data(), static_cast<unsigned>(b.size())));
    EXPECT_EQ(0u, capture->count("Size mismatch"));
    EXPECT_EQ(2u, capture->count("**** MISMATCH **** Original ****"));
    EXPECT_EQ(2u, capture->count("**** MISMATCH **** Retransmitted ****"));
}

// ---- receive check

std::shared_ptr<Packet> answerLike(const Exchange& x, uint16_t sequence, bool response, uint8_t type = 11) {
    // The client's own part of the TSI is kept so that the packet belongs to its handshake, while
    // 9 and 5 are arbitrary values for the other parts. The last two arguments are the sequence
    // number and the tag.
    Packet p(2, type, TSI(x.client->tsi_.cp, 9, 5), sequence, 0);
    p.insertPayload(std::make_shared<PayloadNotify>(0x8004, 0, nullptr));
    EXPECT_TRUE(p.encode());
    Bytes b(p.getOBuffer()->start(), p.getOBuffer()->start() + p.getOBuffer()->used());
    // The flag is patched into the encoded bytes, where byte 11 holds the flags. Leaving it out
    // gives the same packet as a request, which the direction check needs.
    if (response) b[11] |= Header::FLAG_RESPONSE;
    return test::arrive(b, x.coEp);
}

// Each refused packet breaks a single expectation and the log names it as found value against
// expected value, for example 1!=0 for the sequence. The capture is cleared between the cases so
// that no text from an earlier one can satisfy a later check.
TEST(ReceiveCheck, RefusesWrongSequenceDirectionAndType) {
    Exchange x;
    ASSERT_TRUE(x.client->factoryCpReqSpRequest(2, x.deviceId));
    test::ScopedCapture capture;
    test::ScopedAllLevels levels{Log::PROTOCOL};
    FacadeImpl check;
    EXPECT_FALSE(check.receivePck(*x.client, answerLike(x, 1, true), 11, true));
    EXPECT_TRUE(capture->contains("pck->sequence() != expSeq: 1!=0"));
    EXPECT_TRUE(capture->contains("Invalid packet:"));
    capture->clear();
    EXPECT_FALSE(check.receivePck(*x.client, answerLike(x, 0, false), 11, true));
    EXPECT_TRUE(capture->contains("pck->isResponse() != expectR: 0!=1"));
    capture->clear();
    EXPECT_FALSE(check.receivePck(*x.client, answerLike(x, 0, true, Header::SP_DETACH), 11, true));
    EXPECT_TRUE(capture->contains("pck->type() != expectType: 4!=11"));
    EXPECT_FALSE(capture->contains("Invalid packet:"));
    capture->clear();
    // Waiting for SP_ALIVE requests, a refusal is only traced.
    EXPECT_FALSE(check.receivePck(*x.client, answerLike(x, 0, true), Header::SP_ALIVE, false));
    EXPECT_TRUE(capture->contains("Invalid packet:"));
    // The capture was cleared just before this case, so the levels seen here belong to this
    // refusal alone and not to the ones logged earlier.
    for (auto level : capture->levels()) EXPECT_NE(LogMask::error, level);
    // The control: the same helper with sequence, direction and type all as expected is accepted,
    // so the refusals above come from the one property changed in each.
    EXPECT_TRUE(check.receivePck(*x.client, answerLike(x, 0, true), 11, true));
}

TEST(ReceiveCheck, OnlyANotificationInTheClearCounts) {
    auto context = CryptoContext::create();
    Packet p(2, 22, TSI(1, 2, 0), 0, 0);
    auto inner = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_NULL, context);
    inner->insertPayload(std::make_shared<PayloadNotify>(0x8002, 0, nullptr));
    p.insertPayload(inner);
    ASSERT_TRUE(p.encode());
    auto in = test::arrive(Bytes(p.getOBuffer()->start(), p.getOBuffer()->start() + p.getOBuffer()->used()),
                           test::ep("127.0.0.1", 1));
    // The payloads must be read successfully before the lookup. Otherwise the false below could
    // come from an unread packet and not from the notification sitting inside a crypto payload.
    ASSERT_TRUE(in->readPayloads(context));
    FacadeReceiver r(in);
    uint32_t code = 0;
    BufAccess data;
    EXPECT_FALSE(r.getNotification(code, data));
    Exchange x;
    FacadeReceiver clear(answerLike(x, 0, true));
    clear.packet()->readPayloads(context);
    ASSERT_TRUE(clear.getNotification(code, data));
    EXPECT_EQ(0x8004u, code);
}

// Without a facade the size is -1 and the buffer is null, so a caller has to test for both. With
// one, the size and the bytes equal the encoded packet.
TEST(FacadeMessageCarrier, SerialisesTheEncodedPacketOrNothing) {
    test::ScopedCapture capture;
    FacadeMessage empty(nullptr, AutomataId());
    EXPECT_EQ(-1, empty.messageBufferSize());
    EXPECT_FALSE(empty.toBuffer());
    EXPECT_TRUE(capture->contains("Could not get buffer from facade"));
    EXPECT_NE(std::string::npos, empty.toString().find("<no facade yet> id="));
    Exchange x;
    auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
    FacadeMessage m(req, AutomataId());
    m.setEndpoint(Endpoint(x.coEp));
    EXPECT_EQ(Endpoint(x.coEp), m.getEndpoint());
    const Bytes b = test::wire(req);
    ASSERT_EQ(static_cast<int32_t>(b.size()), m.messageBufferSize());
    auto copy = m.toBuffer();
    EXPECT_EQ(b, Bytes(copy.get(), copy.get() + b.size()));
}

// ---- client state machine

TEST(ClientStateMachine, CopiesOfTheFirstAnswerAndLateAnswers) {
    Exchange x;
    auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
    const Bytes answer = x.through(Hop::REQ_TO_CO, req);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(x.client->analyse(test::arrive(answer, x.coEp)));
    // Overwrites the item with a marker. If the next analysis of the same answer stored its text
    // again, the marker would be gone.
    x.client->microInfo_[1] = "first";
    // A copy before the next request is accepted again; known items keep their first text.
    ASSERT_TRUE(x.client->analyse(test::arrive(answer, x.coEp)));
    EXPECT_EQ("first", x.client->microInfo_[1]);
    auto rsp = x.client->analyse(test::arrive(answer, x.coEp));
    x.client->checkServerCertificate(*test::HandshakeWorld::instance().roots, x.deviceId);
    // Sending the next request moves the expected sequence number from 0 to 1. From here on the
    // very bytes accepted three times above are refused, and the state stays as it is.
    ASSERT_TRUE(x.client->factorySender(rsp));
    // After it the copy carries an old sequence number.
    test::ScopedCapture capture;
    test::ScopedAllLevels levels{Log::FACADE};
    EXPECT_FALSE(x.client->analyse(test::arrive(answer, x.coEp)));
    EXPECT_TRUE(capture->contains("sequence number:0, expected:1"));
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, x.client->state_);
}

TEST(ClientStateMachine, VersionConflictNotificationsShowTheDevicesRange) {
    // The notification carries the lowest and highest version as one byte each; a single byte
    // serves as both, so {3} is shown as [3-3]. Each case needs a new Exchange because the first
    // one ends in the error state.
    for (const auto& [data, shown] : {std::pair{Bytes{3, 4}, std::string("[3-4]")}, std::pair{Bytes{3}, std::string("[3-3]")}}) {
        Exchange x;
        auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
        auto request = test::arrive(test::wire(req), x.clientEp);
        Packet p(2, *request, uint32_t(4242));
        p.insertPayload(std::make_shared<PayloadNotify>(0x8005, static_cast<unsigned>(data.size()), data.data()));
        ASSERT_TRUE(p.encode());
        test::ScopedCapture capture;
        // analyse returns a result although the answer ends the handshake, so its return value
        // alone does not tell success; the state and notifyCode_ do.
        ASSERT_TRUE(x.client->analyse(
            test::arrive(Bytes(p.getOBuffer()->start(), p.getOBuffer()->start() + p.getOBuffer()->used()), x.coEp)));
        EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, x.client->state_);
        EXPECT_EQ(0x8005u, x.client->notifyCode_);
        EXPECT_TRUE(capture->contains("Protocol version conflict, supported by ServerPeer: " + shown));
        // Nothing is accepted any more.
        EXPECT_FALSE(x.client->analyse(test::arrive(test::wire(req), x.coEp)));
    }
}

// The answer itself is accepted and the failure is recorded afterwards. factorySender then returns
// nothing, sets the error state and translates the failure, 5 into 0x8006 and 42 into 0x8004,
// without leaving a last sent message.
TEST(ClientStateMachine, ARecordedRefusalSendsNothingAndMapsToItsCode) {
    for (auto [failure, code] : {std::pair{5u, 0x8006u}, std::pair{42u, 0x8004u}}) {
        Exchange x;
        auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
        auto rsp = x.client->analyse(test::arrive(x.through(Hop::REQ_TO_CO, req), x.coEp));
        ASSERT_TRUE(rsp);
        x.client->accessFailure(static_cast<FacadeContext::accessFailure_t>(failure));
        EXPECT_FALSE(x.client->factorySender(rsp));
        EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, x.client->state_);
        EXPECT_EQ(code, x.client->notifyCode_);
        EXPECT_FALSE(x.client->lastSent_);
    }
}

TEST(ClientStateMachine, AfterTheEndAPacketWithTheNextSequenceIsAnInconsistency) {
    Exchange x;
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    // A copy of the genuine final answer, of which only byte 13, the low byte of the sequence
    // number, is changed. An old number leaves the finished connection alone, but 2, the next one
    // expected, moves it to the error state.
    Bytes late = x.sent[Hop::CONN_RSP_TO_CP];
    late[13] = 1;  // sequence 1: dropped by the sequence rule
    EXPECT_FALSE(x.client->analyse(test::arrive(late, x.coEp)));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, x.client->state_);
    late[13] = 2;
    EXPECT_FALSE(x.client->analyse(test::arrive(late, x.coEp)));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, x.client->state_);
    EXPECT_FALSE(x.client->useAsyncPeer());
}

}  // namespace
}  // namespace telvo
