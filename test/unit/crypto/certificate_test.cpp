/*
 * Compares certificate loading, identity, saving, fingerprinting and root-store checking with
 * fixed expectations and with what the openssl command-line tool reports for the same files. The
 * input comes from the shared TestPki, whose files exist once its instance is first asked for,
 * while files a test writes itself go into its own TempDir. Where a refusal must also be reported,
 * a ScopedCapture is set up before the failing call and searched afterwards. The root-store tests
 * build on the loading tests, since every root and leaf they use goes through load().
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sstream>

#include "crypto/certificate.h"
#include "crypto/openssl_util.h"
#include "crypto_test_support.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::Bytes;
using test::TestPki;

// Not quiet, so a fixture that fails to load leaves a log message as well as a null pointer.
CertificatePtr load(const std::string& path) { return Certificate::createFromFile(path, false); }

TEST(Certificate, IdentitiesOfEachKind) {
    const TestPki& pki = TestPki::instance();
    // The user id does not come from one fixed field: the device subject has no e-mail address and
    // gives an empty id, user-1 gives its address, and the self-signed certificate gives its
    // common name although it also has an address.
    const struct {
        std::string path;
        const char* userId;
        const char* serverPeerId;
        bool client;
        bool selfSigned;
    } table[] = {
        {pki.deviceCert, "", "device-1", false, false},
        {pki.userCert, "user1@example.com", "user-1", true, false},
        {pki.twoMailCert, "user2@example.com", "user-2", false, false},
        {pki.selfCert, "kim", "kim", true, true},
    };
    for (const auto& row : table) {
        CertificatePtr c = load(row.path);
        ASSERT_TRUE(c) << row.path;
        EXPECT_EQ(c->getUserId(), row.userId) << row.path;
        EXPECT_EQ(c->getServerPeerId(), row.serverPeerId) << row.path;
        EXPECT_EQ(c->isClient(), row.client) << row.path;
        EXPECT_EQ(c->isSelfSigned(), row.selfSigned) << row.path;
        // Compared with the same column as isSelfSigned(), so the signature check and the plain
        // query must agree for every row.
        EXPECT_EQ(c->verifySelfSigned(), row.selfSigned) << row.path;
        EXPECT_EQ(c->type(), 1);
        EXPECT_FALSE(c->hasPrivateKey());
    }
    // The address stays readable even though the user id of this certificate is the common name.
    EXPECT_EQ(load(pki.selfCert)->getEmail(), "kim@example.com");
}

// A self-signed certificate whose common name and e-mail address are the given bytes, which
// may hold a NUL (the openssl tool cannot write one into a subject).
CertificatePtr withNames(const std::string& commonName, const std::string& email) {
    EvpPkeyPtr key = OpenSSLUtil::generateRsaPkey(1024);
    X509Ptr x509(X509_new());
    X509_NAME* name = X509_get_subject_name(x509.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(commonName.data());
    const auto* mail = reinterpret_cast<const unsigned char*>(email.data());
    // The lengths are passed explicitly, because -1 would make OpenSSL measure the text with
    // strlen and stop at the NUL. Issuer and subject are the same name and the key signs its own
    // certificate, which makes it self-signed. X509_sign returns the signature size, hence the
    // test against zero and not against 1.
    if (!key || !x509 || X509_set_pubkey(x509.get(), key.get()) != 1 ||
        X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, cn, static_cast<int>(commonName.size()),
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_NID(name, NID_pkcs9_emailAddress, V_ASN1_IA5STRING, mail,
                                   static_cast<int>(email.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x509.get(), name) != 1 || X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) {
        return nullptr;
    }
    // The empty key pointer means the result holds no private key; the generated one is released
    // on return.
    return std::make_shared<Certificate>(std::move(x509), EvpPkeyPtr(), 1);
}

// An identity with a NUL in it reads as another, shorter one wherever it becomes a C string
// ("ann@example.com\0.evil" shows as "ann@example.com"): such a certificate has no identity.
TEST(Certificate, IdentitiesWithANulAreRefused) {
    test::ScopedCapture capture;
    // The control case: it shows that the helper produces readable names, so the empty results
    // further down come from the NUL alone.
    CertificatePtr plain = withNames("kim", "kim@example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getUserId(), "kim");
    EXPECT_EQ(plain->getEmail(), "kim@example.com");

    // The counts keep the text behind the NUL: 3 + 1 + 5 = 9 bytes for the name and 15 + 1 + 5 =
    // 21 for the address. Without them the string constructor would stop at the NUL and build the
    // harmless short names.
    CertificatePtr hostile = withNames(std::string("kim\0.evil", 9), std::string("ann@example.com\0.evil", 21));
    ASSERT_TRUE(hostile);
    // The whole value is dropped, not cut: "kim" here would let this certificate pass for the
    // plain one above.
    EXPECT_EQ(hostile->getUserId(), "");
    EXPECT_EQ(hostile->getServerPeerId(), "");
    EXPECT_EQ(hostile->getEmail(), "");
    EXPECT_TRUE(capture->contains("holds a NUL"));
}

TEST(Certificate, DerMatchesTheToolAndRoundTrips) {
    const TestPki& pki = TestPki::instance();
    test::TempDir dir;
    auto r = test::run(dir.path(), "openssl x509 -in " + pki.deviceCert + " -outform DER -out device.der");
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes der = test::readFile(dir.file("device.der"));
    CertificatePtr fromPem = load(pki.deviceCert);
    EXPECT_EQ(fromPem->getDER(), der);

    // The same bytes under two type numbers, to separate what the encoding decides from what the
    // type decides.
    CertificatePtr one = Certificate::createFromDER(der.data(), der.size(), 1);
    CertificatePtr two = Certificate::createFromDER(der.data(), der.size(), 2);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->type(), 2);
    EXPECT_TRUE(one->DERcompare(*one));
    EXPECT_TRUE(one->DERcompare(*fromPem));
    // Equal encodings are not enough, because the type takes part in the comparison.
    EXPECT_FALSE(one->DERcompare(*two));

    test::ScopedCapture capture;
    // One byte too many must fail as surely as one too few: the parser has to use up exactly the
    // length it is given.
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_FALSE(Certificate::createFromDER(longer.data(), longer.size(), 1));
    EXPECT_TRUE(capture->contains("Can't convert DER --> X509"));
    EXPECT_FALSE(Certificate::createFromDER(der.data(), der.size() - 1, 1));
    EXPECT_FALSE(Certificate::createFromDER(der.data(), 0, 1));
    // 0x30 is the DER tag of a SEQUENCE and, read as a length, 48. The outer header therefore
    // looks plausible, but the sequence nested in it claims 48 bytes where only 46 are left.
    const Bytes garbage(300, 0x30);
    EXPECT_FALSE(Certificate::createFromDER(garbage.data(), garbage.size(), 1));
}

TEST(Certificate, KeysAndPasswords) {
    const TestPki& pki = TestPki::instance();
    CertificatePtr self = Certificate::createFromFileWithKey(pki.selfCert, pki.selfKey, "secret", false);
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->hasPrivateKey());
    EXPECT_TRUE(self->verifyKey());
    // An encrypted key with a wrong or empty password yields no certificate at all, rather than
    // one without its key.
    EXPECT_FALSE(Certificate::createFromFileWithKey(pki.selfCert, pki.selfKey, "wrong", true));
    EXPECT_FALSE(Certificate::createFromFileWithKey(pki.selfCert, pki.selfKey, "", true));

    const std::string certPem = test::readText(pki.selfCert);
    const std::string keyPem = test::readText(pki.selfKey);
    CertificatePtr fromText = Certificate::createFromPemStringWithKey(certPem, keyPem, "secret");
    ASSERT_TRUE(fromText);
    EXPECT_TRUE(fromText->verifyKey());
    EXPECT_FALSE(Certificate::createFromPemStringWithKey(certPem, keyPem, "nope"));
    // This variant takes the same PEM text as C strings, and has to arrive at the same
    // certificate.
    CertificatePtr fromBase64 = Certificate::createFromBase64WithKey(certPem.c_str(), keyPem.c_str(), "secret");
    ASSERT_TRUE(fromBase64);
    EXPECT_TRUE(fromBase64->DERcompare(*fromText));
    // A good certificate does not make up for an empty key text when a key was asked for.
    EXPECT_FALSE(Certificate::createFromBase64WithKey(certPem.c_str(), "", "secret"));
    EXPECT_FALSE(Certificate::createFromBase64(""));
    EXPECT_FALSE(Certificate::createFromBase64(nullptr));
    // The PEM framing is well formed, so the refusal has to come from the content.
    EXPECT_FALSE(Certificate::createFromPemString("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));

    // A key that belongs to another certificate loads but does not match.
    CertificatePtr mixed = Certificate::createFromFileWithKey(pki.userCert, pki.deviceKey, "", false);
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(mixed->verifyKey());
    // Without a private key there is nothing to match, and the answer is false as well.
    EXPECT_FALSE(load(pki.userCert)->verifyKey());
}

TEST(Certificate, MissingFilesAndQuietMode) {
    test::TempDir dir;
    test::ScopedCapture capture;
    EXPECT_FALSE(Certificate::createFromFile(dir.file("missing.crt"), true));
    // Counted before the second call, which is allowed to log and could name the same file.
    EXPECT_EQ(capture->count("missing.crt"), 0u);
    EXPECT_FALSE(Certificate::createFromFile(dir.file("missing.crt"), false));
    EXPECT_TRUE(capture->contains("Can't read certificate file: "));
    // A file that can be read but not parsed gives a different message from one that cannot be
    // read.
    test::writeFile(dir.file("junk.crt"), std::string("not a certificate"));
    EXPECT_FALSE(Certificate::createFromFile(dir.file("junk.crt"), false));
    EXPECT_TRUE(capture->contains("Can't create X509 from file: "));
    EXPECT_FALSE(Certificate::createFromFile(dir.path(), true));  // a directory where a file must be
}

TEST(Certificate, SavesAsPem) {
    const TestPki& pki = TestPki::instance();
    test::TempDir dir;
    CertificatePtr c = load(pki.userCert);
    ASSERT_TRUE(c->saveToFile(dir.file("saved.crt")));
    // Reading the file back tests the library against itself; the openssl call below confirms that
    // others can read it too.
    CertificatePtr back = load(dir.file("saved.crt"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->DERcompare(*c));
    auto r = test::run(dir.path(), "openssl x509 -in saved.crt -noout -subject");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("user-1"), std::string::npos) << r.output;
    EXPECT_FALSE(c->saveToFile(dir.path()));  // a directory is in the way
    EXPECT_FALSE(c->saveToFile(dir.file("no/such/dir/x.crt")));
    std::ostringstream text;
    text << *c;
    EXPECT_NE(text.str().find("Subject:"), std::string::npos);
}

// The fingerprint is SHA-256 over the DER RSAPublicKey, as the tool computes it.
TEST(Certificate, FingerprintAgreesWithTheTool) {
    const TestPki& pki = TestPki::instance();
    test::TempDir dir;
    for (const std::string& path : {pki.deviceCert, pki.userCert, pki.selfCert}) {
        // Takes the public key out of the certificate, re-encodes it as a bare RSAPublicKey and
        // hashes that. With -r the digest comes first on the output line.
        auto r = test::run(dir.path(), "openssl x509 -in " + path +
                                           " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER"
                                           " | openssl dgst -sha256 -r");
        ASSERT_EQ(r.status, 0) << r.output;
        std::optional<Sha256::Digest> fp = load(path)->fingerprint();
        ASSERT_TRUE(fp);
        // 32 digest bytes make 64 hex characters; the cut removes the input name that follows
        // them.
        EXPECT_EQ(test::hex(fp->data(), fp->size()), r.output.substr(0, 64)) << path;
    }
    // Same key pair, other subject and validity: same fingerprint.
    EXPECT_EQ(load(pki.deviceCert)->fingerprint(), load(pki.deviceCert2)->fingerprint());
    // The counterpart: another key pair must change the fingerprint.
    EXPECT_NE(load(pki.deviceCert)->fingerprint(), load(pki.userCert)->fingerprint());
}

// The root store agrees with "openssl verify -CAfile" on every test certificate.
TEST(CertificateRootStore, AgreesWithOpensslVerify) {
    const TestPki& pki = TestPki::instance();
    CertificateRootStore store;
    ASSERT_TRUE(store.insert(load(pki.otherCaCert)));
    ASSERT_TRUE(store.insert(load(pki.caCert)));
    EXPECT_EQ(store.getAllCerts().size(), 2u);
    test::TempDir dir;
    // The tool gets the same two roots as the store, so both judge by the same set.
    test::writeFile(dir.file("roots.pem"), test::readText(pki.otherCaCert) + test::readText(pki.caCert));
    int verified = 0;
    for (const std::string& path :
         {pki.deviceCert, pki.deviceCert2, pki.userCert, pki.twoMailCert, pki.expiredCert, pki.selfCert, pki.bigCert}) {
        auto r = test::run(dir.path(), "openssl verify -CAfile roots.pem " + path);
        const bool tool = r.status == 0;
        EXPECT_EQ(store.verify(load(path)), tool) << path << "\n" << r.output;
        // The count keeps the loop from passing when both sides refuse everything. Device,
        // device2, user and twomail are accepted; the expired one and the two self-signed ones are
        // not.
        verified += tool ? 1 : 0;
    }
    EXPECT_EQ(verified, 4);  // the CA-signed ones that have not expired
    EXPECT_FALSE(store.verify(nullptr));
}

TEST(CertificateRootStore, EmptyStoreAndReplacement) {
    const TestPki& pki = TestPki::instance();
    CertificateRootStore store;
    test::ScopedCapture capture;
    // With no roots nothing verifies, and the refusal has to leave its reason in the log.
    EXPECT_FALSE(store.verify(load(pki.deviceCert)));
    EXPECT_TRUE(capture->contains(" error "));
    EXPECT_TRUE(capture->contains(" lookup: "));
    // Naming the same root twice must not make the replacement fail.
    EXPECT_TRUE(store.replaceAll({load(pki.caCert), load(pki.caCert)}));
    EXPECT_TRUE(store.verify(load(pki.deviceCert)));
    // The old root has to go: the device certificate that verified a moment ago is now refused.
    EXPECT_TRUE(store.replaceAll({load(pki.otherCaCert)}));
    EXPECT_FALSE(store.verify(load(pki.deviceCert)));
}

}  // namespace
}  // namespace telvo
