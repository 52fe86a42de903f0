/*
 * Exercises the symmetric protection of packets between two peers: encryption, integrity trailer
 * and the handshake's nonces. Most tests build both ends from the same fixed key bytes, let one
 * end seal and the other open, and check that altered, short or wrongly directed input is refused.
 * A sealed message is a 16-byte IV followed by CBC blocks, while the integrity trailer fills the
 * last 16 bytes of a buffer the caller has already sized. One test compares both formats with the
 * openssl command line, so that a mistake shared by the two ends cannot hide, and another runs
 * both ends from four threads.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <atomic>
#include <thread>

#include "crypto/shared_key_crypto_aes.h"
#include "crypto_test_support.h"

namespace telvo {
namespace {

using test::Bytes;

// Yields the same bytes on each call, so two independently created objects share their keys. The
// factor 7 is odd, so the first 256 values all differ (3, 10, 17 and so on, up to 156 at index
// 95), and a key cut from the wrong offset cannot match by accident.
Bytes material(unsigned n = 96) {
    Bytes m(n);
    for (unsigned i = 0; i < n; ++i) {
        m[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return m;
}

// Two ends of one connection. They differ only in the flag, which decides which part of the
// material is used for sending and which for receiving.
struct Pair {
    std::shared_ptr<SharedKeyCryptoAES> initiator = SharedKeyCryptoAES::create(material(), true);
    std::shared_ptr<SharedKeyCryptoAES> responder = SharedKeyCryptoAES::create(material(), false);
};

TEST(SharedKeyCryptoAES, CiphertextSizesAndFreshIvs) {
    Pair p;
    ASSERT_TRUE(p.initiator && p.responder);
    const Bytes plain(40, 0x5a);
    // The size is 16 bytes of IV plus the plaintext padded up to the next full block, with a whole
    // extra block when it already ends on one: 15 gives 16 + 16 = 32, 16 gives 16 + 32 = 48, 40
    // gives 16 + 48 = 64.
    for (auto [n, expected] : {std::pair<unsigned, size_t>{0, 32}, {15, 32}, {16, 48}, {40, 64}}) {
        ByteVectorPtr c = p.initiator->encrypt(plain.data(), n);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size(), expected) << n;
    }
    ByteVectorPtr a = p.initiator->encrypt(plain.data(), 16);
    ByteVectorPtr b = p.initiator->encrypt(plain.data(), 16);
    // The first 16 bytes are the IV. Equal plaintexts under one key must still get different IVs,
    // or CBC would show that the messages are equal.
    EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
    EXPECT_NE(*a, *b);
}

TEST(SharedKeyCryptoAES, EachSideOpensWhatTheOtherSeals) {
    Pair p;
    const Bytes plain = test::bytesOf("payloads of a data packet, more than one block long");
    ByteVectorPtr c = p.initiator->encrypt(plain.data(), plain.size());
    ByteVectorPtr back = p.responder->decrypt(c->data(), c->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    c = p.responder->encrypt(plain.data(), plain.size());
    back = p.initiator->decrypt(c->data(), c->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    // A side cannot open its own output: the directions use different keys.
    ByteVectorPtr own = p.responder->decrypt(c->data(), c->size());
    // With the wrong key the padding check usually fails and gives null, but garbage can by chance
    // end in valid padding, so a non-null result is accepted as long as it is not the plaintext.
    EXPECT_TRUE(!own || *own != plain);
}

TEST(SharedKeyCryptoAES, TrailerBindsEveryBitOfThePacket) {
    Pair p;
    Bytes packet(64);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
    // Overwrites the last 16 of the 64 bytes with the trailer, which leaves 48 bytes of content.
    ASSERT_TRUE(p.responder->insertSharedIntegrity(packet.data(), packet.size()));
    EXPECT_TRUE(p.initiator->verifySharedIntegrity(packet.data(), packet.size()));
    EXPECT_FALSE(p.responder->verifySharedIntegrity(packet.data(), packet.size()));
    // Runs through all 512 bits, the trailer's own 128 included. The second XOR restores the bit,
    // so exactly one bit is wrong at each check.
    for (size_t bit = 0; bit < packet.size() * 8; ++bit) {
        packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(p.initiator->verifySharedIntegrity(packet.data(), packet.size())) << bit;
        packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    // One byte too few to hold a trailer, so both calls must refuse before reading or writing at a
    // negative offset.
    EXPECT_FALSE(p.initiator->verifySharedIntegrity(packet.data(), 15));
    EXPECT_FALSE(p.initiator->insertSharedIntegrity(packet.data(), 15));
}

TEST(SharedKeyCryptoAES, RefusesShortInputs) {
    EXPECT_FALSE(SharedKeyCryptoAES::create(material(95), true));
    // Bytes beyond 96 are ignored.
    auto long_ = SharedKeyCryptoAES::create(material(100), true);
    Pair p;
    const Bytes plain = test::bytesOf("abc");
    ByteVectorPtr c = long_->encrypt(plain.data(), plain.size());
    // The material's bytes depend only on their index, so the 100-byte and the 96-byte versions
    // begin alike and the two objects understand each other.
    ASSERT_TRUE(p.responder->decrypt(c->data(), c->size()));
    // The three lengths are an IV without any block, less than an IV, and an IV followed by a
    // partial block of 4 bytes.
    EXPECT_FALSE(p.responder->decrypt(c->data(), 16));
    EXPECT_FALSE(p.responder->decrypt(c->data(), 15));
    EXPECT_FALSE(p.responder->decrypt(c->data(), 20));
}

// A failed operation leaves nothing on the thread's OpenSSL error queue, where it would be taken
// for the cause of the next failure logged on this thread.
TEST(SharedKeyCryptoAES, FailuresClearTheErrorQueue) {
    Pair p;
    const Bytes plain = test::bytesOf("sixteen bytes!!!");
    ByteVectorPtr c = p.initiator->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(c);
    // Starts from an empty queue, so that whatever is found below was left by the failing call.
    ERR_clear_error();
    // IV, the plaintext's block, the padding block of sixteen 0x10 bytes. In CBC a change to
    // the middle block changes the same byte of the padding: 0x10 ^ 0x55 is no padding length.
    ASSERT_EQ(48u, c->size());
    Bytes tampered(*c);
    tampered[31] ^= 0x55;
    const struct {
        const char* name;
        Bytes bytes;
        std::shared_ptr<SharedKeyCryptoAES> receiver;
    } cases[] = {
        {"tampered last block", tampered, p.responder},
        {"not whole blocks", Bytes(c->begin(), c->end() - 1), p.responder},
    };
    for (const auto& f : cases) {
        EXPECT_FALSE(f.receiver->decrypt(f.bytes.data(), f.bytes.size())) << f.name;
        // Peeking does not remove an entry, so an error left by the first case would also fail the
        // second.
        EXPECT_EQ(0ul, ERR_peek_error()) << f.name;
    }
}

// The cipher against the openssl tool: AES-128-CBC with the initiator's sending key, and the
// trailer as HMAC-SHA256 with its sending HMAC key, cut to 16 bytes.
TEST(SharedKeyCryptoAES, AgreesWithOpensslTool) {
    Pair p;
    test::TempDir dir;
    const Bytes m = material();
    const std::string aesKey = test::hex(m.data(), 16);
    // The initiator's sending keys lie at bytes 0 to 15 for AES and 32 to 63 for HMAC. A change of
    // this layout breaks the exchange with peers that keep it, even if both ends here still agree.
    const std::string macKey = test::hex(m.data() + 32, 32);
    const Bytes iv = test::unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = test::bytesOf("sealed by the openssl tool, opened by the library");
    test::writeFile(dir.file("plain"), plain);

    auto r = test::run(dir.path(), "openssl enc -aes-128-cbc -K " + aesKey + " -iv " + test::hex(iv) +
                                       " -in plain -out cipher");
    ASSERT_EQ(r.status, 0) << r.output;
    // With -K and -iv the tool writes only the cipher blocks, so the IV is put in front here and
    // cut off again before the tool decrypts the library's output.
    Bytes sealed = iv;
    Bytes body = test::readFile(dir.file("cipher"));
    sealed.insert(sealed.end(), body.begin(), body.end());
    ByteVectorPtr opened = p.responder->decrypt(sealed.data(), sealed.size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    ByteVectorPtr c = p.initiator->encrypt(plain.data(), plain.size());
    test::writeFile(dir.file("lib"), Bytes(c->begin() + 16, c->end()));
    r = test::run(dir.path(), "openssl enc -d -aes-128-cbc -K " + aesKey + " -iv " + test::hex(c->data(), 16) +
                                  " -in lib -out lib.plain");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::readFile(dir.file("lib.plain")), plain);

    // At 16 bytes the buffer is all trailer and the HMAC covers an empty message; at 100 it covers
    // 84 bytes.
    for (size_t length : {size_t(16), size_t(100)}) {
        Bytes packet(length, 0xc3);
        ASSERT_TRUE(p.initiator->insertSharedIntegrity(packet.data(), packet.size()));
        test::writeFile(dir.file("packet"), Bytes(packet.begin(), packet.end() - 16));
        r = test::run(dir.path(), "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + macKey + " -r packet");
        ASSERT_EQ(r.status, 0) << r.output;
        // With -r the output begins with the digest in hex, so its first 32 digits are the 16
        // bytes kept in the trailer.
        EXPECT_EQ(r.output.substr(0, 32), test::hex(packet.data() + length - 16, 16)) << length;
    }
}

// Several io threads send and receive on one connection at once.
TEST(SharedKeyCryptoAES, ConcurrentSendersAndReceivers) {
    Pair p;
    std::atomic<int> failures{0};
    auto worker = [&](SharedKeyCryptoAES& sender, SharedKeyCryptoAES& receiver, uint8_t tag) {
        for (int i = 0; i < 200; ++i) {
            // Lengths from 1 to 70 go through all padding sizes, and the tag differs per thread,
            // so data mixed up between threads would show in the comparison.
            Bytes plain(1 + (i % 70), tag);
            ByteVectorPtr c = sender.encrypt(plain.data(), plain.size());
            Bytes packet = c ? *c : Bytes();
            // Makes room for the trailer. Decryption below takes the ciphertext without it, since
            // the trailer is no part of the CBC blocks.
            packet.resize(packet.size() + 16);
            if (!c || !sender.insertSharedIntegrity(packet.data(), packet.size()) ||
                !receiver.verifySharedIntegrity(packet.data(), packet.size())) {
                ++failures;
                continue;
            }
            ByteVectorPtr back = receiver.decrypt(c->data(), c->size());
            if (!back || *back != plain) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 4; ++t) {
        // Odd threads send as initiator and even ones as responder, so each of the two objects
        // encrypts and decrypts on several threads at once.
        threads.emplace_back(worker, std::ref(t % 2 ? *p.initiator : *p.responder),
                             std::ref(t % 2 ? *p.responder : *p.initiator), t);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A new handshake object already holds two different nonces. Each check must accept its own nonce
// and refuse the other, so a challenge reflected from the opposite role does not pass.
TEST(SharedKeyHandshake, ChallengesMatchOnlyTheirOwnNonce) {
    SharedKeyHandshake h;
    ASSERT_TRUE(h.valid());
    EXPECT_NE(h.initiatorNonce, h.responderNonce);
    EXPECT_TRUE(h.validateChallengeInInitiator(h.initiatorNonce.data()));
    EXPECT_FALSE(h.validateChallengeInInitiator(h.responderNonce.data()));
    EXPECT_TRUE(h.validateChallengeInResponder(h.responderNonce.data()));
    EXPECT_FALSE(h.validateChallengeInResponder(h.initiatorNonce.data()));
    SharedKeyHandshake::Value echo = h.initiatorNonce;
    // A single changed bit in byte 31 must be noticed, which a comparison of only the leading
    // bytes would miss.
    echo[31] ^= 1;
    EXPECT_FALSE(h.validateChallengeInInitiator(echo.data()));
    EXPECT_FALSE(h.validateChallengeInInitiator(nullptr));
}

}  // namespace
}  // namespace telvo
