// Files the library opens in the user data directory and the certificate store, each replaced by
// a FIFO (where a plain open waits for the other side for ever). Start-up, shutdown and reading a
// profile must report it and go on, and leave the FIFO as it is. A process of its own: start-up
// state is process-wide.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "crypto/certificate.h"
#include "home_dir.h"
#include "telvo_client_api.h"

namespace bfs = boost::filesystem;
using telvo_test::TempHome;

namespace {

// A copy of a built-in profile's certificate, so that only the key is missing.
void copyGuestCertificate(const bfs::path& to) {
    bfs::create_directories(to.parent_path());
    bfs::copy_file(bfs::path(std::getenv("TELVO_SOURCE_DIR")) / "resources" / "users" / "guest.crt", to);
}

// What the library does with the file; true when it went as the row expects.
struct Row {
    const char* name;
    const char* file;  // relative to the data directory
    std::function<bool(const bfs::path& dataDir)> action;
};

bool startAndStop(const bfs::path& dataDir) {
    const bool started = telvoStartup(dataDir.string().c_str()) == TELVO_OK;
    return telvoShutdown() == TELVO_OK && started;
}

const Row kRows[] = {
    {"version file at start-up", "version.txt", startAndStop},
    {"log file at shutdown", "logs/telvo-api-log.txt", startAndStop},
    {"profile key at login", "users/fifo.key",
     [](const bfs::path& dataDir) {
         copyGuestCertificate(dataDir / "users" / "fifo.crt");
         // No certificate without its key.
         return telvo::Certificate::createFromFileWithKey((dataDir / "users" / "fifo.crt").string(),
                                                          (dataDir / "users" / "fifo.key").string(), "", true) ==
                nullptr;
     }},
    {"certificate of the store", "roots/fifo.crt",
     [](const bfs::path& dataDir) {
         return telvo::Certificate::createFromFile((dataDir / "roots" / "fifo.crt").string(), true) == nullptr;
     }},
};

}  // namespace

TEST(NonRegularFiles, AreReportedAndLeftAlone) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        TempHome home;
        const bfs::path dataDir = home.dir("data");
        const bfs::path fifo = dataDir / row.file;
        bfs::create_directories(fifo.parent_path());
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        // A blocking open would never return: the action runs on a thread the test can leave.
        auto result = std::make_shared<std::promise<bool>>();
        std::future<bool> done = result->get_future();
        std::thread([result, action = row.action, dataDir] { result->set_value(action(dataDir)); }).detach();
        ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20))) << "blocked on the FIFO";
        EXPECT_TRUE(done.get());
        boost::system::error_code ec;
        EXPECT_EQ(bfs::fifo_file, bfs::symlink_status(fifo, ec).type()) << "the FIFO was replaced";
    }
}
