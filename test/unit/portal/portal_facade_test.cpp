// Sign-up and password reset against the simulated portal.

#include "peers/portal/portal_suite.h"

#include "app/client/impl/http_client/portal_facade.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"

namespace telvo::test {

namespace {

using SignupTest = PortalSuite;

// signup reads the answer line by line: the first non-blank line must be a whole number within int
// range and picks the event code, the next one becomes the error text. Traced for "3\nIn use\n": 3
// gives 2000052 and the text "In use". Numbers without a code of their own, here 7 and -1, fall
// back to 2000025, while a first line that is no int gives 2000009.
TEST_F(SignupTest, PortalAnswersBecomeEventCodes) {
    struct Case {
        const char* name;
        const char* action;  // the portal's scripted answer
        bool ok;
        // The success rows hold -1 as a filler, because the loop compares the code only when ok is
        // false.
        int ec;
        // "untouched" is the value the loop puts in before the call, so a row that expects it
        // demands that signup leaves the text alone. An empty string demands the opposite: the
        // text is overwritten even though the answer has no second line.
        const char* errorText;
    } cases[] = {
        {"0 succeeds", R"({"body": "0\nWelcome\n"})", true, -1, "Welcome"},
        {"empty line dropped", R"({"body": "0\n\nWelcome"})", true, -1, "Welcome"},
        {"1 internal", R"({"body": "1\nBroken\n"})", false, 2000025, "Broken"},
        {"2 invalid address", R"({"body": "2\nInvalid e-mail address\n"})", false, 2000051, "Invalid e-mail address"},
        {"3 address in use", R"({"body": "3\nIn use\n"})", false, 2000052, "In use"},
        {"4 system", R"({"body": "4\nDown\n"})", false, 1000019, "Down"},
        {"5 system", R"({"body": "5\nMaintenance\n"})", false, 1000019, "Maintenance"},
        {"7 unexpected", R"({"body": "7\nOdd\n"})", false, 2000025, "Odd"},
        {"-1 unexpected", R"({"body": "-1\nOdd\n"})", false, 2000025, "Odd"},
        {"not a number", R"({"body": "zero\nOdd\n"})", false, 2000009, "untouched"},
        {"beyond int", R"({"body": "99999999999\nOdd\n"})", false, 2000009, "untouched"},
        {"status 500", R"({"status": 500, "body": "0\nWelcome\n"})", false, 2000025, "Empty response from server."},
        {"empty body", R"({"body": ""})", false, 2000025, "Empty response from server."},
        {"blank lines only", R"({"body": "\n\n"})", false, 2000025, "Empty response from server."},
        {"one line only", R"({"body": "3"})", false, 2000052, ""},
        {"one line success", R"({"body": "0\n"})", true, -1, ""},
        {"control bytes escaped", R"({"body": "1\nBad\u001b[2J\r"})", false, 2000025, "Bad\\x1B[2J\\x0D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wraps the row's action into an object keyed by path. The \n inside the raw strings is a
        // JSON escape, so it turns into a line break when the portal parses the script, not when
        // this file is compiled.
        portal_->script(std::string(R"({"/service/signup": )") + c.action + "}");
        int ec = -1;
        std::string errorText = "untouched";
        PortalFacade portal(portal_->hostAndPort());
        EXPECT_EQ(c.ok, portal.signup("ann@example.org", "pw", ec, errorText, ""));
        if (!c.ok) {
            EXPECT_EQ(c.ec, ec);
        }
        EXPECT_EQ(c.errorText, errorText);
    }
}

TEST_F(SignupTest, FieldsArePercentEncodedAndThePasswordIsNeverLogged) {
    ScopedCapture log;
    // Holds the characters that separate or stand for something in a form body (& = + @), a
    // two-byte UTF-8 letter and a space. Left raw, the & would end the password field early and
    // the + could be read as a space.
    const std::string password = "p&=+@\xC3\xA4 secret";
    int ec = 0;
    std::string errorText;
    PortalFacade portal(portal_->hostAndPort());
    // The last argument is the session id. This call gives one and the next call passes an empty
    // string, which must drop the whole sessionid field rather than send it without a value.
    ASSERT_TRUE(portal.signup("a+b&c=d@example.org", password, ec, errorText, "s id&1"));
    ASSERT_TRUE(portal.signup("ann@example.org", password, ec, errorText, ""));
    auto seen = portal_->requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/service/signup", seen[0].path);
    // Encoding works on bytes: the letter C3 A4 becomes %C3%A4. A space becomes %20 and not +, in
    // the session id as well, so "s id&1" arrives as s%20id%261.
    EXPECT_EQ("email=a%2Bb%26c%3Dd%40example.org&password=p%26%3D%2B%40%C3%A4%20secret&sessionid=s%20id%261",
              seen[0].body);
    EXPECT_EQ("email=ann%40example.org&password=p%26%3D%2B%40%C3%A4%20secret", seen[1].body);
    // Shows that the capture did receive the lines of these submissions. Without it the next check
    // would also pass on an empty log.
    EXPECT_TRUE(log->contains("Successfully submitted data to"));
    // "secret" is the tail of the password that percent-encoding leaves unchanged, so one search
    // finds the password in raw and in encoded form.
    EXPECT_FALSE(log->contains("secret"));
}

TEST_F(SignupTest, PasswordIsNotSentWithoutHttps) {
    TempDir plainState;
    SimPortal::Options options;
    options.plain = true;
    SimPortal plain(plainState.path(), options);
    // The client's scheme has to match the portal started with plain set, otherwise the reset
    // further down could not get through and the test would not tell a refusal from a failed
    // connection.
    SchemeSetting scheme("http://");
    ScopedCapture log;
    int ec = 0;
    std::string errorText;
    PortalFacade portal(plain.hostAndPort());
    EXPECT_FALSE(portal.signup("ann@example.org", "pw", ec, errorText, ""));
    EXPECT_EQ(2000025, ec);
    EXPECT_EQ("Empty response from server.", errorText);
    EXPECT_TRUE(log->contains("Refusing to send a password to the portal without https"));
    // A reset carries no password and may still go out.
    EXPECT_TRUE(portal.requestPasswordReset("ann@example.org"));
    // One request for two calls: the sign-up was stopped on the client's side before anything was
    // sent, and what arrived is the reset.
    auto seen = plain.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("/reset/", seen[0].path);
}

// A request that carries the password follows no redirect, not even one within the portal; a
// reset (no password) follows one within the portal only.
TEST_F(SignupTest, RedirectsOnlyWithinThePortalAndNeverWithThePassword) {
    SimPortal other(state_->path());  // the same name and CA on another port; requests land in the same log
    // Both entry points redirect to the same target, which answers with success. The different
    // outcomes below therefore come from the client's redirect rule and not from the script.
    portal_->script(R"({"/service/signup": {"redirect": ")" + portal_->url("/elsewhere") + R"("},)"
                    R"( "/reset/": {"redirect": ")" + portal_->url("/elsewhere") + R"("},)"
                    R"( "/elsewhere": {"body": "0\n"}})");
    int ec = 0;
    std::string errorText;
    PortalFacade portal(portal_->hostAndPort());
    EXPECT_FALSE(portal.signup("ann@example.org", "pw", ec, errorText, ""));
    // A followed redirect would have added a request for /elsewhere, so a count of one shows that
    // the client stopped at the redirect answer.
    EXPECT_EQ(1u, portal_->requests().size());
    EXPECT_TRUE(portal.requestPasswordReset("ann@example.org"));
    auto seen = portal_->requests();
    // Three in all: the sign-up from before, the reset, and the /elsewhere request that the reset
    // was redirected to.
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("/elsewhere", seen[2].path);

    portal_->clearRequests();
    // The target differs from the portal in its port alone, which is enough to count as outside
    // the portal.
    portal_->script(R"({"/reset/": {"redirect": ")" + other.url("/elsewhere") + R"("}})");
    EXPECT_FALSE(portal.requestPasswordReset("ann@example.org"));
    // Both portals write to one log, so a request that had reached the other one would make this
    // two.
    EXPECT_EQ(1u, portal_->requests().size());
}

// Adds helpers that create and look up a local profile, for tests of when a reset removes it. Both
// use the passphrase "key-pass", and they must agree on it, since hasProfile opens the protected
// key with it.
class ResetTest : public PortalSuite {
protected:
    // A local profile for the address (self-signed, key protected by "key-pass").
    static void makeProfile(const std::string& email) {
        CertificateStore store(home());
        // ASSERT_TRUE returns from this helper only, not from the calling test, and it needs the
        // void return type. The test goes on after a failure here.
        ASSERT_TRUE(store.initCertificateStore());
        CertListUser users(store, true);
        ASSERT_EQ(0, users.createSelfSignedKeyPair("", email, "key-pass", 1));
    }
    static bool hasProfile(const std::string& email) {
        // Builds a new store and user list on each call, so the answer does not come from objects
        // made before the reset.
        CertificateStore store(home());
        CertListUser users(store, true);
        int status = 0;
        return users.getCertificate(email, "key-pass", status, true) != nullptr;
    }
};

TEST_F(ResetTest, ProfileIsKeptUnlessThePortalAccepted) {
    struct Case {
        const char* name;
        const char* script;
        bool accepted;
    } cases[] = {
        {"refused with 500", R"({"/reset/": {"status": 500, "body": "error"}})", false},
        {"refused with 404", R"({"/reset/": {"status": 404, "body": ""}})", false},
        {"redirected away", R"({"/reset/": {"redirect": "ftp://127.0.0.1/"}})", false},
        {"accepted", "{}", true},
    };
    // The accepted row stands last because it removes the profile. The makeProfile call in each
    // pass makes sure that there is a profile to lose, whatever the row before did.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeProfile("ann@example.org");
        portal_->script(c.script);
        PortalFacade portal(portal_->hostAndPort());
        EXPECT_EQ(c.accepted, portal.requestPasswordReset("ann@example.org"));
        // The expected value is the inverse of acceptance: a profile remains exactly when the
        // portal did not accept the reset.
        EXPECT_EQ(!c.accepted, hasProfile("ann@example.org"));
    }
    // The log is not cleared between rows, so the last entry belongs to the accepted reset.
    auto seen = portal_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("email=ann%40example.org", seen.back().body);
}

TEST_F(ResetTest, ProfileIsKeptWhenThePortalCannotBeReached) {
    makeProfile("ann@example.org");
    // A certificate for another host: the TLS handshake fails.
    SimPortal::Options options;
    // The client below connects to portal.localhost, while this portal's certificate names
    // other.localhost. Sharing the state directory keeps the CA the same, so the name is what does
    // not match.
    options.host = "other.localhost";
    SimPortal other(state_->path(), options);
    PortalFacade portal("portal.localhost:" + std::to_string(other.port()));
    EXPECT_FALSE(portal.requestPasswordReset("ann@example.org"));
    EXPECT_TRUE(hasProfile("ann@example.org"));
}

// A reset that the portal accepts succeeds even when there is no local profile to remove. Seen
// from the users folder, the path-like address leads back to ann's files, so the check after the
// two calls would fail if the address were used as a file name unchecked.
TEST_F(ResetTest, OnlyTheProfileOfThatIdIsRemoved) {
    makeProfile("ann@example.org");
    makeProfile("bob@example.org");
    PortalFacade portal(portal_->hostAndPort());
    // An address that would name ann's files as a path is no id of the store.
    EXPECT_TRUE(portal.requestPasswordReset("../users/ann_at_example.org"));
    EXPECT_TRUE(portal.requestPasswordReset("nobody@example.org"));
    EXPECT_TRUE(hasProfile("ann@example.org"));
    EXPECT_TRUE(portal.requestPasswordReset("ann@example.org"));
    EXPECT_FALSE(hasProfile("ann@example.org"));
    // Bob's profile lies in the same folder and must outlast the removal of ann's.
    EXPECT_TRUE(hasProfile("bob@example.org"));
}

}  // namespace
}  // namespace telvo::test
