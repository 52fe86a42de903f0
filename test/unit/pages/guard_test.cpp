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

// Builds MagicContext objects straight from URLs, without a handler or a command, and compares
// their verdicts and answer text with tables of cases. Two sessions with different fixed keys play
// the user and a stranger, so that a refusal can be tied to the wrong session and not only to a
// missing one. Contexts made through the fixture write to one answer chunk, which the tests read
// back as text. The magic session store is reached through a static instance, so entries made by
// one test can still be there in the next, and the test that counts them empties it first.
class KeyedSession : public telvo::SessionInterface {
public:
    void close() override {}
    // The cases put this key into URLs as it stands; '~' needs no percent encoding there.
    std::string getSessionKey() override { return "the-key~"; }
    bool checkSessionKey(const std::string& key) override { return key == "the-key~"; }
};

class Guard : public pagestest::PagesFixture {
protected:
    // The defaults give a GET without a session. The receiver is a plain pointer that stays the
    // caller's, so it has to outlive the context.
    std::unique_ptr<MagicContext> context(const std::string& url, PostDataReceiverInterface* receiver = nullptr,
                                          std::shared_ptr<telvo::SessionInterface> session = nullptr) {
        return std::make_unique<MagicContext>(url, answer_, receiver, std::move(session), false);
    }
    // The chunk is null until a context has written, which reads as an empty answer. The size is
    // passed explicitly, so the text needs no terminator and may hold NUL bytes.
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
    // The length limit is inclusive: 128 characters pass, 129 do not.
    EXPECT_TRUE(MagicContext::isValidJsonpCallback(std::string(128, 'a')));
    EXPECT_FALSE(MagicContext::isValidJsonpCallback(std::string(129, 'a')));
}

// A missing, an empty and a refused callback give the same answer, the bare "({})". In the fifth
// row %3B decodes to ';', so the name checked is "alert(1);cb": the valid tail does not rescue it.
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
    // The explicit length 5 counts n, u, l, the NUL and x; without it the string would end at the
    // NUL and the case would test plain "nul".
    const std::string texts[] = {"plain", "q\"uote", "back\\slash", "line\nfeed\r\t", std::string("nul\0x", 5),
                                 "</script><b>&amp;", "sep\xe2\x80\xa8" "x\xe2\x80\xa9", "\x7f\x01"};
    for (const std::string& text : texts) {
        const std::string literal = MagicContext::jsonString(text);
        // None of these may stand raw in the literal: '<', '>' and '&' could end a script element
        // or start markup, and a line break, or U+2028 in older JavaScript, ends a string literal
        // early.
        for (const char* bad : {"<", ">", "&", "\n", "\r", "\xe2\x80\xa8"}) {
            EXPECT_EQ(literal.find(bad), std::string::npos) << literal;
        }
        Json::Value parsed;
        std::string errors;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // The array gives the parser a root that strict JSON readers accept too; the text is then
        // element 0.
        const std::string document = "[" + literal + "]";
        ASSERT_TRUE(reader->parse(document.data(), document.data() + document.size(), &parsed, &errors)) << literal;
        EXPECT_EQ(parsed[0].asString(), text);
    }
}

// Both key methods are overridden together, so the key handed out is also the one accepted.
class OtherKeyedSession : public KeyedSession {
public:
    std::string getSessionKey() override { return "other-key~"; }
    bool checkSessionKey(const std::string& key) override { return key == "other-key~"; }
};

TEST_F(Guard, WhoMayChangeState) {
    auto session = std::make_shared<KeyedSession>();
    auto other = std::make_shared<OtherKeyedSession>();
    std::shared_ptr<DataChunk> unused;
    const std::string token = MagicContext("telvo://self/x", unused, nullptr, session, false).formToken();
    const std::string otherToken = MagicContext("telvo://self/x", unused, nullptr, other, false).formToken();
    // The cases below rely on this length: the forged token has the same 64 characters, so only
    // its content is wrong, and the shortened one lacks just the last character.
    ASSERT_EQ(token.size(), 64u);
    // With equal tokens the cases that cross the two sessions would prove nothing, so the test
    // stops here.
    ASSERT_NE(token, otherToken);
    // The token is the session's, whatever the page: the same for every context of the session.
    EXPECT_EQ(token, MagicContext("telvo://self/login/form", unused, nullptr, session, false).formToken());
    EXPECT_EQ(MagicContext("telvo://self/x", unused, nullptr, nullptr, false).formToken(), "");
    std::string live;
    // The id is really registered for this session, so the cases that send it alone are refused
    // for want of a key or token, not because the id is unknown.
    ASSERT_TRUE(MagicSessionStore::instance()->createSessionId(live, session));
    const std::string form = "_session_id=" + live + "&_form_token=" + token + "&lang=de";
    const std::string otherForm = "_form_token=" + otherToken + "&lang=de";
    const std::string idOnly = "_session_id=" + live + "&lang=de";
    const std::string forged = "_form_token=" + std::string(64, 'a') + "&lang=de";
    const std::string shortened = "_form_token=" + token.substr(0, 63) + "&lang=de";
    telvo::ApiPostDataReceiver formPost(form.data(), form.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver otherPost(otherForm.data(), otherForm.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver idPost(idOnly.data(), idOnly.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver forgedPost(forged.data(), forged.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver shortPost(shortened.data(), shortened.size(), "application/x-www-form-urlencoded");
    telvo::ApiPostDataReceiver plainPost("lang=de", 7, "application/x-www-form-urlencoded");
    // A GET passes only with the session's own key, a POST only with the token of the session it
    // arrives on. Neither proof works without a session, and a form token in a URL does not count.
    const struct {
        const char* what;
        std::string url;
        PostDataReceiverInterface* receiver;
        std::shared_ptr<telvo::SessionInterface> session;
        bool allowed;
    } cases[] = {
        {"GET with the session key", "telvo://self/set_lang?lang=de&session_key=the-key~", nullptr, session, true},
        {"GET with another key", "telvo://self/set_lang?lang=de&session_key=guess", nullptr, session, false},
        {"GET with an empty key", "telvo://self/set_lang?lang=de&session_key=", nullptr, session, false},
        {"GET without a key", "telvo://self/set_lang?lang=de", nullptr, session, false},
        {"GET with the key but no session", "telvo://self/set_lang?lang=de&session_key=the-key~", nullptr, nullptr,
         false},
        {"GET with a live magic session id", "telvo://self/set_lang?lang=de&_session_id=" + live, nullptr, session,
         false},
        {"GET with the form token", "telvo://self/set_lang?lang=de&_form_token=" + token, nullptr, session, false},
        {"POST of the library's form", "telvo://self/set_lang", &formPost, session, true},
        {"POST of the form on another session", "telvo://self/set_lang", &formPost, other, false},
        {"POST of another session's form", "telvo://self/set_lang", &otherPost, session, false},
        {"POST of the form without a session", "telvo://self/set_lang", &formPost, nullptr, false},
        {"POST with a live magic session id only", "telvo://self/set_lang", &idPost, session, false},
        {"POST with a forged token", "telvo://self/set_lang", &forgedPost, session, false},
        {"POST with a shortened token", "telvo://self/set_lang", &shortPost, session, false},
        {"POST without a token", "telvo://self/set_lang", &plainPost, session, false},
    };
    for (const auto& c : cases) {
        // formPost serves three rows, so its two refusals mean something only while its fields can
        // be read again by a later context.
        auto ctx = context(c.url, c.receiver, c.session);
        EXPECT_EQ(ctx->mayChangeState(), c.allowed) << c.what;
    }
}

// Magic sessions belong to the telvo session they were made for: another session's request
// neither joins one nor sees its values, and its pages never push one out.
TEST_F(Guard, MagicSessionsAreBoundToTheirSession) {
    auto session = std::make_shared<KeyedSession>();
    auto other = std::make_shared<OtherKeyedSession>();
    MagicSessionStore* store = MagicSessionStore::instance();
    // The size checks below count the whole store, so entries left by other tests would upset
    // them.
    store->clearForTest();
    std::string id;
    ASSERT_TRUE(store->createSessionId(id, session));
    ASSERT_TRUE(store->saveSessionData(id, {{"email", "ann@example.org"}}, session));
    // The refused write must also leave the value alone: the joined context below still reads
    // ann's address.
    EXPECT_FALSE(store->saveSessionData(id, {{"email", "eve@example.org"}}, other));
    EXPECT_FALSE(store->knows(id, other));
    // Leaving out the session is no wildcard; the id stays unknown.
    EXPECT_FALSE(store->knows(id));
    EXPECT_FALSE(store->getSessionData(id, other));
    {
        // The block ends these contexts before the test lets go of the other session. The stranger
        // context was given a shared pointer to it, and a copy still held would keep it from
        // expiring.
        auto joined = context("telvo://self/x?_session_id=" + id, nullptr, session);
        std::string out;
        EXPECT_TRUE(joined->getSessionId(out));
        EXPECT_EQ(joined->params().get("email"), "ann@example.org");
        auto stranger = context("telvo://self/x?_session_id=" + id, nullptr, other);
        EXPECT_FALSE(stranger->getSessionId(out));
        EXPECT_FALSE(stranger->params().isset("email"));
        // The foreign id is dropped from the parameters as well, so a page cannot print it back.
        EXPECT_FALSE(stranger->params().isset("_session_id"));
        auto none = context("telvo://self/x?_session_id=" + id);
        EXPECT_FALSE(none->getSessionId(out));
    }
    // A flood of form pages of one session (more than it may keep) pushes out only its own.
    std::string theirs;
    ASSERT_TRUE(store->createSessionId(theirs, other));
    // With the id made earlier, this session creates kMaxSessions + 77 entries and keeps
    // kMaxSessions, so its oldest must go. The other session's entry is older than the whole flood
    // and would fall first if the limit were shared.
    for (size_t i = 0; i < MagicSessionStore::kMaxSessions + 76; ++i) {
        std::string flood;
        ASSERT_TRUE(store->createSessionId(flood, session));
    }
    EXPECT_TRUE(store->knows(theirs, other));
    EXPECT_FALSE(store->knows(id, session));
    // The full share of the flooding session plus the single entry of the other one.
    EXPECT_EQ(store->size(), MagicSessionStore::kMaxSessions + 1);
    // A session that is gone takes its magic sessions with it.
    std::weak_ptr<OtherKeyedSession> gone = other;
    other.reset();
    // Expiry shows that the store holds no owning pointer to the session; otherwise a magic
    // session would keep its own session alive.
    ASSERT_TRUE(gone.expired());
    // No other store call comes between, so the dead session's entry must be gone by the time
    // size() answers.
    EXPECT_EQ(store->size(), MagicSessionStore::kMaxSessions);
}

TEST_F(Guard, RefusalIsTheInvalidKeyPage) {
    auto ctx = context("telvo://self/set_lang?lang=de");
    // Called without asking mayChangeState() first and without a session: the refusal writes the
    // complete answer by itself.
    ctx->refuseStateChange();
    std::string mime;
    ASSERT_TRUE(ctx->getMimeType(mime));
    EXPECT_EQ(mime, "text/html");
    EXPECT_NE(answer().find("(2000060)"), std::string::npos) << answer();
}

}  // namespace
