#include <sys/stat.h>

#include <functional>

#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/openssl_util.h"
#include "store_fixture.h"

namespace telvo::test {
namespace {

typedef CertFileCache C;

class ProfileTest : public StoreTree {
protected:
    void SetUp() override {
        StoreTree::SetUp();
        store.reset(new CertificateStore(root));
        cache.reset(new CertListUser(*store, true));
    }
    CommandResult openssl(const std::string& args) { return run(root + "/users", "openssl " + args); }
    bool keyOpens(const std::string& file, const std::string& password) {
        return openssl("pkey -in '" + file + "' -passin 'pass:" + password + "' -noout").status == 0;
    }
    // The portal's part: the test CA signs a request, with an optional other subject.
    std::string sign(const std::string& csr, const std::string& subject = std::string()) {
        writeFile(root + "/req.csr", csr);
        const std::string subj = subject.empty() ? "" : " -subj '" + subject + "' -force_pubkey req.pub";
        if (!subject.empty()) {
            EXPECT_EQ(0, run(root, "openssl req -in req.csr -pubkey -noout > req.pub").status);
        }
        CommandResult r = run(root, subject.empty()
                                        ? "openssl x509 -req -in req.csr -CA '" + pki().caCert + "' -CAkey '" +
                                              pki().caKey + "' -set_serial 7 -days 5 -out signed.crt"
                                        : "openssl x509 -new" + subj + " -CA '" + pki().caCert + "' -CAkey '" +
                                              pki().caKey + "' -set_serial 8 -days 5 -out signed.crt");
        EXPECT_EQ(0, r.status) << r.output;
        return readText(root + "/signed.crt");
    }

    // What a later login sees: a fresh cache that lists exactly `id`, and its certificate
    // read with the password, its key matching.
    std::shared_ptr<Certificate> reload(const std::string& id, const std::string& password) {
        CertListUser fresh(*store, true);
        std::vector<std::string> ids;
        fresh.listIds(ids);
        EXPECT_EQ((std::vector<std::string>{id}), ids);
        int status = -1;
        auto cert = fresh.getCertificate(id, password, status, true);
        EXPECT_TRUE(cert && cert->verifyKey()) << id;
        return cert;
    }

    std::unique_ptr<CertificateStore> store;
    std::unique_ptr<CertListUser> cache;
};

TEST_F(ProfileTest, SelfSignedArgumentChecksComeFirst) {
    const std::set<std::string> before = tree(root);
    EXPECT_EQ(C::emptyPassword, cache->createSelfSignedKeyPair("", "kim", "", 1));
    EXPECT_EQ(C::emptyPassword, cache->createSelfSignedKeyPair("", "", "", 1));
    EXPECT_EQ(C::emptyCommonName, cache->createSelfSignedKeyPair("", "", "pw", 1));
    EXPECT_EQ(before, tree(root));
}

TEST_F(ProfileTest, SelfSignedProfileAsTheOpensslToolSeesIt) {
    ASSERT_EQ(C::ok, cache->createSelfSignedKeyPair("", "kim:1", "right pw", 1));
    EXPECT_EQ((std::set<std::string>{"kim%3A1.crt", "kim%3A1.key"}), tree(users()));

    CommandResult text = openssl("x509 -in kim%3A1.crt -noout -text");
    ASSERT_EQ(0, text.status) << text.output;
    for (const char* expected :
         {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "Signature Algorithm: sha256WithRSAEncryption",
          "Issuer: CN = kim:1", "Subject: CN = kim:1", "Not Before: Jan  1 00:00:00 2010 GMT",
          "Not After : Jan  1 00:00:00 2037 GMT", "Public-Key: (1024 bit)", "Exponent: 65537"}) {
        EXPECT_NE(std::string::npos, text.output.find(expected)) << expected << "\n" << text.output;
    }
    EXPECT_EQ(std::string::npos, text.output.find("X509v3 extensions"));
    EXPECT_EQ(0, openssl("verify -CAfile kim%3A1.crt kim%3A1.crt").status);

    EXPECT_TRUE(keyOpens("kim%3A1.key", "right pw"));
    EXPECT_FALSE(keyOpens("kim%3A1.key", "wrong pw"));
    EXPECT_NE(std::string::npos, readText(users("kim%3A1.key")).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_EQ("600\n", mode(users("kim%3A1.key")));

    auto cert = reload("kim:1", "right pw");
    ASSERT_TRUE(cert);
    EXPECT_TRUE(cert->verifySelfSigned());
    CertListUser fresh(*store, true);
    int status = -1;
    EXPECT_EQ(nullptr, fresh.getCertificate("kim:1", "wrong pw", status, true));
    EXPECT_EQ(C::certInvalidPassword, status);
}

TEST_F(ProfileTest, KeyIsPrivateWhateverTheUmask) {
    const mode_t saved = umask(0);
    const C::result_t result = cache->createSelfSignedKeyPair("", "open", "pw", 0);
    umask(saved);
    ASSERT_EQ(C::ok, result);
    EXPECT_EQ("600\n", mode(users("open.key")));
    EXPECT_EQ("644\n", mode(users("open.crt")));
}

TEST_F(ProfileTest, OverwriteDecidesWhetherAnExistingProfileIsReplaced) {
    ASSERT_EQ(C::ok, cache->createSelfSignedKeyPair("", "kim", "pw", 0));
    const std::string key = readText(users("kim.key"));
    const std::string crt = readText(users("kim.crt"));
    EXPECT_EQ(C::exists, cache->createSelfSignedKeyPair("", "kim", "pw", 0));
    EXPECT_EQ(key, readText(users("kim.key")));
    EXPECT_EQ(crt, readText(users("kim.crt")));
    EXPECT_EQ(C::ok, cache->createSelfSignedKeyPair("", "kim", "pw", 1));
    EXPECT_NE(key, readText(users("kim.key")));
    EXPECT_NE(crt, readText(users("kim.crt")));
    EXPECT_EQ((std::set<std::string>{"kim.crt", "kim.key"}), tree(users()));
}

TEST_F(ProfileTest, WriteFailuresLeaveNoHalfProfile) {
    // The key's place is taken by a directory: nothing is written at all.
    fs::create_directories(users("blocked.key/inside"));
    EXPECT_EQ(C::failed, cache->createSelfSignedKeyPair("", "blocked", "pw", 1));
    EXPECT_FALSE(fs::exists(users("blocked.crt")));
    // The certificate's place is taken: the new key is removed again.
    fs::create_directories(users("nocrt.crt/inside"));
    EXPECT_EQ(C::failed, cache->createSelfSignedKeyPair("", "nocrt", "pw", 1));
    EXPECT_FALSE(fs::exists(users("nocrt.key")));
    // "users" is a plain file.
    fs::remove_all(root + "/users");
    writeFile(root + "/users", std::string("in the way"));
    EXPECT_EQ(C::failed, cache->createSelfSignedKeyPair("", "kim", "pw", 1));
    std::string csr;
    EXPECT_EQ(C::failed, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    EXPECT_EQ("", csr);
    EXPECT_EQ((std::set<std::string>{"users", "devices", "roots"}), tree(root));
}

// Ids are e-mail addresses typed by users: whatever they hold, the files land in "users".
TEST_F(ProfileTest, HostileIdsNeverLeaveTheDirectory) {
    const std::string ids[] = {"../evil", "..\\evil", "..", ".", "a/../../b", std::string("nul\0/x", 6),
                               "ctl\x01\n", "/abs", "CON", "trailing. "};
    for (const std::string& id : ids) {
        EXPECT_EQ(C::ok, cache->createSelfSignedKeyPair("", id, "pw", 0)) << id;
    }
    std::set<std::string> outside = tree(root);
    for (auto it = outside.begin(); it != outside.end();) {
        it = it->rfind("users/", 0) == 0 || *it == "users" || *it == "devices" || *it == "roots" ? outside.erase(it)
                                                                                                 : std::next(it);
    }
    EXPECT_TRUE(outside.empty()) << *outside.begin();
    EXPECT_EQ(2 * (sizeof(ids) / sizeof(ids[0])), tree(users()).size());
    for (const std::string& name : tree(users())) {
        EXPECT_EQ(std::string::npos, name.find('/')) << name;
    }
}

TEST_F(ProfileTest, SigningRequestAsTheOpensslToolSeesIt) {
    std::string csr;
    ASSERT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    EXPECT_EQ((std::set<std::string>{"ann_at_example.com.tpk"}), tree(users()));
    EXPECT_EQ(0u, csr.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0));
    writeFile(root + "/req.csr", csr);
    CommandResult text = run(root, "openssl req -in req.csr -verify -noout -text");
    ASSERT_EQ(0, text.status) << text.output;
    for (const char* expected : {"verify OK", "Version: 1 (0x0)", "Subject: emailAddress = ann@example.com",
                                 "Public-Key: (1024 bit)", "Signature Algorithm: sha1WithRSAEncryption"}) {
        EXPECT_NE(std::string::npos, text.output.find(expected)) << expected << "\n" << text.output;
    }
    EXPECT_TRUE(keyOpens("ann_at_example.com.tpk", "pw"));
    EXPECT_FALSE(keyOpens("ann_at_example.com.tpk", "pwx"));
    EXPECT_EQ("600\n", mode(users("ann_at_example.com.tpk")));
    // The pending key belongs to the request.
    EXPECT_EQ(run(root, "openssl req -in req.csr -pubkey -noout").output,
              openssl("pkey -in ann_at_example.com.tpk -passin pass:pw -pubout").output);
}

TEST_F(ProfileTest, SigningRequestChecksAndFlags) {
    std::string csr;
    CertListRoot roots(*store);
    EXPECT_EQ(C::noKeys, roots.createCsr("", "ann@example.com", "pw", 1, csr));
    EXPECT_EQ(C::emptyPassword, cache->createCsr("", "ann@example.com", "", 1, csr));
    EXPECT_EQ(C::noFileName, cache->createCsr("", "", "pw", 1, csr));

    putText(root, "users", "ann_at_example.com.key", "existing");
    EXPECT_EQ(C::exists, cache->createCsr("", "ann@example.com", "pw", 0, csr));
    EXPECT_FALSE(fs::exists(users("ann_at_example.com.tpk")));
    EXPECT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", C::csrOverwriteKey, csr));
    EXPECT_EQ("existing", readText(users("ann_at_example.com.key")));
    EXPECT_TRUE(fs::exists(users("ann_at_example.com.tpk")));
    EXPECT_EQ(C::ok, cache->createCsr("gen1", "dev@example.com", "pw", C::csrWriteKeyDirectly, csr));
    EXPECT_TRUE(keyOpens("gen1.key", "pw"));
    EXPECT_EQ("600\n", mode(users("gen1.key")));
}

TEST_F(ProfileTest, PortalRoundTripCompletesTheProfile) {
    std::string csr;
    ASSERT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    ASSERT_EQ(C::ok, cache->saveCert("", sign(csr), true));
    EXPECT_EQ((std::set<std::string>{"ann_at_example.com.crt", "ann_at_example.com.key"}), tree(users()));
    EXPECT_EQ("600\n", mode(users("ann_at_example.com.key")));
    reload("ann@example.com", "pw");
}

// A certificate signed for another address than the one asked for is refused before any file
// changes: the pending key stays where it is and a profile of that other address is untouched.
TEST_F(ProfileTest, SignedCertificateForAnotherIdIsRefused) {
    std::string csr;
    ASSERT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    putText(root, "users", "ann.other_at_example.com.crt", "other certificate");
    putText(root, "users", "ann.other_at_example.com.key", "other key");
    const std::string pending = readText(users("ann_at_example.com.tpk"));
    const std::string pem = sign(csr, "/emailAddress=ann.other@example.com");
    EXPECT_EQ(C::idMismatch, cache->saveCert("", pem, true, "ann@example.com"));
    EXPECT_EQ((std::set<std::string>{"ann.other_at_example.com.crt", "ann.other_at_example.com.key",
                                     "ann_at_example.com.tpk"}),
              tree(users()));
    EXPECT_EQ("other certificate", readText(users("ann.other_at_example.com.crt")));
    EXPECT_EQ("other key", readText(users("ann.other_at_example.com.key")));
    EXPECT_EQ(pending, readText(users("ann_at_example.com.tpk")));
}

TEST_F(ProfileTest, SaveCertFailures) {
    EXPECT_EQ(C::failed, cache->saveCert("", "not a certificate", true));
    EXPECT_EQ(C::failed, cache->saveCert("gen", "", true));

    // No pending key: the certificate is not kept.
    const std::string pem = readText(pki().userCert);
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", pem, true));
    EXPECT_FALSE(fs::exists(users("user1_at_example.com.crt")));

    // Overwrite refused.
    putText(root, "users", "user1_at_example.com.crt", "old certificate");
    putText(root, "users", "user1_at_example.com.tpk", "pending");
    EXPECT_EQ(C::exists, cache->saveCert("", pem, false));
    EXPECT_EQ("old certificate", readText(users("user1_at_example.com.crt")));
    EXPECT_TRUE(fs::exists(users("user1_at_example.com.tpk")));

    // The pending key cannot be moved: the certificate that was there before comes back.
    fs::remove(users("user1_at_example.com.tpk"));
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", pem, true));
    EXPECT_EQ("old certificate", readText(users("user1_at_example.com.crt")));

    // Without a requested id the certificate's own id decides, as before.
    std::string csr;
    ASSERT_EQ(C::ok, cache->createCsr("", "bob@example.com", "pw", 1, csr));
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", sign(csr, "/emailAddress=bobby@example.com"), true));
    EXPECT_FALSE(fs::exists(users("bobby_at_example.com.crt")));
}

// A signed certificate for another key than the pending one would consume the pending key and
// leave a profile that can never log in: it is refused before any file changes.
TEST_F(ProfileTest, CertificateForAnotherKeyMovesNothing) {
    std::string csr;
    ASSERT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    putText(root, "users", "ann_at_example.com.crt", "old certificate");
    const std::string pending = readText(users("ann_at_example.com.tpk"));
    CommandResult other = run(root, "openssl req -new -newkey rsa:1024 -nodes -keyout other.key "
                                    "-subj /emailAddress=ann@example.com -out other.csr 2>&1");
    ASSERT_EQ(0, other.status) << other.output;
    const std::string foreign = sign(readText(root + "/other.csr"));
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", foreign, true));
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", foreign, true, "ann@example.com"));
    EXPECT_TRUE(log->contains("it is not for the pending key"));
    EXPECT_EQ((std::set<std::string>{"ann_at_example.com.crt", "ann_at_example.com.tpk"}), tree(users()));
    EXPECT_EQ("old certificate", readText(users("ann_at_example.com.crt")));
    EXPECT_EQ(pending, readText(users("ann_at_example.com.tpk")));

    // A pending key without its public half (or not a key at all) cannot be matched: refused too.
    putText(root, "users", "user1_at_example.com.tpk", "pending");
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", readText(pki().userCert), true));
    EXPECT_FALSE(fs::exists(users("user1_at_example.com.crt")));

    // The right certificate still completes the profile.
    EXPECT_EQ(C::ok, cache->saveCert("", sign(csr), true));
    reload("ann@example.com", "pw");
}

// A symbolic link where a profile file goes (dangling, or pointing out of the store) is never
// written through: the operation fails and nothing appears outside the store's directory.
TEST_F(ProfileTest, LinksAreNeverWrittenThrough) {
    std::string csr;
    const std::string outside = root + "/outside";
    const struct {
        const char* name;
        const char* link;  // in users/
        std::function<C::result_t()> run;
        C::result_t expected;
    } cases[] = {
        {"self-signed key, overwrite", "kim.key", [&] { return cache->createSelfSignedKeyPair("", "kim", "pw", 1); },
         C::failed},
        {"self-signed key, no overwrite", "kim.key",
         [&] { return cache->createSelfSignedKeyPair("", "kim", "pw", 0); }, C::exists},
        {"self-signed certificate", "kim.crt", [&] { return cache->createSelfSignedKeyPair("", "kim", "pw", 1); },
         C::failed},
        {"pending key", "ann_at_example.com.tpk", [&] { return cache->createCsr("", "ann@example.com", "pw", 1, csr); },
         C::failed},
        {"key written directly", "gen.key",
         [&] { return cache->createCsr("gen", "dev@example.com", "pw", C::csrWriteKeyDirectly | 1, csr); }, C::failed},
    };
    for (const auto& c : cases) {
        for (const bool dangling : {true, false}) {
            fs::remove_all(users());
            fs::remove_all(outside);
            fs::create_directories(users());
            if (!dangling) writeFile(outside, std::string("outside the store"));
            fs::create_symlink(outside, users(c.link));
            EXPECT_EQ(c.expected, c.run()) << c.name << (dangling ? ", dangling" : "");
            EXPECT_TRUE(fs::is_symlink(users(c.link))) << c.name;
            if (dangling) {
                EXPECT_FALSE(fs::exists(outside)) << c.name;
            } else {
                EXPECT_EQ("outside the store", readText(outside)) << c.name;
            }
        }
    }

    // A pending key that is a link is not taken over as the profile's key.
    fs::remove_all(users());
    fs::create_directories(users());
    ASSERT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    fs::rename(users("ann_at_example.com.tpk"), outside);
    fs::create_symlink(outside, users("ann_at_example.com.tpk"));
    EXPECT_EQ(C::pendingKeyFailed, cache->saveCert("", sign(csr), true));
    EXPECT_FALSE(fs::exists(users("ann_at_example.com.crt")));
    EXPECT_FALSE(fs::exists(users("ann_at_example.com.key")));
}

// Replacing a self-signed profile whose certificate cannot be written keeps the old profile's
// key: the old profile is given up only once the new one is whole.
TEST_F(ProfileTest, FailedOverwriteKeepsTheOldProfile) {
    ASSERT_EQ(C::ok, cache->createSelfSignedKeyPair("", "kim", "old pw", 1));
    const std::string oldKey = readText(users("kim.key"));
    const std::string oldCrt = readText(users("kim.crt"));
    // The certificate's place is taken (the old certificate moved one level down).
    fs::remove(users("kim.crt"));
    putText(root, "users/kim.crt", "kim.crt", oldCrt);
    EXPECT_EQ(C::failed, cache->createSelfSignedKeyPair("", "kim", "new pw", 1));
    EXPECT_EQ(oldKey, readText(users("kim.key")));
    EXPECT_EQ("600\n", mode(users("kim.key")));
    EXPECT_TRUE(keyOpens("kim.key", "old pw"));
    EXPECT_EQ(oldCrt, readText(users("kim.crt/kim.crt")));
}

TEST_F(ProfileTest, CleanupRemovesThePendingKey) {
    std::string csr;
    EXPECT_EQ(C::pendingRemoveFailed, cache->cleanupCsr("", "ann@example.com"));
    EXPECT_TRUE(log->contains("deleting temporary private key file: \"" + users("ann_at_example.com.tpk") + "\""));
    ASSERT_EQ(C::ok, cache->createCsr("", "ann@example.com", "pw", 1, csr));
    EXPECT_EQ(C::ok, cache->cleanupCsr("", "ann@example.com"));
    EXPECT_TRUE(tree(users()).empty());
    EXPECT_EQ(C::noFileName, cache->cleanupCsr("", ""));
    CertListRoot roots(*store);
    EXPECT_EQ(C::noKeys, roots.cleanupCsr("", "ann@example.com"));
}

// The codes are fixed: the client interface translates them into its own status codes.
TEST_F(ProfileTest, EveryResultCodeAndWhatGivesIt) {
    std::string csr, key, crt;
    CertListUser plain(*store, false);
    CertListRoot roots(*store);
    const std::string pem = readText(pki().userCert);
    auto brokenRemoval = [&] {
        put(root, "users", "half.crt", pki().selfCert);
        fs::create_directories(users("half.key/inside"));
        return CertListUser(*store, true).removeCert("kim");
    };
    auto brokenRename = [&] {
        putKim("gen", root);
        fs::create_directories(users("host.key/inside"));
        return cache->renameCert("gen", "host");
    };
    const struct {
        int value;
        const char* what;
        std::function<C::result_t()> run;
    } cases[] = {
        {0, "created", [&] { return cache->createSelfSignedKeyPair("", "t0", "pw", 0); }},
        {1, "not a certificate", [&] { return cache->saveCert("", "junk", true); }},
        {2, "exists", [&] { return cache->createSelfSignedKeyPair("", "t0", "pw", 0); }},
        {3, "no file name", [&] { return cache->createCsr("", "", "pw", 1, csr); }},
        {4, "id not listed", [&] { return cache->removeCert("nobody"); }},
        {5, "certificate missing", [&] { return plain.getFileInfo("absent", key, crt); }},
        {6, "key missing", [&] { return cache->getFileInfo("absent", key, crt); }},
        {7, "key rename failed", brokenRename},
        {8, "key removal failed", brokenRemoval},
        {9, "no keys", [&] { return roots.createCsr("", "ann@example.com", "pw", 1, csr); }},
        {10, "no pending key", [&] { return cache->saveCert("", pem, true); }},
        {11, "no pending key to remove", [&] { return cache->cleanupCsr("", "none@example.com"); }},
        {12, "empty password", [&] { return cache->createCsr("", "ann@example.com", "", 1, csr); }},
        {13, "empty common name", [&] { return cache->createSelfSignedKeyPair("", "", "pw", 0); }},
    };
    const C::result_t codes[] = {C::ok, C::failed, C::exists, C::noFileName, C::idNotFound, C::certMissing,
                                 C::keyMissing, C::keyRenameFailed, C::keyRemoveFailed, C::noKeys,
                                 C::pendingKeyFailed, C::pendingRemoveFailed, C::emptyPassword, C::emptyCommonName};
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(cases[i].value, codes[i]) << cases[i].what;
        EXPECT_EQ(cases[i].value, cases[i].run()) << cases[i].what;
    }
}

TEST_F(ProfileTest, KeyWriterRefusesToWriteInClear) {
    EvpPkeyPtr key = OpenSSLUtil::generateRsaPkey(1024);
    ASSERT_TRUE(key);
    EXPECT_EQ(1, C::writePrivateKey(users("x.key"), "", key.get()));
    EXPECT_FALSE(fs::exists(users("x.key")));
    EXPECT_EQ(1, C::writeCert(users("x.crt"), nullptr));
    EXPECT_FALSE(fs::exists(users("x.crt")));
}

}  // namespace
}  // namespace telvo::test
