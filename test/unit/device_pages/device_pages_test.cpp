// Device pages over driver bundles that the test installs in the user data directory (driver
// installation "never": the manager loads what is on disk) and a scripted device connection in
// the session's cache: every request kind with its answer, the session-key demand, and bundles
// and devices that try to reach outside the driver or to set page symbols of their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/magic/default_skin.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "app/client/impl/utelvo/pages/request_classifier.h"
#include "app/client/impl/utelvo/pages/utelvo_controller.h"
#include "app/client/impl/utelvo/pages/utelvo_request_helper.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/log_capture.h"
#include "support/page_session.h"
#include "unit/config/test_dirs.h"
#include "unit/rpc/fake_link.h"
#include "util/data_chunk.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using test::writeText;

// The session is created with this key, and requests to dev2 must carry it as session_key.
constexpr const char* kKey = "session-key-of-the-test-session";

// times (258): a uint8 -> b uint16 = a * 10, with its own page template. noargs (259): c = 7, no
// template. status.json (260): as times, answered as JSON. evil (261): raw values named like page
// symbols. badtpl (262): a template name that climbs out of the bundle.
const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"times\" description=\"Times ten\"><request><parameter name=\"a\" type=\"uint8\"/>"
    "</request><response><parameter name=\"b\" type=\"uint16\"/></response></query>"
    "<query id=\"259\" name=\"noargs\"><request/><response><parameter name=\"c\" type=\"uint8\"/></response></query>"
    "<query id=\"260\" name=\"status.json\"><request><parameter name=\"a\" type=\"uint8\"/></request>"
    "<response format=\"json\"><parameter name=\"b\" type=\"uint16\"/></response></query>"
    "<query id=\"261\" name=\"evil\"><request/><response><parameter name=\"prev_url\" type=\"raw\"/>"
    "<parameter name=\"&lt;b&gt;name\" type=\"raw\"/></response></query>"
    "<query id=\"262\" name=\"badtpl\" template=\"../../../outside.tpt\"><request/><response/></query>"
    "</utelvo_queries>";

// Markup sent by the device as a value, to be found in a generated page only in its escaped form.
const std::string kHostile = "<script>alert(1)</script>";

// Appends one raw value: a two-byte length, high byte first, then the text, moving the position
// past both. The 26 characters of the URL used below become 00 1a and then the text.
void putRaw(unsigned char* buffer, unsigned& at, const std::string& text) {
    buffer[at++] = static_cast<unsigned char>(text.size() >> 8);
    buffer[at++] = static_cast<unsigned char>(text.size() & 0xff);
    for (char c : text) buffer[at++] = static_cast<unsigned char>(c);
}

// Plays the device. The buffer holds the request on entry and the answer on return; byte 3 is the
// low byte of the query id, so 258 (0x0102) arrives as 2 and 260 as 4. Anything unexpected is
// answered with an error.
int deviceAnswer(unsigned char* buffer, unsigned, unsigned requestLength, unsigned& length) {
    const unsigned id = buffer[3];
    // Five bytes are the four of the id plus the single uint8 parameter.
    if ((id == 2 || id == 4) && requestLength == 5) {
        // Taken from the request before the answer overwrites the buffer. For a = 3 this gives 30,
        // sent as 00 1e; the largest, 2550, still fits the uint16.
        const unsigned b = buffer[4] * 10u;
        buffer[0] = static_cast<unsigned char>(b >> 8);
        buffer[1] = static_cast<unsigned char>(b & 0xff);
        length = 2;
        return Framing::OK;
    }
    if (id == 3) {
        buffer[0] = 7;
        length = 1;
        return Framing::OK;
    }
    if (id == 5) {
        // The length doubles as the write position, so it must start at 0. The values follow the
        // order in which query 261 declares them.
        length = 0;
        putRaw(buffer, length, "telvo://evil.example/steal");
        putRaw(buffer, length, kHostile);
        return Framing::OK;
    }
    // Query 262 declares no response values. An empty but successful answer lets the request get
    // as far as its template.
    if (id == 6) {
        length = 0;
        return Framing::OK;
    }
    return Framing::ERR;
}

using test::PageSession;

// Stands for a POST that brings no form data, enough to test how the method alone steers a
// request.
class PostReceiver : public PostDataReceiverInterface {
public:
    int receivePostData(char**, size_t&, char**) override { return 1; }
    bool isPostRequest() override { return true; }
    bool isPostRequestWithData() override { return false; }
};

// What one request produced. The body stays empty when the handler supplies no answer.
struct Page {
    int result = 0;
    std::string mime;
    std::string body;
};

// Sets up two devices with the same queries, of which only dev2 demands the session key, plus
// files that no page may show. Tests then fetch URLs through the same handler and controller and
// look at the resulting page.
class DevicePages : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(dir_ / "telvo_config.ini", "deviceDriverInstallation=never\n");
        // Must come before the driver manager is created, as the setting keeps it from trying to
        // install drivers. Configuration and environment are shared by the whole process.
        ASSERT_TRUE(Configuration::instance->readConfigFile(dir_.path(), true, ""));
        home_ = dir_ / "home";
        const std::string resources = dir_ / "res";
        Environment::accessInstance(false)->setTelvoUserDataDir(home_);
        Environment::accessInstance(false)->setStaticResourceDir(resources);
        ASSERT_TRUE(installDefaultSkinBundle(resources));

        // Without a manifest dev1 demands no key; the manifest of dev2 turns the demand on.
        installBundle("dev1", "");
        installBundle("dev2", "{\"manifest_version\": 1, \"require_session_key\": true}");
        // Bait for the tests on escaping paths: one file outside all bundles and one inside the
        // bundle but outside its static folder. Both contain SECRET, the word those tests search
        // for.
        writeText(home_ + "/outside.tpt", "SECRET-OUTSIDE");
        writeText(home_ + "/html_dd/dev1/secret.png", "SECRET-BUNDLE");
        // The links themselves lie in the static folder, so a check of the path's text alone would
        // let them through; only resolving the link shows that it leads out.
        fs::create_symlink(home_ + "/outside.tpt", home_ + "/html_dd/dev1/static/link.tpt");
        fs::create_symlink(home_ + "/html_dd/dev1/secret.png", home_ + "/html_dd/dev1/static/link.png");

        // The session comes first because the driver manager and the connection cache are both
        // reached through it.
        session_ = std::make_shared<PageSession>(kKey);
        session_->drivers = std::make_shared<HtmlDDManager>("test", session_);
        connect("dev1");
        connect("dev2");
    }
    void TearDown() override {
        // The manager was built with the session and is also stored in it, so it is released here
        // explicitly instead of waiting for the session to end.
        session_->drivers.reset();
        // These settings outlive the test, while the folders they point to belong to this fixture.
        Environment::accessInstance(false)->setStaticResourceDir("");
        Environment::accessInstance(false)->setTelvoUserDataDir("");
    }

    // The folder name under html_dd is the host name of the device, which is how a URL finds its
    // driver. Queries and their templates go to telvo, files reachable by path to static.
    void installBundle(const std::string& host, const std::string& manifest) {
        const std::string bundle = home_ + "/html_dd/" + host;
        writeText(bundle + "/telvo/utelvo_queries.xml", kQueries);
        writeText(bundle + "/telvo/times.tpt", "A=${_REQUEST.a} B=${_RESPONSE.b} on ${_host}");
        // Shows side by side the page symbol prev_url, the device's value of the same name, and
        // two symbols that the test expects to stay empty.
        writeText(bundle + "/telvo/evil.tpt",
                  "[${prev_url}][@html(${_RESPONSE.prev_url})][${_email}][${_session_id}]");
        writeText(bundle + "/static/logo.png", "PNGDATA");
        writeText(bundle + "/static/status.tpt", "Status page of ${_host}");
        writeText(bundle + "/static/img/a.png", "A");
        if (!manifest.empty()) writeText(bundle + "/manifest.json", manifest);
    }
    // Puts a scripted connection into the session's cache under the host name, so requests to that
    // host are answered by deviceAnswer and need no network.
    void connect(const std::string& host) {
        auto link = std::make_shared<test::FakeLink>(std::make_shared<test::FakeFraming>(deviceAnswer));
        const RpcSessionAccess access = deviceRequestAccess(session_);
        access.connections()->addConnection(host, std::make_shared<UTelvoGspConnection>(link, 50));
    }

    // Runs one request from URL to finished page, with a new controller and handler each time, so
    // that only the session carries state from one fetch to the next. The handler fills the answer
    // chunk and the MIME type by reference; without a receiver the request is no POST.
    Page fetch(const std::string& url, PostDataReceiverInterface* receiver = nullptr) {
        std::shared_ptr<DataChunk> answer;
        UTelvoController controller(session_, nullptr, nullptr);
        MagicHandler handler(url, answer, receiver, session_, &controller);
        Page page;
        page.result = handler.handleRequest(page.mime);
        // Copies by size, so a body containing zero bytes is kept whole.
        if (answer) page.body.assign(answer->getBuffer(), answer->getSize());
        return page;
    }
    // Stops after the decision on the kind of request; nothing is sent to the device or rendered.
    int classify(const std::string& url, PostDataReceiverInterface* receiver = nullptr) {
        return RequestClassifier().classify(session_, url, receiver);
    }

    test::TempDir dir_;
    std::string home_;
    std::shared_ptr<PageSession> session_;
};

struct KindCase {
    const char* url;
    bool post;
    // As the cases show: 0 device request, 1 form, 2 template, 3 static file, 4 root of the
    // device, 5 no such request.
    int kind;
};

TEST_F(DevicePages, ClassifiesByUrlMethodAndDriver) {
    PostReceiver post;
    const KindCase cases[] = {
        {"telvo://dev1/times?a=3", false, 0},
        {"telvo://dev1/nothing", true, 0},           // a POST is a device request whatever the path
        {"telvo://dev1/times?_show_form&x=1", false, 0},  // the whole query must be "_show_form"
        {"telvo://dev1/times?_show_form", false, 1},
        {"telvo://dev1/nothing?_show_form", false, 1},  // a form even for a query the driver lacks
        {"telvo://dev1/status", false, 2},
        {"telvo://dev1/logo.png", false, 3},
        {"telvo://dev1/img", false, 3},  // a directory of the static folder
        {"telvo://dev1/img/a.png", false, 3},
        {"telvo://dev1/", false, 4},
        {"telvo://dev1", false, 4},
        {"telvo://dev1/nothing", false, 5},
        {"telvo://dev1/../secret.png", false, 5},       // outside the static folder
        {"telvo://dev1/static/../../secret.png", false, 5},
        {"telvo://dev1/link.png", false, 5},              // a link leading out of it
        {"telvo://dev1/link", false, 5},
        {"telvo://nodriver/", false, 0},  // no driver: the device request reports why
        {"telvo://nodriver/logo.png", false, 0},
    };
    for (const KindCase& c : cases) {
        EXPECT_EQ(classify(c.url, c.post ? &post : nullptr), c.kind) << c.url << (c.post ? " (POST)" : "");
    }
}

// The whole path of a query: a = 3 goes from the URL to the device, which returns 30, and the
// template then reads both the request and the response value.
TEST_F(DevicePages, DeviceRequestRendersTheQueryTemplate) {
    const Page page = fetch("telvo://dev1/times?a=3");
    ASSERT_EQ(page.result, MagicHandler::answered) << page.body;
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_EQ(page.body, "A=3 B=30 on dev1");
}

TEST_F(DevicePages, JsonQueryAnswersTheJsonDocument) {
    const Page page = fetch("telvo://dev1/status.json?a=4");
    ASSERT_EQ(page.result, MagicHandler::answered) << page.body;
    // The JSON document is delivered as HTML text, with a charset that the template pages do not
    // name.
    EXPECT_EQ(page.mime, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "{\n\t\"request\" : \n\t{\n\t\t\"a\" : 4\n\t},\n\t\"response\" : \n\t{\n\t\t\"b\" : 40\n\t}\n}");
}

TEST_F(DevicePages, QueryWithoutTemplateAnswersTheGeneratedForm) {
    const Page page = fetch("telvo://dev1/noargs");
    ASSERT_EQ(page.result, MagicHandler::answered) << page.body;
    EXPECT_NE(page.body.find("<tr><td>c</td><td><b>7</b></td></tr>"), std::string::npos) << page.body;
    // The missing template is named inside the driver's bundle, not by its place on disk.
    EXPECT_NE(page.body.find("<i>Note: Template file &#39;telvo/noargs.tpt&#39; could not be found"), std::string::npos)
        << page.body;
    // The home folder is where the bundle lives, so its path in the page would reveal the disk
    // layout.
    EXPECT_EQ(page.body.find(home_), std::string::npos) << page.body;
}

TEST_F(DevicePages, FormPageListsTheRequestParameters) {
    const Page page = fetch("telvo://dev1/times?_show_form");
    ASSERT_EQ(page.result, MagicHandler::answered) << page.body;
    EXPECT_NE(page.body.find("for=\"a\">a* (uint8)</label>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Times ten"), std::string::npos);

    const Page missing = fetch("telvo://dev1/nothing?_show_form");
    // Errors are pages too: the request counts as answered and the error code stands in the body.
    ASSERT_EQ(missing.result, MagicHandler::answered);
    EXPECT_NE(missing.body.find("2000027"), std::string::npos) << missing.body;
}

TEST_F(DevicePages, TemplateAndStaticFilesOfTheDriver) {
    const Page tpl = fetch("telvo://dev1/status");
    ASSERT_EQ(tpl.result, MagicHandler::answered) << tpl.body;
    EXPECT_EQ(tpl.mime, "text/html");
    EXPECT_EQ(tpl.body, "Status page of dev1");

    // Asking for the template by its full file name must give the rendered page, not the source
    // with its placeholders.
    const Page tptFile = fetch("telvo://dev1/status.tpt");
    ASSERT_EQ(tptFile.result, MagicHandler::answered);
    EXPECT_EQ(tptFile.body, "Status page of dev1");

    const Page png = fetch("telvo://dev1/logo.png");
    ASSERT_EQ(png.result, MagicHandler::answered) << png.body;
    EXPECT_EQ(png.mime, "image/png");
    EXPECT_EQ(png.body, "PNGDATA");
}

// The static folder is filled step by step between the requests: with no index file the root lists
// the queries, index.html wins over index.htm, and index.tpt wins over both. This works only
// because the folder is looked at anew for each request.
TEST_F(DevicePages, RootAnswersTheQueryListOrTheDefaultPage) {
    const Page list = fetch("telvo://dev1/");
    ASSERT_EQ(list.result, MagicHandler::answered) << list.body;
    for (const char* name : {"times", "noargs", "status.json", "Times ten"}) {
        EXPECT_NE(list.body.find(name), std::string::npos) << name;
    }

    writeText(home_ + "/html_dd/dev1/static/index.htm", "HTM");
    writeText(home_ + "/html_dd/dev1/static/index.html", "HTML-DEFAULT");
    Page page = fetch("telvo://dev1");
    ASSERT_EQ(page.result, MagicHandler::answered);
    EXPECT_EQ(page.body, "HTML-DEFAULT");
    EXPECT_EQ(page.mime, "text/html");

    writeText(home_ + "/html_dd/dev1/static/index.tpt", "Rendered index of ${_host}");
    // A query string does not keep the URL from counting as the root.
    page = fetch("telvo://dev1/?x=1");
    EXPECT_EQ(page.body, "Rendered index of dev1");
}

TEST_F(DevicePages, UnknownPathAnswersNoSuchRequestWithThePath) {
    const Page page = fetch("telvo://dev1/nothing");
    ASSERT_EQ(page.result, MagicHandler::answered);
    EXPECT_NE(page.body.find("2000027"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("/nothing"), std::string::npos);
}

// This host has neither a bundle nor a connection, so the request ends at the driver lookup, and
// the error found there becomes the page.
TEST_F(DevicePages, DeviceWithoutDriverAnswersTheManagersError) {
    const Page page = fetch("telvo://nodriver/times?a=1");
    ASSERT_EQ(page.result, MagicHandler::answered);
    EXPECT_NE(page.body.find("2000038"), std::string::npos) << page.body;
}

// A POST is classified as a device request without a look at the path, so the unknown query is
// noticed only later, when its definition is looked up. The user sees the same error code as for a
// GET.
TEST_F(DevicePages, PostToAPathWithoutQueryIsNoSuchRequest) {
    PostReceiver post;
    const Page page = fetch("telvo://dev1/nothing", &post);
    ASSERT_EQ(page.result, MagicHandler::answered);
    EXPECT_NE(page.body.find("2000027"), std::string::npos) << page.body;
}

// A missing and an empty key give the same error, a wrong one a different code, and only the
// session's own key lets the request through to the device.
TEST_F(DevicePages, DriverDemandingTheSessionKey) {
    struct Case {
        std::string url;
        const char* expected;
    };
    const Case cases[] = {
        {"telvo://dev2/times?a=3", "2000059"},
        {"telvo://dev2/times?a=3&session_key=", "2000059"},
        {"telvo://dev2/times?a=3&session_key=wrong", "2000060"},
        {std::string("telvo://dev2/times?a=3&session_key=") + kKey, "A=3 B=30 on dev2"},
        // The other driver asks for no key.
        {"telvo://dev1/times?a=3", "A=3 B=30 on dev1"},
    };
    for (const Case& c : cases) {
        const Page page = fetch(c.url);
        ASSERT_EQ(page.result, MagicHandler::answered) << c.url;
        EXPECT_NE(page.body.find(c.expected), std::string::npos) << c.url << ": " << page.body;
    }
}

TEST_F(DevicePages, SessionKeyNeverReachesTheLog) {
    // All levels of these loggers are switched on, so that a message normally suppressed would be
    // caught as well.
    test::ScopedAllLevels levels({Log::BROWSER, Log::DEFAULT, Log::APP});
    test::ScopedCapture capture;
    const Page page = fetch(std::string("telvo://dev2/times?a=3&session_key=") + kKey);
    ASSERT_EQ(page.result, MagicHandler::answered);
    // The key also travels with an unknown path and with a static file, as those requests take
    // other branches than a device query.
    fetch(std::string("telvo://dev2/nothing?session_key=") + kKey);
    fetch(std::string("telvo://dev2/logo.png?session_key=") + kKey);
    // Proves that the requests were logged at all; otherwise finding no key would mean nothing.
    EXPECT_GT(capture->count("dev2"), 0u);
    EXPECT_EQ(capture->count(kKey), 0u);
}

TEST_F(DevicePages, DeviceValuesAreEscapedAndStayUnderResponse) {
    // The device's answer names a value "prev_url"; the page symbol of that name stays the
    // page engine's, the device's value is read through "_RESPONSE".
    Page page = fetch("telvo://dev1/evil?prev_url=telvo://self/help");
    ASSERT_EQ(page.result, MagicHandler::answered) << page.body;
    // The first value comes from the URL, the second from the device, and the last two symbols
    // stay empty.
    EXPECT_EQ(page.body, "[telvo://self/help][telvo://evil.example/steal][][]");

    // The generated view escapes names and values from the device.
    fs::remove(home_ + "/html_dd/dev1/telvo/evil.tpt");
    // With its template gone, the query falls back to the generated view, which prints names and
    // values itself and so has to escape both.
    page = fetch("telvo://dev1/evil");
    ASSERT_EQ(page.result, MagicHandler::answered);
    EXPECT_EQ(page.body.find(kHostile), std::string::npos) << page.body;
    // The name is escaped in the XML, but parsing turns it back into markup, so it needs escaping
    // again on output.
    EXPECT_EQ(page.body.find("<b>name"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(DevicePages, NothingOutsideTheDriverIsServed) {
    const char* const urls[] = {
        "telvo://dev1/badtpl",                  // template name from the device's XML climbs out
        "telvo://dev1/link.tpt",                // static template that is a link out of the folder
        "telvo://dev1/link.png",                // static file that is such a link
        "telvo://dev1/../outside.tpt",
        "telvo://dev1/..%2f..%2foutside.tpt",
    };
    for (const char* url : urls) {
        const Page page = fetch(url);
        // Only the absence of the bait matters here; which error page appears instead is left
        // open.
        EXPECT_EQ(page.body.find("SECRET"), std::string::npos) << url << ": " << page.body;
    }
}

// Both models are alike in name and id, so the comparison by pointer shows that the later entry
// replaced the earlier. The cache is reached through static functions, and the host name is one
// that the other tests here do not use, so the first lookup finds nothing.
TEST(QueryModelCache, KeysAreHostAndName) {
    auto first = std::make_shared<QueryModel>("q", 1, "first", "q.tpt");
    auto second = std::make_shared<QueryModel>("q", 1, "second", "q.tpt");
    EXPECT_EQ(UTelvoRequestHelper::findCachedQueryModel("cachehost", "q"), nullptr);
    UTelvoRequestHelper::addQueryModelToCache("cachehost", "q", first);
    UTelvoRequestHelper::addQueryModelToCache("cachehost", "q", second);
    EXPECT_EQ(UTelvoRequestHelper::findCachedQueryModel("cachehost", "q"), second);
    EXPECT_EQ(UTelvoRequestHelper::findCachedQueryModel("otherhost", "q"), nullptr);
}

TEST_F(DevicePages, QueryListOfAMalformedDefinitionFileNamesTheFile) {
    std::shared_ptr<QueryModelMap> models;
    int code = 0;
    std::string text;
    ASSERT_TRUE(UTelvoRequestHelper::findAllQueryModels("telvo://dev1/", models, code, text));
    // The five queries of kQueries. The file is then replaced by a truncated one, and the failing
    // second call shows that the list is read from disk again.
    EXPECT_EQ(models->size(), 5u);
    writeText(home_ + "/html_dd/dev1/telvo/utelvo_queries.xml", "<utelvo_queries><query");
    EXPECT_FALSE(UTelvoRequestHelper::findAllQueryModels("telvo://dev1/", models, code, text));
    EXPECT_EQ(code, 2000023);
    // The text gives the full path on disk, unlike the note about a missing template in the
    // generated page.
    EXPECT_EQ(text, "Model file was " + home_ + "/html_dd/dev1/telvo/utelvo_queries.xml.");
}

TEST(DeviceController, UrlHelpers) {
    std::string out;
    ASSERT_TRUE(UTelvoController::createTryAgainUrl("telvo://device1:4000/page.html?x=1", out));
    // The port and the query string are dropped; scheme, host and path remain.
    EXPECT_EQ(out, "telvo://device1/page.html");
}

}  // namespace
}  // namespace telvo
