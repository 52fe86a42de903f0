// telvoFetchUrl and telvoSubmitPostData through the C interface, with the default skin built
// into the library (the home directory starts empty: no bundle lies beside the test).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "telvo_client_api.h"
#include "integration/pages/fetched.h"
#include "unit/config/test_dirs.h"

namespace {

namespace fs = std::filesystem;
using telvo::test::TempDir;

using telvo::test::Fetched;
using telvo::test::take;

class PagesApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        // The discovery page (the page of unknown self paths) sends no broadcasts from here.
        fs::create_directories(home_->path() + "/configuration");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the setting is on disk before telvoStartup runs.
        std::ofstream(home_->path() + "/configuration/telvo_config.ini") << "disableLocalDiscovery=true\n";
        ASSERT_EQ(TELVO_OK, telvoStartup(home_->path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
    }
    static void TearDownTestSuite() {
        // Reverse order of the set-up: the session closes while the library still runs, and the
        // directory object outlives the library that was started on its path.
        telvoCloseSession(session_);
        telvoShutdown();
        delete home_;
    }
    static Fetched fetch(const std::string& url) {
        // The null and zero starting values matter: if a failed call leaves them untouched, take
        // yields an empty body and mime instead of reading garbage.
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoFetchUrl(session_, url.c_str(), &document, &length, &mime);
        return take(status, document, length, mime);
    }
    static Fetched post(const std::string& url, const std::string& body, const char* contentType) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        const int status = telvoSubmitPostData(session_, url.c_str(), body.data(), body.size(), contentType, &document,
                                               &length, &mime);
        return take(status, document, length, mime);
    }
    static inline TempDir* home_ = nullptr;
    static inline telvo_opaque_handle* session_ = nullptr;
};

TEST_F(PagesApi, ErrorPage) {
    Fetched f = fetch("telvo://self/show_error?event=2000042&details=telvo%3A%2F%2Fdev%2F%3Cb%3E");
    ASSERT_EQ(f.status, TELVO_OK);
    EXPECT_EQ(f.mime, "text/html");
    EXPECT_NE(f.body.find("<!DOCTYPE html>"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find("(2000042)"), std::string::npos) << f.body;
    EXPECT_EQ(f.body.find("<b>"), std::string::npos) << f.body;
    // The skin was unpacked into the user data directory on first use.
    EXPECT_TRUE(fs::exists(home_->path() + "/skins/telvo/templates/version.tpt"));
}

TEST_F(PagesApi, TemplatePageAndImage) {
    Fetched page = fetch("telvo://self/show_template?name=about.tpt");
    ASSERT_EQ(page.status, TELVO_OK);
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_NE(page.body.find("About Telvo"), std::string::npos) << page.body;
    Fetched image = fetch("telvo://self/show_image?name=logo.png");
    ASSERT_EQ(image.status, TELVO_OK);
    EXPECT_EQ(image.mime, "image/png");
    // The explicit length 8 covers the whole PNG signature; a shorter body makes substr return
    // less and fails the comparison without throwing.
    EXPECT_EQ(image.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    Fetched css = fetch("telvo://self/show_image?name=style.css");
    EXPECT_EQ(css.mime, "text/css");
}

TEST_F(PagesApi, FailuresWithoutAPage) {
    // No page for a name that leaves the skin: status 18, nothing handed out. A path that names
    // no command shows the discovery page.
    Fetched unknown = fetch("telvo://self/no_such_page");
    EXPECT_EQ(unknown.status, TELVO_OK);
    EXPECT_NE(unknown.body.find("Available local devices"), std::string::npos) << unknown.body;
    EXPECT_EQ(fetch("telvo://self/show_template?name=../../x").status, TELVO_FAILED);
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    // The handle is a made-up address that belongs to no open session, so the call has to be
    // refused with a status.
    EXPECT_EQ(telvoFetchUrl(reinterpret_cast<telvo_opaque_handle*>(0x10), "telvo://self/x", &document, &length, &mime),
              TELVO_INVALID_SESSION);
    EXPECT_EQ(telvoFetchUrl(session_, nullptr, &document, &length, &mime), TELVO_ILLEGAL_PARAMETER);
    // Checks both refused calls at once: the pointer started as null and neither call may set it,
    // so there is nothing to free.
    EXPECT_EQ(document, nullptr);
}

TEST_F(PagesApi, InvalidUrlGivesTheErrorPage) {
    Fetched f = fetch("telvo:///nohost");
    ASSERT_EQ(f.status, TELVO_OK);
    EXPECT_NE(f.body.find("(2000042)"), std::string::npos) << f.body;
}

TEST_F(PagesApi, PostedFormFieldsWinOverTheQuery) {
    // Query and body disagree on the event, 1 against 2000039, so the number in the page shows
    // which one was used.
    Fetched f = post("telvo://self/show_error?event=1", "event=2000039&details=posted", "application/x-www-form-urlencoded");
    ASSERT_EQ(f.status, TELVO_OK);
    EXPECT_NE(f.body.find("(2000039)"), std::string::npos) << f.body;
    // The content type may lead the body as its first line.
    f = post("telvo://self/show_error?event=1", "Content-Type: application/x-www-form-urlencoded\r\nevent=2000002",
             "");
    EXPECT_NE(f.body.find("(2000002)"), std::string::npos) << f.body;
    f = post("telvo://self/show_error?event=2000002", "", "application/x-www-form-urlencoded");
    EXPECT_EQ(f.status, TELVO_OK);
}

TEST_F(PagesApi, DeviceUrlWithoutLoginGetsTheLoginForm) {
    Fetched f = fetch("telvo://mydevice/status?session_key=secret");
    ASSERT_EQ(f.status, TELVO_OK);
    EXPECT_EQ(f.mime, "text/html");
    // The login form, which returns to the device page after the login.
    EXPECT_NE(f.body.find("<h1>Log in</h1>"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find("name=\"url\" value=\"telvo://mydevice/status?session_key=secret\""), std::string::npos)
        << f.body;
}

TEST_F(PagesApi, JsonErrors) {
    Fetched f = fetch("telvo://self/show_error?event=2000039&details=telvo%3A%2F%2Fself%2Flog.json");
    ASSERT_EQ(f.status, TELVO_OK);
    EXPECT_EQ(f.mime, "application/json; charset=utf-8");
    // Matches the spaces around the colon literally, so a change in how the JSON is formatted
    // fails here even when the value is the same.
    EXPECT_NE(f.body.find("\"event\" : 2000039"), std::string::npos) << f.body;
}

}  // namespace
