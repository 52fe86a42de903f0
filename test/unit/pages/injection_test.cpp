// Hostile text in every place a page prints: every template of the default skin with every symbol
// it prints, each fed a script, markup that leaves an attribute, and a script URL, through
// "/show_template" and through the page of the command that renders the template (request
// parameters, stored values, a device driver's definitions and a device's answers). No answer may
// carry the markup, nor a script URL where a browser follows one (a link, a form, an image, a
// redirect).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/http_utils.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/api_post_data_receiver.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "app/client/impl/utelvo/pages/utelvo_controller.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/log.h"
#include "base/log_output.h"
#include "pages_fixture.h"
#include "support/page_session.h"
#include "unit/rpc/fake_link.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "the-session-key~";

struct Hostile {
    std::string text;
    std::string marker;  // what stays of it, escaped or not, when a page shows it
};

const Hostile kHostiles[] = {
    {"<script>alert(1)</script>", "alert(1)"},
    {"\"><img src=x onerror=alert(2)>", "alert(2)"},
    {"javascript:alert(3)", "alert(3)"},
};

std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string decodeEntities(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(';', i);
        if (end == std::string::npos) {
            out += text[i];
            continue;
        }
        const std::string name = text.substr(i + 1, end - i - 1);
        static const std::map<std::string, char> named = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"colon", ':'}, {"Tab", '\t'}};
        if (named.count(name) != 0) {
            out += named.at(name);
        } else if (name.size() > 1 && name[0] == '#') {
            out += static_cast<char>(name[1] == 'x' || name[1] == 'X' ? std::stoi(name.substr(2), nullptr, 16)
                                                                     : std::stoi(name.substr(1)));
        } else {
            out += text.substr(i, end - i + 1);
        }
        i = end;
    }
    return out;
}

// The answer holds neither markup of a payload nor a script URL a browser would follow: in a
// link, an image, a form, a style sheet or a redirect.
void expectInert(const std::string& body, const std::string& what) {
    std::string lower(body);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("<script>alert"), std::string::npos) << what << "\n" << body;
    EXPECT_EQ(lower.find("<img src=x"), std::string::npos) << what << "\n" << body;
    // The template engine's own error page is no answer of a working page.
    EXPECT_EQ(body.find("<h1>An error occurred</h1>"), std::string::npos) << what << "\n" << body;
    static const std::regex attribute("\\b(href|src|action|formaction|content)\\s*=\\s*\"([^\"]*)\"",
                                      std::regex::icase);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), attribute); it != std::sregex_iterator(); ++it) {
        std::string value = decodeEntities((*it)[2].str());
        value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
                    value.end());
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string name = (*it)[1].str();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "content") {
            const size_t url = value.find("url=");
            if (url == std::string::npos) continue;
            value = value.substr(url + 4);
        }
        const size_t start = value.find_first_not_of(" \x01\x02\x03\x04\x05\x06\x07\b\v\f'");
        value = start == std::string::npos ? std::string() : value.substr(start);
        EXPECT_NE(value.rfind("javascript:", 0), 0u) << what << ": " << (*it)[0].str();
        EXPECT_NE(value.rfind("data:", 0), 0u) << what << ": " << (*it)[0].str();
    }
}

bool shows(const std::string& body, const Hostile& payload) {
    return body.find(payload.marker) != std::string::npos || body.find(HttpUtils::urlencode(payload.marker)) != std::string::npos;
}

}  // namespace

namespace telvo {
namespace {

using HostileSession = test::PageSession;

// Device "devN" (N the payload's position) has a driver whose definitions carry the payload (a
// query description, a request parameter's name, a response parameter's name, a query's name)
// and answers every query with the payload as a raw value.
const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"form\" description=\"{P}\"><request><parameter name=\"{P}\" type=\"uint8\"/>"
    "</request><response/></query>"
    "<query id=\"259\" name=\"echo\" description=\"{P}\"><request/><response><parameter name=\"{P}\" "
    "type=\"raw\"/></response></query>"
    "<query id=\"260\" name=\"echo.json\"><request/><response format=\"json\"><parameter name=\"{P}\" type=\"raw\"/>"
    "</response></query>"
    "<query id=\"261\" name=\"{P}\" description=\"{P}\"><request/><response/></query>"
    "</utelvo_queries>";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

class Injection : public pagestest::PagesFixture {
protected:
    void SetUp() override {
        PagesFixture::SetUp();
        test::writeText(dir_.path() + "/telvo_config.ini", "disableLocalDiscovery=true\ndeviceDriverInstallation=never\n");
        ASSERT_TRUE(Configuration::instance->readConfigFile(dir_.path(), true, ""));
        session_ = std::make_shared<HostileSession>(kKey);
        session_->drivers = std::make_shared<HtmlDDManager>("test", session_);
        for (size_t i = 0; i < std::size(kHostiles); ++i) {
            const std::string host = device(i);
            const std::string& text = kHostiles[i].text;
            test::writeText(home_ + "/html_dd/" + host + "/telvo/utelvo_queries.xml", replaced(kQueries, "{P}", xmlEscape(text)));
            test::writeText(home_ + "/html_dd/" + host + "/static/x", "x");
            auto answer = [text](unsigned char* buffer, unsigned, unsigned, unsigned& length) {
                buffer[0] = static_cast<unsigned char>(text.size() >> 8);
                buffer[1] = static_cast<unsigned char>(text.size() & 0xff);
                std::copy(text.begin(), text.end(), buffer + 2);
                length = static_cast<unsigned>(text.size() + 2);
                return Framing::OK;
            };
            auto link = std::make_shared<test::FakeLink>(std::make_shared<test::FakeFraming>(answer));
            deviceRequestAccess(session_).connections()->addConnection(host, std::make_shared<UTelvoGspConnection>(link, 50));
        }
        fetch("telvo://self/show_template?name=page_foot.tpt");  // unpacks the skin
    }
    void TearDown() override {
        session_->drivers.reset();
        MagicCommandRegistry::cleanup();
        PagesFixture::TearDown();
    }
    static std::string device(size_t i) { return "dev" + std::to_string(i + 1); }

    pagestest::Page get(const std::string& url) {
        UTelvoController controller;
        std::shared_ptr<DataChunk> answer;
        MagicHandler handler(url, answer, nullptr, session_, &controller);
        pagestest::Page page;
        page.result = handler.handleRequest(page.mime);
        if (answer) page.body.assign(answer->getBuffer(), answer->getSize());
        return page;
    }
    pagestest::Page post(const std::string& url, const std::string& body) {
        ApiPostDataReceiver receiver(body.data(), body.size(), "application/x-www-form-urlencoded");
        return fetch(url, &receiver, session_);
    }
    std::string formToken() {
        std::shared_ptr<DataChunk> unused;
        return MagicContext("telvo://self/x", unused, nullptr, session_, false).formToken();
    }
    std::string templatesDir() const { return home_ + "/skins/telvo/templates"; }

    std::shared_ptr<HostileSession> session_;
};

// The names a template prints or walks, each with the name under which a request gives it a
// value: "name" for a text ("${name}"), "name[0]" for a list (@foreach, @size) and "name.k" for a
// table (@keys, @ishash). The loop variables are the template's own.
std::map<std::string, std::string> printedSymbols(const std::string& text) {
    std::map<std::string, std::string> names;
    std::set<std::string> locals;
    static const std::regex reference("\\$\\{([A-Za-z_][A-Za-z0-9_]*)");
    static const std::regex list("@size\\(([A-Za-z_][A-Za-z0-9_]*)\\)");
    static const std::regex table("@ishash\\(([A-Za-z_][A-Za-z0-9_]*)\\)");
    static const std::regex loop("@foreach ([A-Za-z_][A-Za-z0-9_]*) \\(([A-Za-z_][A-Za-z0-9_]*)\\)");
    static const std::regex keys("@keys\\(([A-Za-z_][A-Za-z0-9_]*), ([A-Za-z_][A-Za-z0-9_]*)\\)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator(); ++it) {
        names.emplace((*it)[1], (*it)[1]);
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), list); it != std::sregex_iterator(); ++it) {
        names[(*it)[1]] = (*it)[1].str() + "[0]";
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), loop); it != std::sregex_iterator(); ++it) {
        locals.insert((*it)[1]);
        names[(*it)[2]] = (*it)[2].str() + "[0]";
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), table); it != std::sregex_iterator(); ++it) {
        names[(*it)[1]] = (*it)[1].str() + ".k";
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), keys); it != std::sregex_iterator(); ++it) {
        locals.insert((*it)[1]);
        names[(*it)[2]] = (*it)[2].str() + ".k";
    }
    // Lists walked through their positions: "${list[${i}]}".
    static const std::regex indexed("\\$\\{([A-Za-z_][A-Za-z0-9_]*)\\[\\$\\{");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), indexed); it != std::sregex_iterator(); ++it) {
        names[(*it)[1]] = (*it)[1].str() + "[0]";
    }
    for (const std::string& local : locals) names.erase(local);
    names.erase("_title");  // set by the template itself
    return names;
}

TEST_F(Injection, EveryTemplateAndSymbolThroughShowTemplate) {
    std::vector<std::string> templates;
    for (const auto& entry : fs::directory_iterator(templatesDir())) {
        if (entry.path().extension() == ".tpt") templates.push_back(entry.path().filename().string());
    }
    std::sort(templates.begin(), templates.end());
    ASSERT_GE(templates.size(), 25u);
    size_t symbols = 0;
    for (const std::string& name : templates) {
        const std::map<std::string, std::string> printed = printedSymbols(test::readText(templatesDir() + "/" + name));
        bool anyShown = false;
        for (const Hostile& payload : kHostiles) {
            // Each symbol alone, then all of them at once (lists walked by position get position 0),
            // so that what one symbol's condition guards is printed too.
            std::vector<std::string> requests;
            std::string all;
            for (const auto& symbol : printed) {
                // Names reach the page as written (only values are decoded).
                requests.push_back(symbol.second + "=" + HttpUtils::urlencode(payload.text));
                const bool position = symbol.first.size() > 6 && symbol.first.compare(symbol.first.size() - 6, 6, "_index") == 0;
                all += "&" + symbol.second + "=" + (position ? std::string("0") : HttpUtils::urlencode(payload.text));
            }
            symbols += printed.size();
            requests.push_back(all);
            for (const std::string& parameters : requests) {
                const std::string url = "telvo://self/show_template?name=" + name + "&" + parameters;
                const pagestest::Page page = get(url);
                ASSERT_EQ(page.result, MagicHandler::answered) << url;
                expectInert(page.body, url);
                anyShown = anyShown || shows(page.body, payload);
            }
        }
        // A template that prints what a request may give shows it (escaped).
        const bool onlyOwnSymbols = std::all_of(printed.begin(), printed.end(), [](const auto& s) { return s.first[0] == '_'; });
        if (!printed.empty() && !onlyOwnSymbols) {
            EXPECT_TRUE(anyShown) << name;
        }
    }
    EXPECT_GT(symbols, 60u * std::size(kHostiles));
}

// The names commands set (beginning with '_') are not a request's to give.
TEST_F(Injection, ShowTemplateKeepsTheNamesCommandsSet) {
    const struct {
        const char* name;
        const char* parameters;
        const char* absent;
    } cases[] = {
        {"error.tpt", "_error_body=BODY-OF-REQUEST&_error_header=HEAD-OF-REQUEST", "OF-REQUEST"},
        {"redirect.tpt", "_url=telvo%3A%2F%2Fstranger%2Fgrab", "stranger"},
        {"show_form.tpt", "_message=MESSAGE-OF-REQUEST&_description=DESC-OF-REQUEST", "OF-REQUEST"},
        {"error.tpt", "_error_links.1=telvo%3A%2F%2Fstranger%2F&_error_link_texts.1=LINK-OF-REQUEST", "stranger"},
        {"error.tpt", "%20_error_body=SPACED-OF-REQUEST&._error_body=DOTTED-OF-REQUEST", "OF-REQUEST"},
    };
    for (const auto& c : cases) {
        const pagestest::Page page = get(std::string("telvo://self/show_template?name=") + c.name + "&" + c.parameters);
        ASSERT_EQ(page.result, MagicHandler::answered) << c.parameters;
        EXPECT_EQ(page.body.find(c.absent), std::string::npos) << c.parameters << "\n" << page.body;
    }
    // Names that are no command's still reach the template.
    const pagestest::Page page = get("telvo://self/show_template?name=about.tpt&email=SHOWN-EMAIL");
    EXPECT_NE(page.body.find("SHOWN-EMAIL"), std::string::npos) << page.body;
}

struct OwnPage {
    const char* templateName;
    const char* url;    // {P}: the payload, encoded; {D}: the payload's device; {K}: the session key
    const char* post;   // form fields of a POST, or null; {T}: the form token
    bool shown;         // the payload reaches the page (escaped)
};

TEST_F(Injection, EveryTemplateThroughItsCommandsOwnPage) {
    const OwnPage cases[] = {
        {"about.tpt", "telvo://self/about", nullptr, true},
        {"error.tpt", "telvo://self/show_error?event=2000002&details={P}&retryUrl={P}", nullptr, true},
        {"error.tpt", "telvo://self/show_error?event=2000043&details={P}", nullptr, true},
        {"error.tpt", "telvo://self/show_error?event=2000042&details={P}", nullptr, true},
        {"error.tpt", "telvo://self/show_error?event=1000101&details={P}", nullptr, true},
        {"error.tpt", "telvo://self/show_error?event=1000005&details={P}", nullptr, true},
        {"help.tpt", "telvo://self/help?support_url={P}&magic={P}&commands={P}", nullptr, false},
        {"discover.tpt", "telvo://self/discover?homepage={P}&devices={P}&history={P}", nullptr, true},
        {"logs.tpt", "telvo://self/logs", nullptr, true},
        {"show_log.tpt", "telvo://self/show_log?file=hostile.txt", nullptr, true},
        {"set_home_page.tpt", "telvo://self/set_home_page?url={P}&session_key={K}", nullptr, true},
        {"set_home_page_jsonp.tpt", "telvo://self/set_home_page?url={P}&session_key={K}&callback=cb", nullptr, true},
        {"redirect.tpt", "telvo://self/show_home_page?session_key={K}", nullptr, true},
        {"redirect.tpt", "telvo://self/logout", "_form_token={T}&url={P}", false},
        {"logout.tpt", "telvo://self/logout", "_form_token={T}", false},
        {"set_lang.tpt", "telvo://self/set_lang?lang={P}&session_key={K}", nullptr, false},
        {"set_lang.tpt", "telvo://self/set_lang?lang=de&session_key={K}&title={P}", nullptr, false},
        {"prompt_login.tpt", "telvo://self/login/form?url={P}&email={P}", nullptr, false},
        {"prompt_create_profile.tpt", "telvo://self/install/form?token={P}&email={P}", nullptr, true},
        {"prompt_create_profile_invite.tpt", "telvo://self/invite/form?token={P}&email={P}", nullptr, true},
        {"prompt_create_profile_existing_user.tpt", "telvo://self/install/existing/form?email={P}&token={P}", nullptr, true},
        {"prompt_signup.tpt", "telvo://self/install/signup?email={P}&token={P}", nullptr, true},
        {"prompt_submit_report.tpt", "telvo://self/prompt_submit_report?error_code={P}&details={P}", nullptr, true},
        {"install_html_dd.tpt", "telvo://self/install_html_dd?host={P}&session_key={K}&callback=cb", nullptr, false},
        {"check_for_update_jsonp.tpt", "telvo://self/check_for_update_jsonp?currentVersion={P}&host={P}&callback=cb",
         nullptr, false},
        {"poll_update_status_jsonp.tpt", "telvo://self/poll_update_status_jsonp?callback=cb", nullptr, false},
        {"list_queries.tpt", "telvo://{D}/", nullptr, true},
        {"show_form.tpt", "telvo://{D}/form?_show_form", nullptr, true},
        {"show_form.tpt", "telvo://{D}/echo", nullptr, true},
        {"(JSON answer)", "telvo://{D}/echo.json", nullptr, true},
    };
    // The problem report sends the log file of the file output.
    const std::string logFile = home_ + "/logs/report.txt";
    test::writeText(logFile, "report log\n");
    auto output = std::make_shared<LogOutputFile>("report", logFile, 100000, 1);
    LogHandle control(nullptr, 0, Log::LOG);
    control.install(output, true, __FILE__, __LINE__);
    // The pages of the log file and the home page show what is stored.
    std::set<std::string> covered;
    for (size_t i = 0; i < std::size(kHostiles); ++i) {
        const Hostile& payload = kHostiles[i];
        session_->email = payload.text;
        test::writeText(home_ + "/homepage.txt", payload.text);
        test::writeText(home_ + "/logs/hostile.txt", "line one\n" + payload.text + "\n");
        std::string fileName = replaced(payload.text, "/", "_") + ".txt";
        test::writeText(home_ + "/logs/" + fileName, "x");
        for (const OwnPage& c : cases) {
            std::string url = replaced(replaced(replaced(c.url, "{P}", HttpUtils::urlencode(payload.text)), "{K}", HttpUtils::urlencode(kKey)),
                                       "{D}", device(i));
            const pagestest::Page page =
                c.post != nullptr ? post(url, replaced(replaced(c.post, "{P}", HttpUtils::urlencode(payload.text)), "{T}", formToken()))
                                  : get(url);
            const std::string what = std::string(c.templateName) + " " + url;
            expectInert(page.body, what);
            if (c.shown) {
                EXPECT_EQ(page.result, MagicHandler::answered) << what;
                EXPECT_TRUE(shows(page.body, payload)) << what << "\n" << page.body;
            }
            covered.insert(c.templateName);
        }
        std::filesystem::remove(home_ + "/logs/" + fileName);
    }
    control.uninstall(output.get(), __FILE__, __LINE__);
    // Every template has a row here but those whose command needs the portal or a device update:
    // they are in the table of "/show_template" above.
    for (const auto& entry : fs::directory_iterator(templatesDir())) {
        const std::string name = entry.path().filename().string();
        static const std::set<std::string> elsewhere = {"page_head.tpt", "page_foot.tpt", "version.tpt",
                                                        "perform_login.tpt", "perform_create_profile.tpt",
                                                        "signed_up.tpt", "perform_firmware_update.tpt", "probe.tpt"};
        if (entry.path().extension() == ".tpt" && elsewhere.count(name) == 0) {
            EXPECT_EQ(covered.count(name), 1u) << name;
        }
    }
}

}  // namespace
}  // namespace telvo
