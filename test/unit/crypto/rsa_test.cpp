/*
 * Checks the RSA operations of CryptoContext between a device that holds a private key and a
 * client that has confirmed the device's certificate. Input is cut into chunks, each turned into a
 * 128-byte block, and the openssl tool makes or opens the same blocks, so an error shared by both
 * directions of the library cannot hide. Signing runs from the device's private key to the
 * client's copy of the public key, and encryption runs the other way. The remaining tests cover
 * certificate confirmation, refused sizes, codes and keys, and the role checks.
 */
#include <gtest/gtest.h>

#include "crypto/cryptocontext.h"
#include "crypto_test_support.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::Bytes;
using test::TestPki;
typedef CryptoContext CC;

// Neighbouring chunks get different bytes, so chunks that are swapped or repeated would show in a
// comparison.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
}

// A device context (own certificate with key) and a client context that has confirmed the
// device's certificate, as after the handshake.
class RsaSuites : public ::testing::Test {
protected:
    // The device's certificate is loaded with its key, the client's copy without, so the client
    // can use just the public half. The client has no local certificate, which some tests rely on.
    void SetUp() override {
        const TestPki& pki = TestPki::instance();
        deviceCert = Certificate::createFromFileWithKey(pki.deviceCert, pki.deviceKey, "", false);
        ASSERT_TRUE(deviceCert);
        device->localCertificate = deviceCert;
        client->confirmRemoteCertificate(Certificate::createFromFile(pki.deviceCert, false));
    }
    // Commands run inside the temporary directory, so they can name the files written there
    // without a path.
    test::CommandResult tool(const std::string& command) { return test::run(dir.path(), command); }

    const TestPki& pki = TestPki::instance();
    test::TempDir dir;
    CertificatePtr deviceCert;
    CryptoContextPtr device = CC::create();
    CryptoContextPtr client = CC::create();
};

// Code 21 is the raw private-key operation with PKCS#1 v1.5 padding on each 116-byte chunk,
// which is deterministic: each block equals the tool's own signature of the chunk. pkeyutl signs
// raw input only up to digest size, so the full first chunk is signed with rsautl and checked
// with "pkeyutl -verifyrecover"; the 50-byte second chunk is signed with pkeyutl itself.
TEST_F(RsaSuites, SignatureBlocksEqualTheTool) {
    // 166 bytes are one full chunk of 116 and a rest of 50, giving two blocks and 256 bytes of
    // output.
    const Bytes in = pattern(166);
    Bytes out(256);
    ASSERT_EQ(device->encryptWithPrivateKey(21, in.data(), in.size(), out.data(), out.size()), 256);
    const Bytes first(in.begin(), in.begin() + 116);
    const Bytes second(in.begin() + 116, in.end());
    test::writeFile(dir.file("chunk1"), first);
    test::writeFile(dir.file("chunk2"), second);
    // The library's own block goes to the tool, which must recover the first chunk from it with
    // the certificate alone.
    test::writeFile(dir.file("block1"), Bytes(out.begin(), out.begin() + 128));
    auto r = tool("openssl rsautl -sign -inkey " + pki.deviceKey + " -in chunk1 -out sig1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::readFile(dir.file("sig1")), Bytes(out.begin(), out.begin() + 128));
    r = tool("openssl pkeyutl -verifyrecover -certin -inkey " + pki.deviceCert +
             " -pkeyopt rsa_padding_mode:pkcs1 -in block1 -out rec1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::readFile(dir.file("rec1")), first);
    r = tool("openssl pkeyutl -sign -inkey " + pki.deviceKey + " -pkeyopt rsa_padding_mode:pkcs1 -in chunk2 -out sig2");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::readFile(dir.file("sig2")), Bytes(out.begin() + 128, out.end()));

    // The client recovers the chunks with the device's public key.
    Bytes back(256);
    // The result counts the recovered bytes, 116 + 50, not the size of the buffer.
    ASSERT_EQ(client->decryptWithRemotePublicKey(21, out.data(), out.size(), back.data(), back.size()), 166);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 166), in);
    // A signature made by the tool is recovered too, a damaged one is refused.
    Bytes sig = test::readFile(dir.file("sig2"));
    ASSERT_EQ(client->decryptWithRemotePublicKey(21, sig.data(), sig.size(), back.data(), back.size()), 50);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 50), second);
    sig[5] ^= 0x80;
    EXPECT_EQ(client->decryptWithRemotePublicKey(21, sig.data(), sig.size(), back.data(), back.size()), -1);
}

// Each parameter pairs an algorithm code with the name pkeyutl uses for the same padding.
class RsaEncryption : public RsaSuites, public ::testing::WithParamInterface<std::pair<CC::code_t, const char*>> {};

TEST_P(RsaEncryption, LibraryAndToolOpenEachOthersBlocks) {
    const CC::code_t code = GetParam().first;
    const std::string padding = GetParam().second;
    // OAEP with SHA-1 leaves 128 - 2 * 20 - 2 = 86 bytes in a block. PKCS#1 v1.5 would leave 128 -
    // 11 = 117, but chunks here are 116 bytes.
    const unsigned chunk = code == 38 ? 86 : 116;
    // Twenty bytes more than a chunk force a second, short block, so the splitting is tested as
    // well.
    const Bytes in = pattern(chunk + 20);
    Bytes out(256);
    ASSERT_EQ(client->encryptWithPublicKey(code, in.data(), in.size(), out.data(), out.size()), 256);
    Bytes joined;
    // The tool opens one RSA block at a time, so the output is cut at 128 bytes and the plaintexts
    // are joined in order.
    for (size_t k = 0; k < 2; ++k) {
        test::writeFile(dir.file("block"), Bytes(out.begin() + k * 128, out.begin() + (k + 1) * 128));
        auto r = tool("openssl pkeyutl -decrypt -inkey " + pki.deviceKey + " -pkeyopt rsa_padding_mode:" + padding +
                      " -in block -out plain");
        ASSERT_EQ(r.status, 0) << r.output;
        Bytes plain = test::readFile(dir.file("plain"));
        joined.insert(joined.end(), plain.begin(), plain.end());
    }
    EXPECT_EQ(joined, in);

    test::writeFile(dir.file("secret"), Bytes(in.begin(), in.begin() + chunk));
    auto r = tool("openssl pkeyutl -encrypt -certin -inkey " + pki.deviceCert + " -pkeyopt rsa_padding_mode:" + padding +
                  " -in secret -out sealed");
    ASSERT_EQ(r.status, 0) << r.output;
    Bytes sealed = test::readFile(dir.file("sealed"));
    // Exactly as large as the plaintext, so the call must manage without spare room in the result
    // buffer.
    Bytes back(chunk);
    ASSERT_EQ(device->decryptWithPrivateKey(code, sealed.data(), sealed.size(), back.data(), back.size()),
              static_cast<int>(chunk));
    EXPECT_EQ(back, Bytes(in.begin(), in.begin() + chunk));

    // Under the other padding, or damaged, the block does not open.
    const CC::code_t other = code == 38 ? 22 : 38;
    EXPECT_EQ(device->decryptWithPrivateKey(other, sealed.data(), sealed.size(), back.data(), back.size()), -1);
    sealed[60] ^= 0x01;
    EXPECT_EQ(device->decryptWithPrivateKey(code, sealed.data(), sealed.size(), back.data(), back.size()), -1);
}

INSTANTIATE_TEST_SUITE_P(Paddings, RsaEncryption,
                         ::testing::Values(std::make_pair(CC::CRYPT_W_PUBLIC_PKCS1, "pkcs1"),
                                           std::make_pair(CC::CRYPT_W_PUBLIC_OAEP, "oaep")));

// A certificate that only arrived in a CERT payload is not trusted for anything.
TEST_F(RsaSuites, UnconfirmedCertificateIsNeverUsed) {
    const Bytes in = pattern(50);
    Bytes sig(128);
    // A valid signature block from the device. The same block is refused below and then accepted,
    // so confirmation is the one thing that makes the difference.
    ASSERT_EQ(device->encryptWithPrivateKey(21, in.data(), in.size(), sig.data(), sig.size()), 128);
    CryptoContextPtr fresh = CC::create();
    fresh->setUnconfirmedCertificate(Certificate::createFromFile(pki.deviceCert, false));
    Bytes back(128);
    EXPECT_EQ(fresh->decryptWithRemotePublicKey(21, sig.data(), sig.size(), back.data(), back.size()), -1);
    EXPECT_EQ(fresh->encryptWithPublicKey(22, in.data(), in.size(), back.data(), back.size()), -1);
    // Confirming makes the certificate usable as the remote one and empties the unconfirmed slot.
    fresh->confirmRemoteCertificate(fresh->getUnconfirmedCertificate());
    EXPECT_FALSE(fresh->getUnconfirmedCertificate());
    EXPECT_EQ(fresh->decryptWithRemotePublicKey(21, sig.data(), sig.size(), back.data(), back.size()), 50);
}

TEST_F(RsaSuites, RefusesBadSizesAndKeys) {
    test::ScopedCapture capture;
    LogSetting restore(true);
    // Warnings of this category must be switched on, since many checks below tell the refusals
    // apart by their message.
    Log::enableEnum(Log::CRYPTO, LogMask::warn, __FILE__, __LINE__);
    const Bytes in = pattern(300);
    Bytes out(512);
    // 117 bytes are one more than a chunk, so two blocks and 256 bytes of output are needed; 255
    // is one short.
    EXPECT_EQ(client->encryptWithPublicKey(22, in.data(), 117, out.data(), 255), -1);
    EXPECT_TRUE(capture->contains("Resultbuffer too small: 255, required: 256"));
    EXPECT_EQ(client->encryptWithPublicKey(22, in.data(), 117, out.data(), 256), 256);
    EXPECT_TRUE(capture->contains("Multibuffer encryptWithPublicKey: 2"));
    // 100 bytes make one block of 128. The private-key side refuses a result buffer of 256 too, so
    // here a larger buffer is not acceptable.
    EXPECT_EQ(device->encryptWithPrivateKey(21, in.data(), 100, out.data(), 256), -1);
    EXPECT_TRUE(capture->contains("Bad sizes: 100 100 128 256"));
    // 129 is not a whole number of 128-byte blocks. The result goes to the second half of out,
    // apart from the input.
    EXPECT_EQ(device->decryptWithPrivateKey(22, out.data(), 129, out.data() + 256, 256), -1);
    EXPECT_EQ(client->decryptWithRemotePublicKey(21, out.data(), 129, out.data() + 256, 256), -1);
    // Code 21 belongs to the private-key operation and 22 to the public-key one; each is refused
    // by the opposite method, although the sizes fit.
    EXPECT_EQ(client->encryptWithPublicKey(21, in.data(), 10, out.data(), 128), -1);
    EXPECT_EQ(device->encryptWithPrivateKey(22, in.data(), 10, out.data(), 128), -1);
    EXPECT_EQ(device->encryptWithPrivateKey(3, in.data(), 10, out.data(), 128), -1);
    EXPECT_TRUE(capture->contains("Algorithm not supported: 3"));
    EXPECT_EQ(device->encryptWithPrivateKey(21, nullptr, 10, out.data(), 128), -1);
    EXPECT_EQ(device->encryptWithPrivateKey(21, in.data(), 0, out.data(), 128), -1);
    EXPECT_TRUE(capture->contains("Buffers must be nonzero"));

    // A plaintext that does not fit the caller's buffer.
    Bytes block(128);
    ASSERT_EQ(client->encryptWithPublicKey(22, in.data(), 100, block.data(), block.size()), 128);
    // The block is sound and holds 100 bytes of plaintext, so the buffer of 99 is the reason for
    // this refusal.
    EXPECT_EQ(device->decryptWithPrivateKey(22, block.data(), block.size(), out.data(), 99), -1);
    EXPECT_TRUE(capture->contains("Result buffer is too small in decryptWithPrivateKey: 100>99"));

    // RSA-2048 does not fit the 128-byte blocks of the wire.
    CryptoContextPtr big = CC::create();
    // A 2048-bit key makes 256-byte blocks, so it is refused before the sizes of this call can
    // matter.
    big->localCertificate = Certificate::createFromFileWithKey(pki.bigCert, pki.bigKey, "", false);
    EXPECT_EQ(big->encryptWithPrivateKey(21, in.data(), 10, out.data(), 128), -1);
    EXPECT_TRUE(capture->contains("RSA_size(key) is 256, it must be 128"));

    CryptoContextPtr empty = CC::create();
    EXPECT_EQ(empty->encryptWithPrivateKey(21, in.data(), 10, out.data(), 128), -1);
    EXPECT_EQ(empty->decryptWithPrivateKey(22, out.data(), 128, out.data() + 128, 128), -1);
    EXPECT_TRUE(capture->contains("No local certificate"));
    // A certificate without its key gets past the check for a local certificate and fails at the
    // next one, with a message of its own.
    empty->localCertificate = Certificate::createFromFile(pki.deviceCert, false);
    EXPECT_EQ(empty->encryptWithPrivateKey(21, in.data(), 10, out.data(), 128), -1);
    EXPECT_TRUE(capture->contains("Private key was not set in context"));
}

TEST_F(RsaSuites, CertificateSelfTestAndRoles) {
    EXPECT_TRUE(CC::verifyCertificate(deviceCert));
    CertificatePtr self = Certificate::createFromFileWithKey(pki.selfCert, pki.selfKey, "secret", false);
    EXPECT_TRUE(CC::verifyCertificate(self));
    // The key belongs to another certificate, so the two halves do not match. The cases after it
    // fail for a 2048-bit key, a lacking private key and a null pointer.
    EXPECT_FALSE(CC::verifyCertificate(Certificate::createFromFileWithKey(pki.userCert, pki.deviceKey, "", false)));
    EXPECT_FALSE(CC::verifyCertificate(Certificate::createFromFileWithKey(pki.bigCert, pki.bigKey, "", false)));
    EXPECT_FALSE(CC::verifyCertificate(Certificate::createFromFile(pki.deviceCert, false)));
    EXPECT_FALSE(CC::verifyCertificate(nullptr));

    EXPECT_TRUE(device->verify(false));
    // True asks for the remote certificate as well, and the device has none, so the call that
    // succeeded with false now fails.
    EXPECT_FALSE(device->verify(true));
    EXPECT_TRUE(device->isServer(false));
    EXPECT_FALSE(device->isClient(false));  // a device certificate is not a client's
    CryptoContextPtr user = CC::create();
    user->localCertificate = self;
    // With a confirmed remote certificate in place, isClient can be asked with true.
    user->confirmRemoteCertificate(deviceCert);
    EXPECT_TRUE(user->isClient(true));
    // The client has a remote certificate but no local one, which even the weaker check requires.
    EXPECT_FALSE(client->verify(false));

    std::ostringstream out;
    out << *user;
    EXPECT_NE(out.str().find("  Certificate Local      : kim + key + client\n"), std::string::npos) << out.str();
    // The remote entry shows a key because this context was given the device certificate that was
    // loaded together with its private key.
    EXPECT_NE(out.str().find("  Certificate Remote     :  + key\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  Certificate Unconfirmed: none\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace telvo
