// Request parameters, the magic session store, MIME types and the command base.

#include <gtest/gtest.h>

#include <set>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/mime_types.h"

namespace {

using telvo::MagicCommand;
using telvo::MagicParameters;
using telvo::MagicSessionStore;
using telvo::MagicSimpleMap;

TEST(MagicParameters, InsertingAndPlainGet) {
    MagicParameters p;
    std::string v = "unchanged";
    EXPECT_FALSE(p.get("x", v));
    EXPECT_EQ(v, "unchanged");
    EXPECT_FALSE(p.isset("x"));
    EXPECT_EQ(p.get("x"), "");
    EXPECT_TRUE(p.isset("x"));
}

TEST(MagicParameters, Decoding) {
    MagicParameters p;
    p.set("a", "x%20y+z", false);
    p.set("b", "%zz", false);
    EXPECT_EQ(p.getDecoded("a"), "x y z");
    EXPECT_EQ(p.getDecoded("b"), "");
    EXPECT_EQ(p.getDecoded("absent"), "");
    EXPECT_FALSE(p.isset("absent"));
}

TEST(MagicParameters, ValidationReportsTheFirstOffender) {
    MagicParameters p;
    p.set("a", "1", false);
    std::string name;
    EXPECT_FALSE(p.validatePresenceOf({"a", "b"}, name));
    EXPECT_EQ(name, "b");
    EXPECT_FALSE(p.isset("b"));
    EXPECT_TRUE(p.validatePresenceOf({}, name));
    EXPECT_FALSE(p.validateAllNonEmpty({"a", "b"}, name));
    EXPECT_EQ(name, "b");
    EXPECT_TRUE(p.isset("b"));
}

TEST(MagicParameters, MergeKeepsRequestValues) {
    MagicParameters p;
    p.set("a", "2", false);
    p.merge(std::make_shared<const MagicSimpleMap>(MagicSimpleMap{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(p.get("a"), "2");
    EXPECT_EQ(p.get("c"), "3");
}

TEST(MagicParameters, KindsAndExclusion) {
    MagicParameters p;
    p.set("n", "simple", false);
    p.set("n", std::vector<std::string>{"x"});
    EXPECT_EQ(p.get("n"), "simple");
    p.set("e", "1", true);
    p.set("e", "2", false);
    EXPECT_TRUE(p.isSessionExcludedParameter("e"));
    EXPECT_EQ(p.get("e"), "2");
    p.remove("e");
    EXPECT_FALSE(p.isset("e"));
    EXPECT_TRUE(p.isSessionExcludedParameter("e"));
}

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        store_->clearForTest();
        store_->setClockForTest([this] { return now_; });
    }
    void TearDown() override {
        store_->setClockForTest(nullptr);
        store_->clearForTest();
    }
    MagicSessionStore* store_ = MagicSessionStore::instance();
    MagicSessionStore::Clock::time_point now_ = MagicSessionStore::Clock::now();
};

TEST_F(Store, IdsAreRandomLettersAndKnownFromCreation) {
    std::set<std::string> seen;
    std::array<int, 26> counts{};
    for (int i = 0; i < 200; ++i) {
        std::string id;
        ASSERT_TRUE(store_->createSessionId(id));
        ASSERT_EQ(id.size(), 32u);
        for (char c : id) {
            ASSERT_TRUE(c >= 'a' && c <= 'z') << id;
            ++counts[c - 'a'];
        }
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_TRUE(store_->knows(id));
    }
    // 6400 letters: every letter turns up; a biased or constant source would not pass this.
    for (int n : counts) EXPECT_GT(n, 100);
    EXPECT_FALSE(store_->knows("abcdefghijklmnopqrstuvwxyzabcdef"));
}

TEST_F(Store, SaveOnlyUnderKnownIdsAndLastSaveWins) {
    std::string id;
    ASSERT_TRUE(store_->createSessionId(id));
    EXPECT_TRUE(store_->saveSessionData(id, {{"a", "1"}}));
    EXPECT_TRUE(store_->saveSessionData(id, {{"b", "2"}}));
    ASSERT_TRUE(store_->getSessionData(id));
    EXPECT_EQ(*store_->getSessionData(id), (MagicSimpleMap{{"b", "2"}}));
    // An id the store never made cannot be planted.
    EXPECT_FALSE(store_->saveSessionData("planted", {{"a", "1"}}));
    EXPECT_FALSE(store_->getSessionData("planted"));
}

TEST_F(Store, SecretsAndHugeValuesAreNotKept) {
    std::string id;
    ASSERT_TRUE(store_->createSessionId(id));
    store_->saveSessionData(id, {{"email", "a@b"},
                                 {"password", "p"},
                                 {"new_Password", "p"},
                                 {"token", "t"},
                                 {"session_key", "k"},
                                 {"log", std::string(MagicSessionStore::kMaxSavedBytes, 'x')}});
    EXPECT_EQ(*store_->getSessionData(id), (MagicSimpleMap{{"email", "a@b"}}));
}

TEST_F(Store, IdleSessionsExpire) {
    std::string id;
    ASSERT_TRUE(store_->createSessionId(id));
    now_ += MagicSessionStore::kIdleLimit - std::chrono::seconds(1);
    EXPECT_TRUE(store_->getSessionData(id));  // a use keeps it alive
    now_ += MagicSessionStore::kIdleLimit - std::chrono::seconds(1);
    EXPECT_TRUE(store_->knows(id));
    now_ += std::chrono::seconds(2);
    EXPECT_FALSE(store_->knows(id));
    EXPECT_FALSE(store_->saveSessionData(id, {{"a", "1"}}));
}

TEST_F(Store, SizeIsCappedLeastRecentlyUsedFirst) {
    std::string first;
    ASSERT_TRUE(store_->createSessionId(first));
    std::string second;
    ASSERT_TRUE(store_->createSessionId(second));
    now_ += std::chrono::seconds(1);
    EXPECT_TRUE(store_->getSessionData(first));  // first is now the more recently used
    for (size_t i = 2; i < MagicSessionStore::kMaxSessions + 1; ++i) {
        std::string id;
        ASSERT_TRUE(store_->createSessionId(id));
    }
    EXPECT_EQ(store_->size(), MagicSessionStore::kMaxSessions);
    EXPECT_TRUE(store_->knows(first));
    EXPECT_FALSE(store_->knows(second));
}

TEST(MimeTypes, Table) {
    const std::pair<const char*, const char*> known[] = {
        {"css", "text/css"}, {"eot", "application/vnd.ms-fontobject"}, {"gif", "image/gif"},
        {"html", "text/html"}, {"htm", "text/html"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
        {"js", "application/javascript"}, {"json", "application/json"}, {"otf", "application/x-font-otf"},
        {"png", "image/png"}, {"svg", "image/svg+xml"}, {"ttf", "application/x-font-ttf"}, {"txt", "text/plain"},
        {"woff", "application/font-woff"}, {"xml", "application/xml"},
    };
    telvo::MimeTypes* table = telvo::MimeTypes::accessInstance();
    for (const auto& entry : known) {
        std::string mime;
        EXPECT_TRUE(table->getMimeType(mime, entry.first)) << entry.first;
        EXPECT_EQ(mime, entry.second);
    }
    for (const char* unknown : {"PNG", "HTML", "", ".png", "exe", "tpt"}) {
        std::string mime = "kept";
        EXPECT_FALSE(table->getMimeType(mime, unknown)) << unknown;
        EXPECT_EQ(mime, "kept");
        EXPECT_FALSE(table->isSupported(unknown));
    }
}

TEST(MagicCommand, PortParsing) {
    const std::pair<const char*, int> cases[] = {
        {"80", 80}, {"+80", 80}, {"65535", 65535}, {"-1", 65535}, {"-0", 0}, {"0", 0},
        {"65536", -1}, {"80a", -1}, {"", -1}, {" 80", -1}, {"+", -1}, {"99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        unsigned short port = 7;
        std::string error;
        EXPECT_EQ(MagicCommand::parsePort(c.first, port, error), c.second >= 0) << c.first;
        EXPECT_EQ(port, c.second >= 0 ? c.second : 7) << c.first;
    }
}

}  // namespace
