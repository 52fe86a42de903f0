// The gateway handshake: what the client sends, and which gateway answers it accepts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/make_shared.hpp>

#include "comm/fallback/fb_connection_base.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "peers/gateway/gateway_handshake.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/fallback/fallback_test_support.h"
#include "util/buffer.h"

namespace telvo {
namespace {

// The initialiser runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

// The check is EXPECT_TRUE because the fatal ASSERT form cannot be used in a function that returns
// a value. If generateId() fails, the test is marked failed and the id is returned anyway.
GatewayConnectionId someId() {
    GatewayConnectionId id;
    EXPECT_TRUE(id.generateId());
    return id;
}

// A client context and a gateway context that know each other's certificates.
struct Ends {
    // The client side is a whole connection context because building the request and verifying the
    // answer both take one. The gateway side needs only its certificates.
    FallbackConnectionContextPtr client = boost::make_shared<FallbackConnectionContext>();
    boost::shared_ptr<CryptoContext> gateway = CryptoContext::create();

    explicit Ends(bool encrypted) {
        const auto& pki = test::TestPki::instance();
        // The three parts hold different values, so parts that were swapped or dropped in coding
        // would show up when the TSI is compared.
        client->tsi = TSI(0x11223344, 0x55667788, 0x0102030405060708ull);
        client->gwConnId = someId();
        client->encrypted = encrypted;
        client->gwConnUFlags = GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE;
        client->cryptoContext = CryptoContext::create();
        // Certificates are set up crosswise: each end holds its own certificate with the key, and
        // the other end's certificate without a key.
        client->cryptoContext->localCertificate = Certificate::createFromFileWithKey(pki.userCert, pki.userKey, "", true);
        client->cryptoContext->confirmRemoteCertificate(Certificate::createFromFile(pki.deviceCert, true));
        gateway->localCertificate = Certificate::createFromFileWithKey(pki.deviceCert, pki.deviceKey, "", true);
        gateway->confirmRemoteCertificate(Certificate::createFromFile(pki.userCert, true));
    }

    // The request as the gateway reads it.
    peers::GatewayRequest request() {
        // Runs the real builder and then the gateway's reader, so a test sees decoded fields
        // instead of bytes. Building also changes the client: afterwards its gwConnUFlags contain
        // the role bit.
        auto built = FallbackConnectionBase::buildHandshakePacket("", client);
        EXPECT_TRUE(built.first);
        peers::GatewayRequest r;
        std::string error;
        EXPECT_TRUE(peers::readGatewayRequest(built.second, gateway, r, error)) << error;
        return r;
    }

    // Passes the same bytes twice, as a stream to read from and as a parsed Packet, because
    // verifyHandshake takes both. What an accepted answer negotiated is left in the client's
    // context, and the tests look for it there.
    bool verify(const std::vector<uint8_t>& bytes) {
        IBuffer in(bytes);
        Packet packet(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint());
        return FallbackConnectionBase::verifyHandshake(in, packet, "", client);
    }
};

struct VerifyCase {
    const char* name;
    bool encrypted;
    // Edits an honest answer in place before it is encoded. The control cases pass nullptr, which
    // makes an empty function that the test skips.
    std::function<void(peers::GatewayAnswer&)> bend;
    bool accepted;
    const char* logged;  // a line that must appear, or nullptr
};

class HandshakeVerification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(HandshakeVerification, AnswerIsJudgedAgainstTheContext) {
    const VerifyCase& c = GetParam();
    Ends ends(c.encrypted);
    // The answer starts as an honest reply to a request that was really built, and bend then
    // applies one deviation. A refusal can therefore be put down to that deviation and not to the
    // set-up.
    auto answer = peers::GatewayAnswer::honest(ends.request());
    if (c.bend) c.bend(answer);
    const auto bytes = peers::buildGatewayAnswer(answer, ends.gateway);
    // Fatal, because empty bytes would be refused too, and the cases that expect a refusal would
    // then pass for the wrong reason.
    ASSERT_FALSE(bytes.empty());
    test::ScopedCapture capture;
    capture->clear();  // installing replays earlier lines
    const uint8_t flagsBefore = ends.client->peerGwConnUFlags;
    EXPECT_EQ(c.accepted, ends.verify(bytes));
    if (c.logged != nullptr) {
        EXPECT_TRUE(capture->contains(c.logged)) << c.logged;
    }
    // Micro TCP is switched on by an accepted answer in clear and by nothing else: clear_control
    // expects true, while sealed_control, though accepted, expects false.
    const bool micro = c.accepted && !c.encrypted;
    EXPECT_EQ(micro, ends.client->microTcpFallback);
    if (!c.accepted) {
        EXPECT_EQ(flagsBefore, ends.client->peerGwConnUFlags) << "a refused answer changes nothing";
    }
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores. Two controls, one clear and one sealed, show that the unchanged answer is accepted;
// without them a verifier that refused everything would satisfy the refusal cases.
const VerifyCase kCases[] = {
    {"clear_control", false, nullptr, true, nullptr},
    {"clear_wrong_tsi", false, [](peers::GatewayAnswer& a) { a.tsi.co ^= 1; }, false, "TSI's don't match"},
    {"clear_wrong_client_part", false, [](peers::GatewayAnswer& a) { a.tsi.cp ^= 1; }, false, "TSI's don't match"},
    {"clear_wrong_id", false,
     [](peers::GatewayAnswer& a) {
         // The id is changed through its bytes and decoded again, so it keeps its full length. The
         // refusal then has to come from comparing ids, not from a short read as in
         // clear_short_id.
         auto bytes = a.id.bytes();
         bytes[7] ^= 0x40;
         IBuffer in(bytes);
         a.id.decode(in);
     },
     false, "GWconnID's don't match"},
    {"clear_short_id", false, [](peers::GatewayAnswer& a) { a.idLength = 19; }, false,
     "Error reading NONCE payload in GW_CONN_U"},
    {"clear_extra_bytes", false, [](peers::GatewayAnswer& a) { a.extra = {1, 2, 3}; }, true, nullptr},
    {"clear_sent_encrypted_answer", false, [](peers::GatewayAnswer& a) { a.type = 21; }, false,
     "Mixing encrypted and unencrypted fallback traffic"},
    {"clear_type_22", false, [](peers::GatewayAnswer& a) { a.type = 22; }, false,
     "expected packet type GW_CONN or GW_CONN_U but got 22"},
    {"sealed_control", true, nullptr, true, nullptr},
    {"sealed_wrong_tsi", true, [](peers::GatewayAnswer& a) { a.tsi.sp ^= 1; }, false, "TSI's don't match"},
    {"sealed_wrong_id", true,
     [](peers::GatewayAnswer& a) {
         auto bytes = a.id.bytes();
         // Flips a bit in the first byte, where the clear case flips one in byte 7, so a
         // comparison that skipped the start of the id would be noticed.
         bytes[0] ^= 1;
         IBuffer in(bytes);
         a.id.decode(in);
     },
     false, "GWconnID's don't match"},
    // A downgrade: the gateway (or someone on the path) answers a sealed request in clear.
    {"sealed_sent_clear_answer", true, [](peers::GatewayAnswer& a) { a.type = 23; }, false,
     "Mixing encrypted and unencrypted fallback traffic"},
    {"sealed_signed_not_sealed", true, [](peers::GatewayAnswer& a) { a.cryptoCode = 21; }, false,
     "Crypto payload not valid (1)"},
    {"sealed_no_crypto", true, [](peers::GatewayAnswer& a) { a.noCrypto = true; }, false,
     "Crypto payload not valid (0)"},
    {"sealed_nonce_outside", true, [](peers::GatewayAnswer& a) { a.nonceOutsideCrypto = true; }, false,
     "Can't get nonce (1)"},
    {"sealed_short_nonce", true, [](peers::GatewayAnswer& a) { a.idLength = 10; }, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Answers, HandshakeVerification, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeVerificationEdges, InvalidPacketIsRefused) {
    Ends ends(false);
    std::vector<uint8_t> bytes = peers::buildGatewayAnswer(peers::GatewayAnswer::honest(ends.request()), ends.gateway);
    bytes.resize(bytes.size() - 3);  // the header's length no longer matches
    test::ScopedCapture capture;
    capture->clear();  // installing replays earlier lines
    EXPECT_FALSE(ends.verify(bytes));
    EXPECT_TRUE(capture->contains("Invalid packet:"));
}

TEST(HandshakeVerificationEdges, ClearAnswerNegotiatesTheFlags) {
    Ends ends(false);
    // Takes KEEPALIVE out of the client's offer. The answer does not carry it either, so the
    // keepAlive() check below sees neither side asking for it.
    ends.client->gwConnUFlags = GW_CONN_U_RELIABLE;
    auto answer = peers::GatewayAnswer::honest(ends.request());
    answer.flags = GW_CONN_U_RELIABLE | GW_CONN_U_SERVER;
    answer.transport = TP_GW_CONN_U_TYPE_WEBSOCKET;
    ASSERT_TRUE(ends.verify(peers::buildGatewayAnswer(answer, ends.gateway)));
    EXPECT_EQ(GW_CONN_U_RELIABLE | GW_CONN_U_SERVER, ends.client->peerGwConnUFlags);
    EXPECT_EQ(TP_GW_CONN_U_TYPE_WEBSOCKET, ends.client->peerGwConnUType);
    // Both sides set RELIABLE here, and the argument still decides: the same negotiated flags give
    // true for one value and false for the other.
    EXPECT_TRUE(ends.client->reliable(true));
    EXPECT_FALSE(ends.client->reliable(false));
    EXPECT_FALSE(ends.client->keepAlive());
}

TEST(HandshakeVerificationEdges, SealedAnswerIsNeverReliableAndNeedsKeepAlive) {
    Ends ends(true);
    ASSERT_TRUE(ends.verify(peers::buildGatewayAnswer(peers::GatewayAnswer::honest(ends.request()), ends.gateway)));
    // The client offered RELIABLE, as Ends sets it, yet the result is false. Encryption overrides
    // the flag.
    EXPECT_FALSE(ends.client->reliable(true));
    // With the client's own flags cleared, the true below cannot come from its KEEPALIVE bit.
    ends.client->gwConnUFlags = 0;
    EXPECT_TRUE(ends.client->keepAlive());
}

TEST(HandshakeBuild, RoleBitIsAddedOnceAndTheNonceCarriesTheIds) {
    Ends ends(false);
    const auto r1 = ends.request();
    // 0x07 is the two bits that Ends offers plus the client role bit.
    EXPECT_EQ(0x07, r1.flags);
    EXPECT_EQ(0x07, ends.client->gwConnUFlags);
    // The second build starts from flags that already hold the role bit. Setting it again must
    // leave 0x07, where adding it as a number would give another value.
    const auto r2 = ends.request();
    EXPECT_EQ(0x07, r2.flags);
    EXPECT_EQ(ends.client->tsi, r2.tsi);
    EXPECT_EQ(ends.client->gwConnId, r2.id);
    // A request in clear has type 23 and a sealed one type 21, the two values that the mixing
    // cases above swap.
    EXPECT_EQ(23, r2.type);
    EXPECT_EQ("RELIABLE,KEEPALIVE,Client", nameGwConnUFlags(r2.flags));
}

TEST(HandshakeBuild, SealedRequestOpensAtTheGatewayAndDiffersEachTime) {
    Ends ends(true);
    const auto a = FallbackConnectionBase::buildHandshakePacket("", ends.client);
    const auto b = FallbackConnectionBase::buildHandshakePacket("", ends.client);
    ASSERT_TRUE(a.first);
    ASSERT_TRUE(b.first);
    EXPECT_NE(a.second, b.second) << "the sealed part carries fresh random bytes";
    // A third request, read through the gateway this time, shows that the changing bytes do not
    // disturb the ids.
    const auto r = ends.request();
    EXPECT_EQ(21, r.type);
    EXPECT_EQ(ends.client->tsi, r.tsi);
    EXPECT_EQ(ends.client->gwConnId, r.id);
}

TEST(HandshakeBuild, SealedRequestNeedsACryptoContextAndALocalCertificate) {
    Ends ends(true);
    // Only the certificate goes; the crypto context stays, so this failure is distinct from the
    // one further down and has its own log line.
    ends.client->cryptoContext->localCertificate.reset();
    {
        // The inner block ends this capture before the second one is installed.
        test::ScopedCapture capture;
        capture->clear();  // installing replays earlier lines
        EXPECT_FALSE(FallbackConnectionBase::buildHandshakePacket("", ends.client).first);
        EXPECT_TRUE(capture->contains("No local certificate"));
    }
    ends.client->cryptoContext.reset();
    test::ScopedCapture capture;
    capture->clear();  // installing replays earlier lines
    // With no context at all the returned flag is the only sign of failure, so a caller has to
    // check it.
    EXPECT_FALSE(FallbackConnectionBase::buildHandshakePacket("", ends.client).first);
    EXPECT_FALSE(capture->contains("fb_connection_base")) << "no crypto context fails without a log line";
}

TEST(HandshakeNames, FlagAndTypeNames) {
    EXPECT_EQ("", nameGwConnUFlags(0));
    // 0x18 holds two bits, 0x08 and 0x10. Only 0x08 has a name, and the other is left out without
    // a trace.
    EXPECT_EQ("Server", nameGwConnUFlags(0x18));
    EXPECT_EQ("RELIABLE,KEEPALIVE,Client,Server", nameGwConnUFlags(0x0F));
    EXPECT_EQ("TP_GW_CONN_U_TYPE_TCP", nameGwConnUType(0));
    EXPECT_EQ("TP_GW_CONN_U_TYPE_WEBSOCKET", nameGwConnUType(1));
    // A value without a name is kept as a number in the text, so a log still shows what arrived.
    EXPECT_EQ("Unknown TP_GW_CONN_U_TYPE (7)", nameGwConnUType(7));
}

}  // namespace
}  // namespace telvo
