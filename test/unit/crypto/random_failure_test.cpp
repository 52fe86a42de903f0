// A generator that fails must fail the operation that needed it: no key, nonce or IV may stay
// zero or predictable. OpenSSL's generator is replaced process-wide, hence this test's own
// executable.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "crypto/secretkey.h"
#include "crypto/shared_key_crypto_aes.h"

namespace telvo {
namespace {

int failBytes(unsigned char*, int) { return 0; }
int goodStatus() { return 1; }

const RAND_METHOD failing = {nullptr, failBytes, nullptr, nullptr, failBytes, goodStatus};

class BrokenGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything that is fine before the generator breaks.
        ASSERT_TRUE(before.init(0, nullptr, 0, nullptr));
        ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    }
    void TearDown() override { RAND_set_rand_method(nullptr); }

    SecretKey before;
};

TEST_F(BrokenGenerator, EveryUserOfRandomBytesFails) {
    for (bool strong : {true, false}) {
        Random random(strong);
        uint8_t buffer[16] = {};
        EXPECT_EQ(random.random(buffer, sizeof(buffer)), 0) << strong;
    }

    // The initial key of a key derivation: refused, the previous one kept.
    const std::vector<uint8_t> initial(before.initKey(), before.initKey() + before.initSize());
    EXPECT_FALSE(before.init(0, nullptr, 0, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(before.initKey(), before.initKey() + before.initSize()), initial);
    SecretKey fresh;
    EXPECT_FALSE(fresh.init(16, nullptr, 0, nullptr));
    EXPECT_EQ(fresh.initKey(), nullptr);
    // A given key needs no random bytes.
    const uint8_t given[3] = {1, 2, 3};
    EXPECT_TRUE(fresh.init(3, given, 0, nullptr));

    // The IV generator's key of the data cipher.
    EXPECT_FALSE(SharedKeyCryptoAES::create(std::vector<uint8_t>(96, 7), true));

    // The nonces and randoms of the pre-shared-key exchange, and the context keyed from them.
    SharedKeyHandshake handshake;
    EXPECT_FALSE(handshake.valid());
    CryptoContextPtr context = CryptoContext::create();
    EXPECT_FALSE(context->initUtelvoSharedKey(true, handshake));
    EXPECT_FALSE(context->hasSharedKeyCrypto());
    const std::array<uint8_t, 16> psk = {1};
    EXPECT_FALSE(context->initUtelvoSharedKey(true, "device-1", psk));
    EXPECT_FALSE(context->hasSharedKeyCrypto());
}

// A cipher keyed while the generator worked keeps working: its IVs come from its own stream.
TEST_F(BrokenGenerator, AnExistingCipherKeepsItsIvStream) {
    RAND_set_rand_method(nullptr);
    auto sender = SharedKeyCryptoAES::create(std::vector<uint8_t>(96, 7), true);
    auto receiver = SharedKeyCryptoAES::create(std::vector<uint8_t>(96, 7), false);
    ASSERT_TRUE(sender && receiver);
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    const uint8_t plain[5] = {1, 2, 3, 4, 5};
    ByteVectorPtr a = sender->encrypt(plain, sizeof(plain));
    ByteVectorPtr b = sender->encrypt(plain, sizeof(plain));
    ASSERT_TRUE(a && b);
    EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 16), std::vector<uint8_t>(b->begin(), b->begin() + 16));
    ByteVectorPtr back = receiver->decrypt(a->data(), static_cast<unsigned>(a->size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<uint8_t>(plain, plain + sizeof(plain)));
}

}  // namespace
}  // namespace telvo
