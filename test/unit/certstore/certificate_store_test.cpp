/*
 * Tests the directory side of the certificate store: creating and removing its subdirectories,
 * choosing the base locations, and collecting root certificates from them. The store root comes
 * first and the resource directory second, and a store that could not be set up must yield nothing
 * from either. The filters, which decide what kind of certificate belongs in which subdirectory
 * and under what id, are checked on their own, as is the quoting of paths.
 */
#include <unistd.h>

#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "store_fixture.h"
#include "util/util.h"

namespace telvo::test {
namespace {

using StoreTest = StoreTree;

// Neither level of the path exists at first, so parents must be created too. The second store
// meets finished directories and has to accept them without touching their content.
TEST_F(StoreTest, CreatesTheThreeDirectoriesAndFindsThemAgain) {
    CertificateStore store(root + "/deep/store");
    EXPECT_TRUE(store.isInitialized());
    for (const char* name : ALL_DIRS) {
        EXPECT_TRUE(fs::is_directory(root + "/deep/store/" + name)) << name;
    }
    writeFile(root + "/deep/store/users/keep.txt", std::string("x"));
    CertificateStore again(root + "/deep/store");
    EXPECT_TRUE(again.isInitialized());
    EXPECT_TRUE(fs::exists(root + "/deep/store/users/keep.txt"));
    EXPECT_EQ(root + "/deep/store", again.getRoot());
}

TEST_F(StoreTest, DefaultRootIsTheUserDataDirectory) {
    // The environment is shared by the whole process. It is reset right after the store is built,
    // so later tests do not inherit the path, and getRoot then shows that the store keeps the root
    // it started with.
    Environment::accessInstance(false)->setTelvoUserDataDir(root + "/home");
    CertificateStore store;
    Environment::accessInstance(false)->setTelvoUserDataDir(std::string());
    EXPECT_EQ(root + "/home", store.getRoot());
    EXPECT_TRUE(store.isInitialized());
    EXPECT_TRUE(fs::is_directory(root + "/home/devices"));
}

// No directory can be created below a plain file, so a repeated init fails as well. The valid
// certificate in the resource directory shows that an uninitialized store does not load even the
// built-in roots.
TEST_F(StoreTest, RootUnderAPlainFileStaysUninitialized) {
    writeFile(root + "/file", std::string("in the way"));
    CertificateStore store(root + "/file/store");
    EXPECT_FALSE(store.isInitialized());
    EXPECT_FALSE(store.initCertificateStore());
    put(resources, "roots", "ca.crt", pki().caCert);
    CertificateRootStore roots;
    EXPECT_EQ(0, store.enumerateRootCertificates(roots));
    EXPECT_TRUE(roots.getAllCerts().empty());
}

// A failure on one subdirectory must not stop the work on the others. Once the obstacle is gone,
// calling initCertificateStore again completes the same store object.
TEST_F(StoreTest, OneSubDirectoryInTheWayStillCreatesTheOthers) {
    writeFile(root + "/devices", std::string("in the way"));
    CertificateStore store(root);
    EXPECT_FALSE(store.isInitialized());
    EXPECT_TRUE(fs::is_directory(root + "/users"));
    EXPECT_TRUE(fs::is_directory(root + "/roots"));
    fs::remove(root + "/devices");
    EXPECT_TRUE(store.initCertificateStore());
    EXPECT_TRUE(store.isInitialized());
}

// Without a root the store must not fall back to the working directory: whatever lies in
// ./users or ./roots there is neither a profile nor a trusted root.
TEST_F(StoreTest, EmptyRootNeverReadsOrWritesTheWorkingDirectory) {
    put(root, "roots", "ca.crt", pki().caCert);
    put(root, "users", "kim.crt", pki().selfCert);
    put(root, "users", "kim.key", pki().selfKey);
    const std::string saved = fs::current_path().string();
    // From here on, relative paths such as users/kim.crt would find real files. Up to the change
    // back, only EXPECT checks are used: a failing ASSERT would return early and leave the process
    // in this directory for the tests that follow.
    ASSERT_EQ(0, chdir(root.c_str()));
    const std::set<std::string> before = tree(root);

    // The braces matter: with parentheses the line would declare a function instead of a store.
    CertificateStore store{std::string()};
    EXPECT_FALSE(store.isInitialized());
    std::vector<std::string> bases{"stale"};
    store.getBaseLocations(bases);
    EXPECT_TRUE(bases.empty());
    CertificateRootStore roots;
    EXPECT_EQ(0, store.enumerateRootCertificates(roots));

    CertListUser users(store, true);
    std::vector<std::string> ids;
    EXPECT_EQ(0, users.listIds(ids));
    int status = 0;
    EXPECT_EQ(nullptr, users.getCertificate("kim", "secret", status, true));
    EXPECT_EQ(CertFileCache::failed, users.createSelfSignedKeyPair("", "new", "pw", 1));
    std::string csr;
    EXPECT_EQ(CertFileCache::failed, users.createCsr("", "new@example.com", "pw", 1, csr));
    EXPECT_EQ(CertFileCache::failed, users.renameCert("kim", "other"));

    ASSERT_EQ(0, chdir(saved.c_str()));
    EXPECT_EQ(before, tree(root));
    EXPECT_TRUE(log->contains("Certificate store has no root directory"));
}

// Four certificates count: a.crt, b.CRT, the linked one and res.crt from the resource directory.
// The same CA certificate in a.crt and res.crt counts twice, so duplicates are not merged. Other
// extensions, broken content, dangling links and directories are passed over without ending the
// search.
TEST_F(StoreTest, RootDirectoryTakesCrtFilesOfAnyCaseAndFollowsLinks) {
    CertificateStore store(root);
    put(root, "roots", "a.crt", pki().caCert);
    put(root, "roots", "b.CRT", pki().otherCaCert);
    put(root, "roots", "c.txt", pki().caCert);
    put(root, "roots", "ca.pem", pki().caCert);
    putText(root, "roots", "d.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    fs::create_symlink(pki().deviceCert, root + "/roots/linked.crt");
    fs::create_symlink(root + "/missing.crt", root + "/roots/dangling.crt");
    fs::create_directory(root + "/roots/dir.crt");
    put(resources, "roots", "res.crt", pki().caCert);

    CertificateRootStore roots;
    EXPECT_EQ(4, store.enumerateRootCertificates(roots));
    EXPECT_EQ(4u, roots.getAllCerts().size());
    EXPECT_TRUE(log->contains("Loading root certificate from '" + root + "/roots/\"" + root + "/roots/d.crt\"' failed"));
    // The CA-signed device certificate now verifies against the store's roots.
    EXPECT_TRUE(roots.verify(Certificate::createFromFile(pki().deviceCert, true)));
}

TEST_F(StoreTest, NoRootsAnywhereWarnsWithTheBaseLocations) {
    CertificateStore store(root);
    // Works because the directory is still empty. A missing directory counts as one without
    // certificates, and the warning names both places in search order.
    fs::remove(root + "/roots");
    CertificateRootStore roots;
    EXPECT_EQ(0, store.enumerateRootCertificates(roots));
    EXPECT_TRUE(log->contains("No root certificates inserted in root store, looked in " + root + ", " + resources));
}

// The two calls treat their vector differently: getBaseLocations replaces the old content, while
// getDirNamesForBackup appends to it. The roots directory is not part of the backup.
TEST_F(StoreTest, BaseLocationsAndBackupNames) {
    CertificateStore store(root);
    std::vector<std::string> bases{"old", "older"};
    store.getBaseLocations(bases);
    EXPECT_EQ((std::vector<std::string>{root, resources}), bases);

    std::vector<std::string> names{"first"};
    EXPECT_TRUE(store.getDirNamesForBackup(names));
    EXPECT_EQ((std::vector<std::string>{"first", "users", "devices"}), names);
}

// Subdirectories go with everything in them, but the root and foreign files in it stay. Removing a
// store that is already gone counts as success.
TEST_F(StoreTest, RemovalDeletesTheSubDirectoriesOnly) {
    CertificateStore store(root);
    put(root, "users", "kim.crt", pki().selfCert);
    writeFile(root + "/other.txt", std::string("x"));
    EXPECT_TRUE(store.removeCertificateStore());
    EXPECT_FALSE(store.isInitialized());
    EXPECT_EQ((std::set<std::string>{"other.txt"}), tree(root));
    EXPECT_TRUE(store.removeCertificateStore());  // nothing left to do
}

struct FilterCase {
    const char* name;
    // A pointer to member, so the table can name a certificate without needing the TestPki
    // instance when it is built.
    std::string TestPki::*cert;
    bool user;
    bool device;
    const char* userId;   // certId under "users"
    const char* deviceId; // certId under "devices"
};

// The self-signed certificate fits users and devices alike, while one with two e-mail addresses
// fits neither. certId does not check the type: it still returns an id for the refused
// certificate, and an empty one for a device under users. The root filter takes all four and gives
// them the same id.
TEST(CertificateFilters, DecideByKindAndGiveTheListedId) {
    const FilterCase cases[] = {
        {"self-signed kim", &TestPki::selfCert, true, true, "kim", "kim"},
        {"one e-mail", &TestPki::userCert, true, false, "user1@example.com", "user-1"},
        {"two e-mails", &TestPki::twoMailCert, false, false, "user2@example.com", "user-2"},
        {"device", &TestPki::deviceCert, false, true, "", "device-1"},
    };
    CertListUserFilter user;
    CertListDeviceFilter device;
    CertListRootFilter roots;
    EXPECT_STREQ("users", user.location());
    EXPECT_STREQ("devices", device.location());
    EXPECT_STREQ("roots", roots.location());
    for (const FilterCase& c : cases) {
        auto cert = Certificate::createFromFile(TestPki::instance().*c.cert, true);
        ASSERT_TRUE(cert) << c.name;
        EXPECT_EQ(c.user, user.isRequiredType(cert)) << c.name;
        EXPECT_EQ(c.device, device.isRequiredType(cert)) << c.name;
        EXPECT_TRUE(roots.isRequiredType(cert)) << c.name;
        EXPECT_EQ(c.userId, user.certId(cert)) << c.name;
        EXPECT_EQ(c.deviceId, device.certId(cert)) << c.name;
        EXPECT_EQ("telvoca", roots.certId(cert)) << c.name;
    }
    EXPECT_FALSE(user.isRequiredType(nullptr));
    EXPECT_FALSE(device.isRequiredType(nullptr));
}

// The ampersand is the escape character, so it stands before an inner quote and is doubled when it
// occurs itself. That way x"y&z can be read back without ambiguity.
TEST(QuotedPath, EscapesQuotesAndAmpersands) {
    EXPECT_EQ("\"/a/b\"", quotedPath("/a/b"));
    EXPECT_EQ("\"x&\"y&&z\"", quotedPath("x\"y&z"));
}

}  // namespace
}  // namespace telvo::test
