// After start-up only the log thread, the topic notifier and the session cleanup threads run.
// A process of its own: the thread set must not carry threads of other tests.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/telvo_thread_cache.h"
#include "home_dir.h"
#include "unit/runtime/wait_for.h"
#include "telvo_client_api.h"

namespace bfs = boost::filesystem;

namespace {

// Names of the threads of this process, by thread id.
std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> result;
    for (bfs::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
        std::ifstream in((it->path() / "comm").string());
        std::string name;
        std::getline(in, name);
        result[it->path().filename().string()] = name;
    }
    return result;
}

}  // namespace

TEST(StartupThreads, OnlyLogThreadNotifierAndCleanupThreadsRun) {
    telvo_test::TempHome home;
    // The registry names the library's named threads for the operating system.
    telvo::TelvoThreadCache_RegisterMainThread("test-main");
    // The thread sanitizer starts a helper thread of its own with the process's first thread:
    // one started and joined here puts such a thread among those that were there before.
    std::thread([] {}).join();
    const auto before = threads();
    ASSERT_EQ(TELVO_OK, telvoSetOption("sessionCleanupThreads", "2"));
    ASSERT_EQ(TELVO_OK, telvoStartup(home.dir("data").c_str()));
    auto startedSince = [&before] {
        std::multiset<std::string> started;
        for (const auto& t : threads()) {
            if (before.count(t.first) == 0) started.insert(t.second);
        }
        return started;
    };
    // The cleanup threads carry no name of their own: they keep the starting thread's. Named
    // threads take their names once they run.
    const std::multiset<std::string> expected{"LogThread", "TopicNotifier", "test-main", "test-main"};
    EXPECT_TRUE(telvo_test::waitFor([&] { return startedSince() == expected; }));
    EXPECT_EQ(expected, startedSince());
    EXPECT_EQ(TELVO_OK, telvoShutdown());
    // The topic notifier lives as long as the process; the others are joined by shutdown.
    EXPECT_EQ(std::multiset<std::string>{"TopicNotifier"}, startedSince());
}
