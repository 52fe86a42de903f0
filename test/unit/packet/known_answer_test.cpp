// Received packets under CRYPT_W_AES_CBC_HMAC_SHA256 with fixed bytes. The bytes were made
// outside this code base with the openssl command line from the same key material:
//   material (pre-shared forms):  openssl kdf -keylen 96 -kdfopt digest:SHA256 -kdfopt hexkey:<b>
//                                   -kdfopt hexsalt:<a> -kdfopt hexinfo:<a> HKDF
//   ciphertext:  openssl enc -aes-128-cbc -K <receiving AES key> -iv <iv>   (PKCS#7 padding)
//   trailer:     first 16 bytes of
//                openssl dgst -sha256 -mac HMAC -macopt hexkey:<receiving HMAC key> -binary
//                over every byte before the trailer.
// The receiving keys are material 16-31 / 64-95 at the initiator and 0-15 / 32-63 at the
// responder. A packet that opens here pins the key derivation, the key roles, the block layout
// and the trailer; the sending side is pinned by the round trips through these receivers.

#include <array>

#include <gtest/gtest.h>

#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "crypto/shared_key_crypto_aes.h"
#include "packet_test_util.h"

namespace telvo {
namespace {

using CC = CryptoContext;
using test::hex;
using test::received;

// Material 00 01 02 ... 5f, given as it is.
CryptoContextPtr keyedWithMaterial(bool initiator) {
    std::array<uint8_t, 96> material{};
    for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
    auto ctx = CC::create();
    EXPECT_TRUE(ctx->initUtelvoSharedKey(initiator, BufAccess(material.data(), 96)));
    return ctx;
}

// The device id "device-1" and the 16-byte key 09 08 07 06 05 04 03 02 01 00 01 02 03 04 05 06;
// material 73cceadd322ddf96 ... 2c7ed9cdd23298e5.
CryptoContextPtr keyedWithPreSharedKey(bool initiator) {
    const std::array<uint8_t, 16> key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    auto ctx = CC::create();
    EXPECT_TRUE(ctx->initUtelvoSharedKey(initiator, "device-1", key));
    return ctx;
}

// Nonces 11.. and 22.., randoms 33.. and 44.. (32 bytes each); material ee816504ee9f454f ...
// 7a0f18adee50aede.
CryptoContextPtr keyedWithExchange(bool initiator) {
    SharedKeyHandshake exchange;
    exchange.initiatorNonce.fill(0x11);
    exchange.responderNonce.fill(0x22);
    exchange.initiatorRandom.fill(0x33);
    exchange.responderRandom.fill(0x44);
    auto ctx = CC::create();
    EXPECT_TRUE(ctx->initUtelvoSharedKey(initiator, exchange));
    return ctx;
}

struct KnownPacket {
    const char* name;
    CryptoContextPtr (*keyed)(bool initiator);
    bool receiverIsInitiator;
    const char* bytes;
    // The inner WINDOW payload's bytes when the plaintext is a payload list, else the raw data.
    bool payloads;
    const char* plaintext;
};

void PrintTo(const KnownPacket& k, std::ostream* os) { *os << k.name; }

const KnownPacket knownPackets[] = {
    // DATA packet, CRYPTO flags 01 around WINDOW 010203; IV a0..af.
    {"MaterialToInitiator", &keyedWithMaterial, true,
     "0000000100000002160200000007004636010036230aa0a1a2a3a4a5a6a7a8a9"
     "aaabacadaeafb5070fcc54d1e23b7108e4e0748a369379e8e3e31867b05dee8f"
     "4dca4b0f50bb",
     true, "010203"},
    // Empty raw data: one block of padding only, L = 48; IV b0..bf.
    {"MaterialToResponderEmptyData", &keyedWithMaterial, false,
     "0000000100000002160200000007004636000036230ab0b1b2b3b4b5b6b7b8b9"
     "babbbcbdbebf5e18d1fef61d087ec0a33ed734a7918f3e002f53f398cf9c92b5"
     "f0c5ffda201b",
     false, ""},
    // From the device to the initiator of a pre-shared-key connection; IV c0..cf.
    {"PreSharedKeyToInitiator", &keyedWithPreSharedKey, true,
     "0000000100000002160200000007004636010036230ac0c1c2c3c4c5c6c7c8c9"
     "cacbcccdcecf5a3054ae065863258324eba185acb89408fedcdc43e708501c2f"
     "8410e19107ba",
     true, "010203"},
    // After the exchange of nonces and randoms, raw data 20..33 to the responder; IV d0..df.
    {"ExchangeToResponder", &keyedWithExchange, false,
     "0000000100000002160200000007005636000046230ad0d1d2d3d4d5d6d7d8d9"
     "dadbdcdddedf96ce62f26d5c70f9bb6c34471fa246ca42e3f79cd2a2953da9ba"
     "b6a3d9ed3583d91a93016242b6f3fc986da9545f6ddb",
     false, "202122232425262728292a2b2c2d2e2f30313233"},
};

class KnownAnswer : public ::testing::TestWithParam<KnownPacket> {};

TEST_P(KnownAnswer, FixedPacketOpens) {
    const KnownPacket& k = GetParam();
    auto receiver = k.keyed(k.receiverIsInitiator);
    const auto bytes = hex(k.bytes);
    auto p = received(bytes);
    ASSERT_TRUE(p->readProtectedPayloads(receiver));
    ASSERT_TRUE(p->isValid());
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(p->getPayload(Payload::CRYPTO));
    ASSERT_TRUE(crypto);
    const auto expected = hex(k.plaintext);
    if (k.payloads) {
        auto win = p->getPayload(Payload::WINDOW);
        ASSERT_TRUE(win);
        const uint8_t* data = nullptr;
        unsigned n = 0;
        ASSERT_TRUE(win->getWindowInfo(data, n));
        EXPECT_EQ(expected, std::vector<uint8_t>(data, data + n));
    } else {
        ASSERT_TRUE(crypto->getData());
        EXPECT_EQ(expected, *crypto->getData());
        EXPECT_EQ(0u, crypto->getNumPayloads());
    }

    // The other end's receiving keys are the sender's: they neither check the trailer nor open
    // the block.
    EXPECT_FALSE(received(bytes)->readProtectedPayloads(k.keyed(!k.receiverIsInitiator)));
    // One changed ciphertext bit fails the trailer.
    auto bad = bytes;
    bad[bad.size() - 17] ^= 0x01;
    EXPECT_FALSE(received(bad)->readProtectedPayloads(receiver));
}

// What a receiver built from the same keying sends back opens at the sender of the fixed packet.
TEST_P(KnownAnswer, ReplyOpensAtTheFixedPacketsSender) {
    const KnownPacket& k = GetParam();
    auto receiver = k.keyed(k.receiverIsInitiator);
    auto sender = k.keyed(!k.receiverIsInitiator);
    std::vector<uint8_t> data = hex(k.plaintext);
    Packet reply(Header::DATA);
    ASSERT_TRUE(reply.insertPayload(std::make_shared<PayloadCrypto>(
        CC::CRYPT_W_AES_CBC_HMAC_SHA256, receiver,
        std::make_shared<Buffer>(data.data(), static_cast<unsigned>(data.size())))));
    ASSERT_TRUE(reply.insertSharedIntegrity(receiver));
    auto in = received(test::encoded(reply));
    ASSERT_TRUE(in->readProtectedPayloads(sender));
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(in->getPayload(Payload::CRYPTO));
    ASSERT_TRUE(crypto && crypto->getData());
    EXPECT_EQ(data, *crypto->getData());
}

INSTANTIATE_TEST_SUITE_P(AesCbcHmacSha256, KnownAnswer, ::testing::ValuesIn(knownPackets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo
