// The account, discovery, probe and skin installation pages through telvoFetchUrl and
// telvoSubmitPostData, against the simulated HTTPS portal: the default skin's portal host is
// pointed at it, and logins go to recording client peers instead of a basestation.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "integration/pages/fetched.h"
#include "peers/device/device_html_dd.h"
#include "peers/portal/portal_suite.h"
#include "support/callback_lines.h"
#include "telvo_client_api.h"
#include "unit/htmldd/driver_zip.h"
#include "unit/runtime/wait_for.h"
#include "unit/session/fake_client_peer.h"

namespace telvo::test {
namespace {

namespace fs = std::filesystem;

const char kPortalPassword[] = "portal-pass";  // the simulated portal's password of every account
const char kAnnLogin[] = "email=ann%40example.org&password=ann-secret";


bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened reads as an empty string, so callers can compare contents without
// asking first whether the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below the directory with its size and modification time, logs left out.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Keyed by path, so two snapshots compare equal whatever order the directory was walked in. A
    // directory that cannot be opened gives an empty map through the error code instead of an
    // exception.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        // Logs may be written while pages are served, so counting them would make an otherwise
        // unchanged home look changed.
        if (!it->is_regular_file() || contains(path, "/logs/") || contains(path, ".log")) continue;
        // A file of 120 bytes becomes "120@" followed by its write time in clock ticks. The time
        // reveals a rewrite that keeps the length.
        out[path] = std::to_string(it->file_size()) + "@" +
                    std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    }
    return out;
}

// Whether a log line of the module (as the line's prefix names it) holds the text.
bool loggedUnder(const std::string& module, const std::string& text) {
    // Held for the whole scan, because the log callback may add lines while this function reads
    // them.
    std::lock_guard<std::mutex> lock(callbackLinesMutex());
    for (const std::string& line : callbackLines()) {
        // For BROWSER the pattern finds "[BROWSER," as well as "[__BROWSER,". The module goes into
        // the expression unescaped, so it has to be a plain word. The cheaper text search comes
        // first, so the expression is only built for lines that hold the text.
        if (contains(line, text) && std::regex_search(line, std::regex("\\[_*" + module + ","))) {
            return true;
        }
    }
    return false;
}

// The portal, the peers and the session are static and shared by the tests. A test that changes
// something SetUp does not restore, such as the portal host in the skin, has to undo it itself.
class AccountPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new PortalWithHome();
        peers_ = new FakeClientPeers();
        const std::string home = world_->home.path();
        fs::create_directories(home + "/configuration");
        // No discovery broadcasts and no STUN server outside loopback; the probe of the portal
        // is reported as succeeded, except in the run that tests the probe's failures.
        writeFile(home + "/configuration/telvo_config.ini",
                  std::string("logSetting=*.all\ndisableLocalDiscovery=true\nstunServer=127.0.0.1:9\n") +
                      "disableReachabilityProbe=" + (probing() ? "false" : "true") + "\n");
        // The configuration file is written before this call, so that the settings are there when
        // the library starts on this home. The session opened below is needed for the first fetch.
        ASSERT_EQ(TELVO_OK, telvoStartup(home.c_str()));
        ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(&collectCallbackLine));
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
        // The skin is unpacked on first use; its portal host then names the simulated portal.
        ASSERT_EQ(TELVO_OK, fetch("telvo://self/show_template?name=about.tpt").status);
        const std::string basestation = home + "/skins/telvo/templates/basestation.txt";
        // Without this check writeFile could create the file at a path the unpacked skin does not
        // use, and the failure would only show later as an unreachable portal.
        ASSERT_TRUE(fs::exists(basestation));
        writeFile(basestation, world_->portal.hostAndPort() + "\n");
    }
    // Undone in the reverse order: the session closes before the library shuts down, and the peers
    // and the portal are deleted only once the library can no longer call on them.
    static void TearDownTestSuite() {
        telvoCloseSession(session_);
        telvoShutdown();
        delete peers_;
        delete world_;
    }
    // The session outlives each test, so a login left by the test before would still count. The
    // logout is a GET and therefore has to carry the session key.
    void SetUp() override {
        world_->reset();
        peers_->behave({});
        fetch("telvo://self/logout?session_key=" + key());
    }

    // Only the presence of the variable counts, even with an empty value. The suite setup and the
    // test of the failing probe both ask here, so the configuration and the decision to skip
    // agree.
    static bool probing() { return std::getenv("TELVO_ACCOUNT_PAGES_PROBING") != nullptr; }
    // The output variables start as null and zero, so a call that fails without setting them
    // passes defined values on to take, together with its status.
    static Fetched fetch(const std::string& url) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoFetchUrl(session_, url.c_str(), &document, &length, &mime);
        return take(status, document, length, mime);
    }
    // Sends the body exactly as given and adds no hidden fields. Tests use it directly to post a
    // form with a made-up magic session, or to reuse fields they fetched earlier.
    static Fetched post(const std::string& url, const std::string& body) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoSubmitPostData(session_, url.c_str(), body.data(), body.size(),
                                               "application/x-www-form-urlencoded", &document, &length, &mime);
        return take(status, document, length, mime);
    }
    // The hidden fields a form page hands out: the form token, and the page's magic session id
    // where it has one (the forms that keep what was typed), as the form posts them.
    static std::string formFields(const std::string& formUrl) {
        const Fetched form = fetch(formUrl);
        std::smatch id;
        std::smatch token;
        // A page without a token, such as an error page, gives an empty string, which submit
        // reports as a failure. The pattern expects the value attribute directly after the name.
        if (!std::regex_search(form.body, token, std::regex("name=\"_form_token\" value=\"([0-9a-f]+)\""))) return "";
        std::string fields = "_form_token=" + token[1].str();
        // The id is optional, so the result is either "_form_token=3fa9" or
        // "_form_token=3fa9&_session_id=abc". Hex digits and lower-case letters need no
        // percent-encoding in the body.
        if (std::regex_search(form.body, id, std::regex("name=\"_session_id\" value=\"([a-z]+)\""))) {
            fields += "&_session_id=" + id[1].str();
        }
        return fields;
    }
    // A POST as the library's own form at `formUrl` sends it to `action`.
    static Fetched submit(const std::string& formUrl, const std::string& action, const std::string& fields) {
        // The form page is loaded anew for each submission. EXPECT is used because the fatal
        // ASSERT macros do not compile in a function that returns a value; the post still goes
        // out, and the trace names the form that gave no token.
        const std::string hidden = formFields(formUrl);
        EXPECT_FALSE(hidden.empty()) << formUrl;
        return post(action, hidden + "&" + fields);
    }
    // The string is built from the reported length and not from a terminator. If the call fails
    // without setting the length, the key is empty and the failed EXPECT explains why later
    // requests are refused.
    static std::string key() {
        char buffer[128] = {0};
        size_t length = 0;
        EXPECT_EQ(TELVO_OK, telvoGetSessionToken(session_, buffer, sizeof buffer, &length));
        return std::string(buffer, length);
    }
    // Without a login discover_acl answers with the login form, so the heading tells the two
    // states apart. The plain discover page shows the same heading to everyone and could not be
    // used here.
    static bool loggedIn() {
        return contains(fetch("telvo://self/discover_acl").body, "Available local devices");
    }
    static std::string home() { return world_->home.path(); }
    // Empty means that no profile is stored; a portal-signed profile shows up as a .crt and a .key
    // file.
    static std::set<std::string> userFiles() { return filesIn(home() + "/users"); }
    static SimPortal& portal() { return world_->portal; }

    // Null until SetUpTestSuite fills them. They are static so that the static helpers above can
    // reach them without a test object.
    static inline PortalWithHome* world_ = nullptr;
    static inline FakeClientPeers* peers_ = nullptr;
    static inline telvo_opaque_handle* session_ = nullptr;
};

// ---- forms ----

TEST_F(AccountPages, Forms) {
    // Each row has three slots for required text. An empty string is found in any page, so rows
    // that need only two parts fill the last slot with "".
    struct Case {
        const char* url;
        const char* mustContain[3];
    } cases[] = {
        {"telvo://self/login/form", {"<h1>Log in</h1>", "action=\"telvo://self/login/execute\"", "name=\"_session_id\""}},
        {"telvo://self/install/form?token=t1&email=ann%40example.org",
         {"action=\"telvo://self/install/execute\"", "value=\"/install/form?_session_id=", "minlength=\"6\""}},
        {"telvo://self/invite/form?token=t1&email=ann%40example.org",
         {"action=\"telvo://self/install/execute\"", "value=\"/invite/form?_session_id=", "value=\"t1\""}},
        {"telvo://self/install/existing/form",
         {"action=\"telvo://self/install/execute\"", "value=\"telvo://self/install/existing/form\"", "minlength=\"6\""}},
        {"telvo://self/install/signup",
         {"action=\"telvo://self/install/signup/execute\"", "value=\"telvo://self/install/signup\"", "minlength=\"6\""}},
        // The error page of a missing parameter, in the order token, email.
        {"telvo://self/install/form", {"(2000002)", "token", ""}},
        {"telvo://self/install/form?token=t1", {"(2000002)", "email", ""}},
        {"telvo://self/invite/form?email=a%40b.org", {"(2000002)", "token", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Fetched f = fetch(c.url);
        // A missing parameter does not fail the call: the status stays TELVO_OK and the type
        // text/html, and only the number in the page tells of the error.
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("text/html", f.mime);
        for (const char* part : c.mustContain) EXPECT_TRUE(contains(f.body, part)) << part << "\n" << f.body;
    }
}

// The first fetch shows that no profile is offered yet, so the option found later must come from
// the profile created in between.
TEST_F(AccountPages, LoginFormOffersTheStoredProfiles) {
    EXPECT_FALSE(contains(fetch("telvo://self/login/form").body, "<option"));
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    const Fetched f = fetch("telvo://self/login/form");
    EXPECT_TRUE(contains(f.body, "<option value=\"ann@example.org\">ann@example.org</option>")) << f.body;
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

// ---- login and logout ----

TEST_F(AccountPages, LoginAnswers) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // The profile stays in place for all rows. {KEY} in the fields stands for the session key,
    // which is only known at run time.
    struct Case {
        const char* name;
        const char* fields;
        const char* start;     // how the answer begins
        const char* contains;  // and what it holds
        bool loggedIn;
    } cases[] = {
        {"no password", "email=ann%40example.org&callback=cb", "cb(", "\"event\" : 2000002", false},
        {"empty password", "email=ann%40example.org&password=&callback=cb", "cb(", "\"event\" : 2000064", false},
        {"wrong password", "email=ann%40example.org&password=wrong&callback=cb", "cb(", "\"event\" : 1000103", false},
        {"right password", "email=ann%40example.org&password=ann-secret&callback=app.done", "app.done(",
         "\"session_key\" : \"", true},
        // The application (it sends the key) gets JSONP without naming a callback.
        {"no callback, with the key", "email=ann%40example.org&password=ann-secret&session_key={KEY}", "(",
         "\"session_key\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts logged out, so the login state checked below is the result of this row
        // alone.
        fetch("telvo://self/logout?session_key=" + key());
        std::string fields = c.fields;
        const size_t at = fields.find("{KEY}");
        // The 5 is the length of the text {KEY}.
        if (at != std::string::npos) fields.replace(at, 5, key());
        const Fetched f = submit("telvo://self/login/form", "telvo://self/login/execute", fields);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("application/json", f.mime);
        // The callback has to open the answer at position 0 and the bracket has to close it, so
        // nothing may surround the script call. Without a callback name the answer starts with the
        // bare bracket.
        EXPECT_EQ(0u, f.body.find(c.start)) << f.body;
        EXPECT_EQ(')', f.body.back()) << f.body;
        EXPECT_TRUE(contains(f.body, c.contains)) << f.body;
        EXPECT_EQ(c.loggedIn, loggedIn());
        if (c.loggedIn) {
            // The answer must hand out the key of this very session, not just some value under
            // that name.
            EXPECT_TRUE(contains(f.body, key())) << f.body;
        }
    }
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

// No profile for ann exists here, so her password cannot be checked locally and the portal
// decides. The simulated portal accepts only kPortalPassword, which is why the first attempt fails
// and the second stores a signed profile.
TEST_F(AccountPages, LoginWithoutALocalProfileHasThePortalSignOne) {
    // A refused portal login leaves nothing behind.
    Fetched f = submit("telvo://self/login/form", "telvo://self/login/execute",
                       "email=ann%40example.org&password=wrong-pass&callback=cb");
    EXPECT_TRUE(contains(f.body, "\"error\"")) << f.body;
    EXPECT_TRUE(userFiles().empty());
    EXPECT_FALSE(loggedIn());
    f = submit("telvo://self/login/form", "telvo://self/login/execute",
               std::string("email=ann%40example.org&password=") + kPortalPassword + "&callback=cb");
    EXPECT_TRUE(contains(f.body, "\"session_key\" : \"" + key() + "\"")) << f.body;
    // The address becomes the file name with "@" written as "_at_", once for the certificate and
    // once for the key.
    EXPECT_EQ((std::set<std::string>{"ann_at_example.org.crt", "ann_at_example.org.key"}), userFiles());
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

TEST_F(AccountPages, LogoutRedirectsOnlyToOwnPages) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // The targets are encoded once for the query. In "%250a" only the outer layer is undone, so
    // the page receives the text "%0a", while "%0A" in the line feed row arrives as a real line
    // feed.
    struct Case {
        const char* name;
        const char* url;  // percent-encoded; empty: none
        bool redirects;
    } cases[] = {
        {"self page", "telvo%3A%2F%2Fself%2Fdiscover", true},
        {"device page", "telvo%3A%2F%2Fmydevice%2Fstatus", true},
        {"script", "javascript%3Aalert(document.cookie)", false},
        {"script behind own scheme text", "javascript%3A%2F%2Ftelvo%3A%2F%2Fself%2F%250aalert(1)", false},
        {"web page", "https%3A%2F%2Fevil.example%2F", false},
        {"scheme-relative", "%2F%2Fevil.example%2F", false},
        {"line feed", "telvo%3A%2F%2Fself%2Fx%0Aevil", false},
        {"none", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logging out ends the login, so each row logs in again. The ASSERT makes sure that the
        // logged-out state found later was brought about by the logout.
        Fetched f = submit("telvo://self/login/form", "telvo://self/login/execute", kAnnLogin);
        ASSERT_TRUE(loggedIn()) << f.body;
        // An empty target leaves the parameter out altogether, so the last row covers a logout
        // that asks for no redirect.
        const std::string query = *c.url ? std::string("&url=") + c.url : std::string();
        f = fetch("telvo://self/logout?session_key=" + key() + query);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("text/html", f.mime);
        EXPECT_FALSE(loggedIn());
        // Compared in both directions: own pages must produce the refresh and the other targets
        // must not.
        EXPECT_EQ(c.redirects, contains(f.body, "http-equiv=\"refresh\"")) << f.body;
        if (!c.redirects) {
            EXPECT_TRUE(contains(f.body, "You are logged out")) << f.body;
        }
        // Checked for each row, because a refused target must not appear in the page at all, not
        // even as text or as a link.
        EXPECT_FALSE(contains(f.body, "javascript:")) << f.body;
        EXPECT_FALSE(contains(f.body, "evil.example")) << f.body;
    }
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

// The login action logs under BROWSER, the login form and logout under DEFAULT.
TEST_F(AccountPages, LoginAndLogoutLogUnderTheirModules) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    const Fetched f = submit("telvo://self/login/form", "telvo://self/login/execute", kAnnLogin);
    ASSERT_TRUE(loggedIn()) << f.body;
    fetch("telvo://self/logout?session_key=" + key());
    EXPECT_FALSE(loggedIn());
    const auto limit = std::chrono::seconds(30);
    // A log line may reach the callback later than the page that caused it, so both lines are
    // polled for, each with up to 30 seconds.
    EXPECT_TRUE(telvo_test::waitFor([] { return loggedUnder("BROWSER", "Successfully logged in using profile ann@"); }, limit));
    EXPECT_TRUE(telvo_test::waitFor([] { return loggedUnder("DEFAULT", "User logged out, session gracefully ended"); }, limit));
    // This comes after the wait for the logout line under DEFAULT. Checked earlier, its absence
    // under BROWSER could merely mean that the line had not arrived yet.
    EXPECT_FALSE(loggedUnder("BROWSER", "User logged out"));
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

// ---- profile creation, sign-up and reset ----

TEST_F(AccountPages, CreateProfile) {
    // The password "12345" has five characters and the answer names the minimum of 6 as the
    // detail. script is JSON that overrides the portal's answer for a path, with "{}" overriding
    // nothing. The row that succeeds has to stay last, because the check after the loop expects
    // its login to be still in force.
    struct Case {
        const char* name;
        std::string fields;
        const char* script;
        const char* answer;
        bool created;
    } cases[] = {
        {"password too short", "email=ann%40example.org&password=12345", "{}", "\"detail\" : \"6\"", false},
        {"password missing", "email=ann%40example.org", "{}", "\"event\" : 2000002", false},
        {"portal refuses the login", "email=ann%40example.org&password=wrong-pass", "{}", "\"error\"", false},
        {"signing fails", std::string("email=ann%40example.org&password=") + kPortalPassword,
         R"({"/service/register": {"status": 500}})", "\"error\"", false},
        {"existing account", std::string("email=ann%40example.org&password=") + kPortalPassword, "{}",
         "\"profile_created\" : true", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left, so that the file check below speaks for this row only.
        // The script has to be set after the reset.
        world_->reset();
        portal().script(c.script);
        const Fetched f = submit("telvo://self/install/existing/form", "telvo://self/install/execute",
                                 c.fields + "&callback=done");
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("application/json", f.mime);
        EXPECT_EQ(0u, f.body.find("done(")) << f.body;
        EXPECT_TRUE(contains(f.body, c.answer)) << f.body;
        // A refused or failed creation must leave no half-made profile behind, whether it stopped
        // at the form's own checks, at the portal login or at the signing.
        EXPECT_EQ(c.created, !userFiles().empty());
    }
    // The new profile logged the session in.
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

TEST_F(AccountPages, Signup) {
    Fetched f = submit("telvo://self/install/signup", "telvo://self/install/signup/execute",
                       "email=bob%40example.org&password=bob-secret&callback=cb");
    EXPECT_EQ("application/json", f.mime);
    // Compared as a whole, line feeds and tab included, so any change in the layout of the answer
    // shows here.
    EXPECT_EQ("cb({\n\t\"signup\" : true\n})", f.body);
    auto seen = portal().requests();
    // Exactly one request: loading the form page for its token does not contact the portal.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("/service/signup", seen[0].path);
    // The magic session of the request goes along as the sign-up's session id.
    EXPECT_TRUE(std::regex_search(seen[0].body, std::regex("&sessionid=[a-z]{32}$"))) << seen[0].body;

    // The portal answers in lines. The second line of this scripted body, "In use", has to come
    // back as the detail of the error.
    portal().script(R"({"/service/signup": {"body": "3\nIn use\n"}})");
    f = submit("telvo://self/install/signup", "telvo://self/install/signup/execute",
               "email=bob%40example.org&password=bob-secret&callback=cb");
    EXPECT_TRUE(contains(f.body, "\"event\" : 2000052")) << f.body;
    EXPECT_TRUE(contains(f.body, "\"detail\" : \"In use\"")) << f.body;
}

// The profile is created once for all rows, and only the last row may remove it. If an earlier row
// deleted it, the later rows that expect it to be kept would fail too, so the accepting row has to
// stay at the end.
TEST_F(AccountPages, ResetKeepsTheProfileUntilThePortalAccepts) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // requests separates two kinds of refusal: an address that is missing or malformed is turned
    // down before the portal is asked (0), whereas a refusal by the portal itself costs one
    // request. A null email leaves the field out.
    struct Case {
        const char* name;
        const char* email;
        const char* script;
        const char* page;
        size_t requests;
        bool kept;
    } cases[] = {
        {"no address", nullptr, "{}", "(2000002)", 0, true},
        {"path as address", "..%2Fusers%2Fann_at_example.org", "{}", "(2000051)", 0, true},
        {"two addresses", "ann%40example.org%0Abob%40example.org", "{}", "(2000051)", 0, true},
        {"portal refuses", "ann%40example.org", R"({"/reset/": {"status": 500}})", "(2000009)", 1, true},
        {"portal accepts", "ann%40example.org", "{}", "Check your e-mail", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the count checked below would include the requests of the rows before.
        portal().clearRequests();
        portal().script(c.script);
        // "x=1" keeps the body well-formed while no email field is sent.
        const std::string fields = c.email ? std::string("email=") + c.email : std::string("x=1");
        const Fetched f = submit("telvo://self/install/signup", "telvo://self/reset", fields);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("text/html", f.mime);
        EXPECT_TRUE(contains(f.body, c.page)) << f.body;
        EXPECT_EQ(c.requests, portal().requests().size());
        EXPECT_EQ(c.kept, !userFiles().empty());
    }
}

// A failed portal request is reported as a missing internet access while the probe of the
// portal has not succeeded (here: never, the skin names a host under ".invalid"). Runs in a
// process of its own, started with TELVO_ACCOUNT_PAGES_PROBING set.
TEST_F(AccountPages, PortalFailureWithoutReachability) {
    // The probe is switched on or off in the configuration before the library starts, so one run
    // cannot cover both cases.
    if (!probing()) GTEST_SKIP() << "the reachability probe is disabled in this run (see test_account_pages_probing)";
    const std::string basestation = home() + "/skins/telvo/templates/basestation.txt";
    // The ending .invalid is reserved and never resolves, so neither the probe nor a portal
    // request can succeed.
    writeFile(basestation, "portal.unconfigured.invalid\n");
    const Fetched f = submit("telvo://self/install/existing/form", "telvo://self/install/execute",
                             "email=ann%40example.org&password=ann-secret&callback=cb");
    // This form names a callback and gets the event as JSON; the reset below names none and shows
    // the same number in a page.
    EXPECT_TRUE(contains(f.body, "\"event\" : 2000049")) << f.body;
    const Fetched reset = submit("telvo://self/install/signup", "telvo://self/reset", "email=ann%40example.org");
    EXPECT_TRUE(contains(reset.body, "(2000049)")) << reset.body;
    // The skin is shared by the suite, so the simulated portal has to be put back for the tests
    // that follow.
    writeFile(basestation, portal().hostAndPort() + "\n");
    EXPECT_TRUE(userFiles().empty());
}

// ---- the forms as a browser posts them: without a callback, answered with pages ----

// The link target of "Try again" on an error page (entities of the attribute undone).
std::string tryAgainLink(const std::string& page) {
    // Gives an empty string if the page has no such link. The caller looks for the form's address
    // at position 0, so a missing link fails there.
    std::smatch match;
    if (!std::regex_search(page, match, std::regex("<a href=\"([^\"]*)\">Try again</a>"))) return "";
    // A browser would undo the entities itself; here the link is passed straight to fetch, and a
    // leftover "&amp;" would spoil the parameter names behind it.
    return std::regex_replace(match[1].str(), std::regex("&amp;"), "&");
}

TEST_F(AccountPages, FormsPostedByABrowserEndOnPages) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // None of the rows sends a callback or the session key, which is why the answers are pages and
    // not JSON. retry and retried are null for rows that succeed.
    struct Case {
        const char* name;
        const char* form;
        const char* action;
        std::string fields;
        const char* page;   // what the answer page shows
        const char* retry;  // for an error page: the form "Try again" leads to, and what it shows there
        const char* retried;
        bool loggedIn;
    } cases[] = {
        {"login", "telvo://self/login/form", "telvo://self/login/execute", kAnnLogin,
         "You are logged in as ann@example.org", nullptr, nullptr, true},
        // No profile here: the portal signs one, and the login ends on the same page.
        {"login through the portal", "telvo://self/login/form", "telvo://self/login/execute",
         std::string("email=bob%40example.org&password=") + kPortalPassword, "You are logged in as bob@example.org",
         nullptr, nullptr, true},
        {"login returning to a page", "telvo://self/login/form?url=telvo%3A%2F%2Fself%2Fabout",
         "telvo://self/login/execute", std::string(kAnnLogin) + "&url=telvo%3A%2F%2Fself%2Fabout",
         "http-equiv=\"refresh\" content=\"0; url=telvo://self/about\"", nullptr, nullptr, true},
        {"login to a web page stays here", "telvo://self/login/form", "telvo://self/login/execute",
         std::string(kAnnLogin) + "&url=https%3A%2F%2Fevil.example%2F", "You are logged in as", nullptr, nullptr,
         true},
        {"wrong password", "telvo://self/login/form", "telvo://self/login/execute",
         "email=ann%40example.org&password=wrong", "(1000103)", "telvo://self/login/form?_session_id=",
         "<h1>Log in</h1>", false},
        {"missing password", "telvo://self/login/form", "telvo://self/login/execute", "email=ann%40example.org",
         "(2000002)", "telvo://self/login/form?_session_id=", "<h1>Log in</h1>", false},
        {"profile", "telvo://self/install/existing/form", "telvo://self/install/execute",
         std::string("email=bob%40example.org&password=") + kPortalPassword +
             "&prev_url=telvo%3A%2F%2Fself%2Finstall%2Fexisting%2Fform",
         "<h1>Profile created</h1>", nullptr, nullptr, true},
        {"profile, password too short", "telvo://self/install/existing/form", "telvo://self/install/execute",
         "email=bob%40example.org&password=12345&prev_url=telvo%3A%2F%2Fself%2Finstall%2Fexisting%2Fform",
         "(2000003)", "telvo://self/install/existing/form?_session_id=", "value=\"bob@example.org\"", false},
        {"invited profile, portal refuses", "telvo://self/invite/form?token=t1&email=bob%40example.org",
         "telvo://self/install/execute", "email=bob%40example.org&password=wrong-pass&token=t1&prev_url=%2Finvite%2Fform",
         "<div class=\"error\"", "telvo://self/invite/form?_session_id=", "value=\"t1\"", false},
        {"sign-up", "telvo://self/install/signup", "telvo://self/install/signup/execute",
         "email=carl%40example.org&password=carl-secret", "<h1>Check your e-mail</h1>", nullptr, nullptr, false},
        {"sign-up, empty address", "telvo://self/install/signup", "telvo://self/install/signup/execute",
         "email=&password=carl-secret", "(2000064)", "telvo://self/install/signup?_session_id=",
         "<h1>Create an account</h1>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_->reset();
        // ann's profile is made again after the reset, so the rows for ann log in locally, while
        // bob has none and depends on the portal.
        ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
        fetch("telvo://self/logout?session_key=" + key());
        const Fetched f = submit(c.form, c.action, c.fields);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("text/html", f.mime);
        EXPECT_EQ(0u, f.body.find("<!DOCTYPE html>")) << f.body;
        EXPECT_TRUE(contains(f.body, c.page)) << f.body;
        // The error must be rendered as a page; the JSON form of it must not leak into HTML.
        EXPECT_FALSE(contains(f.body, "\"error\" :")) << f.body;
        if (c.retry != nullptr) {
            const std::string link = tryAgainLink(f.body);
            // The link begins with the form's own address followed by the magic session id, whose
            // value differs each time, so only the beginning is compared.
            EXPECT_EQ(0u, link.find(c.retry)) << f.body;
            const Fetched again = fetch(link);
            EXPECT_TRUE(contains(again.body, c.retried)) << again.body;
        }
        // A created profile logs the session in as a login does, while a sign-up does not.
        EXPECT_EQ(c.loggedIn, loggedIn());
    }
    world_->reset();
}

TEST_F(AccountPages, PasswordResetIsAFormOfTheLoginPage) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // The failed login's text leads to the login form, not to the reset itself.
    const Fetched failed = submit("telvo://self/login/form", "telvo://self/login/execute",
                                  "email=ann%40example.org&password=wrong&callback=cb");
    // The link fills in the address, with "@" as %40, and jumps to the reset part of the login
    // page. The user still has to send that form before anything is reset.
    EXPECT_TRUE(contains(failed.body, "telvo://self/login/form?email=ann%40example.org#reset")) << failed.body;
    EXPECT_FALSE(contains(failed.body, "self/reset")) << failed.body;
    const Fetched form = fetch("telvo://self/login/form?email=ann%40example.org");
    EXPECT_TRUE(contains(form.body, "<form method=\"post\" action=\"telvo://self/reset\">")) << form.body;
    EXPECT_TRUE(contains(form.body, "id=\"reset-email\" name=\"email\" autocomplete=\"username\" value=\"ann@example.org\""))
        << form.body;
    // The token comes from the login page, because the reset is a second form on it.
    const Fetched f = submit("telvo://self/login/form?email=ann%40example.org", "telvo://self/reset",
                             "email=ann%40example.org");
    ASSERT_EQ(TELVO_OK, f.status);
    EXPECT_TRUE(contains(f.body, "<h1>Check your e-mail</h1>")) << f.body;
    // One request in the whole test: the wrong password was checked against the local profile and
    // did not reach the portal.
    ASSERT_EQ(1u, portal().requests().size());
    // The accepted reset has already removed the local profile, so no telvoRemoveProfile follows.
    EXPECT_TRUE(userFiles().empty());
}

TEST_F(AccountPages, HelpPageLogsOutWithAForm) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    submit("telvo://self/login/form", "telvo://self/login/execute", kAnnLogin);
    ASSERT_TRUE(loggedIn());
    const Fetched help = fetch("telvo://self/help");
    EXPECT_TRUE(contains(help.body, "<form method=\"post\" action=\"telvo://self/logout\">")) << help.body;
    EXPECT_FALSE(contains(help.body, "href=\"telvo://self/logout\"")) << help.body;
    // Pages that change nothing stay links.
    EXPECT_TRUE(contains(help.body, "<a href=\"telvo://self/about\">")) << help.body;
    // The help page carries the logout form and with it the token, so no session key is needed.
    // "x=1" only fills the fields that submit appends.
    const Fetched f = submit("telvo://self/help", "telvo://self/logout", "x=1");
    ASSERT_EQ(TELVO_OK, f.status);
    EXPECT_TRUE(contains(f.body, "You are logged out")) << f.body;
    EXPECT_FALSE(loggedIn());
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

// ---- guarded pages and hostile parameters ----

// Pages that change state answer a plain GET (what any page in the web view can make) with a
// refusal, and change nothing.
TEST_F(AccountPages, StateChangesNeedTheKeyOrOwnForm) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // Taken after the profile was created, so that it belongs to the expected state and any later
    // change in the home comes from the refused requests.
    const auto before = snapshot(home());
    // The parameters are those an accepted request would carry, so the refusal can only come from
    // the missing key. In the last row a wrong key counts no more than none.
    struct Case {
        const char* url;
        const char* answer;
    } cases[] = {
        {"telvo://self/login/execute?email=ann%40example.org&password=ann-secret&callback=cb", "\"event\" : 2000060"},
        {"telvo://self/install/execute?email=a%40b.org&password=portal-pass", "\"event\" : 2000060"},
        {"telvo://self/install/signup/execute?email=a%40b.org&password=secret1", "\"event\" : 2000060"},
        {"telvo://self/reset?email=guest%40example.org", "(2000060)"},
        {"telvo://self/install_skin?url=x&callback=cb", "\"event\" : 2000060"},
        {"telvo://self/login/execute?email=ann%40example.org&password=ann-secret&session_key=wrong",
         "\"event\" : 2000060"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Fetched f = fetch(c.url);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_TRUE(contains(f.body, c.answer)) << f.body;
        // Checked per row, since a request that is answered with a refusal could still have logged
        // the session in.
        EXPECT_FALSE(loggedIn());
    }
    // A POST that names no magic session of this library is no form of it either (a browser's
    // post: refused with the page).
    Fetched f = post("telvo://self/login/execute",
                     std::string(kAnnLogin) + "&_session_id=abcdefghijklmnopqrstuvwxyzabcdef");
    EXPECT_TRUE(contains(f.body, "(2000060)")) << f.body;
    EXPECT_FALSE(loggedIn());
    EXPECT_TRUE(portal().requests().empty());
    // Covers all rows and the POST above: no profile, skin or setting in the home may have been
    // added, removed or rewritten.
    EXPECT_EQ(before, snapshot(home()));
    // Logout by GET without the key leaves the session logged in.
    f = fetch("telvo://self/login/execute?" + std::string(kAnnLogin) + "&session_key=" + key());
    // The same GET works once it carries the right key, which shows that the refusals above were
    // due to the missing key and not to the method.
    ASSERT_TRUE(loggedIn()) << f.body;
    f = fetch("telvo://self/logout?url=telvo%3A%2F%2Fself%2Fhelp");
    EXPECT_TRUE(contains(f.body, "(2000060)")) << f.body;
    // The page answered with the refusal, and the login made just before must still stand.
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

// The form token belongs to its session: a form of this session posted on another is refused,
// and no number of form pages opened meanwhile (what the images of any page can request) keeps
// the user's open form from being sent.
TEST_F(AccountPages, AnOpenFormIsBoundToItsSessionAndOutlastsAFloodOfFormPages) {
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("ann@example.org", "ann-secret"));
    // Fetched once and kept for both posts below, as a page left open in a browser would keep its
    // fields.
    const std::string hidden = formFields("telvo://self/login/form");
    ASSERT_FALSE(hidden.empty());
    telvo_opaque_handle* other = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&other));
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    // The same body goes to both sessions, so the session is the only difference between the
    // refused and the accepted post.
    const std::string body = hidden + "&" + kAnnLogin;
    // Called directly, because the post helper is tied to the suite's own session.
    const int status = telvoSubmitPostData(other, "telvo://self/login/execute", body.data(), body.size(),
                                           "application/x-www-form-urlencoded", &document, &length, &mime);
    const Fetched elsewhere = take(status, document, length, mime);
    telvoCloseSession(other);
    // Posted as a browser posts the form: the answers are pages.
    EXPECT_TRUE(contains(elsewhere.body, "(2000060)")) << elsewhere.body;
    // This asks the suite's session: the post on the other one must not have logged it in either.
    EXPECT_FALSE(loggedIn());
    for (size_t i = 0; i < 1100; ++i) ASSERT_EQ(TELVO_OK, fetch("telvo://self/login/form").status) << i;
    // The token is now older than 1100 others. If newer forms pushed old tokens out, this post
    // would get the refusal page.
    const Fetched f = post("telvo://self/login/execute", body);
    ASSERT_EQ(TELVO_OK, f.status);
    EXPECT_TRUE(contains(f.body, "You are logged in as ann@example.org")) << f.body;
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("ann@example.org"));
}

TEST_F(AccountPages, HostileParametersAreRefusedOrEscaped) {
    const auto before = snapshot(home());
    // The rows that reach guarded pages carry the valid key, so what is refused or dropped is the
    // parameter itself and not the request.
    const std::string k = key();
    // Each row pairs what must appear with what must not. For the form fields these are the
    // escaped and the raw spelling of the same text: %3Ciframe%3E has to come back as
    // "&lt;iframe&gt;" and never as "<iframe". "1cb" is no callback name because it starts with a
    // digit.
    struct Case {
        std::string url;
        const char* mustContain;
        const char* mustNotContain;
    } cases[] = {
        // Callbacks that are no script names: the answer goes out without one.
        {"telvo://self/install_skin?url=x&callback=alert(1)%3Bcb&session_key=" + k, "({ \"status\": 0 })", "alert"},
        {"telvo://self/install_skin?url=x&callback=%3Cscript%3E&session_key=" + k, "({ \"status\": 0 })", "<script"},
        {"telvo://self/install_skin?url=x&callback=1cb&session_key=" + k, "({ \"status\": 0 })", "1cb"},
        {"telvo://self/login/execute?email=nobody&callback=x%0Ay&session_key=" + k, "({\n\t\"error\"", "x\ny"},
        // HTML in echoed fields is escaped.
        {"telvo://self/install/form?token=%22%3E%3Cscript%3Ex()%3C%2Fscript%3E&email=%3Cb%3E", "&quot;&gt;&lt;script",
         "<script>"},
        {"telvo://self/login/form?url=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "&quot;&gt;&lt;img", "<img src=x"},
        {"telvo://self/install/signup?email=%3Ciframe%3E", "&lt;iframe&gt;", "<iframe"},
        // A reset address that is no account address reaches neither the portal nor the store.
        {"telvo://self/reset?email=%3Cb%3Ea%40b.org&session_key=" + k, "(2000051)", "<b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Fetched f = fetch(c.url);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_TRUE(contains(f.body, c.mustContain)) << f.body;
        EXPECT_FALSE(contains(f.body, c.mustNotContain)) << f.body;
    }
    // None of the requests, the reset included, may have got as far as the portal.
    EXPECT_TRUE(portal().requests().empty());
    EXPECT_EQ(before, snapshot(home()));
}

// ---- skin installation, discovery, network probe ----

TEST_F(AccountPages, InstallSkin) {
    // Dots, underscores and "$" are allowed in a callback name: "a.b_%24c" is decoded to "a.b_$c"
    // and then used as it is. Without a name the answer keeps its brackets, because the request
    // carries the key.
    struct Case {
        std::string query;
        const char* body;
    } cases[] = {
        {"url=x&callback=cb", "cb({ \"status\": 0 })"},
        {"url=x", "({ \"status\": 0 })"},
        {"url=x&callback=a.b_%24c", "a.b_$c({ \"status\": 0 })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Fetched f = fetch("telvo://self/install_skin?" + c.query + "&session_key=" + key());
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("application/json", f.mime);
        EXPECT_EQ(c.body, f.body);
    }
    // The url parameter is missing here, and the error still has to go through the callback, or
    // the calling script would never hear of it.
    const Fetched missing = fetch("telvo://self/install_skin?session_key=" + key() + "&callback=cb");
    EXPECT_EQ("application/json", missing.mime);
    EXPECT_EQ(0u, missing.body.find("cb({")) << missing.body;
    EXPECT_TRUE(contains(missing.body, "\"event\" : 2000002")) << missing.body;
}

// The driver bundle of a device host, downloaded from http://<host>/html_dd: a real web server
// on a loopback address of its own (port 80 needs the right to bind it; without, the download
// rows are skipped). Refusals need no server.
TEST_F(AccountPages, InstallHtmlDd) {
    const int pid = static_cast<int>(::getpid());
    const std::string host = "127." + std::to_string(2 + (pid >> 16) % 250) + "." + std::to_string((pid >> 8) & 0xff) +
                             "." + std::to_string(pid & 0xff);
    TempDir served;
    std::unique_ptr<peers::DriverBundleServer> server;
    // If the address or port cannot be bound, the constructor throws and server stays null. The
    // test then goes on with the refusals and skips only the downloads.
    try {
        server = std::make_unique<peers::DriverBundleServer>(served.path(), host, 80);
    } catch (const std::runtime_error&) {
    }
    const std::string bundle = home() + "/html_dd/" + host;
    const auto before = snapshot(home());
    const std::string k = key();
    // Three outcomes are told apart: a missing parameter is answered with an error, a wrong or
    // empty key fails the call without an answer, and a host that is no plain host name gets
    // success false. A callback that is no script name is dropped, so that answer comes without
    // brackets.
    struct Refusal {
        std::string query;
        int status;
        const char* body;  // empty: no answer
    } refusals[] = {
        {"host=" + host, TELVO_OK, "\"event\" : 2000002"},
        {"session_key=" + k, TELVO_OK, "\"event\" : 2000002"},
        {"host=" + host + "&session_key=wrong", TELVO_FAILED, ""},
        {"host=" + host + "&session_key=", TELVO_FAILED, ""},
        {"host=..&session_key=" + k, TELVO_OK, "{ \"success\": false }"},
        {"host=..%2F..%2Fusers&session_key=" + k, TELVO_OK, "{ \"success\": false }"},
        {"host=a%2Fb&session_key=" + k, TELVO_OK, "{ \"success\": false }"},
        {"host=" + host + "%0Ax&session_key=" + k, TELVO_OK, "{ \"success\": false }"},
        {"host=" + host + "%3A80&session_key=" + k, TELVO_OK, "{ \"success\": false }"},
        {"host=%3Cb%3E&callback=cb&session_key=" + k, TELVO_OK, "cb({ \"success\": false })"},
        {"host=..&callback=alert(1)&session_key=" + k, TELVO_OK, "{ \"success\": false }"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.query);
        const Fetched f = fetch("telvo://self/install_html_dd?" + c.query);
        ASSERT_EQ(c.status, f.status);
        // A failed call has no document to look at.
        if (c.status != TELVO_OK) continue;
        // The JSON answers are short enough to compare whole; the error for a missing parameter is
        // only searched for its event number.
        if (contains(c.body, "success")) {
            EXPECT_EQ("application/json", f.mime);
            EXPECT_EQ(c.body, f.body);
        } else {
            EXPECT_TRUE(contains(f.body, c.body)) << f.body;
        }
    }
    EXPECT_EQ(before, snapshot(home()));
    // Not even the directory for bundles may appear while requests are refused.
    EXPECT_FALSE(fs::exists(home() + "/html_dd"));
    if (!server) GTEST_SKIP() << "cannot serve bundles on " << host << ":80";
    // Several refused rows named the real host, yet none of them may have contacted its server.
    EXPECT_EQ(0u, server->requests());

    const std::string url = "telvo://self/install_html_dd?host=" + host + "&session_key=" + k;
    // The failing downloads come before the good one, so the bundle directory is still empty while
    // they are checked.
    struct Download {
        const char* name;
        std::string members;  // of the served archive; empty: `raw` is served instead
        const char* raw;      // null: nothing is served
        const char* body;
    } downloads[] = {
        {"no bundle on the host", "", nullptr, "{ \"success\": false }"},
        {"no zip", "", "PK no zip", "{ \"success\": false }"},
        {"a member that leaves the bundle", htmlddtest::driverMembers("1") + "z.writestr('../../users/evil.key', 'x')",
         nullptr, "{ \"success\": false }"},
        {"a driver bundle", htmlddtest::driverMembers("2"), nullptr, "{ \"success\": true }"},
    };
    unsigned requests = 0;
    for (const Download& c : downloads) {
        SCOPED_TRACE(c.name);
        // Takes away the file of the row before, so the row without members and raw really serves
        // nothing.
        fs::remove(served.path() + "/html_dd");
        if (!c.members.empty()) htmlddtest::makeZip(served.path() + "/html_dd", c.members);
        if (c.raw != nullptr) writeFile(served.path() + "/html_dd", std::string(c.raw));
        const Fetched f = fetch(url);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("application/json", f.mime);
        EXPECT_EQ(c.body, f.body);
        // Each row has to cost exactly one request: a failed download is not retried, and none is
        // answered from an earlier one.
        EXPECT_EQ(++requests, server->requests());
        const bool ok = contains(c.body, "true");
        EXPECT_EQ(ok, fs::exists(bundle + "/telvo/utelvo_queries.xml"));
        // The good archive is built with "2" and the refused one before it with "1", so this text
        // shows which of them was unpacked. In the failing rows the file is missing and reads as
        // empty, which makes both sides false.
        EXPECT_EQ(ok, readFile(bundle + "/telvo/status.tpt") == "version 2");
    }
    // Seen from the bundle's directory, '../../users/evil.key' would land in the users directory
    // of the home, where profiles are stored. The snapshot covers the whole home, so the file
    // would be found wherever it went.
    for (const auto& entry : snapshot(home())) EXPECT_FALSE(contains(entry.first, "evil")) << entry.first;
    // Installed a moment ago: the installer's own policy skips the download, and says so.
    const Fetched again = fetch(url + "&callback=app.done");
    EXPECT_EQ("app.done({ \"success\": true })", again.body);
    // Unchanged since the loop, so the success just reported did not come from a new download.
    EXPECT_EQ(requests, server->requests());
    // The home is shared by the suite, and the refusal checks above expect no bundle directory at
    // the start.
    fs::remove_all(home() + "/html_dd");
}

TEST_F(AccountPages, Discovery) {
    Fetched f = fetch("telvo://self/discover");
    ASSERT_EQ(TELVO_OK, f.status);
    EXPECT_EQ("text/html", f.mime);
    EXPECT_TRUE(contains(f.body, "<h1>Available local devices</h1>")) << f.body;
    // Local discovery is switched off in the suite's configuration, so the list is empty whatever
    // devices the network has.
    EXPECT_TRUE(contains(f.body, "No devices were found")) << f.body;
    EXPECT_FALSE(contains(f.body, "Your home page")) << f.body;
    // A self path that names no page shows the discovery page.
    EXPECT_TRUE(contains(fetch("telvo://self/no_such_page").body, "Available local devices"));
    // The stored home page, in the request's scheme and escaped.
    f = fetch("telvo://self/set_home_page?url=dev7%2F%3Fa%3D1%26b%3D%22x%22&session_key=" + key());
    ASSERT_TRUE(fs::exists(home() + "/homepage.txt")) << f.body;
    f = fetch("telvo://self/discover");
    EXPECT_TRUE(contains(f.body, "Your home page: <a href=\"telvo://dev7/?a=1&amp;b=&quot;x&quot;\">")) << f.body;
    fs::remove(home() + "/homepage.txt");
    // The home page entry disappears with the file and without a restart, so the page has to look
    // at the file for each request.
    EXPECT_FALSE(contains(fetch("telvo://self/discover").body, "Your home page"));
    // Not logged in: the login form, which returns to the page.
    f = fetch("telvo://self/discover_acl");
    EXPECT_TRUE(contains(f.body, "<h1>Log in</h1>")) << f.body;
    // The hidden url field holds the path of the page asked for, so that the login can lead back
    // to it.
    EXPECT_TRUE(contains(f.body, "name=\"url\" value=\"/discover_acl\"")) << f.body;
}

// The STUN server does not answer (a loopback port nobody serves): the page still comes, within
// the analysis' time limit.
TEST_F(AccountPages, NetworkProbeWithoutStun) {
    const auto started = std::chrono::steady_clock::now();
    const Fetched f = fetch("telvo://self/probe");
    // Read right after the fetch, so the time covers the page alone and not the checks.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(TELVO_OK, f.status);
    EXPECT_EQ("text/html", f.mime);
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_TRUE(contains(f.body, "<pre>Active interfaces:\n")) << f.body;
    EXPECT_TRUE(contains(f.body, "127.0.0.1\n")) << f.body;
    EXPECT_TRUE(contains(f.body, "event=2000011")) << f.body;
    // The page also carries the report percent-encoded as a parameter: "Active interfaces:" and
    // its line feed become "Active%20interfaces%3A%0A".
    EXPECT_TRUE(contains(f.body, "results=Active%20interfaces%3A%0A")) << f.body;
    // Nothing answered: the page says so instead of a successful examination.
    EXPECT_TRUE(contains(f.body, "The STUN server did not answer")) << f.body;
    EXPECT_FALSE(contains(f.body, "examined with success")) << f.body;
}

}  // namespace
}  // namespace telvo::test
