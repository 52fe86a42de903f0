// Profiles signed by the simulated portal: the saved files, the portal's refusals and malformed
// answers, and device registration with its generated host name.

#include <sys/stat.h>

#include "peers/portal/portal_suite.h"

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/http_client/profile_producer.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"

namespace telvo::test {
namespace {

// Differs from the key passphrase "key-pass", so that the log checks can tell which of the two
// would have leaked.
const char kPortalPassword[] = "portal-pass";

// Adds one check of a finished profile that the user and the device tests share; the folder
// argument, "users" or "devices", tells where to look. It runs the openssl command line tool, so
// the files are judged by a program other than the code that wrote them.
class ProfileTest : public PortalSuite {
protected:
    // The certificate verifies against the portal's CA, and the key (decrypted with the
    // password) belongs to it: the two moduli are the same.
    static void expectSignedProfile(const std::string& folder, const std::string& base, const std::string& password) {
        const std::string crt = home() + "/" + folder + "/" + base + ".crt";
        const std::string key = home() + "/" + folder + "/" + base + ".key";
        // Checks the signature up to the portal's own CA file. A self-signed certificate, or one
        // signed by another CA, would give a non-zero status.
        CommandResult verified = run(home(), "openssl verify -CAfile '" + portal_->caFile() + "' '" + crt + "'");
        EXPECT_EQ(0, verified.status) << verified.output;
        CommandResult certModulus = run(home(), "openssl x509 -noout -modulus -in '" + crt + "'");
        CommandResult keyModulus =
            run(home(), "openssl rsa -noout -modulus -passin pass:'" + password + "' -in '" + key + "'");
        // Comes before the comparison so that a passphrase that does not open the key shows up
        // with openssl's own message and not just as two different moduli.
        EXPECT_EQ(0, keyModulus.status) << keyModulus.output;
        EXPECT_EQ(certModulus.output, keyModulus.output);
        // The status is not checked, because in a pipe it would be that of grep. The text search
        // below fails by itself when the line is missing.
        CommandResult bits = run(home(), "openssl x509 -noout -text -in '" + crt + "' | grep 'Public-Key'");
        EXPECT_NE(std::string::npos, bits.output.find("(1024 bit)")) << bits.output;
        struct stat info {};
        ASSERT_EQ(0, ::stat(key.c_str(), &info));
        // The mask removes the file type bits from st_mode. What remains must be exactly 0600: the
        // private key may be read and written by its owner and by nobody else.
        EXPECT_EQ(0600u, info.st_mode & 0777);
    }
};

// The plain successful path from the call to the saved files. The key is made locally, the request
// for its certificate goes to the portal, and the answer is stored next to the key under a name
// derived from the address.
TEST_F(ProfileTest, ExistingUserGetsASignedProfile) {
    ScopedCapture log;
    PortalFacade portal(portal_->hostAndPort());
    // Starts at -1 so that the 0 expected below proves that the call set it on success.
    int ec = -1;
    std::string errorText;
    ASSERT_TRUE(portal.createClientProfileExistingUser("ann@example.org", "key-pass", kPortalPassword, ec, errorText))
        << errorText;
    EXPECT_EQ(0, ec);
    // Comparing the whole set also catches leftovers such as a temporary key file. The @ of the
    // address becomes _at_ in the file names.
    EXPECT_EQ((std::set<std::string>{"ann_at_example.org.crt", "ann_at_example.org.key"}), files("users"));
    expectSignedProfile("users", "ann_at_example.org", "key-pass");
    CertificateStore store(home());
    CertListUser users(store, true);
    int status = 0;
    // Reads the pair back through the store with the key passphrase, which shows that the client
    // itself can use what openssl has just accepted.
    EXPECT_NE(nullptr, users.getCertificate("ann@example.org", "key-pass", status, true)) << status;

    auto seen = portal_->requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("/service/register", seen[0].path);
    auto fields = formFields(seen[0].body);
    // The fields are compared by position, so their order is part of what this test fixes:
    // password, email, csr.
    ASSERT_EQ(3u, fields.size());
    EXPECT_EQ((std::pair<std::string, std::string>("password", kPortalPassword)), fields[0]);
    EXPECT_EQ((std::pair<std::string, std::string>("email", "ann@example.org")), fields[1]);
    EXPECT_EQ("csr", fields[2].first);
    // Position 0 means that the decoded value begins with the PEM header. The private key stays on
    // this side; what is sent is the signing request.
    EXPECT_EQ(0u, fields[2].second.find("-----BEGIN CERTIFICATE REQUEST-----"));
    // The logged form starts at email although the request starts with password, so the line is
    // put together without the secret field. It also proves that the capture works, which the
    // three negative checks below depend on.
    EXPECT_TRUE(log->contains("Submitting CSR: [email=ann%40example.org&csr="));
    EXPECT_FALSE(log->contains(kPortalPassword));
    EXPECT_FALSE(log->contains("key-pass"));
    EXPECT_FALSE(log->contains("PRIVATE KEY"));
}

// The invitation kind takes a single password, used both for the portal and to protect the key;
// hence the profile is opened with kPortalPassword here. The token is sent as an extra field right
// after the password, which makes four fields instead of three.
TEST_F(ProfileTest, InvitationTokenProfile) {
    ScopedCapture log;
    PortalFacade portal(portal_->hostAndPort());
    int ec = -1;
    std::string errorText;
    ASSERT_TRUE(portal.createClientProfile("bob@example.org", kPortalPassword, "tok-3141", ec, errorText)) << errorText;
    expectSignedProfile("users", "bob_at_example.org", kPortalPassword);
    auto seen = portal_->requests();
    ASSERT_EQ(1u, seen.size());
    auto fields = formFields(seen[0].body);
    ASSERT_EQ(4u, fields.size());
    EXPECT_EQ("password", fields[0].first);
    EXPECT_EQ((std::pair<std::string, std::string>("token", "tok-3141")), fields[1]);
    EXPECT_EQ("email", fields[2].first);
    EXPECT_EQ("csr", fields[3].first);
    // The token is kept out of the log like a password.
    EXPECT_FALSE(log->contains("tok-3141"));
    EXPECT_FALSE(log->contains(kPortalPassword));
}

// Every failure: the right code and text, and nothing of the attempt left in the store.
TEST_F(ProfileTest, FailuresLeaveNoFilesBehind) {
    struct Case {
        const char* name;
        const char* script;
        bool token;  // the invitation kind instead of the existing-user kind
        const char* portalPassword;
        // The code depends on the kind of call as well as on the answer: the portal's refusal
        // number 5 gives 2000009 for an existing user and 2000006 for an invitation. Rows of one
        // kind differ too, so the table states the code for each row.
        int ec;
        // The texts show how far the parsing got. "0\nOK\n" splits into two fields and is reported
        // as "expected 3 fields, got 2", while a lone "0" already fails as a missing header.
        // "0\nOK\nhello\n" has enough fields but no certificate, so the answer is quoted, its line
        // breaks written as \x0A.
        std::string errorText;
        size_t requests;
    } cases[] = {
        {"wrong portal password", "{}", false, "wrong", 2000009,
         "The server operation failed: Wrong e-mail address or password (error code 5)", 1},
        {"refused, token kind", R"({"/service/register": {"body": "5\nNo such invitation\n"}})", true, kPortalPassword, 2000006,
         "The server operation failed: No such invitation (error code 5)", 1},
        {"two lines only", R"({"/service/register": {"body": "0\nOK\n"}})", false, kPortalPassword, 2000009,
         "The signing server returned a malformed response (expected 3 fields, got 2)", 1},
        {"one line only", R"({"/service/register": {"body": "0"}})", false, kPortalPassword, 2000009,
         "The signing server returned a malformed response (missing header - only found 1 fields)", 1},
        {"no certificate", R"({"/service/register": {"body": "0\nOK\nhello\n"}})", false, kPortalPassword, 2000006,
         "The signing server returned a malformed response (missing certificate): [0\\x0AOK\\x0Ahello\\x0A]", 1},
        {"status 500", R"({"/service/register": {"status": 500, "body": "0\nOK\n"}})", false, kPortalPassword, 2000006,
         "Error submitting certificate request", 1},
        {"empty answer", R"({"/service/register": {"body": ""}})", false, kPortalPassword, 2000006, "Empty response from server.", 1},
        {"certificate unreadable",
         R"({"/service/register": {"body": "0\nOK\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}})",
         false, kPortalPassword, 2000007, "Could not save signed certificate (detailed error is 1)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portal_->script(c.script);
        // The log otherwise grows over the rows, and the count at the end of the loop is for one
        // row.
        portal_->clearRequests();
        PortalFacade portal(portal_->hostAndPort());
        int ec = -1;
        std::string errorText;
        // The two kinds differ in the key's passphrase: the invitation call has no argument for it
        // and uses the portal password.
        const bool ok =
            c.token ? portal.createClientProfile("ann@example.org", c.portalPassword, "tok", ec, errorText)
                    : portal.createClientProfileExistingUser("ann@example.org", "key-pass", c.portalPassword, ec,
                                                             errorText);
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.ec, ec);
        EXPECT_EQ(c.errorText, errorText);
        // Covers the key as well as the certificate. A key without its certificate would be of no
        // use and would lie in the way of the next attempt.
        EXPECT_TRUE(files("users").empty());
        // One request per row shows that a failed answer is not tried again.
        EXPECT_EQ(c.requests, portal_->requests().size());
    }
}

// A certificate the portal signed for another identity is refused as one that cannot be saved:
// nothing of the attempt is left, and that other identity's profile is untouched.
TEST_F(ProfileTest, CertificateForAnotherIdentityIsRefused) {
    // The folder is made by hand because the files are planted before the client has had a reason
    // to create it.
    fs::create_directories(home() + "/users");
    // Plain text instead of a real certificate is enough: the test compares bytes, and any write
    // to eve's files would change them.
    writeFile(home() + "/users/eve_at_example.org.crt", "eve's certificate");
    writeFile(home() + "/users/eve_at_example.org.key", "eve's key");
    // The portal signs the request made for ann but puts eve's address into the subject. A client
    // that named the files after the certificate would write over eve's profile.
    portal_->script(R"({"/service/register": {"subject": "/emailAddress=eve@example.org"}})");
    PortalFacade portal(portal_->hostAndPort());
    int ec = -1;
    std::string errorText;
    EXPECT_FALSE(portal.createClientProfileExistingUser("ann@example.org", "key-pass", kPortalPassword, ec, errorText));
    EXPECT_EQ(2000007, ec);
    // The detail number keeps this case apart from an unreadable certificate, which has the same
    // event code 2000007 but the detail 1.
    EXPECT_EQ("Could not save signed certificate (detailed error is 14)", errorText);
    EXPECT_EQ((std::set<std::string>{"eve_at_example.org.crt", "eve_at_example.org.key"}), files("users"));
    EXPECT_EQ("eve's certificate", readText(home() + "/users/eve_at_example.org.crt"));
    EXPECT_EQ("eve's key", readText(home() + "/users/eve_at_example.org.key"));
    EXPECT_EQ(1u, portal_->requests().size());
}

// The portal's text reaches the log and the error text with control bytes escaped, and the
// log gets a short excerpt of a long answer with its length.
TEST_F(ProfileTest, PortalTextIsLoggedEscapedAndShort) {
    struct Case {
        const char* script;
        const char* errorText;
        // In the first row the error text takes just the second line of the answer, with its
        // trailing \r written as \x0D. The log quotes across the line break, which appears as
        // \x0A, so the forged text cannot begin a log line of its own. The row of 300000 bytes
        // stays below the limit of 1048576 and fails in parsing, while those of 3000000 fail
        // during the transfer, with or without a length announced beforehand.
        const char* logged;
    } cases[] = {
        {R"({"/service/register": {"body": "7\nbad\u001b[2J\r\n2026-01-01 FAKE forged line\n"}})",
         "The server operation failed: bad\\x1B[2J\\x0D (error code 7)", "bad\\x1B[2J\\x0D\\x0A2026-01-01 FAKE"},
        {R"({"/service/register": {"size": 300000}})",
         "The signing server returned a malformed response (missing header - only found 1 fields)", "(300000 bytes)"},
        // Beyond the portal's answer limit: refused while it arrives, with its status.
        {R"({"/service/register": {"size": 3000000, "chunked": true}})", "Error submitting certificate request",
         "exceeds the size limit of 1048576 bytes (HTTP status 200)"},
        {R"({"/service/register": {"size": 3000000}})", "Error submitting certificate request",
         "exceeds the size limit of 1048576 bytes (HTTP status 200)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Made anew in each pass, so that a line logged for an earlier row cannot satisfy this
        // row's search.
        ScopedCapture log;
        portal_->script(c.script);
        PortalFacade portal(portal_->hostAndPort());
        int ec = -1;
        std::string errorText;
        EXPECT_FALSE(
            portal.createClientProfileExistingUser("ann@example.org", "key-pass", kPortalPassword, ec, errorText));
        EXPECT_EQ(c.errorText, errorText);
        EXPECT_TRUE(log->contains(c.logged));
        // Looks at every captured line and not just the one searched for: none may carry a raw
        // escape byte, and none may grow with the answer. An excerpt keeps a line under 2000
        // characters even for 300000 bytes.
        for (const std::string& line : log->lines()) {
            EXPECT_EQ(std::string::npos, line.find('\x1b'));
            EXPECT_LT(line.size(), 2000u);
        }
    }
}

TEST_F(ProfileTest, AddressThatCannotNameAFileIsRefusedBeforeAnyRequest) {
    for (const char* email : {"../evil@example.org", "a/b@example.org", "..", "tab\t@example.org"}) {
        SCOPED_TRACE(email);
        PortalFacade portal(portal_->hostAndPort());
        int ec = -1;
        std::string errorText;
        EXPECT_FALSE(portal.createClientProfileExistingUser(email, "key-pass", kPortalPassword, ec, errorText));
        // The same code that signup reports when the portal itself calls an address invalid, so
        // callers can treat both alike.
        EXPECT_EQ(2000051, ec);
        EXPECT_TRUE(files("users").empty());
    }
    // Checked once after the loop. The log was not cleared in between, so an empty one covers the
    // four addresses together.
    EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(ProfileTest, PasswordRequestIsRefusedWithoutHttps) {
    SchemeSetting scheme("http://");
    PortalFacade portal(portal_->hostAndPort());
    int ec = -1;
    std::string errorText;
    EXPECT_FALSE(portal.createClientProfileExistingUser("ann@example.org", "key-pass", kPortalPassword, ec, errorText));
    // The refusal comes out as the same code and text as a failed submission, such as the one with
    // status 500; the caller cannot tell the two apart by these values.
    EXPECT_EQ(2000006, ec);
    EXPECT_EQ("Error submitting certificate request", errorText);
    // No key may remain when the request was not sent.
    EXPECT_TRUE(files("users").empty());
    EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(ProfileTest, MissingDataDirectoryFailsBeforeAnyRequest) {
    TempDir blocker;
    // A regular file stands where a folder is needed, so creating "home" below it fails for every
    // user. Taking away write permission would not stop a test that runs as root.
    writeFile(blocker.file("file"), "not a directory");
    Environment::accessInstance(false)->setTelvoUserDataDir(blocker.file("file") + "/home");
    PortalFacade portal(portal_->hostAndPort());
    int ec = -1;
    std::string errorText;
    // The result is kept in a variable so that the data directory can be put back before any check
    // runs.
    const bool ok = portal.createClientProfileExistingUser("ann@example.org", "key-pass", kPortalPassword, ec, errorText);
    // The setting sits in an instance that outlives this test body; left as it is, later users of
    // it would find the blocked path.
    Environment::accessInstance(false)->setTelvoUserDataDir(home());
    EXPECT_FALSE(ok);
    EXPECT_EQ(2000004, ec);
    EXPECT_EQ("Could not access Telvo data directory", errorText);
    EXPECT_TRUE(portal_->requests().empty());
}

using DeviceTest = ProfileTest;

// Device registration takes its file name from the answer instead of the address: the portal
// chooses the host name, the client returns it through hostname and stores the pair under it in
// the devices folder.
TEST_F(DeviceTest, RegistrationStoresTheProfileUnderTheGeneratedHostName) {
    PortalFacade portal(portal_->hostAndPort());
    std::string hostname;
    int ec = -1;
    std::string errorText;
    ASSERT_TRUE(portal.createDevice("ann@example.org", "dev-key", kPortalPassword, "Garage camera", hostname, ec,
                                    errorText))
        << errorText;
    // An ASSERT, because the file names checked below are built from this value.
    ASSERT_EQ(0u, hostname.find("dev"));
    EXPECT_EQ((std::set<std::string>{hostname + ".crt", hostname + ".key"}), files("devices"));
    expectSignedProfile("devices", hostname, "dev-key");
    auto seen = portal_->requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("/service/device", seen[0].path);
    auto fields = formFields(seen[0].body);
    ASSERT_EQ(5u, fields.size());
    // The first field names the operation; the password, the address and the description follow,
    // and the request to be signed comes last.
    EXPECT_EQ((std::pair<std::string, std::string>("operation", "create_notoken")), fields[0]);
    EXPECT_EQ("password", fields[1].first);
    EXPECT_EQ((std::pair<std::string, std::string>("email", "ann@example.org")), fields[2]);
    EXPECT_EQ((std::pair<std::string, std::string>("description", "Garage camera")), fields[3]);
    EXPECT_EQ("csr", fields[4].first);
}

TEST_F(DeviceTest, HostNameThatCannotNameAFileIsRefused) {
    // Applied to the devices folder, the first name would lead to ann's files in the users folder;
    // the others hold a separator, a space or a percent sign, or are a bare "..".
    for (const char* name : {"../users/ann_at_example.org", "a/b", "..", "two words", "x.crt%2F"}) {
        SCOPED_TRACE(name);
        portal_->script(std::string(R"({"/service/device": {"hostname": ")") + name + "\"}}");
        PortalFacade portal(portal_->hostAndPort());
        std::string hostname = "untouched";
        int ec = -1;
        std::string errorText;
        EXPECT_FALSE(portal.createDevice("ann@example.org", "dev-key", kPortalPassword, "cam", hostname, ec, errorText));
        EXPECT_EQ(2000020, ec);
        // The refused name must not reach the caller either, who might use it as a file name.
        EXPECT_EQ("untouched", hostname);
        EXPECT_TRUE(files("devices").empty());
        // The users folder is checked too, since the first name of the list points there.
        EXPECT_TRUE(files("users").empty());
    }
}

TEST_F(DeviceTest, RefusalReportsDeviceRegistrationFailure) {
    PortalFacade portal(portal_->hostAndPort());
    std::string hostname;
    int ec = -1;
    std::string errorText;
    EXPECT_FALSE(portal.createDevice("ann@example.org", "dev-key", "wrong", "cam", hostname, ec, errorText));
    // The portal refuses in the same words as for a user profile, but the code is 2000020 and not
    // 2000009: for devices the code tells which operation failed, and the text tells why.
    EXPECT_EQ(2000020, ec);
    EXPECT_EQ("The server operation failed: Wrong e-mail address or password (error code 5)", errorText);
    EXPECT_TRUE(files("devices").empty());
}

TEST(RandomFilename, ThirtyTwoLowerCaseLetters) {
    std::set<std::string> seen;
    // Twenty names are enough to show a generator that restarts with the same state on each call.
    // With 26 to the power of 32 possible names, a chance repeat is practically ruled out, so the
    // exact count at the end does not make the test unsteady.
    for (int i = 0; i < 20; ++i) {
        std::string name;
        UserPasswordDeviceProfileProducer::generateRandomFilename(name);
        EXPECT_EQ(32u, name.size());
        EXPECT_EQ(std::string::npos, name.find_first_not_of("abcdefghijklmnopqrstuvwxyz")) << name;
        seen.insert(name);
    }
    EXPECT_EQ(20u, seen.size());
}

}  // namespace
}  // namespace telvo::test
