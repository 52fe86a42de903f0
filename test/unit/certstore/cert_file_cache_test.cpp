/*
 * Tests how CertListUser and CertListDevice turn the files of a certificate store into profiles
 * that can be listed, looked up, renamed and removed. Each test lays files into the store root, or
 * into the resource directory that holds built-in profiles, then builds a cache on the store and
 * checks return codes, log text and the files left on disk. A cache reads its directories when it
 * is built, so files must be in place beforehand, and a file changed afterwards plays the part of
 * one that went bad later. With keys required, profiles are listed by the id in the certificate;
 * without keys, by file base name.
 */
#include "base/event.h"
#include "base/static_resources.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "store_fixture.h"

namespace telvo::test {
namespace {

// Shortens the return codes and lookup statuses of the cache class, which nearly all tests here
// compare against.
typedef CertFileCache C;

// Adds a ready store to the directory fixture. The base SetUp has to run first because the store
// is built on the root path it prepares, and building the store creates the users, devices and
// roots directories the tests write to.
class CacheTest : public StoreTree {
protected:
    void SetUp() override {
        StoreTree::SetUp();
        store.reset(new CertificateStore(root));
    }
    // Held by pointer because the root is known only once SetUp runs. As a fixture member it
    // outlives the caches that a test builds on it as local variables.
    std::unique_ptr<CertificateStore> store;
};

// Returns the ids a cache lists. The vector starts with a stale entry, so every test that compares
// the result also proves that listIds replaces the content instead of appending, and that its
// return value equals the number of ids.
std::vector<std::string> listed(const CertFileCache& cache) {
    std::vector<std::string> out{"stale"};
    const int n = cache.listIds(out);
    EXPECT_EQ(static_cast<int>(out.size()), n);
    return out;
}

// The same two files give different lists. With keys required, ann.crt appears under the e-mail
// address in its certificate and nokey.crt is only counted in the log; without keys both appear
// under their file base names.
TEST_F(CacheTest, ListsProfilesWithKeysOnly) {
    putUser("ann", root);
    put(root, "users", "nokey.crt", pki().selfCert);
    CertListUser withKeys(*store, true);
    EXPECT_EQ((std::vector<std::string>{"user1@example.com"}), listed(withKeys));
    EXPECT_TRUE(log->contains("1 certificate(s) without matching key (file) found in \"" + root + "/users\""));

    CertListUser withoutKeys(*store, false);
    EXPECT_EQ((std::vector<std::string>{"ann", "nokey"}), listed(withoutKeys));
}

// Only the UP pair and the linked pair may end up in the list. The others fail for one reason
// each: a link without target, a directory, a wrong certificate type, unreadable content, another
// extension.
TEST_F(CacheTest, ListingTakesUpperCaseExtensionsAndLinksAndSkipsTheRest) {
    put(root, "users", "UP.CRT", pki().selfCert);
    put(root, "users", "UP.key", pki().selfKey);
    fs::create_symlink(pki().userCert, users("linked.crt"));
    fs::create_symlink(pki().userKey, users("linked.key"));
    fs::create_symlink(root + "/nothing.crt", users("dangling.crt"));
    fs::create_directory(users("dir.crt"));
    // The key lies next to it, so the certificate type is the only reason left for refusing this
    // profile.
    put(root, "users", "device.crt", pki().deviceCert);  // not a user certificate
    put(root, "users", "device.key", pki().deviceKey);
    putText(root, "users", "broken.crt", "garbage");
    // Same certificate as UP.CRT. That the removal at the end deletes UP.CRT and UP.key shows that
    // the listed kim came from that pair and not from this file.
    put(root, "users", "kim.pem", pki().selfCert);

    CertListUser cache(*store, true);
    EXPECT_EQ((std::vector<std::string>{"kim", "user1@example.com"}), listed(cache));
    EXPECT_TRUE(log->contains("The certificate in \"" + users("device.crt") + "\" is not the required type"));
    EXPECT_TRUE(log->contains("Loading certificate from \"" + users("broken.crt") + "\" failed"));
    // Starts at a value that is not expected anywhere, so a lookup that forgot to set the status
    // would fail the check for 0.
    int status = -1;
    auto kim = cache.getCertificate("kim", "secret", status, true);
    ASSERT_TRUE(kim);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(kim->verifyKey());  // the triple-DES PKCS#8 key of an older profile
    EXPECT_EQ(C::ok, cache.removeCert("kim"));
    EXPECT_FALSE(fs::exists(users("UP.CRT")));
    EXPECT_FALSE(fs::exists(users("UP.key")));
}

// The listed name is the id from the certificate, device-1, and not the base name x. Both
// certificates have their key, so u.crt is left out because of its id alone.
TEST_F(CacheTest, DevicesAreListedByServerPeerId) {
    put(root, "devices", "x.crt", pki().deviceCert);
    put(root, "devices", "x.key", pki().deviceKey);
    put(root, "devices", "u.crt", pki().userCert);  // user id with '@': not a device
    put(root, "devices", "u.key", pki().userKey);
    CertListDevice cache(*store);
    EXPECT_EQ((std::vector<std::string>{"device-1"}), listed(cache));
    int status = -1;
    auto device = cache.getCertificate("device-1", "", status, true);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->verifyKey());
}

// The store root comes before the resource directory in the base locations, so its kim is loaded
// first and the built-in one must not displace it. This is the reverse of two files in one
// directory, where the later one wins.
TEST_F(CacheTest, TheUsersOwnProfileWinsOverABuiltInOneOfTheSameId) {
    putKim("mine", root);
    {
        // Another kim profile, with its own key and password, among the built-in ones.
        CertificateStore resourceStore(resources);
        // A store opened on the resource directory lets the library create a profile there. Its
        // password differs from that of the root's kim, so the lookups below can tell which of the
        // two the cache kept.
        ASSERT_EQ(C::ok, CertListUser(resourceStore, true).createSelfSignedKeyPair("builtin", "kim", "other", 0));
    }
    CertListUser cache(*store, true);
    EXPECT_EQ((std::vector<std::string>{"kim"}), listed(cache));
    EXPECT_TRUE(log->contains("Keeping certificate (kim)"));
    int status = -1;
    EXPECT_TRUE(cache.getCertificate("kim", "secret", status, true));
    // If the built-in profile had won, or its key had been paired with the root's certificate,
    // this password would open it.
    EXPECT_EQ(nullptr, cache.getCertificate("kim", "other", status, true));
    // Removal acts on the profile that was kept, so the built-in files must survive it.
    EXPECT_EQ(C::ok, cache.removeCert("kim"));
    EXPECT_FALSE(fs::exists(users("mine.crt")));
    EXPECT_TRUE(fs::exists(resources + "/users/builtin.crt"));
}

// Both files carry the id kim, so one entry remains. The test pins the count and the log message
// but not which file wins.
TEST_F(CacheTest, WithinOneDirectoryTheLaterFileReplacesTheEarlier) {
    putKim("one", root);
    putKim("two", root);
    CertListUser cache(*store, true);
    EXPECT_EQ((std::vector<std::string>{"kim"}), listed(cache));
    EXPECT_TRUE(log->contains("Replacing certificate (kim)"));
}

// Built-in profiles can be opened like the user's own, but removing or renaming them reports
// failed and leaves both files in place.
TEST_F(CacheTest, ProfileOnlyInTheResourceDirectoryIsReadButNeverRemovedOrRenamed) {
    putKim("kim", resources);
    CertListUser cache(*store, true);
    int status = -1;
    EXPECT_TRUE(cache.getCertificate("kim", "secret", status, true));
    EXPECT_EQ(C::failed, cache.removeCert("kim"));
    EXPECT_EQ(C::failed, cache.renameCert("kim", "other"));
    EXPECT_TRUE(fs::exists(resources + "/users/kim.crt"));
    EXPECT_TRUE(fs::exists(resources + "/users/kim.key"));
}

// The same base name in both locations, holding different profiles: the store root's user1
// profile and the built-in kim profile. Each id gives its own certificate, and removing the
// built-in one leaves the root's files alone.
TEST_F(CacheTest, SameBaseNameInTwoLocationsNeverMixesProfiles) {
    putUser("shared", root);
    putKim("shared", resources);
    // A pending key that belongs to the root's shared profile. Removing the built-in kim, which
    // has the same base name, must not take it along.
    putText(root, "users", "shared.tpk", "pending");
    CertListUser cache(*store, true);
    EXPECT_EQ((std::vector<std::string>{"kim", "user1@example.com"}), listed(cache));
    int status = -1;
    auto kim = cache.getCertificate("kim", "secret", status, true);
    ASSERT_TRUE(kim);
    EXPECT_EQ("kim", kim->getUserId());
    EXPECT_EQ(0, status);
    auto user = cache.getCertificate("user1@example.com", "", status, true);
    ASSERT_TRUE(user);
    EXPECT_EQ("user1@example.com", user->getUserId());

    // Comparing the whole tree instead of single files also catches a lost pending key or a stray
    // new file.
    const std::set<std::string> before = tree(root);
    EXPECT_EQ(C::failed, cache.removeCert("kim"));
    EXPECT_EQ(before, tree(root));
    EXPECT_TRUE(fs::exists(resources + "/users/shared.crt"));
}

// A root certificate file of the same base name without a key (not listed) is not the
// built-in profile's to take with it.
TEST_F(CacheTest, RemovingABuiltInProfileLeavesUnlistedRootFilesAlone) {
    putKim("kim", resources);
    // Has no key beside it, so the cache lists only the built-in kim. A removal that joined the
    // base name kim to the root path would delete this file and the pending key.
    put(root, "users", "kim.crt", pki().userCert);
    putText(root, "users", "kim.tpk", "pending");
    CertListUser cache(*store, true);
    ASSERT_EQ((std::vector<std::string>{"kim"}), listed(cache));
    EXPECT_EQ(C::failed, cache.removeCert("kim"));
    EXPECT_TRUE(fs::exists(users("kim.crt")));
    EXPECT_TRUE(fs::exists(users("kim.tpk")));
}

// The certificate inside carries the id kim, so the hit for kim:1 comes from the file name: the id
// is encoded as toFileName does it, with the colon becoming %3A, and then matched against the base
// name. The list shows the name in its encoded form.
TEST_F(CacheTest, CacheWithoutKeysListsFileNamesAndFindsThemById) {
    put(root, "users", "kim%3A1.crt", pki().selfCert);
    CertListUser cache(*store, false);
    EXPECT_EQ((std::vector<std::string>{"kim%3A1"}), listed(cache));
    int status = -1;
    auto cert = cache.getCertificateOnly("kim:1", status, true);
    ASSERT_TRUE(cert);
    EXPECT_EQ(0, status);
    EXPECT_FALSE(cert->hasPrivateKey());
}

// One lookup against a freshly written kim profile. A null return always goes with a nonzero
// status, and a found certificate with 0.
struct LookupCase {
    const char* what;
    const char* id;
    const char* password;
    const char* removeAfterLoad;  // file of the kim profile to delete after loading, or null
    int status;
    bool found;
};

// Pins the numeric lookup statuses to the names of the profile events, because a renumbering on
// either side would otherwise go unnoticed. The names are C strings, hence the comparison by
// content.
TEST(CertFileCacheCodes, LookupStatusesAreTheProfileEventCodes) {
    EXPECT_STREQ("CERT_ID_NOT_FOUND", Event::name(C::certIdNotFound));
    EXPECT_STREQ("CERT_FILE_NOT_FOUND", Event::name(C::certFileNotFound));
    EXPECT_STREQ("CERT_FILE_INVALID", Event::name(C::certFileInvalid));
    EXPECT_STREQ("CERT_INVALID_PSW", Event::name(C::certInvalidPassword));
    EXPECT_STREQ("CERT_KEY_FILE_MISSING", Event::name(C::certKeyFileMissing));
}

TEST_F(CacheTest, LookupStatusCodes) {
    const LookupCase cases[] = {
        {"right password", "kim", "secret", nullptr, 0, true},
        {"wrong password", "kim", "wrong", nullptr, C::certInvalidPassword, false},
        {"unknown id", "nobody", "secret", nullptr, C::certIdNotFound, false},
        {"key deleted", "kim", "secret", "kim.key", C::certKeyFileMissing, false},
        {"certificate deleted", "kim", "secret", "kim.crt", C::certFileNotFound, false},
    };
    for (const LookupCase& c : cases) {
        // Written anew for every case, since some cases delete one of its files.
        putKim("kim", root);
        // Must be built before the file is deleted. A profile that was already incomplete at
        // loading would not be listed, and its lookup would end as an unknown id instead of a
        // missing file.
        CertListUser cache(*store, true);
        if (c.removeAfterLoad) {
            fs::remove(users(c.removeAfterLoad));
        }
        int status = -1;
        auto cert = cache.getCertificate(c.id, c.password, status, true);
        EXPECT_EQ(c.found, cert != nullptr) << c.what;
        EXPECT_EQ(c.status, status) << c.what;
    }

    // Without keys a certificate that went bad after loading is reported as invalid.
    put(root, "users", "plain.crt", pki().selfCert);
    CertListUser plain(*store, false);
    // The cache already knows plain, so the lookup must read the file again to notice the garbage.
    putText(root, "users", "plain.crt", "garbage");
    int status = -1;
    EXPECT_EQ(nullptr, plain.getCertificate("plain", "", status, true));
    EXPECT_EQ(C::certFileInvalid, status);
}

// Installs the library's own files into the store root and checks that they are usable: both guest
// profiles are listed, guest opens with an empty password and a matching key, and two root
// certificates load.
TEST_F(CacheTest, TheBuiltInGuestProfilesAndRootsLoad) {
    ASSERT_TRUE(StaticResources::installFiles(root));
    CertListUser cache(*store, true);
    EXPECT_EQ((std::vector<std::string>{"guest", "guest2"}), listed(cache));
    int status = -1;
    auto guest = cache.getCertificate("guest", "", status, true);
    ASSERT_TRUE(guest);
    EXPECT_TRUE(guest->verifyKey());
    CertificateRootStore roots;
    EXPECT_EQ(2, store->enumerateRootCertificates(roots));
}

// The list is read from the same cache after the removal, so the entry must leave memory as well
// as disk. A second removal therefore reports idNotFound, just as for an id that never existed.
TEST_F(CacheTest, RemovalTakesCertificateKeyAndPendingKey) {
    putKim("kim", root);
    putText(root, "users", "kim.tpk", "pending");
    putUser("ann", root);
    CertListUser cache(*store, true);
    EXPECT_EQ(C::idNotFound, cache.removeCert("nobody"));
    EXPECT_EQ(C::ok, cache.removeCert("kim"));
    EXPECT_FALSE(fs::exists(users("kim.crt")));
    EXPECT_FALSE(fs::exists(users("kim.key")));
    EXPECT_FALSE(fs::exists(users("kim.tpk")));
    EXPECT_EQ((std::vector<std::string>{"user1@example.com"}), listed(cache));
    EXPECT_EQ(C::idNotFound, cache.removeCert("kim"));
}

// A key that cannot be removed (here a directory in its place) must not leave the profile
// half removed: the certificate stays with it, and the caller hears about it.
TEST_F(CacheTest, KeyThatCannotBeRemovedLeavesTheProfileWhole) {
    put(root, "users", "kim.crt", pki().selfCert);
    // A directory that is not empty cannot be removed like a file, which makes deleting the key
    // fail. It still counts as a present key, so kim is listed.
    fs::create_directories(users("kim.key/inside"));
    CertListUser cache(*store, true);
    ASSERT_EQ((std::vector<std::string>{"kim"}), listed(cache));
    EXPECT_EQ(C::keyRemoveFailed, cache.removeCert("kim"));
    EXPECT_TRUE(fs::exists(users("kim.crt")));
    // The entry stays in the cache too, so the caller can try the removal again.
    EXPECT_EQ((std::vector<std::string>{"kim"}), listed(cache));
    EXPECT_TRUE(log->contains("removing key file (kim) from cert store"));
}

// Each bad name is tried both as the new and as the old name, because either one becomes part of a
// path.
TEST_F(CacheTest, RenameRefusesNamesThatLeaveTheDirectory) {
    putKim("kim", root);
    CertListUser cache(*store, true);
    const std::set<std::string> before = tree(root);
    // The string with the zero byte needs its explicit length of 3. Without it the literal would
    // end after the first letter, leaving the acceptable name a.
    const std::string bad[] = {"", ".", "..", "a/b", "../kim2", "a\\b", std::string("a\0b", 3), "tab\tname"};
    for (const std::string& name : bad) {
        EXPECT_EQ(C::failed, cache.renameCert("kim", name)) << name;
        EXPECT_EQ(C::failed, cache.renameCert(name, "kim2")) << name;
    }
    EXPECT_EQ(before, tree(root));
}

// Rename works on file base names, not on listed ids: gen holds the kim profile, and bare has no
// key and so is not listed at all, yet both can be renamed. Key and pending key move along when
// they exist.
TEST_F(CacheTest, RenameMovesTheProfileFiles) {
    putKim("gen", root);
    putText(root, "users", "gen.tpk", "pending");
    put(root, "users", "bare.crt", pki().userCert);
    CertListUser cache(*store, true);
    EXPECT_EQ(C::ok, cache.renameCert("gen", "host-1"));
    EXPECT_EQ(C::ok, cache.renameCert("bare", "bare2"));
    EXPECT_EQ((std::set<std::string>{"users", "devices", "roots", "users/host-1.crt", "users/host-1.key",
                                     "users/host-1.tpk", "users/bare2.crt"}),
              tree(root));
    EXPECT_EQ(C::failed, cache.renameCert("missing", "x"));
}

TEST_F(CacheTest, FailedKeyRenamePutsTheCertificateBack) {
    putKim("gen", root);
    // A file cannot be renamed onto a directory, so moving gen.key to host.key must fail while the
    // name host.crt is still free.
    fs::create_directories(users("host.key/inside"));
    CertListUser cache(*store, true);
    EXPECT_EQ(C::keyRenameFailed, cache.renameCert("gen", "host"));
    EXPECT_TRUE(fs::exists(users("gen.crt")));
    EXPECT_TRUE(fs::exists(users("gen.key")));
    // No certificate may stay behind under the new name, where it would be separated from its key.
    EXPECT_FALSE(fs::exists(users("host.crt")));
}

// Paths are looked up by base name. A missing key is an error only for a cache that requires keys;
// the other cache answers ok for nokey and returns an empty key path. A name that would leave the
// directory is refused as noFileName.
TEST_F(CacheTest, FileInfo) {
    putKim("kim", root);
    put(root, "users", "nokey.crt", pki().selfCert);
    CertListUser cache(*store, true);
    std::string key, crt;
    EXPECT_EQ(C::ok, cache.getFileInfo("kim", key, crt));
    EXPECT_EQ(users("kim.key"), key);
    EXPECT_EQ(users("kim.crt"), crt);
    EXPECT_EQ(C::keyMissing, cache.getFileInfo("nokey", key, crt));
    CertListUser plain(*store, false);
    EXPECT_EQ(C::certMissing, plain.getFileInfo("absent", key, crt));
    EXPECT_EQ(C::ok, plain.getFileInfo("nokey", key, crt));
    EXPECT_EQ("", key);
    EXPECT_EQ(C::noFileName, plain.getFileInfo("../kim", key, crt));
}

// Upper case letters sort before lower case ones by byte value, Z being 0x5A and a 0x61. Creating
// ann first rules out creation order as the reason for the result.
TEST_F(CacheTest, ListingIsByteWiseOrderedAndReplacesStaleContent) {
    // Self-signed profiles for Zed and ann, made by the library itself.
    CertListUser maker(*store, true);
    ASSERT_EQ(C::ok, maker.createSelfSignedKeyPair("", "ann", "pw", 0));
    ASSERT_EQ(C::ok, maker.createSelfSignedKeyPair("", "Zed", "pw", 0));
    CertListUser cache(*store, true);
    EXPECT_EQ((std::vector<std::string>{"Zed", "ann"}), listed(cache));
}

// Input and expected result of one encoding. The fields are std::string so that a name can contain
// a zero byte.
struct NameCase {
    std::string fileName;
    std::string id;
    std::string base;
};

// A given file name takes precedence over the id. Separators, control characters and the percent
// sign become % and two upper case hex digits, so 100% gives 100%25 and cannot be confused with an
// encoded name. In the names . and .. the last dot is encoded, while dots beside an encoded slash
// can stay. AUX is a reserved device name on Windows, so its first letter is encoded.
TEST(CertFileName, EncodesEverythingThatCouldLeaveTheDirectory) {
    const NameCase cases[] = {
        {"", "kim:1", "kim%3A1"},
        {"", "ann@example.com", "ann_at_example.com"},
        {"", "AUX.x", "%41UX.x"},
        {"", "../etc/passwd", "..%2Fetc%2Fpasswd"},
        {"", "..\\up", "..%5Cup"},
        {"", "..", ".%2E"},
        {"", ".", "%2E"},
        {"", std::string("nul\0/x", 6), "nul%00%2Fx"},
        {"", "ctl\x01\n\x1f", "ctl%01%0A%1F"},
        {"", "/abs", "%2Fabs"},
        {"", "100%", "100%25"},
        {"gen/../x", "ignored@id", "gen%2F..%2Fx"},
        {"", "", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(c.base, CertFileCache::toFileName(c.fileName, c.id)) << c.id;
    }
}

}  // namespace
}  // namespace telvo::test
