// The connect handshake between a client, a basestation and a device, as bytes in one process.

#include <gtest/gtest.h>

#include <cstring>

#include "base/event.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadeimpl_connect.h"
#include "comm/packet/payloadcrypto.h"
#include "unit/handshake/exchange.h"

namespace telvo {
namespace {

using test::Bytes;
using test::Exchange;
using test::Hop;

// Seals in one direction and opens in the other, both ways.
void expectDataFlows(Exchange& x, uint32_t suite) {
    // Needs a finished handshake, since both contexts enter their data phase before the helpers
    // are built on them. A failed ASSERT leaves only this function and not the calling test, so
    // callers make this check their last step.
    ASSERT_TRUE(x.client->startDataPhase());
    ASSERT_TRUE(x.device->startDataPhase());
    auto cp = CryptoHelper::createStdHelper(x.client);
    auto sp = CryptoHelper::createStdHelper(x.device);
    // The suite is the one both ends settled on, which need not be the code the device announced:
    // one row of the downgrade table announces 8970 and ends in suite 10.
    EXPECT_EQ(suite, cp->cryptoContext()->dataCode);
    EXPECT_EQ(suite, sp->cryptoContext()->dataCode);
    EXPECT_EQ(x.client->tsi_, x.device->tsi_);
    for (auto [from, to] : {std::pair{cp, sp}, std::pair{sp, cp}}) {
        const Bytes data{'h', 'e', 'l', 'l', 'o'};
        uint16_t used = 0;
        auto p = from->encryptPacket(data.data(), 5, 0, {}, nullptr, 0, used);
        ASSERT_TRUE(p);
        // The sealed packet is rebuilt from its bytes, so the opening side gets nothing from the
        // sender but what would be on the wire.
        auto in = test::arrive(Bytes(p->getOBuffer()->start(), p->getOBuffer()->start() + p->getOBuffer()->used()),
                               test::ep("127.0.0.1", 1));
        ASSERT_TRUE(to->decryptOne(in));
        std::shared_ptr<Payload> c;
        auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(in->getPayload(Payload::CRYPTO, c));
        ASSERT_TRUE(crypto && crypto->getData());
        EXPECT_EQ(data, *crypto->getData());
    }
}

// A full run() records one entry in sent per hop, in the order of the Hop enumerators, so a Hop
// value serves as index: CONN_TO_CO is 4, the fifth of eight messages.
TEST(HandshakeExchange, ClientReachesTheDeviceThroughTheBasestation) {
    Exchange x;
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    EXPECT_EQ(FacadeContextSP_CP::CONNECTED_TO_CP, x.device->state_);
    EXPECT_EQ(FacadeContextCO_CP_SP::CONNECTED_CP_TO_SP, x.co->state_);
    EXPECT_EQ(2, x.client->seqI_);
    EXPECT_EQ(2, x.device->seqR_);
    // The basestation named the exchange; every party agrees on all three parts.
    EXPECT_EQ(TSI(1001, 4242, 0x1122334455667788ull), x.client->tsi_);
    EXPECT_EQ(x.client->tsi_, x.device->tsi_);
    // What each side learned of the other.
    EXPECT_EQ(x.device->ownIpx_, x.client->peerIpx_);
    EXPECT_EQ(x.client->ownIpx_, x.device->peerIpx_);
    EXPECT_EQ(x.device->gateway_, x.client->gateway_);
    EXPECT_EQ(x.device->gwConnId_, x.client->gwConnId_);
    EXPECT_EQ(x.device->stunServer_, x.client->stunServer_);
    EXPECT_EQ("4.2.0", x.client->microInfo_[1]);
    // Both derived the same key material from the seed and the challenge.
    EXPECT_EQ(96u, x.client->crypto_->secretKey.keyMaterial().size());
    EXPECT_EQ(x.client->crypto_->secretKey.keyMaterial(), x.device->crypto_->secretKey.keyMaterial());
    // The key seed went under OAEP, which the device offered.
    const Bytes& conn = x.sent[Hop::CONN_TO_CO];
    const std::size_t crypto = test::payloadOffset(conn, Payload::CRYPTO);
    // payloadOffset() returns 0 for an absent payload. A real one starts at 16 or later, behind
    // the packet header, so 0 cannot be mistaken for a position.
    ASSERT_NE(0u, crypto);
    // The payload's head is four bytes, with its length at offsets 2 and 3. The code follows at 4
    // and 5, high byte first, so 00 26 reads as 38.
    EXPECT_EQ(38, (conn[crypto + 4] << 8) | conn[crypto + 5]);
    // The basestation changed only the controller part on the way to the device.
    const Bytes& req = x.sent[Hop::REQ_TO_CO];
    const Bytes& fwd = x.sent[Hop::REQ_TO_SP];
    // The sizes must match first, because std::equal with three iterators reads as far into fwd as
    // req is long. Bytes 0 to 15 and 24 onwards have to be identical, which leaves only bytes 16
    // to 23 free to differ.
    ASSERT_EQ(req.size(), fwd.size());
    EXPECT_TRUE(std::equal(req.begin(), req.begin() + 16, fwd.begin()));
    EXPECT_TRUE(std::equal(req.begin() + 24, req.end(), fwd.begin() + 24));
    expectDataFlows(x, 8970);
}

// The flag is cleared before run(), since the device's offer has to reach the client ahead of the
// connect request. The client then uses code 22 instead of 38 and the connect still completes.
TEST(HandshakeExchange, WithoutOaepTheSeedGoesUnderPkcs1) {
    Exchange x;
    x.device->offerOaep_ = false;
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    const Bytes& conn = x.sent[Hop::CONN_TO_CO];
    const std::size_t crypto = test::payloadOffset(conn, Payload::CRYPTO);
    EXPECT_EQ(22, (conn[crypto + 4] << 8) | conn[crypto + 5]);
    expectDataFlows(x, 8970);
}

// ---- tamper table

enum Expect { CONNECTS, STALLS, FAILS };

// One row gives the hop whose bytes are changed, the change and how the run has to end. A change
// may surface only later, so hop and droppedAt are separate: a challenge changed on REQ_RSP_TO_CO
// is noticed at CONN_TO_SP.
struct Tamper {
    const char* name;
    Hop hop;
    // May be null, which leaves the bytes as they are; the control row relies on this.
    std::function<void(Bytes&)> change;
    Expect expect;
    uint32_t notify;  // for FAILS
    Hop droppedAt = Hop::REQ_TO_CO;  // for STALLS: the hop whose receiver drops the bytes
};

// Flips the lowest bit of one byte in the first payload of the type. Offsets count from the
// payload's first byte, head included, so 4 is the start of its body. With index 0 or more the
// byte is from + index. A negative index counts back from the end and from is ignored: -1 in a
// payload of 100 bytes hits byte 99.
void flipIn(Bytes& b, uint8_t type, std::size_t from, int index = 0) {
    std::size_t at = test::payloadOffset(b, type);
    ASSERT_NE(0u, at) << "no payload " << int(type);
    const std::size_t len = (std::size_t(b[at + 2]) << 8) | b[at + 3];
    b[at + (index >= 0 ? from + index : len + index)] ^= 0x01;
}

// Shortens the VERIFY value (the last payload) by one byte and fixes the lengths.
void shortenVerify(Bytes& b) {
    const std::size_t at = test::payloadOffset(b, Payload::VERIFY);
    ASSERT_NE(0u, at);
    b.pop_back();
    // The new length counts the head as well, so a payload of 16 bytes becomes 15.
    const std::size_t len = b.size() - at;
    b[at + 2] = uint8_t(len >> 8);
    b[at + 3] = uint8_t(len);
    // Bytes 14 and 15 hold the length of the whole packet, high byte first. With both lengths in
    // step with the bytes again, the row tests the short hash and not a broken frame.
    b[14] = uint8_t(b.size() >> 8);
    b[15] = uint8_t(b.size());
}

class HandshakeTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(HandshakeTamper, ChangedBytesNeverConnect) {
    const Tamper t = GetParam();
    Exchange x;
    x.tamper = [&](Hop h, Bytes& b) {
        if (h == t.hop && t.change) t.change(b);
    };
    const auto outcome = x.run();
    switch (t.expect) {
    case CONNECTS:
        ASSERT_EQ(Exchange::CONNECTED, outcome);
        expectDataFlows(x, 8970);
        break;
    case STALLS:
        EXPECT_EQ(Exchange::STALLED, outcome);
        EXPECT_NE(FacadeContextCP_SP::CONNECTED_TO_SP, x.client->state_);
        // stalledAt starts as REQ_TO_CO and is set only where a message got no result, so this
        // pins the receiver that dropped the bytes and not just the failure to connect.
        EXPECT_EQ(t.droppedAt, x.stalledAt);
        break;
    case FAILS:
        ASSERT_EQ(Exchange::CLIENT_ERROR, outcome);
        EXPECT_EQ(t.notify, x.client->notifyCode_);
        break;
    }
}

// The control row goes through the same hook unchanged and shows that the set-up itself connects.
// The capability row changes the first message but stalls at CONN_TO_SP, because the connect hash
// covers the capability as the client sent it. A changed challenge leaves the two ends with
// different key material, which shows at the same hop. An answer changed on CONN_RSP_TO_CO still
// passes the basestation, and it is the client that drops it.
const Tamper tamperRows[] = {
    {"control", Hop::REQ_TO_CO, nullptr, CONNECTS, 0},
    {"announced_capability", Hop::REQ_TO_CO, [](Bytes& b) { flipIn(b, Payload::CAPABILITY, 8); }, STALLS, 0, Hop::CONN_TO_SP},
    {"client_certificate", Hop::REQ_TO_SP, [](Bytes& b) { flipIn(b, Payload::CERT, 0, -1); }, FAILS, 0x8003},
    {"challenge", Hop::REQ_RSP_TO_CO, [](Bytes& b) { flipIn(b, Payload::NONCE, 10); }, STALLS, 0, Hop::CONN_TO_SP},
    {"device_certificate", Hop::REQ_RSP_TO_CP, [](Bytes& b) { flipIn(b, Payload::CERT, 0, -1); }, FAILS, 0x8002},
    {"device_version_conflict", Hop::REQ_RSP_TO_CP, [](Bytes& b) { b[9] = 3; }, FAILS, 0x8005},
    {"key_seed", Hop::CONN_TO_CO, [](Bytes& b) { flipIn(b, Payload::CRYPTO, 40); }, STALLS, 0, Hop::CONN_TO_SP},
    {"signed_marker", Hop::CONN_TO_SP,
     [](Bytes& b) {
         // payloadOffset() finds only the first payload of a type. The second CRYPTO payload
         // follows directly, so it starts at first + len.
         const std::size_t first = test::payloadOffset(b, Payload::CRYPTO);
         const std::size_t len = (std::size_t(b[first + 2]) << 8) | b[first + 3];
         b[first + len + 20] ^= 0x01;  // inside the second CRYPTO payload
     },
     STALLS, 0, Hop::CONN_TO_SP},
    {"request_hash", Hop::CONN_TO_SP, [](Bytes& b) { flipIn(b, Payload::VERIFY, 0, -1); }, STALLS, 0, Hop::CONN_TO_SP},
    {"request_hash_short", Hop::CONN_TO_SP, shortenVerify, STALLS, 0, Hop::CONN_TO_SP},
    {"request_controller_part", Hop::CONN_TO_SP, [](Bytes& b) { b[20] ^= 0x01; }, STALLS, 0, Hop::CONN_TO_SP},
    {"response_body", Hop::CONN_RSP_TO_CO, [](Bytes& b) { flipIn(b, Payload::CRYPTO, 30); }, STALLS, 0, Hop::CONN_RSP_TO_CP},
    {"response_hash", Hop::CONN_RSP_TO_CP, [](Bytes& b) { flipIn(b, Payload::VERIFY, 0, -1); }, STALLS, 0, Hop::CONN_RSP_TO_CP},
    {"response_hash_short", Hop::CONN_RSP_TO_CP, shortenVerify, STALLS, 0, Hop::CONN_RSP_TO_CP},
    {"response_sequence", Hop::CONN_RSP_TO_CP, [](Bytes& b) { b[13] ^= 0x04; }, STALLS, 0, Hop::CONN_RSP_TO_CP},
};

INSTANTIATE_TEST_SUITE_P(Rows, HandshakeTamper, ::testing::ValuesIn(tamperRows),
                         [](const ::testing::TestParamInfo<Tamper>& i) { return std::string(i.param.name); });

// ---- refusals

struct Refusal {
    uint32_t failure;  // recorded by the device before its CP_REQ_SP answer
    uint32_t notify;
    // The event expected for notify with base 1000000. There is no fixed offset between the two:
    // 0x8003 gives 1000012, but 0x8004 gives 1000011.
    int event;
};

class HandshakeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HandshakeRefusal, TheDevicesNotificationEndsTheClientWithItsEventCode) {
    const Refusal r = GetParam();
    Exchange x;
    // Recorded before run(), so the device already holds the failure when the first request
    // arrives.
    x.device->accessFailure(static_cast<FacadeContext::accessFailure_t>(r.failure));
    ASSERT_EQ(Exchange::CLIENT_ERROR, x.run());
    EXPECT_EQ(r.notify, x.client->notifyCode_);
    EXPECT_EQ(r.event, Event::event(static_cast<int>(x.client->notifyCode_), 1000000));
    EXPECT_EQ(FacadeContextSP_CP::ERROR_SP_CP, x.device->state_);
    EXPECT_EQ(FacadeContextCO_CP_SP::ERROR_CO_CP_SP, x.co->state_);
}

INSTANTIATE_TEST_SUITE_P(Codes, HandshakeRefusal,
                         ::testing::Values(Refusal{1, 0x8005, 1000002}, Refusal{2, 0x8004, 1000011},
                                           Refusal{3, 0x8003, 1000012}, Refusal{4, 0x8007, 1000015},
                                           Refusal{5, 0x8006, 1000013}, Refusal{6, 0x8008, 1000020},
                                           Refusal{7, 0x8009, 1000021}, Refusal{8, 0x800B, 1000024},
                                           Refusal{9, 0x800C, 1000027}, Refusal{10, 0x800D, 1000028}));

// Stepped by hand instead of with run(), because the failure has to be registered between the
// basestation's analyse() and factorySender().
TEST(HandshakeRefusal, AnUnknownDeviceIsRefusedByTheBasestation) {
    Exchange x;
    auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
    const Bytes b = test::wire(req);
    auto m = x.co->analyse(test::arrive(b, x.clientEp));
    ASSERT_TRUE(m);
    x.co->registerSPIdFailure();
    bool toClient = false;
    auto answer = x.co->factorySender(m, toClient);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(toClient);
    // A copy of the request gets the same answer again.
    auto again = x.co->analyse(test::arrive(b, x.clientEp));
    ASSERT_TRUE(again);
    // Compares pointers: the basestation has to hand out the same object again, not build an equal
    // one.
    EXPECT_EQ(answer, x.co->factorySender(again, toClient));
    EXPECT_TRUE(toClient);
    x.client->analyse(test::arrive(test::wire(answer), x.coEp));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, x.client->state_);
    EXPECT_EQ(0x8001u, x.client->notifyCode_);
    EXPECT_EQ(1000010, Event::event(0x8001, 1000000));
}

// Each row pairs a device certificate with the id the client asks for. run() checks the two
// against the root store after the first answer, so a mismatch ends the client before a connect
// request goes out.
TEST(HandshakeRefusal, ADeviceCertificateForAnotherIdOrFromAnotherRootIsRefused) {
    auto& w = test::HandshakeWorld::instance();
    struct Row {
        CertificatePtr cert;
        std::string id;
        uint32_t notify;  // 0: connects
    };
    // The group certificate serves lamp.devices.test but not lamp.devices.tester, so an id that
    // merely begins with an accepted one is refused.
    const Row rows[] = {
        {w.device, "device-1", 0},
        {w.device, "device-2", 0x8006},
        {w.stranger, "device-1", 0x8002},
        {w.group, "lamp.devices.test", 0},
        {w.group, "lamp.devices.tester", 0x8006},
        // The built-in guest certificate verifies against the shipped roots but names no device.
        {Certificate::createFromFile(TELVO_SOURCE_DIR "/resources/users/guest.crt", true), "device-1", 0x8006},
    };
    for (const Row& r : rows) {
        Exchange x;
        x.deviceId = r.id;
        x.device->crypto_->localCertificate = r.cert;
        if (r.notify == 0) {
            EXPECT_EQ(Exchange::CONNECTED, x.run()) << r.id;
        } else {
            EXPECT_EQ(Exchange::CLIENT_ERROR, x.run()) << r.id;
            EXPECT_EQ(r.notify, x.client->notifyCode_) << r.id;
        }
    }
}

// ---- duplicates

TEST(HandshakeDuplicates, ACopyOfARequestGetsTheSameAnswerAgain) {
    Exchange x;
    auto req = x.client->factoryCpReqSpRequest(2, x.deviceId);
    const Bytes b = test::wire(req);
    bool toClient = true;
    auto fwd = x.co->factorySender(x.co->analyse(test::arrive(b, x.clientEp)), toClient);
    ASSERT_TRUE(fwd);
    // The client resends while the basestation waits for the device: the forward goes again.
    auto again = x.co->analyse(test::arrive(b, x.clientEp));
    ASSERT_TRUE(again);
    EXPECT_EQ(fwd, x.co->factorySender(again, toClient));
    EXPECT_FALSE(toClient);
    // The device answers a copy with the very same response object.
    const Bytes toDevice = test::wire(fwd);
    auto first = x.device->factorySender(x.device->analyse(test::arrive(toDevice, x.coEp)));
    ASSERT_TRUE(first);
    auto copy = x.device->analyse(test::arrive(toDevice, x.coEp));
    ASSERT_TRUE(copy);
    EXPECT_EQ(first, x.device->factorySender(copy));
    // Answering the copy must not move the device on: it still waits for the connect request.
    EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, x.device->state_);
    // A copy that differs in one byte is dropped.
    Bytes changed = toDevice;
    // The sequence number is unchanged here, so a copy has to be told by its content and not by
    // its number alone.
    changed.back() ^= 0x01;
    EXPECT_FALSE(x.device->analyse(test::arrive(changed, x.coEp)));
    // With seqR_ 1 a sequence number far off is no copy.
    Bytes far = toDevice;
    far[12] = 0xFF;
    far[13] = 0xFF;
    EXPECT_FALSE(x.device->analyse(test::arrive(far, x.coEp)));
}

// The basestation answers from what it kept. The device is not called again, and the bytes must
// equal those of the last hop of the run.
TEST(HandshakeDuplicates, AResentConnectAfterTheEndGetsTheDevicesAnswerAgain) {
    Exchange x;
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    bool toClient = false;
    auto m = x.co->analyse(test::arrive(x.sent[Hop::CONN_TO_CO], x.clientEp));
    ASSERT_TRUE(m);
    auto answer = x.co->factorySender(m, toClient);
    EXPECT_TRUE(toClient);
    EXPECT_EQ(x.sent[Hop::CONN_RSP_TO_CP], test::wire(answer));
    // The client, already connected, drops the copy by its sequence number.
    EXPECT_FALSE(x.client->analyse(test::arrive(test::wire(answer), x.coEp)));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, x.client->state_);
    // A third endpoint is neither client nor device.
    Exchange y;
    auto req = y.client->factoryCpReqSpRequest(2, y.deviceId);
    bool tc = false;
    y.co->factorySender(y.co->analyse(test::arrive(test::wire(req), y.clientEp)), tc);
    // The bytes are the client's own request, so only the source endpoint sets this apart from the
    // copy that is forwarded again in the test before.
    EXPECT_FALSE(y.co->analyse(test::arrive(test::wire(req), test::ep("127.0.0.77", 9))));
}

// ---- downgrade

struct Downgrade {
    uint16_t firstCode;
    bool deviceClear;  // the device announces -Cr
    int p2pEncryption;
    uint32_t dataSuite;  // 0: the connect fails with ENCRYPTION_MISMATCH
};

class HandshakeDowngrade : public ::testing::TestWithParam<Downgrade> {};

// Suite 10 is accepted only if the client's p2pEncryption is 1 and the device also announces -Cr.
// With just one of the two, an announced 8970 stays 8970 and an announced 10 ends the client with
// 0x8008.
TEST_P(HandshakeDowngrade, TheDeviceCannotTalkTheClientOutOfEncryption) {
    const Downgrade d = GetParam();
    Exchange x(d.p2pEncryption, d.firstCode);
    x.device->p2pEncryption_ = d.deviceClear ? 1 : 0;
    if (d.dataSuite == 0) {
        ASSERT_EQ(Exchange::CLIENT_ERROR, x.run());
        EXPECT_EQ(0x8008u, x.client->notifyCode_);
        EXPECT_EQ(1000020, Event::event(static_cast<int>(x.client->notifyCode_), 1000000));
        EXPECT_EQ(1u, x.sent.size() > 0 ? x.sent.size() / 4 : 0u);  // no CP_CONN_SP left the client
        return;
    }
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    expectDataFlows(x, d.dataSuite);
}

// Holds all twelve combinations of three codes, two device settings and two client settings. Code
// 4618 fails in each of its four rows, even where both sides would accept suite 10.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeDowngrade,
    ::testing::Values(Downgrade{8970, false, 0, 8970}, Downgrade{8970, true, 0, 8970}, Downgrade{8970, false, 1, 8970},
                      Downgrade{8970, true, 1, 10}, Downgrade{10, false, 0, 0}, Downgrade{10, true, 0, 0},
                      Downgrade{10, false, 1, 0}, Downgrade{10, true, 1, 10}, Downgrade{4618, false, 0, 0},
                      Downgrade{4618, true, 0, 0}, Downgrade{4618, false, 1, 0}, Downgrade{4618, true, 1, 0}),
    [](const ::testing::TestParamInfo<Downgrade>& i) {
        // Gives names such as code8970_Cr_p2p1, unique as long as the table holds each combination
        // once.
        return "code" + std::to_string(i.param.firstCode) + (i.param.deviceClear ? "_Cr" : "_noCr") + "_p2p" +
               std::to_string(i.param.p2pEncryption);
    });

}  // namespace
}  // namespace telvo
