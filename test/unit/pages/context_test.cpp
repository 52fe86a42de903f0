// The request context: parameters and their precedence, the magic session, URLs and prefixes,
// answers, error documents and redirects, skins, file answers, page symbols and dispatch.

#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/api_post_data_receiver.h"
#include "base/event.h"
#include "util/version.h"
#include "pages_fixture.h"

namespace {

namespace fs = std::filesystem;
using pagestest::Page;
using telvo::MagicContext;
using telvo::MagicHandler;
using telvo::MagicSessionStore;
using telvo::test::readText;
using telvo::test::writeText;

// The fixture owns the answer that its contexts write into: a context made by context() fills
// answer_, and answer() reads it back. A loop that makes several contexts resets answer_ first, so
// that a case cannot pass on the document of the case before it.
class Context : public pagestest::PagesFixture {
protected:
    std::unique_ptr<MagicContext> context(const std::string& url, PostDataReceiverInterface* receiver = nullptr,
                                          bool hosted = false) {
        return std::make_unique<MagicContext>(url, answer_, receiver, nullptr, hosted);
    }
    // The text is built from the buffer and its size, so bytes after a zero are kept. No answer
    // and an empty answer both read as an empty string; tests that must tell them apart ask for
    // the MIME type.
    std::string answer() const { return answer_ ? std::string(answer_->getBuffer(), answer_->getSize()) : ""; }
    // A template of the installed default skin (installed by the first page).
    void writeSkinTemplate(const std::string& name, const std::string& text) {
        // The fetch has to come first. It installs the default skin, and the template is then
        // added to a complete bundle; written earlier, it would be lying in a directory that the
        // installation had yet to deal with.
        fetch("telvo://self/show_template?name=page_foot.tpt");
        writeText(home_ + "/skins/telvo/templates/" + name, text);
    }
    std::shared_ptr<DataChunk> answer_;
};

TEST_F(Context, QueryParametersDecodedLastWins) {
    auto ctx = context("telvo://self/help?a=1&a=2&b=x%20y");
    EXPECT_EQ(ctx->params().get("a"), "2");
    EXPECT_EQ(ctx->params().get("b"), "x y");
    for (const char* url : {"telvo://self/help?", "telvo://self/help"}) {
        EXPECT_TRUE(context(url)->params().getSimpleParameters().empty()) << url;
    }
}

TEST_F(Context, PrecedenceBodyThenQueryThenSession) {
    std::string id;
    ASSERT_TRUE(MagicSessionStore::instance()->createSessionId(id));
    // Each name shows one step of the order: a is in all three sources and the body's 3 wins, b is
    // in the query alone, c comes from the session because nothing else sets it, and d shows that
    // the body is decoded too.
    MagicSessionStore::instance()->saveSessionData(id, {{"a", "saved"}, {"c", "saved"}});
    const std::string body = "a=3&d=%3Cx%3E";
    telvo::ApiPostDataReceiver receiver(body.data(), body.size(), "application/x-www-form-urlencoded");
    auto ctx = context("telvo://self/help?a=1&b=2&_session_id=" + id, &receiver, true);
    EXPECT_EQ(ctx->params().get("a"), "3");
    EXPECT_EQ(ctx->params().get("b"), "2");
    EXPECT_EQ(ctx->params().get("c"), "saved");
    EXPECT_EQ(ctx->params().get("d"), "<x>");
    // The hosted flag given to the constructor reaches the page as an ordinary parameter.
    EXPECT_EQ(ctx->params().get("_hosted_plugin"), "1");
    std::string joined;
    EXPECT_TRUE(ctx->getSessionId(joined));
    EXPECT_EQ(joined, id);
}

TEST_F(Context, UnknownSessionIdIsNeverAdopted) {
    auto ctx = context("telvo://self/login/form?_session_id=attackerchosenidaaaaaaaaaaaaaaaa&x=1");
    std::string id;
    // An id the store does not know is dropped from the parameters as well, so it cannot find its
    // way back into links. startOrJoinSession then makes an id of its own.
    EXPECT_FALSE(ctx->getSessionId(id));
    EXPECT_FALSE(ctx->params().isset("_session_id"));
    ASSERT_TRUE(ctx->startOrJoinSession());
    ASSERT_TRUE(ctx->getSessionId(id));
    EXPECT_NE(id, "attackerchosenidaaaaaaaaaaaaaaaa");
    EXPECT_EQ(ctx->params().get("_session_id"), id);
    // The context's URL is rebuilt from the path and the new session id: neither the foreign id
    // nor x=1 of the original query is in it.
    EXPECT_EQ(ctx->getUrl(), "telvo://self/login/form?_session_id=" + id);
}

TEST_F(Context, PropagationString) {
    auto ctx = context("telvo://self/home");
    const telvo::MagicSimpleMap extra{{"b", "1 2"}, {"a", "x"}};
    // Without a session and without extra parameters there is nothing to carry, and the string is
    // empty. With extras but no session it starts with ?&, as each extra brings its own ampersand.
    // The extras come out sorted by name, a before b, whatever the order they were given in.
    EXPECT_EQ(ctx->getSessionPropagationString(nullptr), "");
    EXPECT_EQ(ctx->getSessionPropagationString(&extra), "?&a=x&b=1%202");
    ASSERT_TRUE(ctx->startOrJoinSession());
    std::string id;
    ctx->getSessionId(id);
    EXPECT_EQ(ctx->getSessionPropagationString(&extra), "?_session_id=" + id + "&a=x&b=1%202");
}

TEST_F(Context, Prefixes) {
    EXPECT_EQ(MagicContext::magicPrefix("telvo://self/x"), "telvo://self");
    // A device address keeps its scheme, but its host becomes self, as the pages belong to the
    // client and not to the device. A hosted address keeps its host and port, and text that does
    // not parse gets the default prefix.
    EXPECT_EQ(MagicContext::magicPrefix("myapp://dev1/x"), "myapp://self");
    EXPECT_EQ(MagicContext::magicPrefix("http://127.0.0.1:8080/telvo/hosted_plugin/x"),
              "http://127.0.0.1:8080/telvo/hosted_plugin");
    EXPECT_EQ(MagicContext::magicPrefix("not a url"), "telvo://self");
    EXPECT_EQ(context("http://127.0.0.1:8080/telvo/hosted_plugin/x", nullptr, true)->magicPrefix(),
              "http://127.0.0.1:8080/telvo/hosted_plugin");
}

TEST_F(Context, UserPaths) {
    for (const char* ok : {"images/logo.png", "a"}) EXPECT_TRUE(MagicContext::isValidUserPath(ok)) << ok;
    // Two dots are refused even where they are part of a longer name, as in x.., and not just as a
    // path step of their own. The backslash is refused on every platform.
    for (const char* bad : {"", "/etc/x", "a/../b", "..x", "x..", "a\\b"}) {
        EXPECT_FALSE(MagicContext::isValidUserPath(bad)) << bad;
    }
}

TEST_F(Context, SkinNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"telvo://self/x", "telvo"}, {"myapp://self/x", "myapp"},   {"my.app-2://self/x", "my.app-2"},
        {"a+b://self/x", "telvo"},   {"2app://self/x", "telvo"},    {"not a url", "telvo"},
    };
    // The scheme becomes a directory name, so the rule is narrower than that for URLs: a+b is a
    // legal scheme, yet it falls back to the default skin. Dots, hyphens and digits after the
    // first letter are kept.
    for (const auto& c : cases) EXPECT_EQ(MagicContext::skinForUrl(c.first), c.second) << c.first;
}

TEST_F(Context, LaterWriteReplacesAnswer) {
    auto ctx = context("telvo://self/x");
    std::string mime;
    // No MIME type means that nothing has been written yet. The second write then replaces type
    // and text together; nothing of the first is appended to or kept.
    EXPECT_FALSE(ctx->getMimeType(mime));
    ctx->writeDocument("one", "text/plain");
    ctx->writeDocument("two", "text/html");
    EXPECT_TRUE(ctx->getMimeType(mime));
    EXPECT_EQ(mime, "text/html");
    EXPECT_EQ(answer(), "two");
}

TEST_F(Context, ErrorPageEscapesOutsideText) {
    auto ctx = context("telvo://self/log?q=%3Cscript%3E");
    // Script text comes in by two ways, the query and the detail, and a script address as the
    // previous page. The first two may be shown in escaped form, while the address is dropped
    // altogether, which leaves prev_url empty.
    ctx->handleError(telvo::Event::MISSING_PARAMETERS, "<script>alert(1)</script>", "", "javascript:alert(1)");
    std::string mime;
    ASSERT_TRUE(ctx->getMimeType(mime));
    EXPECT_EQ(mime, "text/html");
    const std::string page = answer();
    EXPECT_NE(page.find("<!DOCTYPE html>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("javascript:alert"), std::string::npos) << page;
    EXPECT_EQ(ctx->params().get("prev_url"), "");
}

// The error page prints its texts as text and the links they name apart, each target checked:
// the body of a code holds no markup of its own any more than of its detail.
TEST_F(Context, ErrorPageTextsArePlainAndTheirLinksChecked) {
    const struct {
        int code;
        const char* detail;
        const char* email;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    } cases[] = {
        {1000101, "telvo://dev1/p?q=1", "a&b@x.org",
         {"<p>You could not be logged on to the network. Please verify that you specified an email address and password "
          "that matches your profile on the central server Forgot your password? Or maybe you haven&#39;t created an "
          "account yet? Create account - it&#39;s free!</p>",
          "<li><a rel=\"external\" href=\"telvo://self/login/form?email=a%26b%40x.org#reset\">Forgot your password</a></li>",
          "href=\"telvo://self/install/signup?email=a%26b%40x.org&amp;url=telvo%3A%2F%2Fdev1%2Fp%3Fq%3D1\">Create account</a>"},
         {"<p><a"}},
        {1000005, "x<y", "",
         {"please report this to Support to help us",
          "href=\"telvo://self/prompt_submit_report?error_code=1000005&amp;details=x%3Cy\">Support</a>"},
         {}},
        {2000042, "<b>u</b>", "", {"Could not parse the URL &#39;&lt;b&gt;u&lt;/b&gt;&#39;."}, {"<tt>", "<b>"}},
        {2000043, "javascript:alert(1)", "", {"You may check status on (and abort) that request."},
         {"javascript:alert"}},
        {2000043, "telvo://self/status?x=1&y=2", "", {"href=\"telvo://self/status?x=1&amp;y=2\">check status on (and abort)</a>"}, {}},
        {2000049, "", "", {"Your firewall must allow outgoing Internet access"}, {"<em>"}},
    };
    for (const auto& c : cases) {
        answer_.reset();
        auto ctx = context("telvo://self/show_error");
        ctx->handleError(c.code, c.detail, c.email, "");
        const std::string page = answer();
        for (const std::string& text : c.shown) EXPECT_NE(page.find(text), std::string::npos) << c.code << " lacks " << text << "\n" << page;
        for (const std::string& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << c.code << " holds " << text << "\n" << page;
        // The symbol is text: whatever it holds comes from the detail, none of it is markup of the library's.
        for (const char* markup : {"<p>", "</p>", "<tt>", "<em>", "<a "}) {
            // The page has <p> and <a> of its own, so the parameter is examined instead of the
            // document: the markup has to come from the template, not from the error text.
            EXPECT_EQ(ctx->params().get("_error_body").find(markup), std::string::npos) << c.code << " " << markup;
        }
    }
}

TEST_F(Context, JsonErrorDocumentForJsonPaths) {
    const std::pair<std::string, std::string> cases[] = {
        {"telvo://self/log.json", "detail"},
        {"telvo://self/log", "telvo://dev/x.json"},
    };
    // Either side can ask for JSON: in the first case the request's own path ends in .json, in the
    // second it is the device address given as detail, while the request path is an ordinary one.
    for (const auto& c : cases) {
        answer_.reset();
        auto ctx = context(c.first);
        ctx->handleError(2000039, c.second, "", "");
        std::string mime;
        ASSERT_TRUE(ctx->getMimeType(mime));
        EXPECT_EQ(mime, "application/json; charset=utf-8");
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(answer(), doc)) << answer();
        EXPECT_EQ(doc["error"]["event"].asInt(), 2000039);
        EXPECT_EQ(doc["error"]["detail"].asString(), c.second);
        EXPECT_FALSE(doc["error"]["header"].asString().empty());
        // The first 12 characters pin the layout, with its tab and the space before the colon,
        // which comparing parsed values would not notice.
        EXPECT_EQ(answer().substr(0, 12), "{\n\t\"error\" :");
    }
}

TEST_F(Context, HandleErrorJsonWritesNothing) {
    auto ctx = context("telvo://self/x");
    Json::Value doc;
    // This call fills the caller's document and leaves the context without an answer, so the
    // caller can still write something else.
    ctx->handleErrorJson(2000002, "email", "", "", doc);
    EXPECT_EQ(doc["error"]["event"].asInt(), 2000002);
    std::string mime;
    EXPECT_FALSE(ctx->getMimeType(mime));
    EXPECT_FALSE(answer_);
}

TEST_F(Context, LoginRedirectOnlyToOwnPagesAndEncoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"telvo://self/home?x=1&y=2", "telvo://self/login/form?url=telvo%3A%2F%2Fself%2Fhome%3Fx%3D1%26y%3D2"},
        {"telvo://mydevice/page", "telvo://self/login/form?url=telvo%3A%2F%2Fmydevice%2Fpage"},
        {"http://evil.example/x", "telvo://self/login/form"},
        {"javascript:alert(1)", "telvo://self/login/form"},
        {"", "telvo://self/login/form"},
    };
    // The return address is percent-encoded as a whole; otherwise &y=2 of the first case would
    // become a parameter of the login form instead of the page to return to. A foreign address is
    // left out, and the login form opens without one.
    for (const auto& c : cases) {
        answer_.reset();
        auto ctx = context("telvo://self/show_error");
        ctx->handleError(telvo::Event::NOT_LOGGED_IN, "", "", c.first);
        EXPECT_EQ(ctx->params().get("_url"), c.second) << c.first;
        const std::string page = answer();
        // The redirect is a refresh element in the page, so it works without script, and the page
        // holds none.
        EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos) << page;
        EXPECT_EQ(page.find("<script"), std::string::npos);
    }
}

TEST_F(Context, FileAnswers) {
    const std::string dir = dir_ / "files";
    writeText(dir + "/a.png", "PNG");
    writeText(dir + "/empty.png", "");
    writeText(dir + "/README", "text");
    writeText(dir + "/x.exe", "MZ");
    fs::create_directories(dir + "/d.png");
    struct Case {
        std::string path;
        bool result;
        std::string mime;  // empty: no answer
    };
    // A false result comes with no answer at all: a path outside the directory, an empty file, a
    // name without extension or a directory. A missing file and an extension that is not served
    // give true with text/html, because the error page has then been written as the answer.
    // Checking the result alone would not tell that page from an image.
    const Case cases[] = {
        {"a.png", true, "image/png"},   {"../files/a.png", false, ""}, {"/etc/passwd", false, ""},
        {"empty.png", false, ""},       {"README", false, ""},         {"d.png", false, ""},
        {"missing.png", true, "text/html"}, {"x.exe", true, "text/html"},
    };
    for (const Case& c : cases) {
        answer_.reset();
        auto ctx = context("telvo://self/show_image");
        EXPECT_EQ(ctx->readMimeObjectToContext(dir, c.path), c.result) << c.path;
        std::string mime;
        EXPECT_EQ(ctx->getMimeType(mime), !c.mime.empty()) << c.path;
        if (!c.mime.empty()) {
            EXPECT_EQ(mime, c.mime) << c.path;
        }
    }
    EXPECT_FALSE(context("x")->readMimeObjectToContext("", "a.png"));
}

TEST_F(Context, PageSymbols) {
    writeSkinTemplate("sym.tpt", "${_self}|${_self_noquery}|${_host}|${_lang}|${_scheme}|${a}|${_email}|@html(${b})");
    Page page = fetch("telvo://self/show_template/?name=sym.tpt&a=1&b=%3Cb%3E");
    EXPECT_EQ(page.result, MagicHandler::answered);
    // The fields in order: _self is the request address as it came, _self_noquery loses the query
    // and the slash before it, then host, language, scheme and a. The field before the last is
    // empty because no email was given, and b is decoded from the query and then escaped by @html.
    EXPECT_EQ(page.body, "telvo://self/show_template/?name=sym.tpt&a=1&b=%3Cb%3E|telvo://self/show_template|self|en|telvo|1||&lt;b&gt;");
    // The scheme is each request's own.
    page = fetch("myapp://self/show_template?name=sym.tpt");
    EXPECT_EQ(page.body.substr(0, 6), "myapp:");
    EXPECT_NE(page.body.find("|myapp|"), std::string::npos) << page.body;
}

TEST_F(Context, PageSavesParametersButNoPassword) {
    writeSkinTemplate("form.tpt", "form");
    std::string id;
    ASSERT_TRUE(MagicSessionStore::instance()->createSessionId(id));
    // The session id in the address makes the page save its parameters there. They are stored
    // decoded, a@b and not a%40b, and the password is left out while the others stay.
    fetch("telvo://self/show_template?name=form.tpt&email=a%40b&password=secret&_session_id=" + id);
    auto saved = MagicSessionStore::instance()->getSessionData(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("email"), "a@b");
    EXPECT_EQ(saved->count("password"), 0u);
    EXPECT_EQ(saved->at("name"), "form.tpt");
}

TEST_F(Context, SkinFallback) {
    // myapp has no bundle anywhere: the default skin answers.
    Page page = fetch("myapp://self/show_template?name=error.tpt");
    EXPECT_EQ(page.result, MagicHandler::answered);
    EXPECT_NE(page.body.find("<!DOCTYPE html>"), std::string::npos) << page.body;
    // An installed myapp skin serves what it has; what it lacks comes from the default skin.
    writeText(home_ + "/skins/myapp/templates/version.tpt", "1");
    writeText(home_ + "/skins/myapp/templates/about.tpt", "myapp about ${_scheme}");
    // The skin's own template is used as soon as it is there, with the scheme of the request
    // filled in. The next request names a template that this skin lacks, and shows that parameters
    // reach the fallback page as well.
    EXPECT_EQ(fetch("myapp://self/show_template?name=about.tpt").body, "myapp about myapp");
    page = fetch("myapp://self/show_template?name=set_lang.tpt&lang=fallback-x");
    EXPECT_NE(page.body.find("The language of your pages is now fallback-x."), std::string::npos) << page.body;
    // A scheme that is no plain name never names a directory.
    page = fetch("a+b://self/show_template?name=about.tpt");
    EXPECT_EQ(page.result, MagicHandler::answered);
    // The scheme a+b is not usable as a skin name, so the page is answered from the default skin
    // and no directory is made for it.
    EXPECT_FALSE(fs::exists(home_ + "/skins/a+b"));
}

TEST_F(Context, Dispatch) {
    struct Case {
        std::string url;
        int result;
        std::string mime;
    };
    // Answered does not mean that the wanted page was found: missing parameters, an absent image
    // and an unknown device give an error page with the same result. Failed is kept for names that
    // leave their directory, and comes without a MIME type. A trailing slash and a fragment do not
    // affect which command is chosen, but capitals do.
    const Case cases[] = {
        {"telvo://self/show_template?name=about.tpt", MagicHandler::answered, "text/html"},
        {"telvo://self/show_template/?name=about.tpt#top", MagicHandler::answered, "text/html"},
        {"telvo://self/show_template", MagicHandler::answered, "text/html"},  // missing-parameter page
        {"telvo://self/show_template?name=../x.tpt", MagicHandler::failed, ""},
        {"telvo://self/show_template?name=/etc/x", MagicHandler::failed, ""},
        {"telvo://self/show_image?name=logo.png", MagicHandler::answered, "image/png"},
        {"telvo://self/show_image?name=style.css", MagicHandler::answered, "text/css"},
        {"telvo://self/show_image?name=nothere.png", MagicHandler::answered, "text/html"},
        {"telvo://self/show_image?name=../templates/error.tpt", MagicHandler::failed, ""},
        // Opened from the help page without a name: the page that names what is missing.
        {"telvo://self/show_image", MagicHandler::answered, "text/html"},
        {"telvo://self/show_error", MagicHandler::answered, "text/html"},
        {"telvo://self/show_error?event=2000042&details=telvo%3A%2F%2Fdev%2Fa.json", MagicHandler::answered,
         "application/json; charset=utf-8"},
        {"http://127.0.0.1:8080/telvo/hosted_plugin/show_template?name=about.tpt", MagicHandler::answered,
         "text/html"},
        // A path that names no command: the discovery page.
        {"telvo://self/SHOW_TEMPLATE", MagicHandler::answered, "text/html"},
        {"telvo://self", MagicHandler::answered, "text/html"},
        {"telvo://mydevice/page", MagicHandler::answered, "text/html"},  // no device pages: error page
    };
    for (const Case& c : cases) {
        Page page = fetch(c.url);
        EXPECT_EQ(page.result, c.result) << c.url;
        EXPECT_EQ(page.mime, c.mime) << c.url;
    }
    const std::string logo = readText(resources_ + "/../home/skins/telvo/images/logo.png");
    // The image must arrive byte for byte as it lies in the installed skin. The check for PNG at
    // bytes 1 to 3 makes sure that the file was really read, as two empty strings would also be
    // equal.
    EXPECT_EQ(fetch("telvo://self/show_image?name=logo.png").body, logo);
    EXPECT_EQ(logo.substr(1, 3), "PNG");
}

TEST_F(Context, ShowErrorUrlsAndCodes) {
    using telvo::ShowErrorCommand;
    // The detail is percent-encoded whole, so its own ?x=1 does not mix with the parameters of the
    // error page. It also decides the scheme: a myapp address leads to the myapp error page, and
    // plain text to the default one.
    EXPECT_EQ(ShowErrorCommand::createUrl(2000042, "telvo://mydevice/a b?x=1"),
              "telvo://self/show_error?event=2000042&details=telvo%3A%2F%2Fmydevice%2Fa%20b%3Fx%3D1");
    EXPECT_EQ(ShowErrorCommand::createUrl(7, "abc"), "telvo://self/show_error?event=7&details=abc");
    EXPECT_EQ(ShowErrorCommand::createUrl(-1, "myapp://d/x"), "myapp://self/show_error?event=-1&details=myapp%3A%2F%2Fd%2Fx");
    const std::pair<const char*, int> codes[] = {{"12x", -2}, {"+5", 5}, {"99999999999", -2}, {"-2147483648", INT32_MIN},
                                                 {"2147483648", -2}, {"", -2}};
    for (const auto& c : codes) {
        // The value -2 is set beforehand and appears in none of the accepted texts. A refused text
        // ends with it, so neither the 12 of 12x nor a wrapped number gets through; 2147483648 is
        // one above the largest 32-bit value, while -2147483648 is the smallest and still
        // accepted.
        int code = -2;
        std::string error;
        ShowErrorCommand::parseCode(c.first, code, error);
        EXPECT_EQ(code, c.second) << c.first;
    }
    // The retry address arrives decoded from the query and must be encoded again when it is placed
    // in the url parameter of the login form.
    Page page = fetch("telvo://self/show_error?event=2000014&retryUrl=telvo%3A%2F%2Fself%2Fhome");
    EXPECT_NE(page.body.find("url=telvo://self/login/form?url=telvo%3A%2F%2Fself%2Fhome"), std::string::npos)
        << page.body;
}

// A small command with two mandatory parameters. The tests call its validators directly and do not
// run execute.
class Mandatory : public telvo::MagicCommand {
public:
    Mandatory() : MagicCommand("/m", "", "", true) {
        addMandatoryParameter("user");
        addMandatoryParameter("password");
    }
    bool execute(MagicContext&) override { return true; }
};

TEST_F(Context, MandatoryParameters) {
    Mandatory command;
    const struct {
        const char* url;
        int presence;
        int nonEmpty;
        const char* name;
    } cases[] = {
        {"telvo://self/m?password=x", 2000002, 2000002, "user"},
        {"telvo://self/m?user=&password=x", 0, 2000064, "user"},
        {"telvo://self/m?user=u&password=x", 0, 0, ""},
    };
    // The second row separates the two checks: user= is present, so the first accepts it, but it
    // is empty, which the second reports with a code of its own.
    for (const auto& c : cases) {
        auto ctx = context(c.url);
        int code = 0;
        std::string name;
        EXPECT_EQ(command.validateMandatoryInput(*ctx, code, name), c.presence == 0) << c.url;
        EXPECT_EQ(code, c.presence);
        // Code and name are cleared between the calls, otherwise a value left by the first check
        // could pass for the result of the second.
        code = 0;
        name.clear();
        EXPECT_EQ(command.validateMandatoryInputNoEmptyParams(*ctx, code, name), c.nonEmpty == 0) << c.url;
        EXPECT_EQ(code, c.nonEmpty);
        EXPECT_EQ(name, c.name);
    }
    auto ctx = context("telvo://self/m");
    // This form takes no outputs and writes the error document into the context itself, so a
    // caller that gets false has an answer ready and should not write another.
    EXPECT_FALSE(command.validateMandatoryInput(*ctx));
    std::string mime;
    EXPECT_TRUE(ctx->getMimeType(mime));  // the error document is the answer
    unsigned short port = 1;
    auto portCtx = context("telvo://self/m?port=99999");
    // 99999 does not fit a port; cut down to 16 bits it would silently become 34463. The call
    // fails, leaves port at 1 and writes the error document.
    EXPECT_FALSE(command.readPortParameter(*portCtx, port, "port"));
    EXPECT_EQ(port, 1);
    EXPECT_TRUE(portCtx->getMimeType(mime));
}

TEST_F(Context, SelfAndHostedUrls) {
    using telvo::MagicCommand;
    EXPECT_TRUE(MagicCommand::isMagic("telvo://self/help"));
    // The host must be exactly self, in lower case; self as a path on a device does not count.
    EXPECT_FALSE(MagicCommand::isMagic("telvo://SELF/help"));
    EXPECT_FALSE(MagicCommand::isMagic("telvo://device1/self"));
    EXPECT_TRUE(MagicCommand::isHostedMagic("http://a:1/telvo/hosted_plugin/x"));
    // A hosted address needs a scheme and host, the prefix at the very start of the path and as
    // whole path steps, and something after its last slash. Each of these fails on one of the
    // conditions.
    for (const char* no : {"http://a/telvo/hosted_plugin/", "http://a/telvo/hosted_pluginx/y", "http://a/a/telvo/hosted_plugin/x",
                           "telvo/hosted_plugin/x"}) {
        EXPECT_FALSE(MagicCommand::isHostedMagic(no)) << no;
    }
}


TEST_F(Context, EveryDefaultSkinTemplateRenders) {
    fetch("telvo://self/show_template?name=page_foot.tpt");  // installs the skin
    const std::string templates = home_ + "/skins/telvo/templates";
    int count = 0;
    for (const auto& entry : fs::directory_iterator(templates)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".tpt") continue;
        ++count;
        answer_.reset();
        // The extra parameters give the templates values for symbols they may use, so that a page
        // is not judged by what a real request would have supplied.
        auto ctx = context("telvo://self/show_template?name=" + name + "&_url=u&url=u&callback=cb&success=true");
        ctx->renderPluginTemplate(name);
        // The wrapper's own error page means the template has errors.
        EXPECT_EQ(answer().find("An error occurred</h1>"), std::string::npos) << name << ":\n" << answer();
    }
    // The lower bound keeps the test from passing on an empty or half-installed directory, where
    // the loop would have little or nothing to check.
    EXPECT_GE(count, 30);
}

TEST_F(Context, SkinTemplatesShowTheirTablesEscaped) {
    fetch("telvo://self/show_template?name=page_foot.tpt");
    auto ctx = context("telvo://dev1/");
    // The tables are set directly as map parameters, in place of the command that would normally
    // fill them. The key becomes part of a link and the value is shown as text, so the value has
    // to be escaped: <Status> must not turn into an element.
    ctx->params().set("query_map", telvo::MagicSimpleMap{{"status", "<Status> of the device"}});
    ctx->params().set("_host", "dev1", false);
    ctx->renderPluginTemplate("list_queries.tpt");
    EXPECT_NE(answer().find("&lt;Status&gt; of the device"), std::string::npos) << answer();
    EXPECT_NE(answer().find("telvo://dev1/status?_show_form"), std::string::npos) << answer();
    answer_.reset();
    auto help = context("telvo://self/help");
    help->params().set("commands", telvo::MagicSimpleMap{{"/about", "Show version info & more"}});
    help->params().set("magic", "telvo://self", false);
    help->renderPluginTemplate("help.tpt");
    EXPECT_NE(answer().find("href=\"telvo://self/about\""), std::string::npos) << answer();
    EXPECT_NE(answer().find("Show version info &amp; more"), std::string::npos) << answer();
}

// An installed skin is used as it is; the library's bundle replaces it only when the skin's install
// record shows an older release's bundle of the library's own (the upgrade case). Each case has a
// user data directory of its own, as the check is made once per installed skin directory.
struct InstalledSkinCase {
    const char* name;
    const char* record;  // the install record's text; nullptr for none
    bool replaced;       // whether the first page unpacks the library's bundle over the skin
};

// Each record is tried as a test of its own, with new directories from the fixture.
class InstalledSkin : public pagestest::PagesFixture, public ::testing::WithParamInterface<InstalledSkinCase> {};

TEST_P(InstalledSkin, UsedAsItIsUnlessAnOlderReleaseOfTheLibrarysOwn) {
    const std::string skin = home_ + "/skins/telvo";
    // The whole skin, record included, has to be in place before the first fetch, since that is
    // when the check is made. The altered about page shows whether the skin was replaced, and
    // extra.tpt, which the bundle does not hold, whether the directory was cleared.
    writeText(skin + "/templates/version.tpt", "1");
    writeText(skin + "/templates/about.tpt", "own about");
    writeText(skin + "/templates/extra.tpt", "extra");
    if (GetParam().record != nullptr) writeText(skin + "/install_record.txt", GetParam().record);
    const Page page = fetch("telvo://self/about");
    EXPECT_EQ(page.result, MagicHandler::answered);
    const std::string current = "library " + telvo::libraryVersion().versionString() + "\n";
    if (GetParam().replaced) {
        EXPECT_NE(page.body.find("<h1>About Telvo</h1>"), std::string::npos) << page.body;
        // The test did not write help.tpt, so its presence shows that the bundle was unpacked, and
        // its absence in the other branch that it was not.
        EXPECT_TRUE(fs::exists(skin + "/templates/help.tpt"));
        EXPECT_EQ(readText(skin + "/install_record.txt"), current);
    } else {
        EXPECT_EQ(page.body, "own about");
        EXPECT_FALSE(fs::exists(skin + "/templates/help.tpt"));
        // A skin that is left alone gets no record either: adding one would mark a deployment's
        // own skin as the library's, and a later release would then replace it.
        EXPECT_EQ(fs::exists(skin + "/install_record.txt"), GetParam().record != nullptr);
        // A page the skin lacks adds the bundle's files it lacks, and none of its own changes.
        EXPECT_NE(fetch("telvo://self/help").body.find("<h1>Help</h1>"), std::string::npos);
        EXPECT_EQ(readText(skin + "/templates/about.tpt"), "own about");
        EXPECT_EQ(fetch("telvo://self/about").body, "own about");
    }
    // Files of the skin the bundle does not hold stay either way.
    EXPECT_EQ(readText(skin + "/templates/extra.tpt"), "extra");
}

// Only a readable library record with a version below the current one leads to replacement; no
// record, another first word or an unreadable version leaves the skin alone. The versions are
// fixed texts while the test compares with the real library version, so the row for this release
// must be changed when that version is raised above 4.4.0.
const InstalledSkinCase kInstalledSkins[] = {
    {"DeploymentsOwn", nullptr, false},
    {"OlderRelease", "library 4.3.9\n", true},
    {"OlderPrerelease", "library 4.3.0-rc.1+7", true},
    {"ThisRelease", "library 4.4.0+1", false},
    {"NewerRelease", "library 4.5.0\n", false},
    {"NotARecord", "skin 1.0.0\n", false},
    {"Garbage", "library x\n", false},
};

// The name is used as the suffix of the test name, where GoogleTest accepts letters, digits and
// underscores, so a new row needs a name without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Records, InstalledSkin, ::testing::ValuesIn(kInstalledSkins),
                         [](const ::testing::TestParamInfo<InstalledSkinCase>& i) { return std::string(i.param.name); });

TEST_F(Context, InstallingTheLibrarysBundleRecordsTheRelease) {
    fetch("telvo://self/about");
    EXPECT_EQ(readText(home_ + "/skins/telvo/install_record.txt"),
              "library " + telvo::libraryVersion().versionString() + "\n");
    // A bundle from the deployment's bundle directory is the deployment's: no record.
    const std::string own = dir_ / "deployment";
    fs::create_directories(own);
    // The deployment's archive is a copy of the library's own, so the contents are the same and
    // the missing record can come just from where the bundle was found.
    fs::copy_file(resources_ + "/skins/telvo/skin.zip", own + "/skin.zip");
    // The setting outlives the test unless it is read back empty.
    struct Override {
        Override(const std::string& dir, const std::string& value) : dir(dir) { set(value); }
        // The destructor restores the setting at the end of the test, also when an ASSERT or an
        // exception ends it early.
        ~Override() { set(""); }
        void set(const std::string& value) {
            // Opening the file replaces its whole contents, so the discovery setting has to be
            // written again along with the override. The stream is a temporary that is closed at
            // the end of the statement, before the configuration reads the file.
            std::ofstream(dir + "/telvo_config.ini") << "disableLocalDiscovery=true\nskinBundleDirOverride=" << value << "\n";
            EXPECT_TRUE(telvo::Configuration::instance->readConfigFile(dir, true, ""));
        }
        std::string dir;
    } override(dir_.path(), own);
    // The skin installed by the first fetch must go, as an installed skin would be used as it is
    // and the deployment's bundle would not be looked at. Its record goes with it, so a record
    // found at the end would be a new one.
    fs::remove_all(home_ + "/skins/telvo");
    EXPECT_NE(fetch("telvo://self/help").body.find("<h1>Help</h1>"), std::string::npos);
    EXPECT_TRUE(fs::exists(home_ + "/skins/telvo/templates/version.tpt"));
    EXPECT_FALSE(fs::exists(home_ + "/skins/telvo/install_record.txt"));
}

}  // namespace
