// The built-in pages' own checks (hosts, language tags, log text, redaction) and the pages that
// need a logged-in session or a configuration of their own.

#include <filesystem>

#include "app/client/impl/magic/commands/history_commands.h"
#include "app/client/impl/magic/commands/language_commands.h"
#include "app/client/impl/magic/commands/log_commands.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/session/session_interface.h"
#include "pages_fixture.h"
#include "util/url_redact.h"

namespace {

using telvo::test::writeText;

TEST(SelfPageChecks, HistoryHosts) {
    const struct {
        std::string host;
        bool valid;
    } cases[] = {
        {"dev1", true},           {"a.b-c.example", true},  {"10.0.0.1", true},     {"::1", true},
        {"[2001:db8::1]", true},  {std::string(253, 'a'), true},
        {"", false},              {".", false},             {"..", false},          {std::string(254, 'a'), false},
        {"dev1\nevil", false},    {"dev1\r", false},        {"dev 1", false},       {"dev/1", false},
        {"<b>", false},           {"a_b", false},           {"[dev1]", false},      {"1.2.3.4.5:80", false},
        {"[::1", false},          {"fe80::1%eth0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(telvo::HistoryAddCommand::isValidHost(c.host), c.valid) << c.host;
}

TEST(SelfPageChecks, LanguageTags) {
    const struct {
        std::string tag;
        bool valid;
    } cases[] = {
        {"de", true},        {"en-US", true},      {"zh-Hant-TW", true}, {"System", true},   {"sr-Latn-1996", true},
        {"", false},         {"e", false},         {"en US", false},     {"en_US", false},   {"de/x", false},
        {"../etc", false},   {"en-", false},       {"-en", false},       {"en--US", false},  {"1de", false},
        {"en\n", false},     {"abcdefghi", false}, {"en-abcdefghi", false}, {std::string(65, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(telvo::SetLanguageCommand::isValidLanguageTag(c.tag), c.valid) << c.tag;
    }
}

TEST(SelfPageChecks, LoggableText) {
    EXPECT_EQ(telvo::LogJsonCommand::loggableText("a\r\nb\tc\x1b[31m\x7f" "d"), "abc[31md");
    EXPECT_EQ(telvo::LogJsonCommand::loggableText(std::string(5000, 'x')).size(), telvo::LogJsonCommand::kMaxTextLength);
    EXPECT_EQ(telvo::LogJsonCommand::loggableText("gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f");
}

TEST(SelfPageChecks, RedactedText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET telvo://d/x?a=1&session_key=abc~&b=2 done", "GET telvo://d/x?a=1&session_key=***&b=2 done"},
        {"login password=hunter2\nnext", "login password=***\nnext"},
        {"{\"email\": \"a@b\", \"password\": \"p\\\"w\", \"x\": 1}", "{\"email\": \"a@b\", \"password\": \"***\", \"x\": 1}"},
        {"details=telvo%3A%2F%2Fd%2F%3Fsession_key%3Dabc%26newPassword%3Dpw%20x",
         "details=telvo%3A%2F%2Fd%2F%3Fsession_key%3D***%26newPassword%3D***%20x"},
        {"time=12:30 user=alice key:value", "time=12:30 user=alice key:value"},
        {"session_key=", "session_key=***"},
        {"the-key~ seen bare", "*** seen bare"},
        {"", ""},
        // Passwords logged in other shapes: a colon, blanks around the separator, quoted values,
        // single quotes, JSON without blanks or logged inside another string, short key names.
        {"user ann password: hunter2 next", "user ann password: *** next"},
        {"password:hunter2\n", "password:***\n"},
        {"PASSWORD = hunter2; x", "PASSWORD = ***; x"},
        {"password=\"two words\" end", "password=\"***\" end"},
        {"{\"password\":\"p w\"}", "{\"password\":\"***\"}"},
        {"{'password': 'p w', 'a': 1}", "{'password': '***', 'a': 1}"},
        {"body={\\\"password\\\":\\\"s e\\\"}", "body={\\\"password\\\":\\\"***\\\"}"},
        {"pwd=abc&pass=def&Passphrase: ghi", "pwd=***&pass=***&Passphrase: ***"},
        {"bypass=1 passive: yes compass=n pwdx=2 time: 12:30", "bypass=1 passive: yes compass=n pwdx=2 time: 12:30"},
        {"Enter password:\n", "Enter password:\n"},
        {"fetch(telvo://self/log?string=login%20password%3A%20sword%20fish", "fetch(telvo://self/log?string=login%20password%3A%20***%20fish"},
        {"telvo%3A%2F%2Fd%2F%3Fa%3D1", "telvo%3A%2F%2Fd%2F%3Fa%3D1"},
        {"string=a%20pwd%3Dx%20b", "string=a%20pwd%3D***%20b"},
    };
    for (const auto& c : cases) EXPECT_EQ(telvo::redactText(c.in, {"the-key~", ""}), c.out) << c.in;
}

class LoggedIn : public telvo::SessionInterface {
public:
    explicit LoggedIn(std::string email) : email_(std::move(email)) {}
    void close() override {}
    bool isLoggedIn() override { return true; }
    void getLastUsedEmail(std::string& out) override { out = email_; }

private:
    std::string email_;
};

class SelfPagesEngine : public pagestest::PagesFixture {
protected:
    void TearDown() override {
        telvo::MagicCommandRegistry::cleanup();
        PagesFixture::TearDown();
    }
};

TEST_F(SelfPagesEngine, ActiveUserAndAbout) {
    auto guest = std::make_shared<LoggedIn>("guest");
    pagestest::Page page = fetch("telvo://self/read_active_user_jsonp?callback=cb", nullptr, guest);
    EXPECT_EQ(page.result, telvo::MagicHandler::answered);
    EXPECT_EQ(page.mime, "application/json");
    EXPECT_EQ(page.body, "cb({ \"email\": \"guest\" })");
    page = fetch("telvo://self/read_active_user_jsonp", nullptr, std::make_shared<LoggedIn>("a\"b\\c</script>"));
    EXPECT_EQ(page.body, "({ \"email\": \"a\\\"b\\\\c\\u003c/script\\u003e\" })");
    page = fetch("telvo://self/about", nullptr, std::make_shared<LoggedIn>("user1@example.com"));
    EXPECT_NE(page.body.find("user1@example.com"), std::string::npos) << page.body;
    page = fetch("telvo://self/about", nullptr, std::make_shared<LoggedIn>("<i>x</i>"));
    EXPECT_NE(page.body.find("&lt;i&gt;x"), std::string::npos) << page.body;
}

TEST_F(SelfPagesEngine, HelpOnHostedPluginRequests) {
    const pagestest::Page page = fetch("http://127.0.0.1:4321/telvo/hosted_plugin/help");
    ASSERT_EQ(page.result, telvo::MagicHandler::answered);
    EXPECT_NE(page.body.find("http://127.0.0.1:4321/telvo/hosted_plugin/about"), std::string::npos) << page.body;
}

TEST_F(SelfPagesEngine, PrivateModeAndSingleSignOffConfiguration) {
    writeText(dir_ / "telvo_config.ini", "enablePrivateMode=true\nuseSingleSignOn=false\n");
    ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(dir_.path(), true, ""));
    telvo::MagicCommandRegistry::cleanup();
    EXPECT_EQ(fetch("telvo://self/feature_enabled?feature=sso").result, telvo::MagicHandler::failed);
    EXPECT_EQ(fetch("telvo://self/feature_enabled?feature=foo").result, telvo::MagicHandler::answered);
    // The history and the home page stay as they are, the log files are not shown.
    EXPECT_EQ(fetch("telvo://self/history_add?host=dev1").result, telvo::MagicHandler::answered);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/data/history.txt"));
    EXPECT_EQ(fetch("telvo://self/set_home_page?url=dev1").result, telvo::MagicHandler::failed);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/homepage.txt"));
    writeText(home_ + "/logs/a.txt", "x");
    EXPECT_EQ(fetch("telvo://self/show_log?file=a.txt").result, telvo::MagicHandler::failed);
    EXPECT_EQ(fetch("telvo://self/logs").result, telvo::MagicHandler::answered);
}

}  // namespace
