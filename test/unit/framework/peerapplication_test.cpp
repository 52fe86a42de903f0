// The peer application's certificate check, with certificates made by the openssl tool.

#include <gtest/gtest.h>

#include "crypto/certificate.h"
#include "framework/peerapplication.h"
#include "framework_support.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"

namespace telvo::test {
namespace {

// Checks when a peer accepts a certificate and how it lists its controller names. Each test builds
// its own peer, so no stored certificate or root carries over, while the certificate files come
// from the shared TestPki instance. The tests call setCertificate and then read certificate() to
// see what was kept. The subclass stubs the two init hooks and makes controllerNames callable from
// the tests.
class TestPeer : public PeerApplication {
public:
    TestPeer() : PeerApplication("peer", 0, 1, nullptr, boost::shared_ptr<ControllerResolver>()) {}
    bool initRootAutomata(int&) override { return true; }
    bool initChannels(int&) override { return true; }
    using PeerApplication::controllerNames;
};

CertificatePtr load(const std::string& cert, const std::string& key, const std::string& password = "") {
    CertificatePtr c = Certificate::createFromFileWithKey(cert, key, password, true);
    EXPECT_TRUE(c) << cert;
    return c;
}

TEST(PeerApplicationTest, SelfSignedCertificateNeedsNoRoots) {
    const TestPki& pki = TestPki::instance();
    TestPeer peer;
    const CertificatePtr self = load(pki.selfCert, pki.selfKey, "secret");
    EXPECT_TRUE(peer.setCertificate(self));
    EXPECT_EQ(peer.certificate(), self);
}

TEST(PeerApplicationTest, SignedCertificateVerifiesAgainstTheRootStore) {
    const TestPki& pki = TestPki::instance();
    TestPeer peer;
    const CertificatePtr user = load(pki.userCert, pki.userKey);
    // Capturing has to begin before the refused call, because the message is logged during it.
    ScopedCapture log;
    EXPECT_FALSE(peer.setCertificate(user));
    EXPECT_TRUE(log->contains("peer: The certificate cannot be verified against the root certificate"));
    EXPECT_FALSE(peer.certificate());
    // The same certificate object passes once the CA is in the store, so the earlier refusal
    // depended on the missing root and is not remembered.
    ASSERT_TRUE(peer.rootStore().insert(Certificate::createFromFile(pki.caCert, true)));
    EXPECT_TRUE(peer.setCertificate(user));
    EXPECT_EQ(peer.certificate(), user);
}

TEST(PeerApplicationTest, KeyOfAnotherCertificateIsRefusedAndThePreviousStays) {
    const TestPki& pki = TestPki::instance();
    TestPeer peer;
    const CertificatePtr self = load(pki.selfCert, pki.selfKey, "secret");
    ASSERT_TRUE(peer.setCertificate(self));
    ScopedCapture log;
    // The user's certificate with the device's key: the pair does not match.
    CertificatePtr mismatched = Certificate::createFromFileWithKey(pki.userCert, pki.deviceKey, "", true);
    // Loading succeeds despite the foreign key, so the refusal below comes from setCertificate and
    // not from the loader.
    ASSERT_TRUE(mismatched);
    EXPECT_FALSE(peer.setCertificate(mismatched));
    EXPECT_TRUE(log->contains("peer: The certificate has no consistent private key"));
    // A null certificate is refused as well, and neither refusal replaces the one set first.
    EXPECT_FALSE(peer.setCertificate(CertificatePtr()));
    EXPECT_EQ(peer.certificate(), self);
}

TEST(PeerApplicationTest, ControllerNames) {
    TestPeer peer;
    std::string none;
    peer.ctrlNames(none);
    // An empty list yields the DNS marker; otherwise each name follows a space, so a and b give "
    // a b".
    EXPECT_EQ(none, " (DNS)");
    peer.controllerNames() = {"a", "b"};
    std::string two;
    peer.ctrlNames(two);
    EXPECT_EQ(two, " a b");
}

}  // namespace
}  // namespace telvo::test
