// telvoCreateProfile, telvoSignup and telvoResetAccountPassword against the simulated portal:
// the library is started on a home directory whose CA bundle trusts the portal's test CA, and
// the portal's address is given through the options.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peers/portal/portal_suite.h"
#include "support/callback_lines.h"
#include "telvo_client_api.h"
#include "unit/runtime/wait_for.h"

namespace telvo::test {
namespace {

namespace fs = std::filesystem;

// Login that the profile tests succeed with; the same text is then searched for in the log, so it
// must not turn up there for other reasons.
const char kPortalPassword[] = "portal-pass";

// Before start-up (first in this process): status 3.
TEST(AccountsBeforeStartup, AnswerNotStarted) {
    // All arguments are well formed, so the missing start-up is what these statuses answer for.
    EXPECT_EQ(TELVO_NOT_STARTED, telvoSignup("ann@example.org", "pw"));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoCreateProfile("ann@example.org", "pw"));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoResetAccountPassword("ann@example.org"));
}

// One library start and one portal serve the whole suite. The tests count portal requests from
// zero and expect an empty users directory, so they depend on SetUp resetting the world before
// each of them.
class AccountsApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new PortalWithHome();
        home_ = &world_->home;
        portal_ = &world_->portal;
        // The configuration has to be in place before telvoStartup is given the home directory.
        // Its log setting matters too: expectNoLogLineWith waits for an exit line and fails if
        // logging is off.
        fs::create_directories(home_->path() + "/configuration");
        writeFile(home_->path() + "/configuration/telvo_config.ini", "logSetting=*.all\n");
        ASSERT_EQ(TELVO_OK, telvoStartup(home_->path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(&collectCallbackLine));
        ASSERT_EQ(TELVO_OK, telvoSetOption("urlPortalHostName", "portal"));
        // The portal's port is known only at run time, so a port of 40123, say, gives
        // "localhost:40123".
        const std::string domain = "localhost:" + std::to_string(portal_->port());
        ASSERT_EQ(TELVO_OK, telvoSetOption("urlPortalDomain", domain.c_str()));
    }
    static void TearDownTestSuite() {
        // The library works in the home directory and talks to the portal, both held by world_, so
        // it is shut down before they are deleted.
        telvoShutdown();
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override { world_->reset(); }
    // Every log line of the calls so far has arrived once the last call's exit line has.
    void expectNoLogLineWith(const std::string& secret, const std::string& lastFunction) {
        // Finding the exit line also proves that logging works; with a silent log the check for
        // the secret would pass for nothing.
        EXPECT_TRUE(telvo_test::waitFor([&] { return linesContaining("Exiting " + lastFunction) > 0; }));
        EXPECT_EQ(0u, linesContaining(secret));
    }
    static std::set<std::string> userFiles() { return filesIn(home_->path() + "/users"); }

    // Static because SetUpTestSuite has no fixture object. world_ owns the other two, which point
    // into it and are not deleted themselves.
    static inline PortalWithHome* world_ = nullptr;
    static inline TempDir* home_ = nullptr;
    static inline SimPortal* portal_ = nullptr;
};

TEST_F(AccountsApi, MissingArgumentsAreIllegal) {
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSignup(nullptr, "pw"));
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoCreateProfile("ann@example.org", nullptr));
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoResetAccountPassword(nullptr));
    // The refusal comes before anything is sent.
    EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(AccountsApi, SignupStatuses) {
    // The bodies are raw strings, so \n reaches the portal as a JSON escape. The number on the
    // first line of an answer decides the status: 3 is an address in use, 2 an invalid one, 1 and
    // 4 plain failures. A first line that is no number counts as a failed login, and HTTP status
    // 500 wins over a body that says 0.
    struct Case {
        const char* name;
        const char* action;
        int status;
    } cases[] = {
        {"accepted", "{}", TELVO_OK},
        {"address in use", R"({"body": "3\nIn use\n"})", TELVO_EMAIL_IN_USE},
        {"invalid address", R"({"body": "2\nInvalid\n"})", TELVO_EMAIL_INVALID},
        {"portal error", R"({"body": "1\nBroken\n"})", TELVO_FAILED},
        {"portal down", R"({"body": "4\nDown\n"})", TELVO_FAILED},
        {"malformed code", R"({"body": "zero\nx\n"})", TELVO_PORTAL_LOGIN_FAILED},
        {"status 500", R"({"status": 500, "body": "0\n"})", TELVO_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An action of {} scripts nothing special, and the portal accepts.
        portal_->script(std::string(R"({"/service/signup": )") + c.action + "}");
        EXPECT_EQ(c.status, telvoSignup("ann@example.org", "signup-secret"));
    }
    // One request per case, seven in all: a failed signup is not retried.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), portal_->requests().size());
    expectNoLogLineWith("signup-secret", "telvoSignup");
}

TEST_F(AccountsApi, CreateProfileStoresAPortalSignedProfile) {
    ASSERT_EQ(TELVO_OK, telvoCreateProfile("ann@example.org", kPortalPassword));
    EXPECT_EQ((std::set<std::string>{"ann_at_example.org.crt", "ann_at_example.org.key"}), userFiles());
    const std::string crt = home_->path() + "/users/ann_at_example.org.crt";
    // Checks the chain up to the portal's test CA, not just that a file was written.
    CommandResult verified = run(home_->path(), "openssl verify -CAfile '" + portal_->caFile() + "' '" + crt + "'");
    EXPECT_EQ(0, verified.status) << verified.output;
    struct stat info {};
    ASSERT_EQ(0, ::stat((home_->path() + "/users/ann_at_example.org.key").c_str(), &info));
    // The private key is for its owner alone; the mask drops the file type bits from st_mode.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    expectNoLogLineWith(kPortalPassword, "telvoCreateProfile");
}

TEST_F(AccountsApi, CreateProfileFailureStatuses) {
    // Each row breaks a different step. In the third the certificate has proper boundary lines but
    // no usable content, so only saving fails; in the last the address would lead out of the users
    // directory.
    struct Case {
        const char* name;
        const char* email;
        const char* password;
        const char* script;
        int status;
    } cases[] = {
        {"portal refuses the login", "ann@example.org", "wrong", "{}", TELVO_PORTAL_LOGIN_FAILED},
        {"signing fails", "ann@example.org", kPortalPassword, R"({"/service/register": {"status": 500}})",
         TELVO_CERT_SIGNING_FAILED},
        {"certificate unusable", "ann@example.org", kPortalPassword,
         R"({"/service/register": {"body": "0\nOK\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}})",
         TELVO_CERT_SAVING_FAILED},
        {"address cannot name a profile", "../ann@example.org", kPortalPassword, "{}", TELVO_EMAIL_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portal_->script(c.script);
        EXPECT_EQ(c.status, telvoCreateProfile(c.email, c.password));
        // Whichever step fails, neither key nor certificate is left behind.
        EXPECT_TRUE(userFiles().empty());
    }
}

TEST_F(AccountsApi, ResetKeepsTheProfileUntilThePortalAccepted) {
    ASSERT_EQ(TELVO_OK, telvoCreateProfile("ann@example.org", kPortalPassword));
    portal_->script(R"({"/reset/": {"status": 500}})");
    EXPECT_EQ(TELVO_FAILED, telvoResetAccountPassword("ann@example.org"));
    // The certificate and the key are both still there.
    EXPECT_EQ(2u, userFiles().size());

    portal_->script("{}");
    EXPECT_EQ(TELVO_OK, telvoResetAccountPassword("ann@example.org"));
    EXPECT_TRUE(userFiles().empty());
    // No local profile: still accepted.
    EXPECT_EQ(TELVO_OK, telvoResetAccountPassword("bob@example.org"));
    auto seen = portal_->requests();
    // One request for the new profile and three for the resets, so index 3 is the one for bob.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("/reset/", seen[3].path);
    EXPECT_EQ("email=bob%40example.org", seen[3].body);
}

}  // namespace
}  // namespace telvo::test
