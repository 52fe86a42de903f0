/*
 * Writes visits through MagicHistoryImpl, then compares the raw bytes of data/history.txt and the
 * lists read back from it. The fixture gives each test a new temporary directory, set in the
 * shared Environment before the history is created. Hosts come in by a direct visitHost call or by
 * a topic notification; the tests poll for the latter, as they do not count on the file being
 * written when notify returns.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "app/client/impl/magic/magic_history.h"
#include "base/environment.h"
#include "util/topic/telvo_topic_service.h"
#include "wait_for.h"

namespace bfs = boost::filesystem;
using Hosts = std::vector<std::string>;

namespace {

class History : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = bfs::temp_directory_path() / bfs::unique_path("telvo-hist-%%%%%%%%");
        bfs::create_directories(home_);
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir(home_.string());
        history_ = telvo::MagicHistoryImpl::create();
    }
    void TearDown() override {
        // The topic service is shared by the whole process, so a history left subscribed could
        // record the next test's notifications too.
        telvo::TelvoTopicService::accessInstance()->unsubscribe("topicConnectedToRemote", history_);
        bfs::remove_all(home_);
    }
    std::string file() const { return (home_ / "data" / "history.txt").string(); }
    std::string content() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    Hosts all() {
        Hosts h;
        history_->allHosts(h);
        return h;
    }

    bfs::path home_;
    std::shared_ptr<telvo::MagicHistoryImpl> history_;
};

}  // namespace

TEST_F(History, VisitsKeepNewestLast) {
    for (const char* h : {"a", "b", "c"}) history_->visitHost(h);
    EXPECT_EQ("a\nb\nc\n", content());
    history_->visitHost("a");
    EXPECT_EQ("b\nc\na\n", content());
}

TEST_F(History, AtMostOneHundredHosts) {
    // One visit over the limit: h1 falls out, which leaves h2 to h101.
    for (int i = 1; i <= 101; ++i) history_->visitHost("h" + std::to_string(i));
    Hosts h = all();
    ASSERT_EQ(100u, h.size());
    EXPECT_EQ("h2", h.front());
    EXPECT_EQ("h101", h.back());
}

TEST_F(History, ReadingToleratesHandWrittenFiles) {
    bfs::create_directories(home_ / "data");
    // The space and carriage returns are trimmed, the repeated a is listed once, and b counts
    // without a final newline. The temporary stream closes at the end of the statement, so all()
    // sees the whole text.
    std::ofstream(file(), std::ios::binary) << " a\r\na\r\nb";
    EXPECT_EQ((Hosts{"a", "b"}), all());
}

TEST_F(History, LastHostsNewestFirst) {
    for (const char* h : {"a", "b", "c", "d"}) history_->visitHost(h);
    const struct {
        unsigned count;
        // The list is appended to, so x stays in front; a count above the four visits yields just
        // those four.
        Hosts expected;
    } cases[] = {{3, {"x", "d", "c", "b"}}, {10, {"x", "d", "c", "b", "a"}}, {0, {"x"}}};
    for (const auto& c : cases) {
        Hosts got{"x"};
        history_->lastHosts(got, c.count);
        EXPECT_EQ(c.expected, got) << c.count;
    }
}

TEST_F(History, EmptyHostTakesAPlaceButIsNotListed) {
    history_->visitHost("a");
    history_->visitHost("");
    history_->visitHost("b");
    EXPECT_EQ("a\n\nb\n", content());
    EXPECT_EQ((Hosts{"a", "b"}), all());
}

TEST_F(History, TopicNotificationsAreRecorded) {
    auto* topics = telvo::TelvoTopicService::accessInstance();
    topics->notify("otherTopic", "ignored");
    topics->notify("topicConnectedToRemote", "device-1");
    ASSERT_TRUE(telvo_test::waitFor([&] { return all() == Hosts{"device-1"}; }));
}

// What a connection reports becomes a line of the file and a name the DNS pre-resolver looks up.
TEST_F(History, TopicNotificationsThatAreNoHostNameAreNotRecorded) {
    auto* topics = telvo::TelvoTopicService::accessInstance();
    for (const char* bad : {"", "evil\nline", "a b", "../x", "host:80", "<b>"}) topics->notify("topicConnectedToRemote", bad);
    topics->notify("topicConnectedToRemote", "device-2");
    ASSERT_TRUE(telvo_test::waitFor([&] { return all() == Hosts{"device-2"}; }));
    // The raw file is compared as well, because an empty host would leave a blank line that all()
    // does not show.
    EXPECT_EQ("device-2\n", content());
}

TEST_F(History, UnusableDirectoryLeavesTheCallersList) {
    std::ofstream((home_ / "file").string()) << "x";
    telvo::Environment::accessInstance(false)->setTelvoUserDataDir((home_ / "file").string());
    Hosts h{"x"};
    history_->allHosts(h);
    EXPECT_EQ(Hosts{"x"}, h);
    history_->visitHost("lost");  // changes nothing, throws nothing
    telvo::Environment::accessInstance(false)->setTelvoUserDataDir(home_.string());
    // Had the path been fixed when the history was created, "lost" would now be listed here.
    EXPECT_TRUE(all().empty());
}
