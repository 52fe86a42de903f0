/*
 * Checks key derivation from the bottom up, against published vectors, the openssl tool and the
 * code's own building blocks. The Prf tests pin HMAC first and then prf+, which chains HMAC blocks
 * under a one-byte counter, so a failure in an early test usually explains later ones. The
 * SecretKey tests build on that: init sets the initial key, append adds the seed, complete derives
 * through prf+ over HMAC-SHA1, and keyMaterial returns the result. Their expected values are
 * recomputed with Prf, so they check how the pieces are joined, not the HMAC itself.
 */
#include <gtest/gtest.h>

#include <climits>

#include "crypto/prf.h"
#include "crypto/secretkey.h"
#include "crypto_test_support.h"

namespace telvo {
namespace {

using test::Bytes;
using test::unhex;

Bytes repeat(uint8_t value, size_t n) { return Bytes(n, value); }
// The sum is cut to a byte, so a run past 0xff would go on at 0x00; counting(0xb0, 80) ends
// exactly at 0xb0 + 79 = 0xff.
Bytes counting(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

struct HmacCase {
    Prf::prf_type_t type;
    Bytes key;
    Bytes data;
    // Holds the whole value, 40 or 64 hex digits, so a shortened result would fail the comparison.
    const char* mac;
};

// RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256) vectors through the PRF.
TEST(Prf, RfcHmacVectors) {
    const std::string big1 = "Test Using Larger Than Block-Size Key - Hash Key First";
    // The keys of 80 and 131 bytes exceed the 64-byte block of SHA-1 and SHA-256, so HMAC has to
    // hash them down first; the shorter keys are padded instead.
    const HmacCase cases[] = {
        {Prf::HMAC_SHA1, repeat(0x0b, 20), test::bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Prf::HMAC_SHA1, test::bytesOf("Jefe"), test::bytesOf("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Prf::HMAC_SHA1, repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Prf::HMAC_SHA1, counting(1, 25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Prf::HMAC_SHA1, repeat(0xaa, 80), test::bytesOf(big1), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Prf::HMAC_SHA256, repeat(0x0b, 20), test::bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Prf::HMAC_SHA256, test::bytesOf("Jefe"), test::bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Prf::HMAC_SHA256, repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Prf::HMAC_SHA256, counting(1, 25), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Prf::HMAC_SHA256, repeat(0xaa, 131), test::bytesOf(big1),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const HmacCase& c : cases) {
        Prf prf(c.type);
        EXPECT_EQ(test::hex(prf.prf(c.key, c.data)), c.mac);
    }
    EXPECT_EQ(Prf(Prf::HMAC_SHA1).prfLength(), 20u);
    EXPECT_EQ(Prf(Prf::HMAC_SHA256).prfLength(), 32u);
}

TEST(Prf, PointerFormWritesAtMostOneValue) {
    Prf prf(Prf::HMAC_SHA256);
    const Bytes key = test::bytesOf("Jefe");
    const Bytes data = test::bytesOf("what do ya want for nothing?");
    // Filled with 0xEE so that a write beyond the requested length, or by a refused call, shows
    // up.
    Bytes out(40, 0xEE);
    // 33 is one more than a SHA-256 value has. The request is refused as a whole: the first 32
    // bytes are not filled either.
    EXPECT_FALSE(prf.prf(key.data(), key.size(), data.data(), data.size(), out.data(), 33));
    EXPECT_EQ(out, Bytes(40, 0xEE));
    EXPECT_FALSE(prf.prf(nullptr, 4, data.data(), data.size(), out.data(), 10));
    // This form refuses an empty message even when the key and the output buffer are usable.
    EXPECT_FALSE(prf.prf(key.data(), key.size(), data.data(), 0, out.data(), 10));
    ASSERT_TRUE(prf.prf(key.data(), key.size(), data.data(), data.size(), out.data(), 10));
    // Reading 11 bytes shows ten bytes from the front of the value, then the untouched 0xEE.
    EXPECT_EQ(test::hex(out.data(), 11), "5bdcc146bf60754e6a04ee");
}

// The length counts bytes of okm. 42 bytes take two SHA-256 blocks (32 + 10) or three SHA-1 blocks
// (20 + 20 + 2), so the last block has to be cut.
struct HkdfCase {
    Prf::prf_type_t type;
    Bytes ikm, salt, info;
    unsigned length;
    const char* prk;
    const char* okm;
};

// RFC 5869: PRK = prf(salt, IKM) and OKM = prf+(PRK, info); the expansion is the same prf+ the
// handshake uses.
TEST(Prf, Rfc5869Vectors) {
    const HkdfCase cases[] = {
        {Prf::HMAC_SHA256, repeat(0x0b, 22), counting(0, 13), counting(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {Prf::HMAC_SHA256, counting(0, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
         "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {Prf::HMAC_SHA256, repeat(0x0b, 22), Bytes(), Bytes(), 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {Prf::HMAC_SHA1, repeat(0x0b, 11), counting(0, 13), counting(0xf0, 10), 42,
         "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
    };
    for (const HkdfCase& c : cases) {
        Prf prf(c.type);
        // The salt is the HMAC key and the input keying material is the message; swapped, they
        // would give another PRK. The third case has an empty salt and info, which the vector
        // forms must accept.
        Bytes prk = prf.prf(c.salt, c.ikm);
        EXPECT_EQ(test::hex(prk), c.prk);
        EXPECT_EQ(test::hex(prf.prfplus(prk, c.info, c.length)), c.okm);
    }
}

// prf+ over HMAC-SHA1 with the handshake's lengths agrees with the tool's HKDF-Expand.
TEST(Prf, ExpansionAgreesWithOpensslKdf) {
    test::TempDir dir;
    const Bytes key = counting(0x40, 64);
    const Bytes seed = test::bytesOf("nonce from the peer");
    for (auto [type, digest] : {std::pair<Prf::prf_type_t, const char*>{Prf::HMAC_SHA1, "SHA1"}, {Prf::HMAC_SHA256, "SHA256"}}) {
        // With 20-byte blocks, 72 and 96 end inside the fourth and fifth block. With 32-byte
        // blocks, 72 ends inside the third and 96 fills it exactly.
        for (unsigned length : {72u, 96u, 1u}) {
            // EXPAND_ONLY leaves out the extract step, so the tool takes the key directly as PRK,
            // just as prfplus does.
            auto r = test::run(dir.path(), "openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:" + digest +
                                               " -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + test::hex(key) +
                                               " -kdfopt hexinfo:" + test::hex(seed) + " HKDF");
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Prf(type).prfplus(key, seed, length), unhex(r.output)) << digest << " " << length;
        }
    }
}

TEST(Prf, ExpansionBlocksAndLimit) {
    Prf sha1(Prf::HMAC_SHA1);
    const Bytes key = test::bytesOf("k");
    const Bytes seed = test::bytesOf("s");
    Bytes chain;
    Bytes previous;
    for (uint8_t i = 1; i <= 5; ++i) {
        // Each block covers the one before it, the seed and its own number, so the blocks must be
        // made in order, with previous empty for block 1.
        previous = sha1.tn(key, previous, seed.data(), seed.size(), i);
        chain.insert(chain.end(), previous.begin(), previous.end());
    }
    // The five blocks hold 100 bytes: 72 takes three blocks and 12 bytes of the fourth, 96 takes
    // four and 16 bytes of the fifth.
    EXPECT_EQ(sha1.prfplus(key, seed, 72), Bytes(chain.begin(), chain.begin() + 72));
    EXPECT_EQ(sha1.prfplus(key, seed, 96), Bytes(chain.begin(), chain.begin() + 96));
    // Zero length gives an empty result, the same value that reports a refused length below.
    EXPECT_TRUE(sha1.prfplus(key, seed, 0).empty());
    // The block counter is one byte: 254 blocks at most, never a wrapped counter.
    EXPECT_EQ(sha1.prfplus(key, seed, 254 * 20).size(), 254u * 20);
    EXPECT_EQ(Prf(Prf::HMAC_SHA256).prfplus(key, seed, 254 * 32).size(), 254u * 32);
    // 5081 bytes would need a 255th block; the request is refused, not shortened to 5080.
    EXPECT_TRUE(sha1.prfplus(key, seed, 254 * 20 + 1).empty());
    EXPECT_TRUE(Prf(Prf::HMAC_SHA256).prfplus(key, seed, 254 * 32 + 1).empty());
    EXPECT_TRUE(sha1.prfplus(key, seed, 255 * 20).empty());
    // Lengths whose block count would wrap around in 32 bits are refused as well.
    for (unsigned length : {UINT_MAX, UINT_MAX - 18, UINT_MAX - 31}) {
        // Rounding up as (length + 19) / 20 in 32 bits would turn UINT_MAX - 18 into 0 blocks,
        // which would slip under a limit checked afterwards.
        EXPECT_TRUE(sha1.prfplus(key, seed, length).empty()) << length;
        EXPECT_TRUE(Prf(Prf::HMAC_SHA256).prfplus(key, seed, length).empty()) << length;
    }
}

TEST(SecretKey, InitialKeys) {
    SecretKey key;
    EXPECT_EQ(key.initKey(), nullptr);
    EXPECT_EQ(key.initSize(), 0u);
    const Bytes k = {1, 2, 3};
    const Bytes k2 = {4, 5};
    ASSERT_TRUE(key.init(3, k.data(), 2, k2.data()));
    EXPECT_EQ(Bytes(key.initKey(), key.initKey() + key.initSize()), (Bytes{1, 2, 3, 4, 5}));
    // A null first pointer asks for random bytes. Sizes 0 and 100 both become 64, the others are
    // kept, and the second part adds nothing: 16 stays 16, not 18.
    for (auto [size, expected] : {std::pair<unsigned, unsigned>{0, 64}, {100, 64}, {16, 16}, {64, 64}, {1, 1}}) {
        ASSERT_TRUE(key.init(size, nullptr, 2, k2.data()));
        EXPECT_EQ(key.initSize(), expected) << size;
    }
    ASSERT_TRUE(key.init(0, nullptr, 0, nullptr));
    const Bytes first(key.initKey(), key.initKey() + 64);
    ASSERT_TRUE(key.init(0, nullptr, 0, nullptr));
    EXPECT_NE(first, Bytes(key.initKey(), key.initKey() + 64));
}

TEST(SecretKey, BothEndsDeriveTheSameMaterial) {
    SecretKey client;
    SecretKey responder;
    EXPECT_FALSE(client.complete(72));  // no init yet
    ASSERT_TRUE(client.init(0, nullptr, 0, nullptr));
    // The responder starts from the client's initial key as given bytes, so equal nonces must lead
    // to equal material.
    ASSERT_TRUE(responder.init(client.initSize(), client.initKey(), 0, nullptr));
    const Bytes nonce = test::bytesOf("the peer's nonce");
    client.append(nonce.size(), nonce.data());
    responder.append(nonce.size(), nonce.data());
    ASSERT_TRUE(client.complete(96));
    ASSERT_TRUE(responder.complete(96));
    EXPECT_EQ(client.keyMaterial().size(), 96u);
    EXPECT_EQ(client.keyMaterial(), responder.keyMaterial());
    const Bytes initial(client.initKey(), client.initKey() + client.initSize());
    EXPECT_EQ(client.keyMaterial(), Prf(Prf::HMAC_SHA1).prfplus(initial, nonce, 96));

    // Without a seed it warns but still derives.
    SecretKey unseeded;
    ASSERT_TRUE(unseeded.init(3, nonce.data(), 0, nullptr));
    ASSERT_TRUE(unseeded.complete(72));
    EXPECT_EQ(unseeded.keyMaterial(), Prf(Prf::HMAC_SHA1).prfplus(Bytes(nonce.begin(), nonce.begin() + 3), Bytes(), 72));
    // 5081 bytes are over the prf+ limit for SHA-1. The failed call also drops the 72 bytes
    // derived before, so old material cannot be mistaken for the new.
    EXPECT_FALSE(unseeded.complete(254 * 20 + 1));
    EXPECT_TRUE(unseeded.keyMaterial().empty());

    const Bytes five = {9, 8, 7, 6, 5};
    // Replaces the derived material with the given bytes as they are, like the constructor from
    // bytes below; no prf+ is run.
    client.reset(five.data(), five.size());
    EXPECT_EQ(client.keyMaterial(), five);
    SecretKey fromBytes(five.data(), five.size());
    EXPECT_EQ(fromBytes.keyMaterial(), five);
}

}  // namespace
}  // namespace telvo
