// What holds before anything in the process registered a thread or made an io service. Each
// test here only looks and registers nothing, so they pass in any order; the other tests of the
// registry and the io services create that state, hence an executable of their own.
#include <json/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"
#include "util/topic/telvo_io_service.h"

using telvo::TelvoBasicThread;

TEST(FreshProcess, NoIoServiceNoRegistry) { EXPECT_TRUE(telvo::TelvoIoCache_DumpCacheAsJson().isNull()); }

TEST(FreshProcess, ThreadsStartAndJoinWithoutRegistry) {
    std::atomic<bool> ran{false};
    TelvoBasicThread t("plain", [&](std::string name) {
        EXPECT_EQ("plain", name);
        ran = true;
    });
    EXPECT_TRUE(t.join());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(telvo::TelvoThreadCache_DumpCacheAsJson().isNull());
    EXPECT_EQ(-1, t.tid());
    std::ostringstream out;
    telvo::TelvoThreadCache_PrintCache(out);
    EXPECT_EQ("", out.str());
}
