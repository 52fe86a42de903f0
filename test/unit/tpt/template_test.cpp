// The template wrapper: the HTML error page byte for byte, the include directories in order,
// the support link and the template dump in the log.

#include <gtest/gtest.h>

#include "app/client/impl/tpt/tpt_template.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/log_capture.h"
#include "tpt/parse.h"
#include "tpt_test_util.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace {

using telvo::TptTemplate;

const std::string kHead = "<html><body><h1>An error occurred</h1><p>";
const std::string kTail =
    "</p><p>Please contact your device vendor for support and report this error. <a href=\"javascript:history.back()\">"
    "Go back</a> or <a href=\"telvo://self/discover\">check for local devices</a>.";

class Template : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static tpttest::TempDir configDir;
        ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(configDir.path(), true, ""));
    }
    void SetUp() override {
        TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
        telvo::Log::enableEnum(telvo::Log::DEFAULT, telvo::LogMask::debug | telvo::LogMask::error, __FILE__, __LINE__);
    }
    std::string write(const std::string& name, const std::string& text) { return tpttest::writeFile(dir_, name, text); }
    std::string render(const std::string& path, const std::string& includeDir) {
        TPT::Symbols symbols(true);
        symbols.set("name", "Ann");
        std::string out = "previous content";
        TptTemplate(path).render(symbols, out, includeDir);
        return out;
    }
    tpttest::TempDir dir_;
};

TEST_F(Template, PageTailIsFixed) {
    std::string page = render(dir_ / "none.tpt", "");
    ASSERT_GT(page.size(), 187u);
    EXPECT_EQ(page.substr(page.size() - 187), kTail);
    EXPECT_EQ(page.compare(0, kHead.size(), kHead), 0);
}

TEST_F(Template, MissingTemplate) {
    telvo::test::ScopedCapture capture;
    // A name of its own: lines of earlier tests logged before any output was installed reach the
    // capture as well.
    std::string path = dir_ / "missing-here.tpt";
    // A file outside the user data directory is named by its file name alone.
    std::string page = kHead + "Could not find template: missing-here.tpt" + kTail;
    EXPECT_EQ(render(path, ""), page);
    // The log line holds the page after its line feed, shown escaped.
    EXPECT_EQ(capture->count("Template error: Could not find template: missing-here.tpt - document was:\\n" + page), 1u);
}

TEST_F(Template, RendersWithSymbols) {
    std::string path = write("skin/templates/page.tpt", "Hello ${name}");
    EXPECT_EQ(render(path, ""), "Hello Ann");
}

TEST_F(Template, ParserErrorsBecomeTheErrorPage) {
    telvo::test::ScopedCapture capture;
    std::string path = write("skin/templates/bad.tpt", "a}\n@nosuch()");
    const std::string e1 = "Syntax error at line 1 near <closebrace> '}\n'";
    const std::string e2 = "Undefined macro: @nosuch at line 2";
    // The messages quote template text: escaped on the page, as they are in the log.
    const std::string e1Html = "Syntax error at line 1 near &lt;closebrace&gt; &#39;}\n&#39;";
    std::string message = "Error(s) when patching template bad.tpt: <p><ul>\n<li>" + e1Html + "</li>\n<li>" + e2 +
                          "</li>\n</ul></p>";
    EXPECT_EQ(render(path, ""), kHead + message + kTail);
    // The log shows outside text with its control bytes escaped.
    const std::string logged1 = "Syntax error at line 1 near <closebrace> '}\\x0A'";
    EXPECT_EQ(capture->count("Error when patching TPT template: " + logged1), 1u);
    EXPECT_EQ(capture->count("Error when patching TPT template: " + e2), 1u);
    EXPECT_EQ(capture->count("Template error: " + telvo::printable(message)), 1u);
}

// A hostile template yields a bounded error list, and the log gets bounded excerpts of it.
TEST_F(Template, ErrorsAndTheirLogAreBounded) {
    telvo::test::ScopedCapture capture;
    std::string path = write("skin/templates/bad.tpt", "@" + std::string(100000, 'x') + "()" + std::string(200000, '}'));
    std::string page = render(path, "");
    EXPECT_LT(page.size(), 200000u);
    EXPECT_NE(page.find("<li>Error: 199901 more errors not listed</li>"), std::string::npos);
    EXPECT_EQ(capture->count("Error when patching TPT template: "), 101u);
    size_t logged = 0;
    for (const std::string& line : capture->lines()) logged += line.size();
    EXPECT_LT(logged, 64u * 1024);
    EXPECT_EQ(capture->count(" bytes)"), 2u);  // the long macro name; the message and page
}

// The work budget of a rendering comes from the configuration.
TEST_F(Template, WorkBudgetFromTheConfiguration) {
    tpttest::TempDir configDir;
    telvo::test::writeText(configDir / "telvo_config.ini", "tptMaxWork=5000\n");
    ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(configDir.path(), true, ""));
    std::string path = write("skin/templates/loop.tpt", "@while(1) {@set(x, 'abc')}");
    std::string page = render(path, "");
    // Reading a file that does not set the key leaves it as it is: the built-in value goes back
    // explicitly, or the small budget would stay for the tests that run after this one.
    tpttest::TempDir defaults;
    telvo::test::writeText(defaults / "telvo_config.ini",
                           "tptMaxWork=" + std::to_string(telvo::Configuration::instance->tptMaxWork(true)) + "\n");
    ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(defaults.path(), true, ""));
    EXPECT_EQ(telvo::Configuration::instance->tptMaxWork(true), telvo::Configuration::instance->tptMaxWork(false));
    EXPECT_NE(page.find("Error: rendering stopped after 5000 units of work at line 1"), std::string::npos) << page;
}

TEST_F(Template, IncludeDirectoriesInOrder) {
    std::string page = write("skin/templates/page.tpt", "@include('part')");
    std::string extra = dir_ / "extra";
    write("extra/part", "from extra");
    write("skin/templates/part", "from templates");
    write("skin/static/part", "from static");
    EXPECT_EQ(render(page, extra), "from extra");
    EXPECT_EQ(render(page, ""), "from templates");
    std::filesystem::remove(dir_ / "skin/templates/part");
    EXPECT_EQ(render(page, extra), "from extra");
    EXPECT_EQ(render(page, ""), "from static");
    std::filesystem::remove_all(dir_ / "skin/static");
    std::string failed = render(page, "");
    EXPECT_NE(failed.find("File Error: Could not read part at line 1"), std::string::npos) << failed;
}

TEST_F(Template, RenderingIsLogged) {
    telvo::test::ScopedCapture capture;
    std::string path = write("skin/templates/page.tpt", "x");
    render(path, "inc");
    EXPECT_EQ(capture->count("Rendering TPT document: " + path + ", include path: [inc], [" + (dir_ / "skin/templates") +
                             "]"),
              1u);
}

TEST_F(Template, SupportLinkEscapesTheDetails) {
    EXPECT_EQ(TptTemplate::supportLink(2000014, "abc"),
              "<a href=\"telvo://self/prompt_submit_report?error_code=2000014&amp;details=abc\">Support</a>");
    // The details are one URL component: their & and = cannot add parameters.
    EXPECT_EQ(TptTemplate::supportLink(2000002, "a&b=c"),
              "<a href=\"telvo://self/prompt_submit_report?error_code=2000002&amp;details=a%26b%3Dc\">Support</a>");
    // Nothing can leave the attribute or start markup.
    EXPECT_EQ(TptTemplate::supportLink(1, "x\"><script>'"),
              "<a href=\"telvo://self/prompt_submit_report?error_code=1&amp;details=x%22%3E%3Cscript%3E%27\">Support</a>");
}

TEST_F(Template, ErrorPagesEscapeWhatTheyQuote) {
    const std::string out = render("/no/such/<b>.tpt", "");
    EXPECT_NE(out.find("Could not find template: &lt;b&gt;.tpt"), std::string::npos) << out;
    EXPECT_EQ(out.find("<b>"), std::string::npos);
}

// Error pages name a template inside its skin or driver bundle, never by its place in the user
// data directory.
TEST_F(Template, ErrorPagesNameTemplatesRelativeToTheirSkinOrBundle) {
    const std::string home = dir_ / "home";
    telvo::Environment::accessInstance(false)->setTelvoUserDataDir(home);
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {home + "/skins/telvo/templates/help.tpt", "templates/help.tpt"},
        {home + "/skins/myapp/templates/sub/x.tpt", "templates/sub/x.tpt"},
        {home + "/html_dd/dev1/telvo/status.tpt", "telvo/status.tpt"},
        {home + "/html_dd/dev1/static/a/page.tpt", "static/a/page.tpt"},
        {home + "/html_dd/../html_dd/dev1/telvo/x.tpt", "telvo/x.tpt"},
        {home + "/elsewhere/y.tpt", "y.tpt"},
        {"/etc/z.tpt", "z.tpt"},
        {"relative.tpt", "relative.tpt"},
    };
    for (const auto& c : cases) EXPECT_EQ(TptTemplate::shownPath(c.path), c.shown) << c.path;

    // A missing skin template, and a driver template whose include cannot be read.
    const std::string missing = render(home + "/skins/telvo/templates/none.tpt", "");
    EXPECT_NE(missing.find("Could not find template: templates/none.tpt"), std::string::npos) << missing;
    const std::string driver = write("home/html_dd/dev1/telvo/page.tpt", "@include('nosuch.tpt')");
    const std::string included = render(driver, "");
    EXPECT_NE(included.find("Error(s) when patching template telvo/page.tpt"), std::string::npos) << included;
    EXPECT_NE(included.find("File Error: Could not read nosuch.tpt"), std::string::npos) << included;
    for (const std::string& page : {missing, included}) EXPECT_EQ(page.find(home), std::string::npos) << page;
    telvo::Environment::accessInstance(false)->setTelvoUserDataDir("");
}

// @link prints a target only when pages may lead there, escaped for the attribute; @json prints
// an inert JSON string.
TEST_F(Template, LinkAndJsonFunctions) {
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"<a href=\"@link('telvo://self/help?a=1&b=\"2\"')\">", "<a href=\"telvo://self/help?a=1&amp;b=&quot;2&quot;\">"},
        {"@link('https://h/', 'x')|@link('http://h/')|@link('/rel?x=1')|@link('rel')|@link('')", "https://h/x|http://h/|/rel?x=1|rel|"},
        {"@link('TELVO://self/')|@link('//host/p')|@link('#top')", "TELVO://self/|//host/p|#top"},
        {"[@link('javascript:alert(1)')]", "[]"},
        {"[@link(' JavaScript:alert(1)')][@link('java\tscript:x')]", "[][]"},
        {"[@link('data:text/html,<b>')][@link('vbscript:x')][@link('file:///etc/passwd')]", "[][][]"},
        {"[@link(\"'javascript:x'\")][@link('javascript', ':x')]", "[][]"},
        {"@json('a\"b<c>&d')", "\"a\\\"b\\u003cc\\u003e\\u0026d\""},
    };
    for (const auto& c : cases) {
        const std::string path = write("skin/templates/f.tpt", c.text);
        EXPECT_EQ(render(path, ""), c.out) << c.text;
    }
}

TEST_F(Template, DebugDump) {
    telvo::test::ScopedCapture capture;
    std::string path = write("dump.tpt", "one\ntwo\nthree");
    TptTemplate("unused").debugDumpTemplate(path);
    EXPECT_EQ(capture->count("===== Dumping template " + path + ":"), 1u);
    EXPECT_EQ(capture->count("  one"), 1u);
    EXPECT_EQ(capture->count("  two"), 1u);
    EXPECT_EQ(capture->count("  three"), 1u);
    EXPECT_EQ(capture->count("===== (end of template dump)"), 1u);

    capture->clear();
    std::string longPath = write("long.tpt", std::string(2000, 'x') + "\nafter");
    TptTemplate("unused").debugDumpTemplate(longPath);
    EXPECT_EQ(capture->count("  " + std::string(1022, 'x')), 1u);
    EXPECT_EQ(capture->count(std::string(1023, 'x')), 0u);
    EXPECT_EQ(capture->count("after"), 0u);

    capture->clear();
    TptTemplate("unused").debugDumpTemplate(dir_ / "missing");
    EXPECT_EQ(capture->count("Could not open template " + (dir_ / "missing")), 1u);
}

}  // namespace
