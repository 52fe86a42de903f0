#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <sstream>
#include <thread>

#include "crypto/cryptocontext.h"
#include "crypto/prf.h"
#include "crypto_test_support.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::Bytes;
typedef CryptoContext CC;

struct LengthCase {
    CC::code_t code;
    unsigned n;
    unsigned required;
};

class RequiredLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RequiredLength, FollowsTheSuiteTable) {
    EXPECT_EQ(CC::requiredLength(GetParam().code, GetParam().n), GetParam().required);
}

INSTANTIATE_TEST_SUITE_P(Suites, RequiredLength,
                         ::testing::Values(LengthCase{8970, 0, 48}, LengthCase{8970, 15, 48}, LengthCase{8970, 16, 64},
                                           LengthCase{22, 116, 128}, LengthCase{22, 117, 256},
                                           LengthCase{21, 232, 256}, LengthCase{38, 86, 128},
                                           LengthCase{38, 87, 256}, LengthCase{10, 5, 8}, LengthCase{10, 4, 8},
                                           LengthCase{3, 1000, 0}, LengthCase{1, 0, 128}, LengthCase{1, 128, 256},
                                           LengthCase{2, 3, 4}, LengthCase{4618, 9, 36}, LengthCase{771, 5, 0}));

TEST(CryptoCodes, NamesValidityAndTrailers) {
    const struct {
        CC::code_t code;
        const char* name;
        unsigned trailer;
    } table[] = {{1, "SIGN_W_NULL", 0},           {2, "CRYPT_W_NULL", 0},
                 {3, "HASH_SUM", 0},              {10, "CRYPT_W_NULL_DATA", 2},
                 {21, "SIGN_W_PRIVATE_PKCS1", 0}, {22, "CRYPT_W_PUBLIC_PKCS1", 0},
                 {38, "CRYPT_W_PUBLIC_OAEP", 0},  {259, "HASH_SHA1", 0},
                 {515, "HASH_HMAC_SHA1", 0},      {4618, "CRYPT_W_BF_HMAC_SHA1", 12},
                 {8970, "CRYPT_W_AES_CBC_HMAC_SHA256", 16}};
    for (const auto& row : table) {
        EXPECT_STREQ(CC::codeName(row.code), row.name);
        EXPECT_TRUE(CC::valid(row.code)) << row.code;
        EXPECT_EQ(CC::verificationLength(row.code), row.trailer) << row.code;
    }
    for (CC::code_t bad : {0u, 4u, 771u, 8971u, 0x10000u}) {
        EXPECT_STREQ(CC::codeName(bad), "UNKNOWN");
        EXPECT_FALSE(CC::valid(bad));
        EXPECT_EQ(CC::verificationLength(bad), 0u);
    }
}

TEST(CryptoContext, NewContextState) {
    CryptoContextPtr c = CC::create();
    EXPECT_EQ(c->dataCode, CC::CRYPT_W_BF_HMAC_SHA1);
    EXPECT_EQ(c->requiredKeyLength(), 72u);
    EXPECT_EQ(c->hashCode, CC::HASH_HMAC_SHA1);
    std::ostringstream out;
    out << *c;
    EXPECT_EQ(out.str(),
              "  signSPAttach  : SIGN_W_PRIVATE_PKCS1\n"
              "  signSPConnect : SIGN_W_PRIVATE_PKCS1\n"
              "  cryptSPConnect: CRYPT_W_PUBLIC_PKCS1\n"
              "  Certificate Local      : none\n"
              "  Certificate Remote     : none\n"
              "  Certificate Unconfirmed: none\n");
    c->setHandshakeMode(true);
    EXPECT_EQ(c->signSPAttach, CC::SIGN_W_NULL);
    EXPECT_EQ(c->cryptSPConnect, CC::CRYPT_W_NULL);
    EXPECT_EQ(c->hashCode, CC::HASH_SUM);
    EXPECT_EQ(CC::createNullCrypto()->dataCode, CC::CRYPT_W_NULL_DATA);
}

TEST(CryptoContext, DataModeRefusesUnsupportedAndDowngradedSuites) {
    CryptoContextPtr c = CC::create();
    EXPECT_FALSE(c->setDataMode(22));
    EXPECT_FALSE(c->setDataMode(0xFFFF));
    EXPECT_EQ(c->dataCode, CC::CRYPT_W_BF_HMAC_SHA1);
    EXPECT_TRUE(c->setDataMode(CC::CRYPT_W_AES_CBC_HMAC_SHA256));
    EXPECT_EQ(c->requiredKeyLength(), 96u);
    // A connection that must be encrypted does not take the plain suite from the peer.
    EXPECT_FALSE(c->setDataMode(CC::CRYPT_W_NULL_DATA, true));
    EXPECT_FALSE(c->setDataMode(CC::CRYPT_W_BF_HMAC_SHA1, true));
    EXPECT_EQ(c->dataCode, CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    EXPECT_TRUE(c->setDataMode(CC::CRYPT_W_AES_CBC_HMAC_SHA256, true));
    EXPECT_TRUE(c->setDataMode(CC::CRYPT_W_NULL_DATA));
}

TEST(CryptoContext, NullDataTrailerIsTheByteSum) {
    CryptoContextPtr c = CC::createNullCrypto();
    Bytes small = {1, 2, 3, 0, 0};
    EXPECT_EQ(c->insertSharedIntegrity(10, small.data(), small.size()), 2);
    EXPECT_EQ(small, (Bytes{1, 2, 3, 0x00, 0x06}));
    EXPECT_EQ(c->verifySharedIntegrity(10, small.data(), small.size()), 2);
    small[0] = 2;
    EXPECT_EQ(c->verifySharedIntegrity(10, small.data(), small.size()), -1);

    Bytes big(600, 0xFF);
    EXPECT_EQ(c->insertSharedIntegrity(10, big.data(), big.size()), 2);
    EXPECT_EQ(big[598], 0x53);
    EXPECT_EQ(big[599], 0xAA);
    EXPECT_EQ(c->verifySharedIntegrity(10, big.data(), big.size()), 2);

    EXPECT_EQ(c->insertSharedIntegrity(10, small.data(), 1), -1);
    EXPECT_EQ(c->insertSharedIntegrity(22, small.data(), small.size()), -1);
    EXPECT_EQ(c->verifySharedIntegrity(4618, small.data(), small.size()), -1);
    // No cipher yet: the AES suite cannot protect anything.
    EXPECT_EQ(c->insertSharedIntegrity(8970, big.data(), big.size()), -1);
    EXPECT_FALSE(c->encryptWithSharedKey(8970, big.data(), 10));
}

// Two ends keyed from the same pre-shared key: a protected packet built as the packet code does
// (header, CRYPTO body with IV and ciphertext, trailer) travels both ways and any flipped bit
// makes the receiver drop it.
TEST(CryptoContext, PreSharedKeyEndsProtectEachOthersPackets) {
    const std::array<uint8_t, 16> psk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CryptoContextPtr client = CC::create();
    CryptoContextPtr device = CC::create();
    ASSERT_TRUE(client->initUtelvoSharedKey(true, "device-1", psk));
    ASSERT_TRUE(device->initUtelvoSharedKey(false, "device-1", psk));
    EXPECT_EQ(client->dataCode, CC::CRYPT_W_AES_CBC_HMAC_SHA256);
    EXPECT_TRUE(client->hasSharedKeyCrypto());

    auto seal = [](CC& from, const Bytes& inner) {
        Bytes packet(16, 0xA0);  // stands for the header
        ByteVectorPtr body = from.encryptWithSharedKey(8970, inner.data(), inner.size());
        EXPECT_TRUE(body);
        EXPECT_EQ(body->size() + 16, CC::requiredLength(8970, inner.size()));
        packet.insert(packet.end(), body->begin(), body->end());
        packet.resize(packet.size() + CC::verificationLength(8970));
        EXPECT_EQ(from.insertSharedIntegrity(8970, packet.data(), packet.size()), 16);
        return packet;
    };
    auto open = [](CC& at, const Bytes& packet) -> ByteVectorPtr {
        if (at.verifySharedIntegrity(8970, packet.data(), packet.size()) != 16) return ByteVectorPtr();
        return at.decryptWithSharedKey(8970, packet.data() + 16, packet.size() - 32);
    };
    const Bytes inner = test::bytesOf("inner payloads");
    Bytes packet = seal(*client, inner);
    ByteVectorPtr opened = open(*device, packet);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, inner);
    opened = open(*client, seal(*device, inner));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, inner);
    for (size_t bit = 0; bit < packet.size() * 8; bit += 3) {
        Bytes damaged = packet;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(open(*device, damaged)) << bit;
    }
    // A different key or device id gives a different cipher.
    CryptoContextPtr stranger = CC::create();
    ASSERT_TRUE(stranger->initUtelvoSharedKey(false, "device-2", psk));
    EXPECT_FALSE(open(*stranger, packet));
    EXPECT_FALSE(client->encryptWithSharedKey(10, inner.data(), inner.size()));
    EXPECT_FALSE(client->decryptWithSharedKey(10, packet.data(), packet.size()));
}

// The pre-shared-key derivation is HKDF-SHA256 with the device id as salt and info: key
// material from the openssl tool keys a peer that talks to the library's own derivation.
TEST(CryptoContext, PreSharedKeyDerivationMatchesOpensslKdf) {
    test::TempDir dir;
    const std::string id = "device-1.example";
    const Bytes psk = test::unhex("00112233445566778899aabbccddeeff");
    auto r = test::run(dir.path(), "openssl kdf -keylen 96 -kdfopt digest:SHA256 -kdfopt hexkey:" + test::hex(psk) +
                                       " -kdfopt hexsalt:" + test::hex(test::bytesOf(id)) +
                                       " -kdfopt hexinfo:" + test::hex(test::bytesOf(id)) + " HKDF");
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes okm = test::unhex(r.output);
    ASSERT_EQ(okm.size(), 96u);

    std::array<uint8_t, 16> key;
    std::copy(psk.begin(), psk.end(), key.begin());
    CryptoContextPtr library = CC::create();
    CryptoContextPtr tool = CC::create();
    ASSERT_TRUE(library->initUtelvoSharedKey(true, id, key));
    ASSERT_TRUE(tool->initUtelvoSharedKey(false, BufAccess(okm.data(), okm.size())));
    const Bytes inner = test::bytesOf("x");
    ByteVectorPtr sealed = library->encryptWithSharedKey(8970, inner.data(), inner.size());
    ByteVectorPtr opened = tool->decryptWithSharedKey(8970, sealed->data(), sealed->size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, inner);
}

TEST(CryptoContext, HandshakeValuesKeyBothEnds) {
    SharedKeyHandshake mine;
    SharedKeyHandshake theirs;
    ASSERT_TRUE(mine.valid() && theirs.valid());
    // The initiator takes the responder's two values from the device, as the device does in reverse.
    mine.responderNonce = theirs.responderNonce;
    mine.responderRandom = theirs.responderRandom;
    theirs.initiatorNonce = mine.initiatorNonce;
    theirs.initiatorRandom = mine.initiatorRandom;
    CryptoContextPtr a = CC::create();
    CryptoContextPtr b = CC::create();
    ASSERT_TRUE(a->initUtelvoSharedKey(true, mine));
    ASSERT_TRUE(b->initUtelvoSharedKey(false, theirs));
    Bytes packet(40, 0x11);
    ASSERT_EQ(a->insertSharedIntegrity(8970, packet.data(), packet.size()), 16);
    EXPECT_EQ(b->verifySharedIntegrity(8970, packet.data(), packet.size()), 16);
}

TEST(CryptoContext, InitSharedKeyFollowsTheDataCode) {
    CryptoContextPtr c = CC::create();
    EXPECT_FALSE(c->initSharedKey(true));  // 4618 has no cipher
    ASSERT_TRUE(c->setDataMode(CC::CRYPT_W_NULL_DATA));
    EXPECT_TRUE(c->initSharedKey(true));
    EXPECT_FALSE(c->hasSharedKeyCrypto());
    EXPECT_TRUE(c->initiator);

    // The handshake derivation: both ends complete the same secret key to 96 bytes.
    CryptoContextPtr client = CC::create();
    CryptoContextPtr device = CC::create();
    ASSERT_TRUE(client->setDataMode(8970));
    ASSERT_TRUE(device->setDataMode(8970));
    EXPECT_FALSE(client->initSharedKey(true));  // no key material yet
    ASSERT_TRUE(client->secretKey.init(0, nullptr, 0, nullptr));
    ASSERT_TRUE(device->secretKey.init(client->secretKey.initSize(), client->secretKey.initKey(), 0, nullptr));
    const Bytes nonce = test::bytesOf("nonce of the peer");
    for (CryptoContextPtr x : {client, device}) {
        x->secretKey.append(nonce.size(), nonce.data());
        ASSERT_TRUE(x->secretKey.complete(x->requiredKeyLength()));
    }
    ASSERT_TRUE(client->initSharedKey(true));
    ASSERT_TRUE(device->initSharedKey(false));
    const Bytes inner = test::bytesOf("data");
    ByteVectorPtr sealed = device->encryptWithSharedKey(8970, inner.data(), inner.size());
    ByteVectorPtr opened = client->decryptWithSharedKey(8970, sealed->data(), sealed->size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, inner);
}

// The io threads of a connection seal and open packets while the handshake thread re-keys the
// context and moves certificates between the peer slots. Every call sees one whole cipher and
// one whole certificate (run under the tsan preset to see the locks do their work).
TEST(CryptoContext, ReKeyingAndCertificateSlotsWhileInUse) {
    const std::array<uint8_t, 16> psk = {7};
    CryptoContextPtr a = CC::create();
    CryptoContextPtr b = CC::create();
    ASSERT_TRUE(a->initUtelvoSharedKey(true, "device-1", psk));
    ASSERT_TRUE(b->initUtelvoSharedKey(false, "device-1", psk));
    CertificatePtr cert = Certificate::createFromFile(test::TestPki::instance().deviceCert, false);
    ASSERT_TRUE(cert);

    std::atomic<bool> stop{false};
    std::atomic<int> sealed{0};
    std::vector<std::thread> io;
    for (int t = 0; t < 3; ++t) {
        io.emplace_back([&, t] {
            const Bytes inner(20 + t, static_cast<uint8_t>(t));
            Bytes packet(64, 0x42);
            Bytes out(128);
            while (!stop) {
                // Results may fail while the keys change under them; the calls must stay sound.
                if (ByteVectorPtr body = a->encryptWithSharedKey(8970, inner.data(), inner.size())) {
                    b->decryptWithSharedKey(8970, body->data(), body->size());
                    ++sealed;
                }
                a->insertSharedIntegrity(8970, packet.data(), packet.size());
                b->verifySharedIntegrity(8970, packet.data(), packet.size());
                b->decryptWithRemotePublicKey(21, out.data(), out.size(), out.data(), out.size());
                std::ostringstream printed;
                printed << *b;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(a->initUtelvoSharedKey(true, "device-1", psk));
        ASSERT_TRUE(b->initUtelvoSharedKey(false, "device-1", psk));
        b->setUnconfirmedCertificate(cert);
        b->confirmRemoteCertificate(b->getUnconfirmedCertificate());
        b->setRemoteCertificate(nullptr);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sealed < 50 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : io) t.join();
    EXPECT_GE(sealed.load(), 50);
    // Once the keys stand still both ends agree again.
    const Bytes inner = test::bytesOf("after re-keying");
    ByteVectorPtr body = a->encryptWithSharedKey(8970, inner.data(), inner.size());
    ByteVectorPtr opened = b->decryptWithSharedKey(8970, body->data(), body->size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, inner);
}

}  // namespace
}  // namespace telvo

namespace telvo {
namespace {

// With every level on, the failure paths of the data phase log no key material, IV or plaintext.
TEST(CryptoContext, LogsNoSecretsAtAnyLevel) {
    test::ScopedCapture capture;
    LogSetting restore(true);
    for (Log::module_t m : {Log::CRYPTO, Log::DEFAULT, Log::PROTOCOL}) {
        Log::enableEnum(m, LogMask::all, __FILE__, __LINE__);
    }
    const std::array<uint8_t, 16> psk = {0xde, 0xad, 0xbe, 0xef, 0x10, 0x32, 0x54, 0x76,
                                         0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67};
    const std::string secretText = "very secret plaintext";
    CryptoContextPtr a = CC::create();
    CryptoContextPtr b = CC::create();
    ASSERT_TRUE(a->initUtelvoSharedKey(true, "device-9", psk));
    ASSERT_TRUE(b->initUtelvoSharedKey(false, "device-7", psk));
    const test::Bytes plain = test::bytesOf(secretText);
    // A wrong key fails the padding check, except about once in 256 seals (fresh IV each time), where
    // the last block happens to open to valid padding: seal again until one is refused.
    bool refused = false;
    ByteVectorPtr sealed;
    for (int i = 0; i < 16 && !refused; ++i) {
        sealed = a->encryptWithSharedKey(8970, plain.data(), plain.size());
        refused = !b->decryptWithSharedKey(8970, sealed->data(), sealed->size());
    }
    EXPECT_TRUE(refused);
    test::Bytes packet(64, 0);
    EXPECT_EQ(b->verifySharedIntegrity(8970, packet.data(), packet.size()), -1);

    const std::vector<std::string> lines = capture->lines();
    ASSERT_FALSE(lines.empty());
    // The secrets as hex, in pieces of four bytes: the key, the key material derived from it
    // (as the context does), the IV. Lines are compared lower-cased and without blanks and
    // colons, so that a hex dump in any common layout is caught too.
    const Prf prf(Prf::HMAC_SHA256);
    const test::Bytes id = test::bytesOf("device-9");
    const test::Bytes material = prf.prfplus(prf.prf(id, test::Bytes(psk.begin(), psk.end())), id, 96);
    ASSERT_EQ(material.size(), 96u);
    std::vector<std::string> secrets{secretText};
    for (const test::Bytes& secret :
         {test::Bytes(psk.begin(), psk.end()), material, test::Bytes(sealed->begin(), sealed->begin() + 16)}) {
        for (size_t i = 0; i + 4 <= secret.size(); i += 4) {
            secrets.push_back(test::hex(secret.data() + i, 4));
        }
    }
    for (const std::string& line : lines) {
        std::string flat;
        for (char ch : line) {
            if (ch != ' ' && ch != ':') flat += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        for (const std::string& secret : secrets) {
            EXPECT_EQ(flat.find(secret), std::string::npos) << secret << " in " << line;
        }
    }
}

}  // namespace
}  // namespace telvo
