// Pages fetched through the C interface, saved with the images and style sheet they use, opened
// in a real browser (headless Chromium): each must load, log no script or loading error and give
// a screenshot. The screenshots stay in the test's output directory for a look.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/shell.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace {

namespace fs = std::filesystem;
using telvo::test::TempDir;
using telvo::test::writeText;

bool fetch(telvo_opaque_handle* session, const std::string& url, std::string& body, std::string& mime) {
    char* document = nullptr;
    size_t length = 0;
    char* type = nullptr;
    const int status = telvoFetchUrl(session, url.c_str(), &document, &length, &type);
    if (status != TELVO_OK) return false;
    body.assign(document, length);
    mime = type;
    telvoFree(document);
    telvoFree(type);
    return true;
}

std::string chromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) return candidate;
    }
    return std::string();
}

class PagesBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        browser_ = chromium();
        if (browser_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        ASSERT_EQ(TELVO_OK, telvoStartup((home_ / "home").c_str()));
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
        out_ = std::string(std::getenv("TELVO_BINARY_DIR") ? std::getenv("TELVO_BINARY_DIR") : home_.path().c_str()) +
               "/pages-screenshots";
        fs::create_directories(out_);
    }
    void TearDown() override {
        if (session_ != nullptr) telvoCloseSession(session_);
        telvoShutdown();
    }

    // Saves the page with every skin file it names (fetched through the library) and returns
    // the path of the saved page.
    std::string save(const std::string& name, const std::string& url) {
        std::string page;
        std::string mime;
        EXPECT_TRUE(fetch(session_, url, page, mime)) << url;
        EXPECT_EQ(mime, "text/html") << url;
        const std::string dir = home_ / ("site-" + name);
        fs::create_directories(dir);
        const std::regex resource("telvo://self/show_image\\?name=([A-Za-z0-9._-]+)");
        std::smatch match;
        std::string rest = page;
        while (std::regex_search(rest, match, resource)) {
            std::string body;
            std::string type;
            EXPECT_TRUE(fetch(session_, match[0].str(), body, type)) << match[0];
            writeText(dir + "/" + match[1].str(), body);
            rest = match.suffix();
        }
        page = std::regex_replace(page, resource, "$1");
        // Everything the browser loads (images, style sheets) must now lie beside the page.
        const std::regex loaded("(?:src|href)=\"([^\":]+\\.(?:png|css|gif|jpg|svg|js))\"");
        for (std::sregex_iterator it(page.begin(), page.end(), loaded), end; it != end; ++it) {
            EXPECT_TRUE(fs::exists(dir + "/" + (*it)[1].str())) << name << " loads " << (*it)[1];
        }
        writeText(dir + "/index.html", page);
        return dir + "/index.html";
    }

    // Opens the page; true when it loaded without a logged error and the screenshot exists.
    void open(const std::string& name, const std::string& path) {
        const std::string shot = out_ + "/" + name + ".png";
        fs::remove(shot);
        const std::string profile = home_ / ("chromium-" + name);
        const std::string flags = "--headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                                  "--disable-background-networking --disable-component-update --disable-sync "
                                  "--enable-logging=stderr --v=0 --window-size=900,700 --user-data-dir=" + profile;
        const std::string log = testsupport::capture("timeout 120 " + browser_ + " " + flags + " --screenshot=" + shot +
                                                     " file://" + path);
        EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << name << ":\n" << log;
        const std::regex consoleError("CONSOLE[^\\n]*(Uncaught|Error|Failed to load)|Not allowed to load");
        EXPECT_FALSE(std::regex_search(log, consoleError)) << name << ":\n" << log;
        const std::string dom = testsupport::capture("timeout 120 " + browser_ + " " + flags + " --dump-dom file://" + path);
        EXPECT_NE(dom.find("<main"), std::string::npos) << name << ":\n" << dom;
    }

    TempDir home_;
    std::string browser_;
    std::string out_;
    telvo_opaque_handle* session_ = nullptr;
};

TEST_F(PagesBrowser, DefaultSkinPagesLoad) {
    const std::pair<const char*, const char*> pages[] = {
        {"about", "telvo://self/show_template?name=about.tpt"},
        {"error", "telvo://self/show_error?event=2000042&details=telvo%3A%2F%2Fmydevice%2F%3Cb%3Ex%3C%2Fb%3E"},
        {"login", "telvo://self/show_template?name=prompt_login.tpt&action=telvo%3A%2F%2Fself%2Flogin%2Fexecute"},
    };
    for (const auto& p : pages) open(p.first, save(p.first, p.second));
}

}  // namespace
