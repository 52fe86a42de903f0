// Start-up without a directory uses the default user data directory under HOME. A process of
// its own: any start-up with a directory sets the process's data directory for good.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "home_dir.h"
#include "telvo_client_api.h"

namespace bfs = boost::filesystem;

TEST(Startup, DefaultHomeIsUnderHome) {
    telvo_test::TempHome home;
    ASSERT_EQ(TELVO_OK, telvoStartup(nullptr));
    bool found = false;
    for (bfs::directory_iterator it(home.path()), end; it != end; ++it) {
        if (bfs::exists(it->path() / "telvo_config.ini")) found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(TELVO_OK, telvoShutdown());
}
