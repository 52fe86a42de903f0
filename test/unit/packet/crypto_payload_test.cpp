// CRYPTO payload: sealing in one context and opening in the peer's, for every suite the payload
// can carry; the integrity trailer; the rule that a trailer is checked before anything is
// decrypted; the null-suite byte layouts.

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadwindow.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "packet_test_util.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"

namespace telvo {
namespace {

using CC = CryptoContext;
using test::encoded;
using test::hex;
using test::printed;
using test::received;

std::shared_ptr<Payload> window(std::size_t n, uint8_t fill = 0x5A) {
    std::vector<uint8_t> bytes(n, fill);
    return std::make_shared<PayloadWindow>(bytes.data(), static_cast<unsigned>(n));
}

std::shared_ptr<Buffer> rawData(std::vector<uint8_t>& bytes) {
    return std::make_shared<Buffer>(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// An initiator (client) and a responder (device) that share keys for `code`.
struct Ends {
    CryptoContextPtr initiator = CC::create();
    CryptoContextPtr responder = CC::create();
};

CertificatePtr withKey(const std::string& cert, const std::string& key) {
    auto c = Certificate::createFromFileWithKey(cert, key, "", true);
    EXPECT_TRUE(c) << cert;
    return c;
}

Ends endsFor(CC::code_t code) {
    Ends e;
    if (code == CC::CRYPT_W_AES_CBC_HMAC_SHA256) {
        const std::array<uint8_t, 16> psk = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        EXPECT_TRUE(e.initiator->initUtelvoSharedKey(true, "device-1", psk));
        EXPECT_TRUE(e.responder->initUtelvoSharedKey(false, "device-1", psk));
    } else if (code == CC::CRYPT_W_NULL_DATA) {
        EXPECT_TRUE(e.initiator->setDataMode(code));
        EXPECT_TRUE(e.responder->setDataMode(code));
    } else if (code == CC::SIGN_W_PRIVATE_PKCS1 || code == CC::CRYPT_W_PUBLIC_PKCS1 ||
               code == CC::CRYPT_W_PUBLIC_OAEP) {
        const auto& pki = test::TestPki::instance();
        auto user = withKey(pki.userCert, pki.userKey);
        auto device = withKey(pki.deviceCert, pki.deviceKey);
        e.initiator->localCertificate = user;
        e.initiator->confirmRemoteCertificate(Certificate::createFromFile(pki.deviceCert, true));
        e.responder->localCertificate = device;
        e.responder->confirmRemoteCertificate(Certificate::createFromFile(pki.userCert, true));
    }
    return e;
}

// A DATA packet carrying one CRYPTO payload with the given inner payloads, sealed by `from`.
std::vector<uint8_t> seal(CC::code_t code, const CryptoContextPtr& from,
                          const std::vector<std::shared_ptr<Payload>>& inner) {
    Packet p(Header::DATA);
    auto crypto = std::make_shared<PayloadCrypto>(code, from);
    for (const auto& i : inner) EXPECT_TRUE(crypto->insertPayload(i));
    EXPECT_TRUE(p.insertPayload(crypto));
    EXPECT_TRUE(p.encode());
    if (CC::verificationLength(code) > 0) {
        EXPECT_TRUE(p.insertSharedIntegrity(from));
    }
    return encoded(p);
}

class CryptoSuites : public ::testing::TestWithParam<CC::code_t> {};

TEST_P(CryptoSuites, SealedByOneEndOpensAtTheOther) {
    const CC::code_t code = GetParam();
    Ends e = endsFor(code);
    const auto bytes = seal(code, e.initiator, {window(150, 0x11), std::make_shared<PayloadTime>()});
    ASSERT_FALSE(bytes.empty());
    const bool ciphered = code != CC::SIGN_W_NULL && code != CC::CRYPT_W_NULL && code != CC::CRYPT_W_NULL_DATA;
    const bool plainVisible = std::string(bytes.begin(), bytes.end()).find(std::string(150, 0x11)) != std::string::npos;
    EXPECT_EQ(!ciphered, plainVisible);

    auto p = received(bytes);
    ASSERT_TRUE(p->readPayloads(e.responder));
    EXPECT_TRUE(p->isValid());
    std::shared_ptr<Payload> container;
    auto win = p->getPayload(Payload::WINDOW, container, 0);
    ASSERT_TRUE(win);
    EXPECT_EQ(Payload::CRYPTO, container->type());
    const uint8_t* data = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(win->getWindowInfo(data, n));
    EXPECT_EQ(std::vector<uint8_t>(150, 0x11), std::vector<uint8_t>(data, data + n));
    EXPECT_TRUE(p->getPayload(Payload::TIME));
    uint32_t got = 0;
    ASSERT_TRUE(container->getCode(got));
    EXPECT_EQ(code, got);
    EXPECT_EQ(2u, container->getNumPayloads());
}

class ProtectingSuites : public ::testing::TestWithParam<CC::code_t> {};

TEST_P(ProtectingSuites, AFlippedByteIsRejected) {
    const CC::code_t code = GetParam();
    Ends e = endsFor(code);
    const auto bytes = seal(code, e.initiator, {window(40, 0x22)});
    // Every byte after the payload's header and code, one at a time.
    for (std::size_t i = 16 + 6; i < bytes.size(); ++i) {
        auto bad = bytes;
        bad[i] ^= 0x01;
        auto p = received(bad);
        p->readPayloads(e.responder);
        if (p->isValid() && p->getPayload(Payload::WINDOW)) {
            ADD_FAILURE() << "flipped byte " << i << " accepted under " << CC::codeName(code);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protecting, ProtectingSuites,
                         ::testing::Values(CC::CRYPT_W_NULL_DATA, CC::SIGN_W_PRIVATE_PKCS1, CC::CRYPT_W_PUBLIC_PKCS1,
                                           CC::CRYPT_W_PUBLIC_OAEP, CC::CRYPT_W_AES_CBC_HMAC_SHA256),
                         [](const auto& info) { return std::string(CC::codeName(info.param)); });

INSTANTIATE_TEST_SUITE_P(AllSuites, CryptoSuites,
                         ::testing::Values(CC::SIGN_W_NULL, CC::CRYPT_W_NULL, CC::CRYPT_W_NULL_DATA,
                                           CC::SIGN_W_PRIVATE_PKCS1, CC::CRYPT_W_PUBLIC_PKCS1,
                                           CC::CRYPT_W_PUBLIC_OAEP, CC::CRYPT_W_AES_CBC_HMAC_SHA256),
                         [](const auto& info) { return std::string(CC::codeName(info.param)); });

// Raw application data under the data suites; the receiver reads it as data, not payloads.
// Empty data is data too: it is sealed into a whole block and must open as an empty result.
struct RawDataCase {
    CC::code_t code;
    std::size_t size;
};

void PrintTo(const RawDataCase& c, std::ostream* os) { *os << CC::codeName(c.code) << ", " << c.size << " bytes"; }

class CryptoRawData : public ::testing::TestWithParam<RawDataCase> {};

TEST_P(CryptoRawData, SealedDataOpensAsData) {
    const RawDataCase c = GetParam();
    Ends e = endsFor(c.code);
    std::vector<uint8_t> data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    Packet p(Header::DATA);
    auto crypto = std::make_shared<PayloadCrypto>(c.code, e.initiator, rawData(data));
    ASSERT_EQ(Payload::ENCODABLE, crypto->state());
    EXPECT_EQ(6u + CC::requiredLength(c.code, static_cast<unsigned>(c.size)), crypto->length());
    ASSERT_TRUE(p.insertPayload(crypto));
    ASSERT_TRUE(p.insertSharedIntegrity(e.initiator));
    auto in = received(encoded(p));
    ASSERT_TRUE(in->readPayloads(e.responder));
    ASSERT_TRUE(in->isValid());
    auto opened = std::dynamic_pointer_cast<PayloadCrypto>(in->getPayload(Payload::CRYPTO));
    ASSERT_TRUE(opened);
    EXPECT_EQ(Payload::DECODED, opened->state());
    ASSERT_TRUE(opened->getData());
    EXPECT_EQ(data, *opened->getData());
    EXPECT_EQ(0u, opened->getNumPayloads());
    EXPECT_TRUE(received(encoded(p))->readProtectedPayloads(e.responder));
}

INSTANTIATE_TEST_SUITE_P(DataSuites, CryptoRawData,
                         ::testing::Values(RawDataCase{CC::CRYPT_W_NULL_DATA, 100}, RawDataCase{CC::CRYPT_W_NULL_DATA, 0},
                                           RawDataCase{CC::CRYPT_W_AES_CBC_HMAC_SHA256, 100},
                                           RawDataCase{CC::CRYPT_W_AES_CBC_HMAC_SHA256, 16},
                                           RawDataCase{CC::CRYPT_W_AES_CBC_HMAC_SHA256, 0}),
                         [](const auto& info) {
                             return std::string(CC::codeName(info.param.code)) + "_" + std::to_string(info.param.size);
                         });

// The caller's buffer is usually gone by the time the packet is encoded (built in one step,
// sent from a queue in another): the payload keeps its own copy of the data.
TEST(CryptoRawDataOwnership, EncodesAfterTheCallersBufferIsGone) {
    for (CC::code_t code : {CC::CRYPT_W_NULL_DATA, CC::CRYPT_W_AES_CBC_HMAC_SHA256}) {
        Ends e = endsFor(code);
        const std::vector<uint8_t> expected(40, 0x3C);
        std::shared_ptr<PayloadCrypto> crypto;
        {
            auto callers = std::make_unique<std::vector<uint8_t>>(expected);
            crypto = std::make_shared<PayloadCrypto>(code, e.initiator, rawData(*callers));
            std::fill(callers->begin(), callers->end(), 0xEE);  // reused before it is freed
        }
        Packet p(Header::DATA);
        ASSERT_TRUE(p.insertPayload(crypto));
        ASSERT_TRUE(p.insertSharedIntegrity(e.initiator));
        auto in = received(encoded(p));
        ASSERT_TRUE(in->readPayloads(e.responder));
        auto opened = std::dynamic_pointer_cast<PayloadCrypto>(in->getPayload(Payload::CRYPTO));
        ASSERT_TRUE(opened && opened->getData());
        EXPECT_EQ(expected, *opened->getData()) << CC::codeName(code);
    }
}

// The safe order is the only one: a payload under a suite with a trailer is decrypted only
// after the packet's trailer has been checked.
TEST(CryptoIntegrityFirst, UncheckedPayloadsStayClosed) {
    Ends e = endsFor(CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    const auto bytes = seal(CC::CRYPT_W_AES_CBC_HMAC_SHA256, e.initiator, {window(20)});

    // Straight through the factory: never decrypted.
    IBuffer in(bytes);
    ASSERT_TRUE(in.skip(16));
    auto direct = Payload::create(in, e.responder);
    ASSERT_TRUE(direct);
    EXPECT_EQ(Payload::DECODE_ERROR, direct->state());
    EXPECT_EQ(0u, direct->getNumPayloads());
    EXPECT_FALSE(direct->decrypt(e.responder));

    // A forged trailer: readPayloads reports it, decrypts nothing, the packet is invalid.
    auto forged = bytes;
    forged.back() ^= 0x80;
    auto p = received(forged);
    EXPECT_FALSE(p->readPayloads(e.responder));
    EXPECT_FALSE(p->isValid());
    EXPECT_FALSE(p->getPayload(Payload::WINDOW));

    // A context that runs another data suite does not vouch for this one.
    CryptoContextPtr nullCtx = CC::createNullCrypto();
    auto q = received(bytes);
    q->readPayloads(nullCtx);
    EXPECT_FALSE(q->getPayload(Payload::WINDOW));
}

// Data-phase packets: only the connection's own suite, with its trailer, is accepted.
TEST(CryptoIntegrityFirst, ProtectedReadAcceptsOnlyTheDataSuite) {
    Ends e = endsFor(CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    const auto good = seal(CC::CRYPT_W_AES_CBC_HMAC_SHA256, e.initiator, {window(20)});
    auto p = received(good);
    EXPECT_TRUE(p->readProtectedPayloads(e.responder));
    EXPECT_TRUE(p->getPayload(Payload::WINDOW));

    auto forged = good;
    forged[forged.size() - 20] ^= 4;
    auto f = received(forged);
    EXPECT_FALSE(f->readProtectedPayloads(e.responder));
    EXPECT_EQ(0u, f->countPayloads());

    // A null-suite CRYPTO payload needs no key: it must not pass as data of this connection,
    // even with a trailer that checks.
    Packet plain(Header::DATA);
    auto crypto = std::make_shared<PayloadCrypto>(CC::SIGN_W_NULL, e.initiator);
    ASSERT_TRUE(crypto->insertPayload(window(4)));
    ASSERT_TRUE(plain.insertPayload(crypto));
    ASSERT_TRUE(plain.insertPayload(std::make_shared<PayloadVerify>(16u)));
    ASSERT_TRUE(plain.encode());
    std::vector<uint8_t> zero(16, 0);
    ASSERT_TRUE(plain.insertVerification(zero.data(), 16));
    ASSERT_TRUE(plain.insertSharedIntegrity(e.initiator));
    auto n = received(encoded(plain));
    EXPECT_FALSE(n->readProtectedPayloads(e.responder));
    // Packets without any CRYPTO payload are no data either.
    Packet empty(Header::DATA);
    ASSERT_TRUE(empty.insertPayload(std::make_shared<PayloadVerify>(16u)));
    ASSERT_TRUE(empty.encode());
    ASSERT_TRUE(empty.insertVerification(zero.data(), 16));
    ASSERT_TRUE(empty.insertSharedIntegrity(e.initiator));
    EXPECT_FALSE(received(encoded(empty))->readProtectedPayloads(e.responder));
}

TEST(CryptoIntegrityFirst, SharedIntegrityChecksTheReceivedBytes) {
    Ends e = endsFor(CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    const auto bytes = seal(CC::CRYPT_W_AES_CBC_HMAC_SHA256, e.initiator, {window(20)});
    EXPECT_TRUE(received(bytes)->verifySharedIntegrity(e.responder));
    auto bad = bytes;
    bad[3] ^= 1;  // header byte
    EXPECT_FALSE(received(bad)->verifySharedIntegrity(e.responder));
    Packet notReceived(Header::DATA);
    EXPECT_FALSE(notReceived.verifySharedIntegrity(e.responder));
}

struct NullDataCase {
    std::size_t size;
    const char* body;  // code, data, padding, trailer room (zero until the packet writes it)
};

TEST(CryptoNullData, PaddingAndIntegrityRoom) {
    const NullDataCase cases[] = {
        {3, "36 00 000c 000a 414141 01 0000"},
        {4, "36 00 000e 000a 41414141 0202 0000"},
        {0, "36 00 000a 000a 0202 0000"},
    };
    for (const auto& c : cases) {
        auto ctx = CC::createNullCrypto();
        std::vector<uint8_t> data(c.size, 0x41);
        PayloadCrypto p(CC::CRYPT_W_NULL_DATA, ctx, rawData(data));
        EXPECT_EQ(hex(c.body), encoded(p)) << c.size;
    }
    // Inner payloads are padded the same way and keep the room inside the declared length.
    auto ctx = CC::createNullCrypto();
    PayloadCrypto inner(CC::CRYPT_W_NULL_DATA, ctx);
    ASSERT_TRUE(inner.insertPayload(window(1, 0x41)));
    EXPECT_EQ(0x01, inner.flags());
    EXPECT_EQ(hex("36 01 000e 000a 3d000005 41 01 0000"), encoded(inner));
}

TEST(CryptoNullData, ReceivedPaddingLongerThanTheBlockFails) {
    auto ctx = CC::createNullCrypto();
    // DATA packet: CRYPTO with block 41 41 41 09 (pad byte 9 > 4), then a valid checksum.
    auto bytes = hex("00000000 00000000 16 02 00 00 0000 001c 36 00 000c 000a 41414109 0000");
    unsigned sum = 0;
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) sum += bytes[i];
    bytes[bytes.size() - 2] = static_cast<uint8_t>(sum >> 8);
    bytes[bytes.size() - 1] = static_cast<uint8_t>(sum);
    test::ScopedCapture log;
    LogSetting saved(true);
    Log::enableEnum(Log::PROTOCOL, LogMask::trace, __FILE__, __LINE__);
    auto p = received(bytes);
    EXPECT_TRUE(p->readPayloads(ctx));
    auto c = p->getPayload(Payload::CRYPTO);
    ASSERT_TRUE(c);
    EXPECT_EQ(Payload::DECODE_ERROR, c->state());
    EXPECT_FALSE(p->isValid());
    EXPECT_TRUE(log->contains("Decrypting payload as CRYPT_W_NULL_DATA"));
    EXPECT_TRUE(log->contains("Decryption failed"));
}

TEST(CryptoReceive, WithoutContextKeepsTheBodyAndResendsIt) {
    Ends e = endsFor(CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    const auto bytes = seal(CC::CRYPT_W_AES_CBC_HMAC_SHA256, e.initiator, {window(20)});
    auto p = received(bytes);
    ASSERT_TRUE(p->readPayloads(CryptoContextPtr()));
    auto c = p->getPayload(Payload::CRYPTO);
    ASSERT_TRUE(c);
    EXPECT_EQ(Payload::DECODE_ENCRYPTED, c->state());
    EXPECT_FALSE(c->isValid());
    EXPECT_FALSE(p->isValid());
    const std::vector<uint8_t> payloadBytes(bytes.begin() + 16, bytes.end());
    EXPECT_EQ(payloadBytes, encoded(*c));
    EXPECT_NE(std::string::npos, printed(*c).find("[tmp:"));
}

TEST(CryptoReceive, ForwarderContextPassesPayloadsOn) {
    Ends e = endsFor(CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    const auto bytes = seal(CC::CRYPT_W_AES_CBC_HMAC_SHA256, e.initiator, {window(20)});
    auto fwd = CC::create();
    fwd->forwarder = true;
    auto p = received(bytes);
    EXPECT_TRUE(p->readPayloads(fwd));
    EXPECT_EQ(Payload::DECODE_ENCRYPTED, p->getPayload(Payload::CRYPTO)->state());
    EXPECT_TRUE(p->isValid());
}

// A STATS packet holding `levels` CRYPTO payloads under SIGN_W_NULL, each inside the one before,
// the innermost around a TIME payload. Padding 0 makes every level cost only six bytes.
// A STATS packet holding `levels` CRYPTO payloads under SIGN_W_NULL, each inside the one before,
// the innermost around a TIME payload. Padding 0 makes every level cost only six bytes.
std::vector<uint8_t> nestedNullCrypto(unsigned levels) {
    const std::vector<uint8_t> time = hex("3e 00 0009 00 00000001 00");
    std::vector<uint8_t> packet = hex("00000001 00000002 1f 02 00 00 0000 0000");
    const unsigned total = 16 + 6 * levels + static_cast<unsigned>(time.size());
    packet[14] = static_cast<uint8_t>(total >> 8);
    packet[15] = static_cast<uint8_t>(total);
    for (unsigned i = 0; i < levels; ++i) {
        const unsigned len = total - 16 - 6 * i;
        packet.insert(packet.end(), {0x36, 0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x00, 0x01});
    }
    packet.insert(packet.end(), time.begin(), time.end());
    return packet;
}

TEST(CryptoReceive, NestingIsBounded) {
    auto ctx = CC::createNullCrypto();
    // Eight levels open down to the TIME payload.
    auto p = received(nestedNullCrypto(8));
    ASSERT_TRUE(p->readPayloads(ctx));
    EXPECT_TRUE(p->isValid());
    EXPECT_TRUE(p->getPayload(Payload::TIME));

    // A ninth level stays closed and makes the packet invalid.
    p = received(nestedNullCrypto(9));
    ASSERT_TRUE(p->readPayloads(ctx));
    EXPECT_FALSE(p->isValid());
    EXPECT_FALSE(p->getPayload(Payload::TIME));

    // A whole datagram of nested levels (about 10000) is read, printed and released without
    // running out of stack.
    p = received(nestedNullCrypto((65535 - 16 - 10) / 6));
    ASSERT_TRUE(p->readPayloads(ctx));
    EXPECT_FALSE(p->isValid());
    EXPECT_FALSE(printed(*p).empty());
}

TEST(CryptoBuild, RulesForOutgoingPayloads) {
    auto aes = endsFor(CC::CRYPT_W_AES_CBC_HMAC_SHA256).initiator;
    std::vector<uint8_t> none;
    PayloadCrypto empty(CC::CRYPT_W_AES_CBC_HMAC_SHA256, aes, rawData(none));
    EXPECT_EQ(Payload::ENCODABLE, empty.state());
    EXPECT_EQ(6u + 48u, empty.length());

    PayloadCrypto c(CC::CRYPT_W_NULL, aes);
    EXPECT_FALSE(c.insertPayload(std::make_shared<PayloadVerify>(4u)));
    EXPECT_FALSE(c.insertPayload(nullptr));
    EXPECT_EQ(0u, c.getNumPayloads());

    std::vector<uint8_t> some(8, 1);
    EXPECT_EQ(Payload::CREATED, PayloadCrypto(CC::CRYPT_W_AES_CBC_HMAC_SHA256, CC::create(), rawData(some)).state());
    EXPECT_EQ(Payload::CREATED, PayloadCrypto(CC::CRYPT_W_NULL_DATA, CryptoContextPtr(), rawData(some)).state());
    EXPECT_EQ(Payload::CREATED, PayloadCrypto(771, aes).state());
    std::vector<uint8_t> huge(65500, 1);
    EXPECT_EQ(Payload::CREATED, PayloadCrypto(CC::CRYPT_W_AES_CBC_HMAC_SHA256, aes, rawData(huge)).state());

    // Null suites cannot carry raw data.
    PayloadCrypto nullRaw(CC::SIGN_W_NULL, aes, rawData(some));
    EXPECT_TRUE(encoded(nullRaw).empty());

    // Inner payloads that would overflow the length field are refused.
    PayloadCrypto big(CC::CRYPT_W_AES_CBC_HMAC_SHA256, aes);
    EXPECT_TRUE(big.insertPayload(window(60000)));
    EXPECT_FALSE(big.insertPayload(window(5500)));
}

}  // namespace
}  // namespace telvo
