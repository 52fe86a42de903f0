// The library's live pages in a real browser. Headless Chromium, driven over the DevTools
// protocol, loads every telvo:// page through a small front that answers as an application's web
// view scheme handler does (telvoFetchUrl, telvoSubmitPostData), beside the simulated HTTPS
// portal, a simulated basestation and a remote device whose driver and answers are hostile. Every
// page must end as a readable HTML page without a script or loading error; nothing a hostile link
// or the hostile device sends may run script: a script would call the page's binding "pwned", set
// the document's title to PWNED or add an entry to the history. Screenshots of the pages stay in
// the build's pages-screenshots folder for a look.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "util/http_utils.h"
#include "base/html_escape.h"
#include "integration/pages/cdp_browser.h"
#include "integration/pages/scheme_front.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_html_dd.h"
#include "peers/portal/sim_portal_process.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "support/scripted_device.h"
#include "support/shell.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"
#include "util/base64.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using pagestest::CdpBrowser;
using pagestest::SchemeFront;

constexpr const char* kDeviceId = "127.0.0.1";
constexpr const char* kProfilePassword = "profile-secret";
constexpr const char* kPortalPassword = "portal-pass";
constexpr auto kLoadLimit = std::chrono::seconds(90);

// What a script would do, were any of it run: call the binding, rename the page, add history.
const std::string kScript = "pwned(location.href);document.title='PWNED';history.pushState(null,'','#pwned')";
const std::string kMarkup = "<img src=x onerror=\"" + kScript + "\">";

std::string jsonString(const std::string& text) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, Json::Value(text));
}

// The hostile device's driver: a query whose description is markup, a query whose answer is
// markup, and the same answer as JSON. No templates of its own: the library's pages show it all.
std::string hostileQueries() {
    return "<utelvo_queries>"
           "<query id=\"301\" name=\"note\" description=\"" + htmlEscape(kMarkup) + "\">"
           "<request><parameter name=\"text\" type=\"raw\"/></request>"
           "<response><parameter name=\"text\" type=\"raw\"/></response></query>"
           "<query id=\"302\" name=\"note.json\" description=\"The note as JSON\"><request/>"
           "<response format=\"json\"><parameter name=\"text\" type=\"raw\"/></response></query>"
           "</utelvo_queries>";
}

std::string hostileAnswers() {
    const std::string text = jsonString("<script>" + kScript + "</script>" + kMarkup);
    return "note {\"text\": " + text + "}\nnote.json {\"text\": " + text + "}\n";
}

void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

// One page as the browser shows it.
struct Visit {
    std::string url;
    std::string contentType;
    std::string title;
    std::string h1;
    size_t textLength = 0;
    int historyLength = 0;
    std::vector<std::string> errors;  // script exceptions, error-level console and log entries
    std::vector<std::string> calls;   // calls of the binding "pwned"
};

class LivePages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (CdpBrowser::executable().empty()) return;
        world_ = new World();
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (world_ == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    }

    // The library, its peers, the front and the browser, for the whole suite.
    struct World {
        test::TempDir dir;
        std::string home = dir / "home";
        std::string screenshots;
        test::SimPortal portal{dir / "portal"};
        std::unique_ptr<test::HandshakePki> pki;
        std::unique_ptr<peers::DriverBundleServer> driverServer;
        std::unique_ptr<test::ScriptedDevice> device;
        std::unique_ptr<peers::BasestationRelay> relay;
        std::unique_ptr<peers::UdpPeerLoop> basestation;
        telvo_opaque_handle* session = nullptr;
        std::unique_ptr<SchemeFront> front;
        std::unique_ptr<CdpBrowser> browser;

        World() {
            const char* binary = std::getenv("TELVO_BINARY_DIR");
            screenshots = std::string(binary != nullptr ? binary : dir.path().c_str()) + "/pages-screenshots";
            fs::create_directories(screenshots);
            // The hostile device: its driver is served on loopback, and it announces where.
            fs::create_directories(dir / "pki");
            pki = std::make_unique<test::HandshakePki>(dir / "pki", kDeviceId);
            const std::string driver = dir / "driver";
            test::writeText(driver + "/telvo/utelvo_queries.xml", hostileQueries());
            test::writeText(driver + "/manifest.json", "{\"manifest_version\": 2, \"require_session_key\": false}");
            fs::create_directories(dir / "www");
            if (testsupport::run("cd '" + driver + "' && python3 -m zipfile -c '" + (dir / "www/html_dd") +
                                 "' telvo manifest.json") != 0) {
                throw std::runtime_error("could not zip the driver");
            }
            driverServer = std::make_unique<peers::DriverBundleServer>(dir / "www", "127.0.0.1", 0);
            std::string error;
            auto options = peers::DeviceOptions::parse(
                {"--cert=" + pki->deviceCert, "--key=" + pki->deviceKey, "--roots=" + pki->caCert,
                 "--gateway=127.0.0.1:9", "--announce-version=1",
                 "--announce-url=http://127.0.0.1:" + std::to_string(driverServer->port()) + "/html_dd"},
                error);
            if (!options) throw std::runtime_error(error);
            device = std::make_unique<test::ScriptedDevice>(*options, hostileQueries(), hostileAnswers());
            relay = std::make_unique<peers::BasestationRelay>(
                std::map<std::string, peers::UdpEndpoint>{
                    {kDeviceId, peers::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), device->loop.port())}});
            basestation = std::make_unique<peers::UdpPeerLoop>(
                "127.0.0.1", 0, [this](const peers::Bytes& b, const peers::UdpEndpoint& from) { return relay->handle(b, from); });
            basestation->start();

            // The library: a stored profile the device accepts, the portal's CA trusted, nothing
            // sent beyond loopback (no discovery, no STUN server that answers).
            test::writeUserProfile(*pki, home, kProfilePassword);
            // The portal's CA: for its HTTPS server, and as a root of the profiles it signs.
            fs::copy_file(portal.caFile(), home + "/roots/cacert.pem");
            fs::copy_file(portal.caFile(), home + "/roots/portal.crt");
            test::writeText(home + "/configuration/telvo_config.ini",
                            "controllerUDPPorts=" + std::to_string(basestation->port()) +
                                "\ndisableLocalDiscovery=true\ndisableWebsocketHandshake=true\nstunServer=127.0.0.1:9\n"
                                "stunServerDNS=127.0.0.1\ndisableReachabilityProbe=true\n"
                                "timeoutRemoteMicroComplete=1000\ntimeoutRemoteMicroXmit=200\n" +
                                (std::getenv("TELVO_TEST_LOG") != nullptr ? "logSetting=*.all\n" : ""));
            if (telvoStartup(home.c_str()) != TELVO_OK) throw std::runtime_error("start-up failed");
            if (std::getenv("TELVO_TEST_LOG") != nullptr) telvoRegisterLogCallback(&printLine);
            test::resolveOnlyLiterals();
            if (telvoOpenSessionBare(&session) != TELVO_OK) throw std::runtime_error("no session");
            // The skin is unpacked on first use; its portal host then names the simulated portal.
            char* document = nullptr;
            size_t length = 0;
            char* mime = nullptr;
            telvoFetchUrl(session, "telvo://self/about", &document, &length, &mime);
            telvoFree(document);
            telvoFree(mime);
            test::writeText(home + "/skins/telvo/templates/basestation.txt", portal.hostAndPort() + "\n");

            front = std::make_unique<SchemeFront>(session);
            browser = std::make_unique<CdpBrowser>(CdpBrowser::executable(), dir / "browser");
            browser->call("Page.enable");
            browser->call("Runtime.enable");
            browser->call("Log.enable");
            Json::Value binding(Json::objectValue);
            binding["name"] = "pwned";
            browser->call("Runtime.addBinding", binding);
        }
        ~World() {
            browser.reset();
            front.reset();
            if (session != nullptr) telvoCloseSession(session);
            telvoShutdown();
            basestation->stop();
            device.reset();
        }
    };

    static CdpBrowser& browser() { return *world_->browser; }
    static SchemeFront& front() { return *world_->front; }
    static std::string http(const std::string& telvoUrl) { return front().toHttp(telvoUrl); }
    static std::string onFront() { return ".localhost:" + std::to_string(front().port()) + "/"; }

    // An expression's value; retried while a navigation replaces the document it runs in.
    static Json::Value evaluate(const std::string& expression) {
        for (int attempt = 0;; ++attempt) {
            try {
                return browser().evaluate(expression);
            } catch (const std::runtime_error& e) {
                if (attempt == 20 || std::string(e.what()).find("context") == std::string::npos) throw;
                browser().waitForEvent("Runtime.executionContextCreated", browser().eventCount(),
                                       std::chrono::seconds(5));
            }
        }
    }

    // The index of the first event of the method at `from` or later, waited for until `deadline`.
    static size_t eventAt(const std::string& method, size_t from, std::chrono::steady_clock::time_point deadline) {
        while (true) {
            const std::vector<Json::Value> events = browser().eventsFrom(from);
            for (size_t i = 0; i < events.size(); ++i) {
                if (events[i]["method"].asString() == method) return from + i;
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the page did not load");
            browser().waitForEvent(method, from + events.size(), std::chrono::seconds(5));
        }
    }

    // Runs an action that makes the page navigate; waits until a navigation started after it has
    // loaded its document (a late event of an earlier page does not count) and, when that is one
    // of the library's redirect pages to a page of the front, until that page has loaded too.
    static Visit act(const std::function<void()>& action) {
        const size_t from = browser().eventCount();
        action();
        const auto deadline = std::chrono::steady_clock::now() + kLoadLimit;
        size_t cursor = from;
        while (true) {
            const size_t started = eventAt("Page.frameStartedLoading", cursor, deadline);
            cursor = eventAt("Page.loadEventFired", started + 1, deadline) + 1;
            const std::string refresh = evaluate(
                "(() => { const m = document.querySelector('meta[http-equiv=refresh]'); return m ? m.content : ''; })()")
                .asString();
            bool another = false;
            for (const Json::Value& e : browser().eventsFrom(cursor)) {
                another = another || e["method"].asString() == "Page.frameStartedLoading";
            }
            if (!another && refresh.find(onFront()) == std::string::npos) break;
        }
        const Json::Value page = evaluate(
            "({url: location.href, type: document.contentType, title: document.title,"
            " h1: (document.querySelector('h1') || {}).textContent || '',"
            " text: document.body ? document.body.innerText.trim().length : 0, history: history.length})");
        Visit visit;
        visit.url = page["url"].asString();
        visit.contentType = page["type"].asString();
        visit.title = page["title"].asString();
        visit.h1 = page["h1"].asString();
        visit.textLength = page["text"].asUInt();
        visit.historyLength = page["history"].asInt();
        for (const Json::Value& e : browser().eventsFrom(from)) {
            const std::string method = e["method"].asString();
            const Json::Value& p = e["params"];
            if (method == "Runtime.exceptionThrown") {
                visit.errors.push_back("exception: " + p["exceptionDetails"].toStyledString());
            } else if (method == "Log.entryAdded" && p["entry"]["level"].asString() == "error") {
                visit.errors.push_back("log: " + p["entry"]["text"].asString() + " " + p["entry"]["url"].asString());
            } else if (method == "Runtime.consoleAPICalled" && p["type"].asString() == "error") {
                visit.errors.push_back("console: " + p["args"].toStyledString());
            } else if (method == "Runtime.bindingCalled" && p["name"].asString() == "pwned") {
                visit.calls.push_back(p["payload"].asString());
            }
        }
        return visit;
    }

    static Visit open(const std::string& url) {
        try {
            return act([&] {
                Json::Value params(Json::objectValue);
                params["url"] = url;
                const Json::Value answer = browser().call("Page.navigate", params);
                if (answer.isMember("errorText")) throw std::runtime_error(answer["errorText"].asString());
            });
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) + " (opening " + url + ")");
        }
    }

    // Fills the named fields of the page's form number `index` and submits it as a user would.
    static Visit submit(int index, const std::map<std::string, std::string>& fields) {
        Json::Value values(Json::objectValue);
        for (const auto& f : fields) values[f.first] = f.second;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        const std::string script = "(() => { const f = document.forms[" + std::to_string(index) + "]; const v = " +
                                   Json::writeString(builder, values) +
                                   "; for (const k in v) { const e = f.elements[k];"
                                   " if (e.tagName === 'SELECT' && !Array.from(e.options).some(o => o.value === v[k]))"
                                   " e.add(new Option(v[k], v[k])); e.value = v[k]; }"
                                   " f.requestSubmit(); return true; })()";
        return act([&] { evaluate(script); });
    }

    // The index of the first form whose action ends with `path`.
    static int formFor(const std::string& path) {
        return evaluate("Array.from(document.forms).findIndex(f => f.action.endsWith(" + jsonString(path) + "))")
            .asInt();
    }

    static std::vector<std::string> links() {
        std::vector<std::string> out;
        for (const Json::Value& href : evaluate("Array.from(document.querySelectorAll('a[href]'), a => a.href)")) {
            out.push_back(href.asString());
        }
        return out;
    }

    static void screenshot(const std::string& name) {
        const Json::Value shot = browser().call("Page.captureScreenshot");
        const std::string png = base64_decode(shot["data"].asString());
        test::writeText(world_->screenshots + "/" + std::regex_replace(name, std::regex("[^A-Za-z0-9._-]+"), "_") + ".png",
                        png);
    }

    // A readable page of the library: HTML with a title, a heading and text, nothing failed.
    static void expectReadable(const Visit& v, const std::string& what) {
        EXPECT_EQ(v.contentType, "text/html") << what << " ended on " << v.url;
        EXPECT_FALSE(v.title.empty()) << what << " ended on " << v.url;
        EXPECT_FALSE(v.h1.empty()) << what << " ended on " << v.url;
        EXPECT_GT(v.textLength, 20u) << what << " ended on " << v.url;
        EXPECT_TRUE(v.errors.empty()) << what << " ended on " << v.url << ":\n" << ::testing::PrintToString(v.errors);
        expectNoScript(v, what);
    }

    static void expectNoScript(const Visit& v, const std::string& what) {
        EXPECT_TRUE(v.calls.empty()) << what << " ran script: " << ::testing::PrintToString(v.calls);
        EXPECT_NE(v.title, "PWNED") << what;
        EXPECT_EQ(v.url.find("#pwned"), std::string::npos) << what;
    }

    static void loginWithStoredProfile() {
        open(http("telvo://self/login/form"));
        const Visit v = submit(formFor("/login/execute"), {{"email", "user1@example.com"}, {"password", kProfilePassword}});
        expectReadable(v, "the login with the stored profile");
        ASSERT_NE(v.h1.find("Welcome"), std::string::npos) << v.url;
    }

    static inline World* world_ = nullptr;
};

// Every page the help page lists, and every link of those pages, one step further.
TEST_F(LivePages, HelpPagesAndTheirLinksEndOnReadablePages) {
    // The front is the program's: what earlier cases fetched through it is no part of this walk.
    const std::size_t servedBefore = front().served().size();
    const Visit help = open(http("telvo://self/help"));
    expectReadable(help, "the help page");
    screenshot("help");
    std::vector<std::string> listed;
    for (const Json::Value& target : evaluate("Array.from(document.querySelectorAll('main table a'), a => a.href)")) {
        listed.push_back(target.asString());
    }
    ASSERT_GE(listed.size(), 10u);
    std::set<std::string> visited = {help.url};
    std::vector<std::string> next;
    for (const std::string& url : listed) {
        if (!visited.insert(url).second) continue;
        const Visit v = open(url);
        expectReadable(v, "the listed page " + url);
        screenshot(url.substr(url.find(onFront()) + onFront().size()));
        // The library's own pages only: once an earlier case of the program has visited a device,
        // pages may link to it, and a device page is no help page.
        for (const std::string& link : links()) {
            if (link.find("://self" + onFront()) != std::string::npos) next.push_back(link);
        }
    }
    for (const std::string& url : next) {
        if (!visited.insert(url.substr(0, url.find('#'))).second) continue;
        expectReadable(open(url), "the link " + url);
    }
    // The front served the library's own pages, and nothing failed there.
    const std::vector<SchemeFront::Served> served = front().served();
    ASSERT_GT(served.size(), servedBefore);
    for (std::size_t i = servedBefore; i < served.size(); ++i) {
        EXPECT_EQ(served[i].url.rfind("telvo://self/", 0), 0u) << served[i].url;
    }
}

// The account forms, each submitted as a user would, each ending on a page.
TEST_F(LivePages, AccountFormsEndOnPages) {
    struct Step {
        const char* name;
        std::string page;
        std::string action;
        std::map<std::string, std::string> fields;
        const char* heading;  // of the page it ends on
        const char* follow;   // then the link of that page with this text, which must lead to a form
        const char* form;     // with this action
    } steps[] = {
        // An account the portal knows, without a profile here: the portal signs one.
        {"login through the portal", "telvo://self/login/form", "/login/execute",
         {{"email", "ann@example.org"}, {"password", kPortalPassword}}, "Welcome", nullptr, nullptr},
        {"logout from the help page", "telvo://self/help", "/logout", {}, "You are logged out", nullptr, nullptr},
        // The failed login's text leads to the login form, where the reset is a form.
        {"failed login", "telvo://self/login/form", "/login/execute",
         {{"email", "ann@example.org"}, {"password", "wrong"}}, "Login Failed", "Forgot your password", "/reset"},
        {"failed login, try again", "telvo://self/login/form", "/login/execute",
         {{"email", "ann@example.org"}, {"password", "wrong"}}, "Login Failed", "Try again", "/login/execute"},
        {"profile for an existing account", "telvo://self/install/existing/form", "/install/execute",
         {{"email", "bob@example.org"}, {"password", kPortalPassword}}, "Profile created", nullptr, nullptr},
        {"profile, password too short", "telvo://self/install/existing/form", "/install/execute",
         {{"email", "bob@example.org"}, {"password", "12345"}}, "Password Too Short", "Try again", "/install/execute"},
        {"sign-up", "telvo://self/install/signup", "/install/signup/execute",
         {{"email", "carl@example.org"}, {"password", "carl-secret"}}, "Check your e-mail", nullptr, nullptr},
        {"password reset", "telvo://self/login/form?email=ann%40example.org", "/reset",
         {{"email", "ann@example.org"}}, "Check your e-mail", nullptr, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        expectReadable(open(http(s.page)), s.name);
        const int form = formFor(s.action);
        ASSERT_GE(form, 0) << s.page << " has no form for " << s.action;
        const Visit v = submit(form, s.fields);
        expectReadable(v, s.name);
        EXPECT_NE(v.h1.find(s.heading), std::string::npos) << s.name << ": " << v.h1 << " at " << v.url;
        screenshot(std::string("form ") + s.name);
        if (s.follow == nullptr) continue;
        const Visit next = act([&] {
            evaluate("Array.from(document.querySelectorAll('a')).find(a => a.textContent.trim() === " +
                     jsonString(s.follow) + ").click()");
        });
        expectReadable(next, std::string("the link of ") + s.name);
        EXPECT_GE(formFor(s.form), 0) << next.url;
    }
}

// The settings a user changes with forms: the home page and the language.
TEST_F(LivePages, HomePageAndLanguageForms) {
    expectReadable(open(http("telvo://self/about")), "the about page");
    Visit v = submit(formFor("/set_home_page"), {{"url", "telvo://self/about"}});
    expectReadable(v, "setting the home page");
    EXPECT_EQ(v.h1, "Home page");
    v = open(http("telvo://self/show_home_page"));
    expectReadable(v, "the home page");
    EXPECT_EQ(v.h1, "About Telvo") << v.url;
    expectReadable(open(http("telvo://self/about")), "the about page");
    v = submit(formFor("/set_lang"), {{"lang", "de"}});
    expectReadable(v, "setting the language");
    EXPECT_EQ(v.h1, "Language");
    v = open(http("telvo://self/read_user_settings_jsonp?callback=cb"));
    EXPECT_NE(evaluate("document.body.innerText").asString().find("\"de\""), std::string::npos);
    expectReadable(open(http("telvo://self/about")), "the about page");
    expectReadable(submit(formFor("/set_lang"), {{"lang", "system"}}), "the language of the system");
}

// The hostile device's pages: its descriptions and answers are markup; the library's pages show
// them as text.
TEST_F(LivePages, HostileDeviceRunsNoScript) {
    loginWithStoredProfile();
    const std::string device = std::string("telvo://") + kDeviceId;
    Visit v = open(http(device + "/"));
    expectReadable(v, "the device's query list");
    screenshot("device list");
    for (const std::string& link : links()) {
        // The device's pages; not the page's own anchors (no navigation, nothing loads).
        if (link.find(kDeviceId + onFront()) == std::string::npos || link.find('#') != std::string::npos) continue;
        expectReadable(open(link), "the device link " + link);
    }
    // The answer as JSON: the device's strings, served as a page, show no markup.
    v = open(http(device + "/note.json"));
    expectNoScript(v, "the device's JSON answer");
    EXPECT_TRUE(v.errors.empty()) << ::testing::PrintToString(v.errors);
    EXPECT_NE(evaluate("document.body.innerText").asString().find("pwned(location.href)"), std::string::npos);
    EXPECT_EQ(evaluate("document.querySelectorAll('img, script').length").asInt(), 0);
    v = open(http(device + "/note?_show_form"));
    expectReadable(v, "the device's form");
    v = submit(0, {{"text", "hello"}});
    expectReadable(v, "the device's answer");
    screenshot("device answer");
}

// Links a hostile page in the same web view may make: markup and script addresses in every parameter
// a page prints. The page they lead to shows them as text and offers no script address to follow.
TEST_F(LivePages, HostileLinksRunNoScript) {
    const std::string markup = HttpUtils::urlencode(kMarkup);
    const std::string script = HttpUtils::urlencode("javascript:" + kScript);
    const std::string links[] = {
        "telvo://self/show_error?event=2000042&details=" + markup,
        "telvo://self/show_error?event=1000103&details=" + markup + "&retryUrl=" + script,
        "telvo://self/prompt_submit_report?error_code=" + markup + "&details=" + markup,
        "telvo://self/login/form?url=" + script + "&email=" + markup,
        "telvo://self/install/signup?email=" + markup + "&prev_url=" + script,
        "telvo://self/invite/form?token=" + markup + "&email=" + markup,
        "telvo://self/logout?url=" + script,
        // Templates shown with request parameters: the names commands set are not a request's.
        "telvo://self/show_template?name=error.tpt&_error_body=" + markup + "&_error_header=" + markup,
        "telvo://self/show_template?name=redirect.tpt&_url=" + script + "&url=" + script,
        "telvo://self/show_template?name=show_form.tpt&_message=" + markup + "&input_rows=" + markup +
            "&output_rows=" + markup,
        "telvo://self/show_template?name=perform_login.tpt&url=" + script + "&email=" + markup,
        "telvo://self/set_home_page?url=" + script,
        // Refused without a page (the library's fetch fails): the browser shows its own error.
        "telvo://self/show_log?file=" + markup,
    };
    // The watch itself: the same markup on a page that does run it is seen.
    const Visit control = open("data:text/html,<title>control</title>" + markup);
    ASSERT_EQ(control.calls.size(), 1u) << "the binding did not see the script of the control page";
    EXPECT_EQ(evaluate("document.title").asString(), "PWNED");
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        const Visit v = open(http(link));
        expectNoScript(v, link);
        if (link.find("/show_log?") == std::string::npos) {
            EXPECT_TRUE(v.errors.empty()) << ::testing::PrintToString(v.errors);
        }
        EXPECT_EQ(evaluate("document.querySelectorAll('[href^=\"javascript:\" i], [action^=\"javascript:\" i],"
                           " [src^=\"javascript:\" i], img[onerror], script').length")
                      .asInt(),
                  0);
        EXPECT_TRUE(evaluate("history.state === null").asBool());
    }
}

}  // namespace
}  // namespace telvo
