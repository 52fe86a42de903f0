/*
 * Checks random byte generation, SHA-256 and RSA key generation, each independently of the others.
 * Random output cannot be predicted, so guard bytes and repeated draws stand in for expected
 * values, while the digest is compared with the openssl tool.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/openssl_util.h"
#include "crypto/random.h"
#include "crypto_test_support.h"

namespace telvo {
namespace {

using test::Bytes;

TEST(Random, FillsExactlyTheAskedBytes) {
    for (bool strong : {true, false}) {
        Random random(strong);
        Bytes buffer(48, 0xA5);
        // Fills the middle 32 of 48 bytes, leaving eight guard bytes on each side to reveal a
        // write outside the range.
        ASSERT_EQ(random.random(buffer.data() + 8, 32), 1);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0xA5));
        EXPECT_EQ(Bytes(buffer.end() - 8, buffer.end()), Bytes(8, 0xA5));
        EXPECT_NE(Bytes(buffer.begin() + 8, buffer.end() - 8), Bytes(32, 0xA5));
        Bytes again(32);
        ASSERT_EQ(random.random(again.data(), again.size()), 1);
        EXPECT_NE(again, Bytes(buffer.begin() + 8, buffer.end() - 8));
        // A zero length counts as success and leaves the buffer alone.
        ASSERT_EQ(random.random(buffer.data(), 0), 1);
        EXPECT_EQ(buffer[0], 0xA5);
        const int a = random(), b = random(), c = random();
        // Fails only if three draws agree, so one chance pair does no harm.
        EXPECT_FALSE(a == b && b == c);
    }
}

TEST(Sha256, AgreesWithTheTool) {
    test::TempDir dir;
    Bytes data(1000);
    // 31 is odd, so the bytes run through 256 different values before repeating.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    test::writeFile(dir.file("data"), data);
    auto r = test::run(dir.path(), "openssl dgst -sha256 -r data");
    ASSERT_EQ(r.status, 0);
    std::optional<Sha256::Digest> d = Sha256::sha256(data);
    ASSERT_TRUE(d);
    EXPECT_EQ(test::hex(d->data(), d->size()), r.output.substr(0, 64));
    std::optional<Sha256::Digest> empty = Sha256::sha256(Bytes());
    ASSERT_TRUE(empty);
    EXPECT_EQ(test::hex(empty->data(), 4), "e3b0c442");
    // Keeps the first 16 bytes, hence 32 hex digits of the tool's output.
    Sha256::Truncated t = Sha256::truncate(*d);
    EXPECT_EQ(test::hex(t.data(), t.size()), r.output.substr(0, 32));
}

TEST(OpenSSLUtil, GeneratesRsa1024WithExponent65537) {
    EvpPkeyPtr key = OpenSSLUtil::generateRsaPkey(1024);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_size(key.get()), 128);
    // Starts as null so that OpenSSL allocates the number, which then has to be freed here.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_FALSE(OpenSSLUtil::generateRsaPkey(16));
}

}  // namespace
}  // namespace telvo
