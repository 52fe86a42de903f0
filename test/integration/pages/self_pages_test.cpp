// The library's own pages through the C interface, rendered from the built-in default skin: one
// table per page (parameters in; status, MIME type and key content out), then hostile parameters,
// each refused or escaped with nothing written to the user data directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo_client_api.h"
#include "integration/pages/fetched.h"
#include "unit/config/test_dirs.h"

namespace {

namespace fs = std::filesystem;
using telvo::test::readText;
using telvo::test::TempDir;
using telvo::test::writeText;

using telvo::test::Fetched;
using telvo::test::take;

// Every file of the user data directory with its content, but the log files (the library writes
// them all the time) and the unpacked skin.
std::map<std::string, std::string> snapshot(const std::string& home) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), home).string();
        if (relative.rfind("logs", 0) == 0 || relative.rfind("skins", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        files[relative] = it->is_regular_file() ? readText(it->path().string()) : std::string("<dir>");
    }
    return files;
}

class SelfPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        fs::create_directories(home_->path() + "/configuration");
        // No STUN server answers on this port: the problem report's analysis must end on its own.
        writeText(home_->path() + "/configuration/telvo_config.ini", "stunServer=127.0.0.1\n");
        ASSERT_EQ(TELVO_OK, telvoStartup(home_->path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
        char buffer[128];
        size_t length = 0;
        ASSERT_EQ(TELVO_OK, telvoGetSessionToken(session_, buffer, sizeof buffer, &length));
        key_ = new std::string(buffer, length);
    }
    static void TearDownTestSuite() {
        telvoCloseSession(session_);
        telvoShutdown();
        delete key_;
        delete home_;
    }
    void SetUp() override {
        fs::remove(path("homepage.txt"));
        fs::remove(path("language.txt"));
        fs::remove(path("data/history.txt"));
    }
    static std::string path(const std::string& name) { return home_->path() + "/" + name; }
    // "{KEY}" in a URL stands for the session's key, percent-encoded.
    static std::string withKey(std::string url) {
        const size_t at = url.find("{KEY}");
        if (at != std::string::npos) url.replace(at, 5, encodedKey());
        return url;
    }
    static std::string encodedKey() {
        std::string out;
        for (const char c : *key_) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += c;
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                out += hex;
            }
        }
        return out;
    }
    static Fetched fetch(const std::string& url) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoFetchUrl(session_, withKey(url).c_str(), &document, &length, &mime);
        return take(status, document, length, mime);
    }
    static Fetched post(const std::string& url, const std::string& body) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoSubmitPostData(session_, withKey(url).c_str(), body.data(), body.size(),
                                               "application/x-www-form-urlencoded", &document, &length, &mime);
        return take(status, document, length, mime);
    }

    struct Row {
        std::string url;
        int status;
        std::string mime;
        std::vector<std::string> contains;
        std::vector<std::string> absent = {};
    };
    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const Fetched f = fetch(row.url);
            EXPECT_EQ(f.status, row.status) << row.url << "\n" << f.body;
            if (row.status != TELVO_OK) continue;
            EXPECT_EQ(f.mime, row.mime) << row.url;
            for (const std::string& text : row.contains) EXPECT_NE(f.body.find(text), std::string::npos) << row.url << " lacks " << text << "\n" << f.body;
            for (const std::string& text : row.absent) EXPECT_EQ(f.body.find(text), std::string::npos) << row.url << " holds " << text << "\n" << f.body;
        }
    }

    static inline TempDir* home_ = nullptr;
    static inline telvo_opaque_handle* session_ = nullptr;
    static inline std::string* key_ = nullptr;
};

const std::string kPng("\x89PNG\r\n\x1a\n", 8);

TEST_F(SelfPages, FeatureSwitch) {
    check({
        {"telvo://self/feature_enabled?feature=sso", TELVO_OK, "image/png", {kPng}},
        {"telvo://self/feature_enabled?feature=foo", TELVO_OK, "image/png", {kPng}},
        {"telvo://self/feature_enabled?feature=SSO", TELVO_FAILED, "", {}},
        {"telvo://self/feature_enabled?feature=", TELVO_FAILED, "", {}},
        {"telvo://self/feature_enabled?feature=nothing", TELVO_FAILED, "", {}},
        {"telvo://self/feature_enabled", TELVO_FAILED, "", {}},
    });
}

TEST_F(SelfPages, History) {
    check({
        {"telvo://self/history_read_jsonp?callback=cb", TELVO_OK, "application/json", {"cb({ \"hosts\": [] })"}},
        {"telvo://self/history_add?host=dev1&session_key={KEY}", TELVO_OK, "image/png", {kPng}},
        {"telvo://self/history_add?host=10.0.0.7&session_key={KEY}", TELVO_OK, "image/png", {kPng}},
        {"telvo://self/history_add?host=%5B2001%3Adb8%3A%3A1%5D&session_key={KEY}", TELVO_OK, "image/png", {kPng}},
        {"telvo://self/history_add?host=dev1&session_key={KEY}", TELVO_OK, "image/png", {kPng}},
        {"telvo://self/history_add?session_key={KEY}", TELVO_FAILED, "", {}},
        {"telvo://self/history_read_jsonp?callback=cb", TELVO_OK, "application/json",
         {"cb({ \"hosts\": [\"10.0.0.7\", \"[2001:db8::1]\", \"dev1\"] })"}},
        {"telvo://self/history_read_jsonp", TELVO_OK, "application/json", {"({ \"hosts\": [\"10.0.0.7\""}},
    });
    EXPECT_EQ(readText(path("data/history.txt")), "10.0.0.7\n[2001:db8::1]\ndev1\n");
}

TEST_F(SelfPages, HelpAndAbout) {
    const Fetched help = fetch("telvo://self/help");
    ASSERT_EQ(help.status, TELVO_OK);
    EXPECT_EQ(help.mime, "text/html");
    // The visible pages of this build in path order, with links under the request's prefix.
    std::vector<std::string> listed;
    for (size_t at = help.body.find("<td><a href=\""); at != std::string::npos; at = help.body.find("<td><a href=\"", at + 1)) {
        const size_t start = at + 13;
        listed.push_back(help.body.substr(start, help.body.find('"', start) - start));
    }
    for (const char* page : {"telvo://self/about", "telvo://self/help", "telvo://self/logs", "telvo://self/prompt_submit_report",
                             "telvo://self/show_home_page", "telvo://self/show_image"}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), page), listed.end()) << page << "\n" << help.body;
    }
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << help.body;
    for (const char* hidden : {"show_error", "history_add", "set_lang", "feature_enabled", "log_jsonp"}) {
        EXPECT_EQ(help.body.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_NE(help.body.find("Show version info and more"), std::string::npos);
    // The web site address of the configured portal domain.
    EXPECT_NE(help.body.find("More help: <a href=\"https://my.unconfigured.invalid\">"), std::string::npos) << help.body;
    check({{"telvo://self/about", TELVO_OK, "text/html", {"About Telvo", "(not logged in)", "unconfigured.invalid"}}});
}

TEST_F(SelfPages, HomePage) {
    check({
        // None chosen: the discovery page, with the key handed on (encoded) since it is a self page.
        {"telvo://self/show_home_page", TELVO_OK, "text/html", {"url=telvo://self/discover\""}},
        {"telvo://self/show_home_page?session_key={KEY}", TELVO_OK, "text/html",
         {"telvo://self/discover?session_key=" + encodedKey()}},
        {"telvo://self/read_homepage_jsonp?callback=cb", TELVO_OK, "application/json", {"cb({ \"homepage\": \"\" })"}},
        {"telvo://self/set_home_page?url=other%3A%2F%2Fdev1%2F%3Fx%3D1&session_key={KEY}", TELVO_OK, "text/html",
         {"Your home page is now"}},
        {"telvo://self/read_homepage_jsonp?callback=cb", TELVO_OK, "application/json",
         {"cb({ \"homepage\": \"telvo://dev1/?x=1\" })"}},
        {"telvo://self/read_homepage_jsonp", TELVO_OK, "application/json", {"({ \"homepage\""}},
        // A device whose pages do not ask for the key does not get it.
        {"telvo://self/show_home_page?session_key={KEY}", TELVO_OK, "text/html", {"url=telvo://dev1/?x=1\""},
         {"session_key"}},
        // create_only keeps the stored page.
        {"telvo://self/set_home_page?url=dev2&create_only=&session_key={KEY}", TELVO_OK, "text/html", {"dev2"}},
        {"telvo://self/read_homepage_jsonp?callback=cb", TELVO_OK, "application/json", {"telvo://dev1/?x=1"}},
        {"telvo://self/set_home_page?url=dev2&callback=cb&session_key={KEY}", TELVO_OK, "application/json",
         {"cb({ \"url\": \"dev2\" })"}},
        {"telvo://self/set_home_page?session_key={KEY}", TELVO_OK, "text/html", {"(2000002)"}},
    });
    EXPECT_EQ(readText(path("homepage.txt")), "dev2");
    // The JSONP answer reports the stored text as JSON, not as HTML.
    check({{"telvo://self/set_home_page?url=dev3%2F%3Fa%3D1%26b%3D%22x%22&callback=cb&session_key={KEY}", TELVO_OK,
            "application/json", {"cb({ \"url\": \"dev3/?a=1\\u0026b=\\\"x\\\"\" })"}}});
    EXPECT_EQ(readText(path("homepage.txt")), "dev3/?a=1&b=\"x\"");
    check({{"telvo://self/set_home_page?url=dev2&session_key={KEY}", TELVO_OK, "text/html", {"dev2"}}});
    // The error page links to the stored home page.
    check({{"telvo://self/show_error?event=2000042", TELVO_OK, "text/html", {"href=\"telvo://dev2\""}}});
}

// The session key goes with the redirect to the home page only where it is used: the library's
// own pages, and a device whose installed driver demands it.
TEST_F(SelfPages, HomePageGetsTheSessionKeyOnlyWhereItIsUsed) {
    writeText(path("html_dd/keyed.example/manifest.json"), "{\"manifest_version\": 1, \"require_session_key\": true}");
    writeText(path("html_dd/plain.example/manifest.json"), "{\"manifest_version\": 1}");
    const struct {
        const char* stored;
        std::string target;
        bool withKey;
    } rows[] = {
        {"telvo://self/help", "telvo://self/help", true},
        {"keyed.example/page?x=1", "telvo://keyed.example/page?x=1", true},
        {"telvo://stranger-device.example/grab", "telvo://stranger-device.example/grab", false},
        {"plain.example/page", "telvo://plain.example/page", false},
        {"https://keyed.example/page", "telvo://keyed.example/page", true},
    };
    for (const auto& row : rows) {
        writeText(path("homepage.txt"), row.stored);
        const std::string withKey = row.target + (row.target.find('?') == std::string::npos ? "?" : "&amp;") +
                                    "session_key=" + encodedKey();
        check({{"telvo://self/show_home_page?session_key={KEY}", TELVO_OK, "text/html",
                {row.withKey ? withKey : "url=" + row.target + "\""}, {row.withKey ? "never" : "session_key"}}});
    }
    fs::remove_all(path("html_dd"));
}

TEST_F(SelfPages, Language) {
    check({
        {"telvo://self/read_user_settings_jsonp?callback=cb", TELVO_OK, "application/json", {"cb({ \"language\": \"en\" })"}},
        {"telvo://self/set_lang?lang=de&session_key={KEY}", TELVO_OK, "text/html", {"The language of your pages is now de."}},
        {"telvo://self/read_user_settings_jsonp?callback=cb", TELVO_OK, "application/json", {"cb({ \"language\": \"de\" })"}},
        {"telvo://self/set_lang_jsonp?lang=pt-BR&callback=cb&session_key={KEY}", TELVO_OK, "application/json", {"cb({})"}},
        {"telvo://self/read_user_settings_jsonp", TELVO_OK, "application/json", {"({ \"language\": \"pt-BR\" })"}},
        {"telvo://self/set_lang?session_key={KEY}", TELVO_OK, "text/html", {"(2000002)"}},
    });
    EXPECT_EQ(readText(path("language.txt")), "pt-BR");
    check({{"telvo://self/set_lang_jsonp?lang=system&session_key={KEY}", TELVO_OK, "application/json", {"({})"}}});
    EXPECT_FALSE(fs::exists(path("language.txt")));
    check({{"telvo://self/read_user_settings_jsonp?callback=cb", TELVO_OK, "application/json", {"cb({ \"language\": \"en\" })"}}});
}

TEST_F(SelfPages, PostedStateChanges) {
    // The key may come as a form field; a forged magic session id or none at all is refused.
    const struct {
        std::string url;
        std::string body;
        bool stored;
    } rows[] = {
        {"telvo://self/set_lang", "lang=it&session_key={KEY}", true},
        {"telvo://self/set_lang", "lang=it&_session_id=0123456789abcdef0123456789abcdef", false},
        {"telvo://self/set_lang", "lang=it", false},
        {"telvo://self/set_home_page", "url=dev5&session_key={KEY}", true},
        {"telvo://self/set_home_page", "url=dev5&session_key=wrong", false},
    };
    for (const auto& row : rows) {
        SetUp();
        const Fetched f = post(row.url, withKey(row.body));
        ASSERT_EQ(f.status, TELVO_OK) << row.body;
        EXPECT_EQ(f.mime, "text/html");
        EXPECT_EQ(f.body.find("(2000060)") == std::string::npos, row.stored) << row.body << "\n" << f.body;
        const bool written = fs::exists(path("language.txt")) || fs::exists(path("homepage.txt"));
        EXPECT_EQ(written, row.stored) << row.body;
    }
}

// A name taken from a request that carries a line feed is logged, and the line stays one line:
// nothing it carries starts a line of its own in the log file.
TEST_F(SelfPages, RequestTextCannotForgeLogLines) {
    check({{"telvo://self/show_log?file=..%0A230101-00%3A00%3A00.000%20FORGED-BY-SHOW-LOG", TELVO_FAILED, "", {}}});
    fetch("telvo://self/show_image?name=..%0A230101-00%3A00%3A00.000%20FORGED-BY-SHOW-IMAGE%0D");
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The log thread writes the file: wait (bounded) for both lines to be there.
    while (std::chrono::steady_clock::now() < deadline) {
        text.clear();
        for (const auto& entry : fs::directory_iterator(path("logs"))) text += readText(entry.path().string());
        if (text.find("FORGED-BY-SHOW-LOG") != std::string::npos && text.find("FORGED-BY-SHOW-IMAGE") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream lines(text);
    int escaped = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("230101-00:00:00.000 FORGED", 0), 0u) << "a line of its own: " << line;
        if (line.find("..\\n230101-00:00:00.000 FORGED-BY-SHOW-") != std::string::npos) ++escaped;
        if (line.find("FORGED-BY-SHOW-IMAGE") != std::string::npos) {
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        }
    }
    // "Invalid filename: ..\n..." and "Cannot read file from skin bundle images/..\n...".
    EXPECT_EQ(escaped, 2) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

TEST_F(SelfPages, UserPagesWithoutLogin) {
    // A bare session is not logged in: no answer.
    check({{"telvo://self/read_active_user_jsonp?callback=cb", TELVO_FAILED, "", {}}});
}

TEST_F(SelfPages, Logs) {
    const std::string logs = path("logs");
    fs::create_directories(logs);
    writeText(logs + "/zz-test-1.txt", "line <b>one</b> & \"two\" 'three'\n");
    writeText(logs + "/zz-test-0.log", "not listed");
    check({
        {"telvo://self/logs", TELVO_OK, "text/html", {"show_log?file=zz-test-1.txt"}, {"zz-test-0.log"}},
        {"telvo://self/show_log?file=zz-test-1.txt", TELVO_OK, "text/html",
         {"line &lt;b&gt;one&lt;/b&gt; &amp; &quot;two&quot; &#39;three&#39;"}, {"<b>one"}},
        {"telvo://self/show_log?file=missing.txt", TELVO_FAILED, "", {}},
        {"telvo://self/show_log?file=..%2Fhomepage.txt", TELVO_FAILED, "", {}},
        {"telvo://self/show_log?file=%2Fetc%2Fpasswd", TELVO_FAILED, "", {}},
        {"telvo://self/show_log?file=", TELVO_FAILED, "", {}},
        {"telvo://self/log_jsonp?level=info&string=hello%20world&callback=cb", TELVO_OK, "application/json", {"cb({})"}},
        {"telvo://self/log_jsonp?level=INFO&string=x", TELVO_OK, "application/json", {"({})"}},
        {"telvo://self/log_jsonp?level=info", TELVO_OK, "application/json", {"\"event\" : 2000002"}},
    });
}

TEST_F(SelfPages, ProblemReportWithoutStunBoundedAndRedacted) {
    // Lines holding secrets reach the log file (a password also written as "name: value").
    fetch("telvo://self/log_jsonp?level=error&string=login%20password%3A%20swordfish%20pwd%3Dopensesame");
    fetch("telvo://self/log_jsonp?level=error&string=" + std::string("visit%20telvo%3A%2F%2Fdev%2F%3Fsession_key%3D") +
          encodedKey() + "%26password%3Dhunter2%20done");
    // Tokens, secrets and authorization values, also inside a URL carried in another one.
    fetch("telvo://self/log_jsonp?level=error&string=Authorization%3A%20Bearer%20eyJhbGciOiJub25lIn0.e30%20"
          "secret%3Dcl1ent-s3cret%20token%3Dt0k3n-value");
    fetch("telvo://self/invite/form?token=INVITE-T0KEN-1&email=a%40b.org");
    fetch("telvo://self/show_error?event=2000042&details=telvo%253A%252F%252Fdev1%252Fx%253Fpassword%253Dnested-pw");
    const auto start = std::chrono::steady_clock::now();
    Fetched f;
    // The log output writes its file on its own thread: wait (bounded) for the line to be there.
    for (int i = 0; i < 100; ++i) {
        f = fetch("telvo://self/prompt_submit_report?error_code=2000042&details=telvo%3A%2F%2Fd%2F%3Fsession_key%3Dabc");
        if (f.body.find("SELF_LOG: visit") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) break;
    }
    ASSERT_EQ(f.status, TELVO_OK) << f.body;
    EXPECT_EQ(f.mime, "text/html");
    EXPECT_NE(f.body.find("SELF_LOG: visit"), std::string::npos);
    EXPECT_NE(f.body.find("session_key=***&amp;password=***"), std::string::npos) << f.body.substr(0, 4000);
    EXPECT_EQ(f.body.find("hunter2"), std::string::npos);
    EXPECT_NE(f.body.find("SELF_LOG: login password: *** pwd=***"), std::string::npos) << f.body.substr(0, 4000);
    EXPECT_EQ(f.body.find("swordfish"), std::string::npos);
    EXPECT_EQ(f.body.find("opensesame"), std::string::npos);
    EXPECT_EQ(f.body.find(*key_), std::string::npos);
    EXPECT_NE(f.body.find("value=\"2000042\""), std::string::npos);
    EXPECT_NE(f.body.find("session_key=***"), std::string::npos);
    EXPECT_EQ(f.body.find("session_key=abc"), std::string::npos);
    for (const char* secret : {"eyJhbGciOiJub25lIn0", "cl1ent-s3cret", "t0k3n-value", "INVITE-T0KEN-1", "nested-pw"}) {
        EXPECT_EQ(f.body.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(f.body.find("Authorization: Bearer ***"), std::string::npos) << f.body.substr(0, 4000);
}

TEST_F(SelfPages, ProblemReportStunWaitIsBounded) {
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = fetch("telvo://self/prompt_submit_report");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(f.status, TELVO_OK);
    // 5 s for the analysis; the rest is slack for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(15));
}

// Hostile parameters: each refused or escaped, and nothing written to the user data directory.
TEST_F(SelfPages, HostileParameters) {
    fetch("telvo://self/help");  // skin unpacked, directories made
    fetch("telvo://self/history_read_jsonp");
    const auto before = snapshot(home_->path());
    const std::string kScript = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    check({
        // Callbacks that are no script names: answered without one.
        {"telvo://self/history_read_jsonp?callback=alert(document.cookie)%3Bcb", TELVO_OK, "application/json",
         {"({ \"hosts\""}, {"alert"}},
        {"telvo://self/read_homepage_jsonp?callback=" + kScript, TELVO_OK, "application/json", {"({ \"homepage\""},
         {"script"}},
        {"telvo://self/read_user_settings_jsonp?callback=a%0Ab", TELVO_OK, "application/json", {"({ \"language\""}},
        {"telvo://self/log_jsonp?level=info&string=x&callback=x%3D1%2Bcb", TELVO_OK, "application/json", {"({})"}, {"x=1"}},
        {"telvo://self/set_lang_jsonp?lang=fr&callback=1x", TELVO_OK, "application/json", {"({", "\"event\" : 2000060"},
         {"1x"}},
        // State changes from a plain GET of another page (no key, or a wrong one): refused.
        {"telvo://self/set_lang?lang=fr", TELVO_OK, "text/html", {"(2000060)"}},
        {"telvo://self/set_lang?lang=fr&session_key=guessed", TELVO_OK, "text/html", {"(2000060)"}},
        {"telvo://self/set_lang_jsonp?lang=fr&callback=cb", TELVO_OK, "application/json", {"cb({", "\"event\" : 2000060"}},
        {"telvo://self/set_home_page?url=dev9", TELVO_OK, "text/html", {"(2000060)"}},
        {"telvo://self/set_home_page?url=dev9&callback=cb", TELVO_OK, "application/json", {"cb({", "\"event\" : 2000060"}},
        {"telvo://self/history_add?host=dev9", TELVO_FAILED, "", {}},
        // Language tags with path characters or markup, even with the key.
        {"telvo://self/set_lang?lang=..%2F..%2Fetc&session_key={KEY}", TELVO_OK, "text/html", {"Invalid language tag"}},
        {"telvo://self/set_lang?lang=de%2Fx&session_key={KEY}", TELVO_OK, "text/html", {"Invalid language tag"}},
        {"telvo://self/set_lang?lang=" + kScript + "&session_key={KEY}", TELVO_OK, "text/html", {"Invalid language tag"}, {"<script>"}},
        {"telvo://self/set_lang?lang=en%0Ax&session_key={KEY}", TELVO_OK, "text/html", {"Invalid language tag"}},
        {"telvo://self/set_lang?lang=&session_key={KEY}", TELVO_OK, "text/html", {"Invalid language tag"}},
        // Host names with line feeds or markup, even with the key.
        {"telvo://self/history_add?host=dev1%0Aevil.example&session_key={KEY}", TELVO_FAILED, "", {}},
        {"telvo://self/history_add?host=dev1%0D&session_key={KEY}", TELVO_FAILED, "", {}},
        {"telvo://self/history_add?host=" + kScript + "&session_key={KEY}", TELVO_FAILED, "", {}},
        {"telvo://self/history_add?host=" + std::string(254, 'a') + "&session_key={KEY}", TELVO_FAILED, "", {}},
        {"telvo://self/history_add?host=&session_key={KEY}", TELVO_FAILED, "", {}},
        // Home pages a page cannot smuggle through.
        {"telvo://self/set_home_page?url=dev%0Ax&session_key={KEY}", TELVO_OK, "text/html", {"(2000042)"}},
        {"telvo://self/set_home_page?url=a%5Cb&session_key={KEY}", TELVO_OK, "text/html", {"(2000042)"}},
        // HTML in echoed fields is escaped.
        {"telvo://self/show_log?file=" + kScript, TELVO_FAILED, "", {}},
        {"telvo://self/prompt_submit_report?error_code=" + kScript + "&details=%22%3E%3Cimg%20src%3Dx%3E", TELVO_OK,
         "text/html", {"&lt;script&gt;", "&quot;&gt;&lt;img"}, {"<script>alert", "\"><img"}},
        {"telvo://self/show_error?event=1&details=" + kScript, TELVO_OK, "text/html", {}, {"<script>alert"}},
        {"telvo://self/show_home_page?session_key=%22%3E%3Cscript%3E", TELVO_OK, "text/html", {"%22%3E%3Cscript%3E"},
         {"\"><script>"}},
        // The log text a page writes cannot start a line of its own.
        {"telvo://self/log_jsonp?level=error&string=a%0D%0A2099-01-01%20forged%20line", TELVO_OK, "application/json", {"({})"}},
    });
    EXPECT_EQ(snapshot(home_->path()), before);
}

// A page that answers a script answers its refusals to the script too: the JSON error document in
// the callback, never the HTML error page (a syntax error to the script).
TEST_F(SelfPages, JsonpRefusalsAreJson) {
    struct Case {
        std::string url;
        int event;
        const char* detail;
    } cases[] = {
        {"telvo://self/set_lang_jsonp?lang=de&callback=cb", 2000060, ""},
        {"telvo://self/set_lang_jsonp?lang=de%2Fx&callback=cb&session_key={KEY}", 2000000, "Invalid language tag"},
        {"telvo://self/check_for_update_jsonp?currentVersion=1.0&callback=cb", 2000002, "host"},
        {"telvo://self/check_for_update_jsonp?callback=cb", 2000002, "currentVersion"},
        {"telvo://self/poll_update_status_jsonp?action=abort&callback=cb", 2000060, ""},
        {"telvo://self/log_jsonp?string=x&callback=cb", 2000002, "level"},
        {"telvo://self/install_skin?callback=cb&session_key={KEY}", 2000002, "url"},
        {"telvo://self/install_html_dd?host=dev1&callback=cb", 2000002, "session_key"},
        {"telvo://self/set_home_page?url=dev9&callback=cb", 2000060, ""},
        {"telvo://self/set_home_page?callback=cb&session_key={KEY}", 2000002, "url"},
        {"telvo://self/set_home_page?url=a%5Cb&callback=cb&session_key={KEY}", 2000042, "a\\\\b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Fetched f = fetch(c.url);
        ASSERT_EQ(f.status, TELVO_OK);
        EXPECT_EQ(f.mime, "application/json");
        EXPECT_EQ(f.body.rfind("cb({", 0), 0u) << f.body;
        EXPECT_EQ(f.body.back(), ')') << f.body;
        EXPECT_NE(f.body.find("\"event\" : " + std::to_string(c.event)), std::string::npos) << f.body;
        EXPECT_NE(f.body.find("\"detail\" : \"" + std::string(c.detail) + "\""), std::string::npos) << f.body;
        EXPECT_EQ(f.body.find("<html"), std::string::npos) << f.body;
    }
}

TEST_F(SelfPages, SessionKeyOnlyForOwnTargets) {
    // A stored web address never receives the session's key.
    check({{"telvo://self/set_home_page?url=https%3A%2F%2Fevil.example%2Fx&session_key={KEY}", TELVO_OK, "text/html", {}}});
    // Stored pages always take the request's scheme; under a web scheme the key stays home.
    writeText(path("homepage.txt"), "https://evil.example/x");
    const Fetched f = fetch("http://self/show_home_page?session_key={KEY}");
    if (f.status == TELVO_OK) {
        EXPECT_EQ(f.body.find(encodedKey()), std::string::npos) << f.body;
    }
    // Under the library's own scheme the page is a device page; a device whose driver does not
    // demand the key does not get it either.
    const Fetched own = fetch("telvo://self/show_home_page?session_key={KEY}");
    ASSERT_EQ(own.status, TELVO_OK);
    EXPECT_NE(own.body.find("url=telvo://evil.example/x\""), std::string::npos) << own.body;
    EXPECT_EQ(own.body.find("session_key="), std::string::npos) << own.body;
}

}  // namespace
