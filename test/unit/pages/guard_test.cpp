// The checks every JSONP page and every state-changing page runs: the callback name, the JSON
// text of an answer, and who may change stored state.

#include <json/json.h>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/api_post_data_receiver.h"
#include "app/client/impl/session/session_interface.h"
#include "pages_fixture.h"

namespace {

using telvo::MagicContext;
using telvo::MagicSessionStore;

class KeyedSession : public telvo::SessionInterface {
public:
    void close() override {}
    std::string getSessionKey() override { return "the-key~"; }
    bool checkSessionKey(const std::string& key) override { return key == "the-key~"; }
};

class Guard : public pagestest::PagesFixture {
protected:
    std::unique_ptr<MagicContext> context(const std::string& url, PostDataReceiverInterface* receiver = nullptr,
                                          std::shared_ptr<telvo::SessionInterface> session = nullptr) {
        return std::make_unique<MagicContext>(url, answer_, receiver, std::move(session), false);
    }
    std::string answer() const { return answer_ ? std::string(answer_->getBuffer(), answer_->getSize()) : ""; }
    std::shared_ptr<DataChunk> answer_;
};

TEST_F(Guard, CallbackNames) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"cb", true},          {"$", true},          {"_x1", true},         {"a.b.c", true},
        {"jQuery1_2$", true},  {"", false},          {"1cb", false},        {".cb", false},
        {"cb(1);x", false},    {"a-b", false},       {"alert(document.cookie)//", false},
        {"a b", false},        {"a\nb", false},      {"<script>", false},   {"a[0]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MagicContext::isValidJsonpCallback(c.name), c.valid) << c.name;
    EXPECT_TRUE(MagicContext::isValidJsonpCallback(std::string(128, 'a')));
    EXPECT_FALSE(MagicContext::isValidJsonpCallback(std::string(129, 'a')));
}

TEST_F(Guard, JsonpAnswerWithCheckedCallback) {
    const struct {
        const char* url;
        const char* body;
    } cases[] = {
        {"telvo://self/x?callback=cb", "cb({})"},
        {"telvo://self/x?callback=my.ns.cb", "my.ns.cb({})"},
        {"telvo://self/x", "({})"},
        {"telvo://self/x?callback=", "({})"},
        {"telvo://self/x?callback=alert(1)%3Bcb", "({})"},
        {"telvo://self/x?callback=%3Cscript%3E", "({})"},
    };
    for (const auto& c : cases) {
        auto ctx = context(c.url);
        ctx->writeJsonp("{}");
        EXPECT_EQ(answer(), c.body) << c.url;
        std::string mime;
        ASSERT_TRUE(ctx->getMimeType(mime));
        EXPECT_EQ(mime, "application/json") << c.url;
    }
    // A refused callback never reaches a template either.
    auto ctx = context("telvo://self/x?callback=alert(1)");
    EXPECT_EQ(ctx->jsonpCallback(), "");
    EXPECT_EQ(ctx->params().get("callback"), "");
}

TEST_F(Guard, JsonStringsParseBackAndStayInert) {
    const std::string texts[] = {"plain", "q\"uote", "back\\slash", "line\nfeed\r\t", std::string("nul\0x", 5),
                                 "</script><b>&amp;", "sep\xe2\x80\xa8" "x\xe2\x80\xa9", "\x7f\x01"};
    for (const std::string& text : texts) {
        const std::string literal = MagicContext::jsonString(text);
        for (const char* bad : {"<", ">", "&", "\n", "\r", "\xe2\x80\xa8"}) {
            EXPECT_EQ(literal.find(bad), std::string::npos) << literal;
        }
        Json::Value parsed;
        std::string errors;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string document = "[" + literal + "]";
        ASSERT_TRUE(reader->parse(document.data(), document.data() + document.size(), &parsed, &errors)) << literal;
        EXPECT_EQ(parsed[0].asString(), text);
    }
}

TEST_F(Guard, WhoMayChangeState) {
    auto session = std::make_shared<KeyedSession>();
    std::string live;
    ASSERT_TRUE(MagicSessionStore::instance()->createSessionId(live));
    const std::string form = "_session_id=" + live + "&lang=de";
    const std::string forged = "_session_id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa&lang=de";
    telvo::ApiPostDataReceiver formPost(form.data(), form.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver forgedPost(forged.data(), forged.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver plainPost("lang=de", 7, "application/x-www-form-urlencoded");
    const struct {
        const char* what;
        std::string url;
        PostDataReceiverInterface* receiver;
        bool withSession;
        bool allowed;
    } cases[] = {
        {"GET with the session key", "telvo://self/set_lang?lang=de&session_key=the-key~", nullptr, true, true},
        {"GET with another key", "telvo://self/set_lang?lang=de&session_key=guess", nullptr, true, false},
        {"GET with an empty key", "telvo://self/set_lang?lang=de&session_key=", nullptr, true, false},
        {"GET without a key", "telvo://self/set_lang?lang=de", nullptr, true, false},
        {"GET with the key but no session", "telvo://self/set_lang?lang=de&session_key=the-key~", nullptr, false,
         false},
        {"GET with a live magic session id", "telvo://self/set_lang?lang=de&_session_id=" + live, nullptr, true,
         false},
        {"POST of the library's form", "telvo://self/set_lang", &formPost, false, true},
        {"POST with a forged session id", "telvo://self/set_lang", &forgedPost, true, false},
        {"POST without a session id", "telvo://self/set_lang", &plainPost, true, false},
    };
    for (const auto& c : cases) {
        auto ctx = context(c.url, c.receiver, c.withSession ? session : nullptr);
        EXPECT_EQ(ctx->mayChangeState(), c.allowed) << c.what;
    }
}

TEST_F(Guard, RefusalIsTheInvalidKeyPage) {
    auto ctx = context("telvo://self/set_lang?lang=de");
    ctx->refuseStateChange();
    std::string mime;
    ASSERT_TRUE(ctx->getMimeType(mime));
    EXPECT_EQ(mime, "text/html");
    EXPECT_NE(answer().find("(2000060)"), std::string::npos) << answer();
}

}  // namespace
