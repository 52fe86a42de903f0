// The session's driver manager: cache hits, bundles removed from disk, the installation
// policies, the built-in default bundle and downloads from a real HTTP server, and the refresher
// that picks up a driver updated on the device once the cache time has passed.

#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/client/impl/session/telvo_session.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "http_dir.h"
#include "peers/device/device_html_dd.h"
#include "htmldd_fixture.h"
#include "support/log_capture.h"
#include "unit/rpc/fake_link.h"

namespace htmlddtest {
namespace {

using telvo::HtmlDDManager;
using telvo::HtmlDeviceDriver;

// Read by the refresher thread while the test moves it on.
std::atomic<int64_t> fakeNow{1000};
int64_t fakeClock() { return fakeNow.load(); }

class Manager : public HtmlDdFixture {
protected:
    void SetUp() override {
        HtmlDdFixture::SetUp();
        telvo::BundleInstallHistory::now = fakeClock;
    }
    void TearDown() override {
        session_.reset();
        HtmlDdFixture::TearDown();
    }
    // A session made under the given policy (the manager reads it once, when it is made).
    void makeSession(const std::string& policy) {
        ASSERT_TRUE(telvo::Configuration::instance->forceInstallHtmlDd(policy));
        session_ = telvo::TelvoSession::create();
        ASSERT_TRUE(session_->htmlDDManager());
    }
    // What the device announced on its connection: its driver location and version.
    void announce(const std::string& host, const std::string& override, const std::string& version = "") {
        auto link = std::make_shared<telvo::test::FakeLink>();
        link->setCustomUrl(override);
        link->setMicroVersion(version);
        telvo::deviceRequestAccess(session_).connections()->addConnection(
            host, std::make_shared<telvo::UTelvoGspConnection>(link));
    }
    std::shared_ptr<HtmlDeviceDriver> get(const std::string& url, int& code, std::string& text) {
        code = 0;
        text.clear();
        return session_->htmlDDManager()->getHtmlDeviceDriver(url, code, text);
    }
    std::shared_ptr<HtmlDeviceDriver> get(const std::string& url) {
        int code = 0;
        std::string text;
        auto driver = get(url, code, text);
        EXPECT_TRUE(driver) << url << ": " << code << " " << text;
        return driver;
    }
    std::string templateOf(const std::string& host) { return readText(bundleDir(host) + "/telvo/status.tpt"); }
    std::shared_ptr<telvo::TelvoSession> session_;
};

TEST_F(Manager, CachesOneDriverPerHost) {
    makeSession("never");
    EXPECT_FALSE(session_->htmlDDManager()->backgroundCheck());
    installByHand("dev1", "1");
    installByHand("dev2", "1");
    const auto first = get("telvo://dev1/status");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->getQueryModel("status"));
    EXPECT_EQ(get("telvo://dev1/status"), first);
    EXPECT_EQ(get("telvo://dev1/other/path?x=1"), first);
    const auto second = get("telvo://dev2/status");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

TEST_F(Manager, FailuresCarryACode) {
    makeSession("never");
    int code = 0;
    std::string text;
    // Never installed, and "never" downloads nothing.
    EXPECT_FALSE(get("telvo://dev1/status", code, text));
    EXPECT_EQ(code, 2000038);
    EXPECT_FALSE(get("telvo:///status", code, text));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(get("telvo://../status", code, text));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(fs::exists(home_ + "/status"));
    installByHand("dev3", "1", R"({"manifest_version": "x"})");
    EXPECT_FALSE(get("telvo://dev3/status", code, text));
    EXPECT_EQ(code, 2000061);
    EXPECT_EQ(text, "manifest_version is not an integral");
}

// Counts the openings of files in watched directories (inotify), by file name.
class OpenCounter {
public:
    OpenCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenCounter() { ::close(fd_); }
    bool watch(const std::string& dir) { return fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) >= 0; }
    // Openings of the file so far (the kernel queues its events before open returns).
    int opened(const std::string& name) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) ++counts_[event->name];
                at += sizeof(inotify_event) + event->len;
            }
        }
        return counts_[name];
    }

private:
    int fd_;
    std::map<std::string, int> counts_;
};

// A bundle that fails to load is not read again for every page: its failure (code and text) holds
// until one of its files changes, which loads it afresh.
TEST_F(Manager, ALoadFailureHoldsUntilTheBundleChanges) {
    struct Case {
        const char* name;
        std::string manifest;  // what the bundle holds first
        std::string queries;   // "" for the good query model file
        int code;
        const char* text;
    } cases[] = {
        {"invalid manifest", R"({"manifest_version": "x"})", "", 2000061, "manifest_version is not an integral"},
        {"manifest of 30 MB", std::string(30 * 1024 * 1024, '['), "", 2000061, "manifest.json is larger than 65536 bytes"},
        {"query model that does not parse", "", "<utelvo_queries><query", 2000023, ""},
    };
    makeSession("never");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = std::string("dev") + std::to_string(&c - cases);
        installByHand(host, "1", c.manifest);
        if (!c.queries.empty()) writeText(bundleDir(host) + "/telvo/utelvo_queries.xml", c.queries);
        OpenCounter counter;
        ASSERT_TRUE(counter.watch(bundleDir(host)));
        ASSERT_TRUE(counter.watch(bundleDir(host) + "/telvo"));
        for (int request = 0; request < 3; ++request) {
            int code = 0;
            std::string text;
            EXPECT_FALSE(get("telvo://" + host + "/status", code, text));
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(1, counter.opened("utelvo_queries.xml"));
        EXPECT_EQ(c.manifest.empty() ? 0 : 1, counter.opened("manifest.json"));
        // The bundle is mended (writing its files opens them too): the next request loads it.
        installByHand(host, "2", R"({"manifest_version": 7})");
        const int mended = counter.opened("utelvo_queries.xml");
        const auto driver = get("telvo://" + host + "/status");
        ASSERT_TRUE(driver);
        EXPECT_EQ(driver->getManifest()->manifestVersion(), 7);
        EXPECT_TRUE(driver->getQueryModel("status"));
        EXPECT_EQ(mended + 1, counter.opened("utelvo_queries.xml"));
    }
}

TEST_F(Manager, BundleRemovedFromDisk) {
    makeSession("never");
    installByHand("dev1", "1");
    ASSERT_TRUE(get("telvo://dev1/status"));
    fs::remove(bundleDir("dev1") + "/telvo/utelvo_queries.xml");
    telvo::test::ScopedCapture log;
    int code = 0;
    std::string text;
    EXPECT_FALSE(get("telvo://dev1/status", code, text));
    EXPECT_EQ(code, 2000038);
    EXPECT_TRUE(log->contains("Cached HTML dd was removed for host dev1"));
    installByHand("dev1", "2");
    EXPECT_TRUE(get("telvo://dev1/status"));
}

TEST_F(Manager, FallsBackToTheDefaultBundle) {
    makeSession("automatic");
    EXPECT_TRUE(session_->htmlDDManager()->backgroundCheck());
    // Nothing listens on port 1 of loopback: the download fails at once.
    announce("dev1", "http://127.0.0.1:1/dd");
    const auto driver = get("telvo://dev1/status");
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->getQueryModel("ping"));
    EXPECT_FALSE(driver->getQueryModel("status"));
    EXPECT_EQ(driver->getManifest()->manifestVersion(), 1);
    EXPECT_TRUE(fs::exists(bundleDir("dev1") + "/telvo/utelvo_queries.xml"));
}

TEST_F(Manager, ForceDefault) {
    makeSession("force-default");
    EXPECT_FALSE(session_->htmlDDManager()->backgroundCheck());
    announce("dev1", "http://127.0.0.1:1/dd");
    ASSERT_TRUE(get("telvo://dev1/status"));
    // Without a default bundle for the URL's scheme there is nothing to install.
    fs::remove(resources_ + "/skins/telvo/default_html_dd.zip");
    telvo::test::ScopedCapture log;
    int code = 0;
    std::string text;
    EXPECT_FALSE(get("telvo://dev2/status", code, text));
    EXPECT_NE(code, 0);
    EXPECT_TRUE(log->contains("Force default config option set but no default html dd bundle found for "));
}

TEST_F(Manager, WithoutAConnectionTheWarningIsLogged) {
    makeSession("never");
    installByHand("dev1", "1");
    telvo::test::ScopedCapture log;
    EXPECT_TRUE(get("telvo://dev1/status"));
    EXPECT_TRUE(log->contains("No cached connection for dev1 - any HTML DD override directive from device has been lost"));
}

TEST_F(Manager, DownloadsAndPicksUpAnUpdateAfterTheCacheTime) {
    // The simulated device's own web server.
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1"));
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    makeSession("automatic");
    announce("dev1", "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd", "7");
    const auto first = get("telvo://dev1/status");
    ASSERT_TRUE(first);
    EXPECT_EQ(templateOf("dev1"), "version 1");
    EXPECT_EQ(first->getDescriptor()->hwVersion(), "7");
    EXPECT_EQ(device.downloads(), 1u);

    // Updated on the device: within the cache time the driver in use stays.
    makeZip(served + "/html_dd", driverMembers("2"));
    fakeNow += 30;
    EXPECT_EQ(get("telvo://dev1/status"), first);

    // After it, a use queues the driver and the refresher installs and swaps in the new one.
    fakeNow += 31;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::shared_ptr<HtmlDeviceDriver> now = first;
    while (now == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = get("telvo://dev1/status");
    }
    EXPECT_NE(now, first);
    EXPECT_EQ(templateOf("dev1"), "version 2");
}

// Threads use the driver the whole time while the refresher installs three updates and swaps
// each in: every use gets a complete driver (for the thread sanitizer: the cache, the queue and
// the drivers shared between the request threads and the refresher).
TEST_F(Manager, RefresherSwapsDriversWhileThreadsUseThem) {
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1", R"({"manifest_version": 1})"));
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    makeSession("automatic");
    announce("dev1", "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd");
    std::shared_ptr<HtmlDeviceDriver> current = get("telvo://dev1/status");
    ASSERT_TRUE(current);

    std::atomic<bool> done{false};
    std::atomic<int> uses{0}, incomplete{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 6; ++t) {
        users.emplace_back([&, t] {
            while (!done.load()) {
                int code = 0;
                std::string text;
                const auto driver = session_->htmlDDManager()->getHtmlDeviceDriver(
                    "telvo://dev1/" + std::string(t % 2 == 0 ? "status" : "static/style.css"), code, text);
                if (!driver || !driver->getQueryModel("status") || !driver->getManifest() ||
                    driver->getStaticDir().empty()) {
                    ++incomplete;
                }
                ++uses;
                // Leaves the refresher some of a loaded machine's time.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (int version = 2; version <= 4; ++version) {
        // Replaced in one step, as a server's file would be: never served half written.
        makeZip(served + "/next", driverMembers(std::to_string(version), R"({"manifest_version": 1})"));
        fs::rename(served + "/next", served + "/html_dd");
        fakeNow += 61;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::shared_ptr<HtmlDeviceDriver> now = current;
        while (now == current && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = get("telvo://dev1/status");
        }
        ASSERT_NE(now, current) << "version " << version;
        // Only an upgrade swaps the driver: a use while the bundle's files are replaced finds
        // them all, and keeps the driver it has.
        EXPECT_EQ(templateOf("dev1"), "version " + std::to_string(version));
        current = now;
    }
    done = true;
    for (auto& u : users) u.join();
    EXPECT_GT(uses.load(), 0);
    EXPECT_EQ(incomplete.load(), 0);
    EXPECT_EQ(templateOf("dev1"), "version 4");
}

// A link whose device answers its driver location only when the test lets it: the refresher's
// check asks for it while it holds the session.
class HeldLink : public telvo::test::FakeLink {
public:
    std::string customUrl() override {
        if (hold) hold();
        return FakeLink::customUrl();
    }
    std::function<void()> hold;
};

// The application lets go of the session while the refresher's check holds it: the manager ends
// on the refresher's thread, and the check fetches and installs nothing for the session that is
// gone (nor, in an application shutting down, after the library's state has gone).
TEST_F(Manager, ACheckOutlivingItsSessionFetchesNothing) {
    // Shared with the refresher, and opened on every way out of the test: a failed step must not
    // leave it waiting.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false, held = false, released = false;
        void release() {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Gate, std::function<void(Gate*)>> opener(gate.get(), [](Gate* g) { g->release(); });
    auto link = std::make_shared<HeldLink>();
    link->hold = [gate] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (!gate->armed) return;
        gate->held = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
    };
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1"));
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    makeSession("automatic");
    link->setCustomUrl("http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd");
    telvo::deviceRequestAccess(session_).connections()->addConnection(
        "dev1", std::make_shared<telvo::UTelvoGspConnection>(link));
    ASSERT_TRUE(get("telvo://dev1/status"));
    EXPECT_EQ(device.downloads(), 1u);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->armed = true;
    }
    telvo::test::ScopedAllLevels levels({telvo::Log::DEFAULT});
    telvo::test::ScopedCapture log;
    // Past the cache time: the check would fetch the bundle again.
    makeZip(served + "/html_dd", driverMembers("2"));
    fakeNow += 61;
    get("telvo://dev1/status");
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->held; }));
    }
    const auto requests = device.requests();
    session_.reset();
    gate->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log->contains("HTML DD background checks ended") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(log->contains("HTML DD background checks ended"));
    EXPECT_EQ(device.requests(), requests);
    EXPECT_EQ(templateOf("dev1"), "version 1");
}

// While the refresher sits in a slow download, hundreds of uses of another driver ask for one
// check of it, not hundreds.
TEST_F(Manager, ChecksDoNotPileUpBehindASlowDownload) {
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1"));
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    const std::string other = dir_ / "other";
    makeZip(other + "/html_dd", driverMembers("1"));
    telvo::peers::DriverBundleServer sentinel(other, "127.0.0.1", 0);
    const std::string script = dir_ / "slow.py";
    writeText(script,
              "import socket, time\n"
              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
              "print('port', s.getsockname()[1], flush=True)\n"
              "while True:\n"
              "    c, _ = s.accept(); c.recv(65536)\n"
              "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n')\n"
              "    try:\n"
              "        for i in range(100000): c.send(b'x'); time.sleep(0.2)\n"
              "    except OSError: pass\n"
              "    c.close()\n");
    HttpDir slow(script, dir_ / "slow.log", true);
    ASSERT_NE(slow.port(), 0);
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverDownloadTimeout=3"));
    makeSession("always");
    const std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd";
    announce("dev1", url);
    announce("dev2", url);
    ASSERT_TRUE(get("telvo://dev1/status"));
    ASSERT_TRUE(get("telvo://dev2/status"));
    // Two installations and the check each use asked for.
    auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return device.requests() >= 4; }));

    // dev1 moves to the slow server; its check holds the refresher for the download's time limit.
    announce("dev1", slow.url("/html_dd"));
    get("telvo://dev1/status");
    for (int i = 0; i < 300; ++i) get("telvo://dev2/status");
    // A third device's check queued behind all of them shows when they are done.
    announce("dev3", "http://127.0.0.1:" + std::to_string(sentinel.port()) + "/html_dd");
    ASSERT_TRUE(get("telvo://dev3/status"));
    ASSERT_TRUE(waitFor([&] { return sentinel.requests() >= 2; }));
    // One check (a few more if the uses outlast the slow download on a loaded machine), not 300.
    EXPECT_LT(device.requests(), 4u + 50u);
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverDownloadTimeout=120"));
}

TEST_F(Manager, PolicyAlwaysDownloadsOnEveryCheck) {
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1"));
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    makeSession("always");
    announce("dev1", "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd");
    const auto first = get("telvo://dev1/status");
    ASSERT_TRUE(first);
    // No time passes, yet the refresher's check asks the device again (answered in full, or with
    // 304 when the archive's time is old enough to ask whether it changed).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (device.requests() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(device.requests(), 2u);
}

// The archive keeps the server's Last-Modified to the second; a check after the cache time asks
// whether it changed since then and leaves everything as it is on 304. A Last-Modified within the
// second of the download cannot tell a later change apart, so such a bundle is fetched in full.
TEST_F(Manager, AnUnchangedBundleIsNotFetchedAgain) {
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1"));
    ASSERT_EQ(0, testsupport::run("touch -d '2024-01-02 03:04:05 UTC' " + served + "/html_dd"));
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    makeSession("automatic");
    announce("dev1", "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd");
    const auto first = get("telvo://dev1/status");
    ASSERT_TRUE(first);
    const std::string archive = bundleDir("dev1") + "/html_device_driver.zip";
    struct stat before {};
    ASSERT_EQ(0, ::stat(archive.c_str(), &before));
    EXPECT_EQ(before.st_mtime, 1704164645);

    {
        telvo::test::ScopedCapture log;
        fakeNow += 61;
        EXPECT_EQ(get("telvo://dev1/status"), first);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!log->contains("not modified since Tue, 02 Jan 2024 03:04:05 GMT") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(log->contains("not modified since Tue, 02 Jan 2024 03:04:05 GMT"));
    }
    EXPECT_EQ(device.requests(), 2u);
    EXPECT_EQ(device.downloads(), 1u);
    struct stat after {};
    ASSERT_EQ(0, ::stat(archive.c_str(), &after));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctime, before.st_ctime);
    EXPECT_EQ(get("telvo://dev1/status"), first);

    // Served with the time of its download: the next check fetches it in full.
    makeZip(served + "/html_dd", driverMembers("1"));
    telvo::BundleInstallHistory::accessInstance()->clearForTest();
    fs::remove_all(bundleDir("dev2"));
    announce("dev2", "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd");
    ASSERT_TRUE(get("telvo://dev2/status"));
    EXPECT_EQ(device.downloads(), 2u);
    fakeNow += 61;
    get("telvo://dev2/status");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (device.downloads() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(device.downloads(), 3u);
}

// Nothing installed, no default to fall back on: a download over a limit fails the request
// with GUIREP_DOWNLOAD_FAIL and leaves no file behind.
TEST_F(Manager, DownloadsAreCappedInSize) {
    fs::remove(resources_ + "/skins/telvo/default_html_dd.zip");
    const std::string served = dir_ / "served";
    makeZip(served + "/html_dd", driverMembers("1") + "z.writestr('static/big.bin', 'x' * 200000)\n");
    telvo::peers::DriverBundleServer device(served, "127.0.0.1", 0);
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverMaxDownloadSize=100000"));
    makeSession("automatic");
    announce("dev1", "http://127.0.0.1:" + std::to_string(device.port()) + "/html_dd");
    int code = 0;
    std::string text;
    EXPECT_FALSE(get("telvo://dev1/status", code, text));
    EXPECT_EQ(code, 2000031);
    EXPECT_FALSE(fs::exists(bundleDir("dev1") + "/html_device_driver.zip"));
    EXPECT_FALSE(fs::exists(bundleDir("dev1") + "/html_device_driver.zip.tmp"));
    EXPECT_FALSE(fs::exists(bundleDir("dev1") + "/telvo"));
    // Within the limit the same bundle installs.
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverMaxDownloadSize=33554432"));
    telvo::BundleInstallHistory::accessInstance()->clearForTest();
    EXPECT_TRUE(get("telvo://dev1/status"));
}

TEST_F(Manager, DownloadsHaveAnOverallTimeLimit) {
    fs::remove(resources_ + "/skins/telvo/default_html_dd.zip");
    // A server that answers at a trickle: one byte every 200 ms of a 100000-byte body.
    const std::string script = dir_ / "slow.py";
    writeText(script,
              "import socket, time\n"
              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
              "print('port', s.getsockname()[1], flush=True)\n"
              "while True:\n"
              "    c, _ = s.accept(); c.recv(65536)\n"
              "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n')\n"
              "    try:\n"
              "        for i in range(100000): c.send(b'x'); time.sleep(0.2)\n"
              "    except OSError: pass\n"
              "    c.close()\n");
    HttpDir slow(script, dir_ / "slow.log", true);
    ASSERT_NE(slow.port(), 0);
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverDownloadTimeout=2"));
    makeSession("automatic");
    announce("dev1", slow.url("/html_dd"));
    int code = 0;
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get("telvo://dev1/status", code, text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(code, 2000031);
    EXPECT_FALSE(fs::exists(bundleDir("dev1") + "/html_device_driver.zip.tmp"));
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverDownloadTimeout=120"));
}

TEST_F(Manager, DeviceBundleServerAnswers) {
    const std::string served = dir_ / "served";
    writeText(served + "/html_dd", "zip bytes");
    const std::string head = telvo::peers::DriverBundleServer::answer(served, "GET /html_dd?lang=en HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const auto at = head.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos);
    const std::string stamp = head.substr(at + 15, head.find("\r\n", at) - at - 15);
    EXPECT_NE(head.find("\r\n\r\nzip bytes"), std::string::npos);
    const std::pair<std::string, std::string> cases[] = {
        {"GET /html_dd HTTP/1.1\r\nIf-Modified-Since: " + stamp + "\r\n\r\n", "HTTP/1.1 304 "},
        {"GET /html_dd HTTP/1.1\r\nIf-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT\r\n\r\n", "HTTP/1.1 200 "},
        {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"GET /../served/html_dd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"POST /html_dd HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(telvo::peers::DriverBundleServer::answer(served, c.first).rfind(c.second, 0), 0u) << c.first;
    }
}

TEST_F(Manager, SessionsOwnTheirManager) {
    makeSession("automatic");
    const auto a = session_->htmlDDManager();
    const auto other = telvo::TelvoSession::create();
    EXPECT_NE(other->htmlDDManager(), a);
    EXPECT_EQ(session_->htmlDDManager(), a);
    // Destroying a manager whose refresher waits on the empty queue returns promptly.
    const auto start = std::chrono::steady_clock::now();
    session_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace htmlddtest
