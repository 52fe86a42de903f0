// DATA packets sealed by one end of a connection and opened by the other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

typedef std::vector<uint8_t> Bytes;
// Both ends of a Pair and the packets built by hand use this same value. The tests for clear
// notifications derive foreign connections from it by adding 1 to one part.
const TSI tsi{1234, 5678, 0};

// Both ends start from the same 96 bytes, and the initiator flag decides which keys serve for
// sending and which for receiving. The bytes follow i * 7 + 3 cut to eight bits, so they begin 3,
// 10, 17 and index 37 gives 262, stored as 6. Suite 10 gets no key material.
boost::shared_ptr<CryptoContext> keyed(uint32_t code, bool initiator) {
    auto c = CryptoContext::create();
    EXPECT_TRUE(c->setDataMode(code));
    if (code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
        Bytes material(96);
        for (unsigned i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
        EXPECT_TRUE(c->initUtelvoSharedKey(initiator, BufAccess(material.data(), 96)));
    }
    return c;
}

// Two ends of one connection: a is the initiator and b is not. Giving both the same role would
// leave them with keys that do not match under suite 8970.
struct Pair {
    explicit Pair(uint32_t code)
        : a(CryptoHelper::createHelper(keyed(code, true), tsi, 2)),
          b(CryptoHelper::createHelper(keyed(code, false), tsi, 2)) {}
    std::shared_ptr<CryptoHelper> a, b;
};

Bytes wire(const std::shared_ptr<Packet>& p) {
    auto buf = p->getOBuffer();
    return Bytes(buf->start(), buf->start() + buf->used());
}

std::shared_ptr<Packet> receive(const Bytes& bytes) {
    return std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint());
}

// Returns the single byte 0xEE when there is no crypto payload or no data, so that a missing
// payload differs from the empty one of the size 0 cases. The one-byte test data is 0x5A and
// cannot be mistaken for it.
Bytes opened(const std::shared_ptr<Packet>& p) {
    std::shared_ptr<Payload> container;
    auto c = std::dynamic_pointer_cast<PayloadCrypto>(p->getPayload(Payload::CRYPTO, container));
    if (!c || !c->getData()) return Bytes{0xEE};
    return *c->getData();
}

struct SealCase {
    uint32_t code;
    unsigned size;
    // With 0 the header leaves the tag out and is 16 bytes long; any other value adds two bytes
    // and sets the 0x40 flag.
    uint16_t tag;
};

class SealAndOpen : public ::testing::TestWithParam<SealCase> {};

TEST_P(SealAndOpen, OpensAtThePeerWithTheLayoutOfTheSuite) {
    const SealCase c = GetParam();
    Pair pair(c.code);
    Bytes data(c.size);
    for (unsigned i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    // Starts at 99 so that the 0 expected after the call proves the number was written.
    uint16_t used = 99;
    // The null pointer asks for the next number from the helper's own counter. A pointer to a
    // number would be used for a retransmission instead.
    auto p = pair.a->encryptPacket(data.data(), c.size, c.tag, {}, nullptr, 9, used);
    ASSERT_TRUE(p);
    EXPECT_EQ(0, used);
    const Bytes bytes = wire(p);
    const unsigned header = c.tag ? 18 : 16;
    // Suite 10 rounds down to an even size and adds 4, so 17 bytes become 20. Suite 8970 rounds
    // down to a multiple of 16 and adds 48, so 100 bytes become 144. With the tagged header and
    // the 6 bytes before the body, that packet has 18 + 6 + 144 = 168 bytes.
    const unsigned body = c.code == 10 ? (c.size & ~1u) + 4 : (c.size & ~15u) + 48;
    ASSERT_EQ(header + 6 + body, bytes.size());
    EXPECT_EQ(22, bytes[8]);
    EXPECT_EQ(2, bytes[9]);
    EXPECT_EQ(1, bytes[10]);  // the low three bits of 9
    EXPECT_EQ(c.tag ? 0x40 : 0x00, bytes[11]);
    EXPECT_EQ(bytes.size(), (unsigned(bytes[14]) << 8) | bytes[15]);
    EXPECT_EQ(0x36, bytes[header]);
    EXPECT_EQ(0x00, bytes[header + 1]);
    EXPECT_EQ(c.code, (unsigned(bytes[header + 4]) << 8) | bytes[header + 5]);
    if (c.code == 10) {
        // Clear data, then the padding that makes the length even and never empty.
        EXPECT_EQ(Bytes(data), Bytes(bytes.begin() + header + 6, bytes.begin() + header + 6 + c.size));
        EXPECT_EQ(c.size % 2 ? 1 : 2, bytes[header + 6 + c.size]);
    }

    auto in = receive(bytes);
    ASSERT_TRUE(pair.b->decryptOne(in));
    EXPECT_EQ(data, opened(in));
    uint32_t code = 0;
    uint16_t tag = 0;
    EXPECT_FALSE(pair.b->getAndResetNotification(code, tag));
    // Only this suite is given keys by keyed, so the rule about directions is checked for it
    // alone.
    if (c.code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
        // Keys are per direction: the sender cannot open its own packet.
        EXPECT_FALSE(pair.a->decryptOne(receive(bytes)));
    }
}

INSTANTIATE_TEST_SUITE_P(BothSuites, SealAndOpen,
                         ::testing::Values(SealCase{8970, 0, 0}, SealCase{8970, 1, 0}, SealCase{8970, 16, 3},
                                           SealCase{8970, 100, 4097}, SealCase{10, 0, 0}, SealCase{10, 1, 0},
                                           SealCase{10, 17, 3}, SealCase{10, 100, 4097}),
                         [](const ::testing::TestParamInfo<SealCase>& i) {
                             // The names may hold only letters, digits and underscores and must
                             // differ from each other, which is why all three values go in, as in
                             // suite8970_size16_tag3.
                             return "suite" + std::to_string(i.param.code) + "_size" + std::to_string(i.param.size) +
                                    "_tag" + std::to_string(i.param.tag);
                         });

// Number 0 is used just once, at the very start: after 65535 the counter goes on with 1. Code that
// compares sequence numbers must not expect 0 after a wrap.
TEST(CryptoHelperSequence, CountsFromZeroAndWrapsToOne) {
    Pair pair(8970);
    const uint8_t x = 1;
    uint16_t used = 0;
    for (uint16_t expect : {0, 1, 2}) {
        ASSERT_TRUE(pair.a->encryptPacket(&x, 1, 0, {}, nullptr, 0, used));
        EXPECT_EQ(expect, used);
    }
    // A retransmission carries its own number and leaves the counter alone.
    const uint16_t again = 1;
    // Passing the address of a number reuses it: the packet carries 1 while the counter still
    // stands at 3, so the next new packet is not affected.
    auto p = pair.a->encryptPacket(&x, 1, 0, {}, &again, 1, used);
    ASSERT_TRUE(p);
    EXPECT_EQ(1, used);
    EXPECT_EQ(1, p->sequence());
    EXPECT_EQ(3, pair.a->nextSequence());

    pair.a->setNextSequence(65534);
    for (uint16_t expect : {65534, 65535, 1, 2}) {
        ASSERT_TRUE(pair.a->encryptPacket(&x, 1, 0, {}, nullptr, 0, used));
        EXPECT_EQ(expect, used);
    }
}

// A refused build returns no packet but still reports the number it would have used, here 3. Since
// the counter does not move, the next packet that succeeds leaves no gap.
TEST(CryptoHelperSequence, AFailedBuildConsumesNoNumber) {
    // Suite 8970 without keys cannot seal.
    auto noKeys = CryptoContext::create();
    ASSERT_TRUE(noKeys->setDataMode(8970));
    CryptoHelper helper(noKeys, tsi, 2);
    helper.setNextSequence(3);
    const uint8_t x = 1;
    uint16_t used = 0;
    EXPECT_FALSE(helper.encryptPacket(&x, 1, 0, {}, nullptr, 0, used));
    EXPECT_EQ(3, used);
    EXPECT_EQ(3, helper.nextSequence());
    // Too large for the 16-bit length fields: refused, nothing consumed.
    Pair pair(8970);
    // That is 65495 bytes. Rounded down to 65488 and with 48 added, the body alone is 65536 bytes,
    // already one more than a 16-bit length can hold.
    Bytes big(65535 - 40);
    EXPECT_FALSE(pair.a->encryptPacket(big.data(), static_cast<unsigned>(big.size()), 0, {}, nullptr, 0, used));
    EXPECT_EQ(0, pair.a->nextSequence());
}

// The unchanged packet must open first, or a pair with broken keys would pass the loop for the
// wrong reason. The loop covers the header as well as the data, so a change to the sequence
// number, tag or length is refused too. This holds for suite 10 even though its data travels in
// the clear.
TEST(CryptoHelperReceive, EveryFlippedByteFailsAndTheControlOpens) {
    for (uint32_t code : {8970u, 10u}) {
        Pair pair(code);
        const Bytes data{1, 2, 3, 4, 5, 6, 7};
        uint16_t used = 0;
        const Bytes bytes = wire(pair.a->encryptPacket(data.data(), 7, 5, {}, nullptr, 0, used));
        ASSERT_TRUE(pair.b->decryptOne(receive(bytes))) << code;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            Bytes bad = bytes;
            bad[i] ^= 0x01;
            EXPECT_FALSE(pair.b->decryptOne(receive(bad))) << "suite " << code << " byte " << i;
        }
    }
}

TEST(CryptoHelperReceive, BadIntegrityIsLoggedWithoutTheData) {
    Pair pair(8970);
    test::ScopedCapture capture;
    // The trace levels are switched on because the secret missing from a silent log would prove
    // nothing. The check for "Decrypted:" further down confirms that the trace was really written.
    test::ScopedAllLevels levels{Log::CRYPTO, Log::PROTOCOL};
    const std::string secret = "SECRET-PLAINTEXT";
    uint16_t used = 0;
    Bytes bytes = wire(pair.a->encryptPacket(reinterpret_cast<const uint8_t*>(secret.data()),
                                             static_cast<unsigned>(secret.size()), 0, {}, nullptr, 0, used));
    ASSERT_TRUE(pair.b->decryptOne(receive(bytes)));
    // Without a tag the header is 16 bytes, so byte 20 is the high byte of the suite code. The
    // data stays as it was, and the log may name only the size, 16 + 6 + 64 = 86 bytes.
    bytes[20] ^= 0x80;
    EXPECT_FALSE(pair.b->decryptOne(receive(bytes)));
    EXPECT_TRUE(capture->contains("Bad Integrity (" + std::to_string(bytes.size()) + " bytes)"));
    EXPECT_TRUE(capture->contains("Decrypted:"));
    // Looks at every captured line for both the plain text and its first four bytes in hex, since
    // a dump would show the secret only in that form. The hex digits searched for contain no
    // letters, so upper or lower case makes no difference.
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << line;
        EXPECT_EQ(std::string::npos, line.find("53 45 43 52")) << line;  // "SECR" in a hex dump
    }
}

TEST(CryptoHelperReceive, ANotificationWithoutTrailerIsKeptOnce) {
    Pair pair(8970);
    Packet n(2, 22, tsi, 0, 77);
    ASSERT_TRUE(n.insertPayload(std::make_shared<PayloadNotify>(3, 0, nullptr)));
    ASSERT_TRUE(n.encode());
    test::ScopedCapture capture;
    // The packet lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would delete an object that was never allocated. decryptOne returns true
    // although no data was opened, and the caller has to fetch the notification. Fetching removes
    // it, so a second call finds nothing.
    ASSERT_TRUE(pair.b->decryptOne(receive(wire(std::shared_ptr<Packet>(&n, [](Packet*) {})))));
    uint32_t code = 0;
    uint16_t tag = 0;
    ASSERT_TRUE(pair.b->getAndResetNotification(code, tag));
    EXPECT_EQ(3u, code);
    EXPECT_EQ(77, tag);
    EXPECT_FALSE(pair.b->getAndResetNotification(code, tag));

    // Neither CRYPTO nor NOTIFY: nothing to use.
    Packet empty(2, 22, tsi, 0, 0);
    ASSERT_TRUE(empty.insertPayload(std::make_shared<PayloadNonce>(4, reinterpret_cast<const uint8_t*>("abcd"))));
    ASSERT_TRUE(empty.encode());
    EXPECT_FALSE(pair.b->decryptOne(receive(wire(std::shared_ptr<Packet>(&empty, [](Packet*) {})))));
    // A bare header, too short for anything.
    Packet bare(2, 22, tsi, 0, 0);
    ASSERT_TRUE(bare.encode());
    EXPECT_FALSE(pair.b->decryptOne(receive(wire(std::shared_ptr<Packet>(&bare, [](Packet*) {})))));
}

// A clear notification proves nothing but the connection it names: one for another connection
// (either TSI part) is not kept; one for this connection is kept with its number.
struct ClearNotifyCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    TSI sender;
    // The result expected both from decryptOne and from fetching the notification: a foreign one
    // is refused and leaves nothing to fetch.
    bool kept;
};

class CryptoHelperClearNotify : public ::testing::TestWithParam<ClearNotifyCase> {};

TEST_P(CryptoHelperClearNotify, CountsOnlyForItsOwnConnection) {
    const auto& c = GetParam();
    Pair pair(8970);
    // 4711 is the sequence number and 9 the tag. They differ from each other and from 0, so
    // swapped or unset outputs would show below.
    Packet n(2, 22, c.sender, 4711, 9);
    ASSERT_TRUE(n.insertPayload(std::make_shared<PayloadNotify>(0x8004, 0, nullptr)));
    ASSERT_TRUE(n.encode());
    EXPECT_EQ(c.kept, pair.b->decryptOne(receive(wire(std::shared_ptr<Packet>(&n, [](Packet*) {})))));
    uint32_t code = 0;
    uint16_t tag = 0, sequence = 0;
    ASSERT_EQ(c.kept, pair.b->getAndResetNotification(code, tag, sequence));
    if (c.kept) {
        EXPECT_EQ(0x8004u, code);
        EXPECT_EQ(9, tag);
        EXPECT_EQ(4711, sequence);
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, CryptoHelperClearNotify,
                         ::testing::Values(ClearNotifyCase{"own", tsi, true},
                                           // Only the two peer parts name a data connection.
                                           ClearNotifyCase{"own_other_controller", TSI(tsi.cp, tsi.sp, 99), true},
                                           ClearNotifyCase{"zero", TSI(), false},
                                           ClearNotifyCase{"other_client_part", TSI(tsi.cp + 1, tsi.sp, 0), false},
                                           ClearNotifyCase{"other_server_part", TSI(tsi.cp, tsi.sp + 1, 0), false}),
                         [](const ::testing::TestParamInfo<ClearNotifyCase>& i) { return std::string(i.param.name); });

TEST(CryptoHelperReceive, SeveralNotificationsAreKeptInOrderAndBounded) {
    Pair pair(8970);
    // decryptOne succeeds for all ten, including the last two, which push out the oldest entries;
    // a full store is not reported as an error. Codes run along with the numbers, from 0x8001 to
    // 0x800A, so the first one left is 0x8003.
    for (uint16_t seq = 1; seq <= 10; ++seq) {
        Packet n(2, 22, tsi, seq, 0);
        ASSERT_TRUE(n.insertPayload(std::make_shared<PayloadNotify>(0x8000u + seq, 0, nullptr)));
        ASSERT_TRUE(n.encode());
        ASSERT_TRUE(pair.b->decryptOne(receive(wire(std::shared_ptr<Packet>(&n, [](Packet*) {})))));
    }
    // The newest eight are kept, oldest first; the two before them went to make room.
    uint32_t code = 0;
    uint16_t tag = 0, sequence = 0;
    for (uint16_t seq = 3; seq <= 10; ++seq) {
        ASSERT_TRUE(pair.b->getAndResetNotification(code, tag, sequence));
        EXPECT_EQ(seq, sequence);
        EXPECT_EQ(0x8000u + seq, code);
    }
    EXPECT_FALSE(pair.b->getAndResetNotification(code, tag, sequence));
}

// Seals data under the sender's keys with the exception flag or another type.
Bytes sealedAs(const std::shared_ptr<CryptoHelper>& sender, uint8_t type, bool exception, const Bytes& data) {
    // Built by hand because the helper's encryptPacket takes neither a type nor an exception flag.
    // The sequence number is fixed at 0 and the sender's counter is not touched.
    auto p = std::make_shared<Packet>(2, type, tsi, 0, 0);
    if (exception) p->setException();
    auto view = std::make_shared<Buffer>(const_cast<uint8_t*>(data.data()), static_cast<unsigned>(data.size()));
    const auto& ctx = sender->cryptoContext();
    EXPECT_TRUE(p->insertPayload(std::make_shared<PayloadCrypto>(static_cast<uint32_t>(ctx->dataCode), ctx, view)));
    EXPECT_TRUE(p->encode());
    // Must follow encode, as it works on the encoded packet. The flag and the type are set before
    // it, so they are already in the bytes the integrity value is made for.
    EXPECT_TRUE(p->insertSharedIntegrity(ctx));
    return wire(p);
}

// decryptOne returns false for an exception even though it checks out, since there is no data to
// deliver; the code has to be fetched separately. The four bytes are read with the highest first,
// so 00 00 80 04 gives 0x8004. A clear notification for the same connection returns true instead.
TEST(CryptoHelperReceive, AnExceptionDeliversItsCodeAndNoData) {
    for (uint32_t suite : {8970u, 10u}) {
        Pair pair(suite);
        EXPECT_FALSE(pair.b->decryptOne(receive(sealedAs(pair.a, 22, true, {0x00, 0x00, 0x80, 0x04}))));
        uint32_t code = 0;
        uint16_t tag = 0;
        ASSERT_TRUE(pair.b->getAndResetNotification(code, tag)) << suite;
        EXPECT_EQ(0x8004u, code);
        // Too short to hold a code: nothing recorded.
        EXPECT_FALSE(pair.b->decryptOne(receive(sealedAs(pair.a, 22, true, {0x80}))));
        EXPECT_FALSE(pair.b->getAndResetNotification(code, tag));
    }
}

// The first packet is the control: sealed in the same way with type 22 it opens, so the refusal of
// the second is due to its type 131 and not to its keys or its integrity value.
TEST(CryptoHelperReceive, ALateLocalConnectPacketIsDroppedEvenWhenItChecks) {
    Pair pair(8970);
    EXPECT_TRUE(pair.b->decryptOne(receive(sealedAs(pair.a, 22, false, {1, 2}))));
    EXPECT_FALSE(pair.b->decryptOne(receive(sealedAs(pair.a, 131, false, {1, 2}))));
}

TEST(CryptoHelper, NullCryptoOnlyForSuiteTen) {
    EXPECT_TRUE(Pair(10).a->hasNullCrypto());
    EXPECT_FALSE(Pair(8970).a->hasNullCrypto());
    // A copy shares the keys but counts afresh.
    Pair pair(8970);
    // Moves the original away from 0, so that a copy that took over the count would show 40. As
    // the copy starts at 0 with the same keys, the two can give out the same numbers
    // independently.
    pair.a->setNextSequence(40);
    CryptoHelper copy(*pair.a);
    EXPECT_EQ(0, copy.nextSequence());
    const uint8_t x = 9;
    uint16_t used = 0;
    EXPECT_TRUE(pair.b->decryptOne(receive(wire(copy.encryptPacket(&x, 1, 0, {}, nullptr, 0, used)))));
}

}  // namespace
}  // namespace telvo
