/*
 * Checks the keyed hash kinds: a plain byte sum, SHA-1 over key and data, and HMAC with SHA-1 or
 * SHA-256. A KeyedHash gets its kind and key when built, takes data through append, and is
 * finished by complete, which can add a label; verify succeeds only after that. The digest kinds
 * keep just the front of the full digest, so expected values are shortened vectors or tool output.
 */
#include <gtest/gtest.h>

#include "crypto/keyedhash.h"
#include "crypto_test_support.h"

namespace telvo {
namespace {

using test::Bytes;
typedef CryptoContext CC;

// The bytes become the key material unchanged, with no derivation, so expected values can be
// worked out from them by hand.
SecretKey keyOf(const Bytes& bytes) { return SecretKey(bytes.data(), bytes.size()); }

std::string valueOf(KeyedHash& h) { return test::hex(h.string(), h.size()); }

TEST(KeyedHash, SizesByCode) {
    EXPECT_EQ(KeyedHash::size(CC::HASH_SUM), 4u);
    EXPECT_EQ(KeyedHash::size(CC::HASH_SHA1), 12u);
    EXPECT_EQ(KeyedHash::size(CC::HASH_HMAC_SHA1), 12u);
    EXPECT_EQ(KeyedHash::size(CC::HASH_HMAC_SHA256), 16u);
}

TEST(KeyedHash, SumOfKeyDataAndLabel) {
    const SecretKey key = keyOf({1, 2});
    const uint8_t data = 3;
    KeyedHash plain("sum", CC::HASH_SUM, key);
    plain.append(&data, 1);
    plain.complete(nullptr);
    // 1 + 2 + 3, printed as four bytes with the highest first.
    EXPECT_EQ(valueOf(plain), "00000006");
    KeyedHash labelled("sum", CC::HASH_SUM, key);
    labelled.append(&data, 1);
    labelled.complete("");
    EXPECT_EQ(valueOf(labelled), "00000006");
    // The sum passes 16 bits: 76565 is 0x12b15, so a carry into the third byte is needed.
    KeyedHash big("sum", CC::HASH_SUM, keyOf(Bytes(300, 0xFF)));
    big.complete("A");
    EXPECT_EQ(valueOf(big), "00012b15");  // 300 * 255 + 65
}

// RFC 2202 case 2 and the truncation cases of RFC 2202 (96 bits) and RFC 4231 (128 bits); data
// split between append and the label must not matter.
TEST(KeyedHash, HmacKindsMatchRfcVectors) {
    KeyedHash jefe("hmac", CC::HASH_HMAC_SHA1, keyOf(test::bytesOf("Jefe")));
    const Bytes head = test::bytesOf("what do ya want ");
    jefe.append(head.data(), head.size());
    // The label follows the data without a separator, so both parts together form the RFC message.
    jefe.complete("for nothing?");
    EXPECT_EQ(valueOf(jefe), "effcdf6ae5eb2fa2d27416d5");

    const Bytes text = test::bytesOf("Test With Truncation");
    KeyedHash sha1("hmac", CC::HASH_HMAC_SHA1, keyOf(Bytes(20, 0x0c)));
    sha1.append(text.data(), text.size());
    sha1.complete(nullptr);
    EXPECT_EQ(valueOf(sha1), "4c1a03424b55e07fe7f27be1");
    KeyedHash sha256("hmac", CC::HASH_HMAC_SHA256, keyOf(Bytes(20, 0x0c)));
    sha256.append(text.data(), text.size());
    sha256.complete(nullptr);
    EXPECT_EQ(valueOf(sha256), "a3b6167473100ee06e0c796c2955552b");

    const Bytes expected = test::unhex("a3b6167473100ee06e0c796c2955552b");
    EXPECT_TRUE(sha256.verify(expected.data(), expected.size()));
    Bytes wrong = expected;
    // Changing one bit of the last byte shows that the comparison reaches the end of the value.
    wrong[15] ^= 1;
    EXPECT_FALSE(sha256.verify(wrong.data(), wrong.size()));
    // A correct 12-byte front is not enough; the length has to match the 16 bytes of this kind.
    EXPECT_FALSE(sha256.verify(expected.data(), 12));
    EXPECT_FALSE(sha256.verify(nullptr, 16));
}

// Before complete the value is unfinished (zero bytes, or a partial sum): nothing verifies
// against it, for any kind, until complete has run.
TEST(KeyedHash, VerifyBeforeCompleteFails) {
    const SecretKey key = keyOf(Bytes(20, 0x0c));
    for (const CC::code_t code : {CC::HASH_SUM, CC::HASH_SHA1, CC::HASH_HMAC_SHA1, CC::HASH_HMAC_SHA256}) {
        KeyedHash h("early", code, key);
        const Bytes zeros(h.size(), 0);
        // Copied before complete runs, because that call changes the value being read.
        const Bytes current(h.string(), h.string() + h.size());
        EXPECT_FALSE(h.verify(zeros.data(), h.size())) << code;
        EXPECT_FALSE(h.verify(current.data(), h.size())) << code;
        h.complete(nullptr);
        EXPECT_TRUE(h.verify(h.string(), h.size())) << code;
    }
}

// The secret-prefix kind is SHA-1 over key | data | label, cut to 12 bytes.
TEST(KeyedHash, SecretPrefixSha1MatchesTheTool) {
    test::TempDir dir;
    const Bytes key = test::bytesOf("0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789ab");
    const Bytes data = test::bytesOf("handshake packet bytes");
    // The file holds key, data and label back to back, the order in which the hash takes them in.
    test::writeFile(dir.file("input"), std::string(key.begin(), key.end()) +
                                           std::string(data.begin(), data.end()) + "CP");
    auto r = test::run(dir.path(), "openssl dgst -sha1 -r input");
    ASSERT_EQ(r.status, 0) << r.output;
    KeyedHash h("sha1", CC::HASH_SHA1, keyOf(key));
    h.append(data.data(), data.size());
    h.complete("CP");
    // With -r the tool prints the digest first, so 24 hex digits are its first 12 bytes.
    EXPECT_EQ(valueOf(h), r.output.substr(0, 24));
}

// Part of the key material as key: offset and length select it, to the last byte.
TEST(KeyedHash, KeySlices) {
    Bytes material(72);
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
    const SecretKey key = keyOf(material);
    // The last two arguments are length and offset: two bytes from offset 70, the final ones of
    // 72.
    KeyedHash slice("slice", CC::HASH_SUM, key, 2, 70);
    slice.complete(nullptr);
    EXPECT_EQ(valueOf(slice), "0000008d");  // 70 + 71
    // Length 0 means everything from the offset to the end, here the same two bytes.
    KeyedHash tail("tail", CC::HASH_SUM, key, 0, 70);
    tail.complete(nullptr);
    EXPECT_EQ(valueOf(tail), "0000008d");
    EXPECT_EQ(slice.name(), "slice: ");
}

TEST(KeyedHashDeathTest, ProgrammingErrorsStopTheProcess) {
    // The threadsafe style runs the test binary afresh for each death check instead of going on in
    // a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SecretKey key = keyOf(Bytes(72, 1));
    EXPECT_EXIT(KeyedHash::size(771 + 1), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(KeyedHash("bad", CC::CRYPT_W_AES_CBC_HMAC_SHA256, key), ::testing::ExitedWithCode(1), "");
    // Offset 71 plus length 2 is 73, one byte past the 72 bytes of key material.
    EXPECT_EXIT(KeyedHash("short", CC::HASH_HMAC_SHA1, key, 2, 71), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace telvo
