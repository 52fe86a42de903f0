// The driver manager downloading a device's driver bundle from a real web server: Debian's nginx
// in a network namespace of its own, joined to the test's namespace by a veth pair. This process
// (and every thread the library starts from here) runs in the client namespace and reaches the
// server only through the driver URL the device announced.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/client/impl/session/telvo_session.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "unit/htmldd/htmldd_fixture.h"
#include "unit/rpc/fake_link.h"

namespace htmlddtest {
namespace {

using testsupport::capture;
using testsupport::run;
using telvo::HtmlDeviceDriver;
using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kServer = "10.88.0.2";

// Read by the refresher thread while the test moves it on.
std::atomic<int64_t> fakeNow{1000};
int64_t fakeClock() { return fakeNow.load(); }

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st;
}

class NginxDownloads : public HtmlDdFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx-light is not installed (scripts/install-deps installs it)";
        if (run("command -v ip") != 0 || run("command -v ss") != 0) GTEST_SKIP() << "the ip and ss tools are not installed";
        HtmlDdFixture::SetUp();
        telvo::BundleInstallHistory::now = fakeClock;
        prefix_ = "tdd" + std::to_string(::getpid());
        if (run("ip netns add " + prefix_ + "c") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
        namespaces_.push_back(prefix_ + "c");
        ASSERT_EQ(0, run("ip netns add " + prefix_ + "s"));
        namespaces_.push_back(prefix_ + "s");
        const std::string c = prefix_ + "c", s = prefix_ + "s";
        for (const std::string& command :
             {"link add " + c + "0 netns " + c + " type veth peer name " + s + "0 netns " + s,
              "-n " + c + " addr add 10.88.0.1/24 dev " + c + "0", "-n " + c + " link set " + c + "0 up",
              "-n " + c + " link set lo up", "-n " + s + " addr add " + std::string(kServer) + "/24 dev " + s + "0",
              "-n " + s + " link set " + s + "0 up", "-n " + s + " link set lo up"}) {
            ASSERT_EQ(0, run("ip " + command)) << command;
        }
        startNginx();
        // From here on this thread, and every thread the library starts, is in the client namespace.
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_, 0);
        const int client = ::open(("/run/netns/" + c).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(client, 0);
        ASSERT_EQ(0, ::setns(client, CLONE_NEWNET));
        ::close(client);
    }

    void TearDown() override {
        session_.reset();
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        if (!nginxPid_.empty()) run("kill " + nginxPid_);
        for (const auto& ns : namespaces_) run("ip netns del " + ns);
        if (!prefix_.empty()) HtmlDdFixture::TearDown();
    }

    // nginx as a single process of the current user, everything it writes under the test's
    // directory; its access log records the status and the request's If-Modified-Since.
    void startNginx() {
        nginx_ = dir_ / "nginx";
        fs::create_directories(nginx_ + "/www");
        writeText(nginx_ + "/nginx.conf",
                  std::string(::geteuid() == 0 ? "user root;\n" : "") +
                      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + nginx_ +
                      "/nginx.pid;\nerror_log " + nginx_ + "/error.log;\nevents { worker_connections 32; }\n"
                      "http {\n  log_format dd '$request_uri|$status|$http_if_modified_since';\n"
                      "  access_log " + nginx_ + "/access.log dd;\n"
                      "  client_body_temp_path " + nginx_ + "/body;\n  proxy_temp_path " + nginx_ + "/proxy;\n"
                      "  fastcgi_temp_path " + nginx_ + "/fastcgi;\n  uwsgi_temp_path " + nginx_ + "/uwsgi;\n"
                      "  scgi_temp_path " + nginx_ + "/scgi;\n"
                      "  server { listen " + kServer + ":80; root " + nginx_ + "/www; }\n}\n");
        nginxPid_ = trimmed(capture("ip netns exec " + prefix_ + "s " + kNginx + " -p " + nginx_ + " -c " + nginx_ +
                                    "/nginx.conf -e " + nginx_ + "/error.log > " + nginx_ + "/output.log 2>&1 & echo $!"));
        ASSERT_FALSE(nginxPid_.empty());
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (capture("ip netns exec " + prefix_ + "s ss -Htln 'sport = :80'").find(":80") == std::string::npos) {
            ASSERT_LT(Clock::now(), deadline) << "nginx did not start:\n" << capture("cat " + nginx_ + "/*.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The bundle nginx serves as /html_dd, with the given time as its modification time.
    void serve(const std::string& version, const std::string& stamp) {
        makeZip(nginx_ + "/www/html_dd", driverMembers(version));
        ASSERT_EQ(0, run("touch -d '" + stamp + "' " + nginx_ + "/www/html_dd"));
    }

    // The requests nginx answered for the bundle: "<status>|<If-Modified-Since>".
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        std::ifstream in(nginx_ + "/access.log");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("/html_dd", 0) == 0 || line.rfind("/missing", 0) == 0) out.push_back(line.substr(line.find('|') + 1));
        }
        return out;
    }

    void makeSession() {
        ASSERT_TRUE(telvo::Configuration::instance->forceInstallHtmlDd("automatic"));
        session_ = telvo::TelvoSession::create();
        ASSERT_TRUE(session_->htmlDDManager());
    }
    void announce(const std::string& host, const std::string& url) {
        auto link = std::make_shared<telvo::test::FakeLink>();
        link->setCustomUrl(url);
        telvo::deviceRequestAccess(session_).connections()->addConnection(
            host, std::make_shared<telvo::UTelvoGspConnection>(link));
    }
    std::shared_ptr<HtmlDeviceDriver> get(const std::string& url) {
        int code = 0;
        std::string text;
        auto driver = session_->htmlDDManager()->getHtmlDeviceDriver(url, code, text);
        EXPECT_TRUE(driver) << url << ": " << code << " " << text;
        return driver;
    }
    // Lets the cache time pass and uses the driver, which makes the refresher check the server.
    void refresh(const std::string& url) {
        fakeNow += 61;
        get(url);
    }
    static bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string prefix_, nginx_, nginxPid_;
    std::vector<std::string> namespaces_;
    int original_ = -1;
    std::shared_ptr<telvo::TelvoSession> session_;
};

TEST_F(NginxDownloads, LastModifiedNotModifiedChangedAndMissing) {
    serve("1", "2024-01-02 03:04:05 UTC");
    const time_t first = statOf(nginx_ + "/www/html_dd").st_mtime;
    makeSession();
    const std::string url = "telvo://dev1/status";
    announce("dev1", std::string("http://") + kServer + "/html_dd");
    const std::string archive = bundleDir("dev1") + "/html_device_driver.zip";

    // First use: downloaded in full, the archive keeps the server's Last-Modified.
    const auto installed = get(url);
    ASSERT_TRUE(installed);
    EXPECT_EQ(readText(bundleDir("dev1") + "/telvo/status.tpt"), "version 1");
    EXPECT_EQ(requests(), std::vector<std::string>{"200|-"});
    const struct stat downloaded = statOf(archive);
    EXPECT_EQ(downloaded.st_mtime, first);

    // After the cache time the refresher asks whether it changed: 304, nothing is written.
    {
        telvo::test::ScopedCapture log;
        refresh(url);
        ASSERT_TRUE(waitFor([&] { return log->contains("not modified since Tue, 02 Jan 2024 03:04:05 GMT"); }))
            << capture("cat " + nginx_ + "/access.log");
    }
    EXPECT_EQ(requests(), (std::vector<std::string>{"200|-", "304|Tue, 02 Jan 2024 03:04:05 GMT"}));
    const struct stat kept = statOf(archive);
    EXPECT_EQ(kept.st_ino, downloaded.st_ino);
    EXPECT_EQ(kept.st_mtime, downloaded.st_mtime);
    EXPECT_EQ(kept.st_ctime, downloaded.st_ctime);
    EXPECT_EQ(get(url), installed);

    // Changed on the server: downloaded again and swapped in.
    serve("2", "2024-03-04 05:06:07 UTC");
    refresh(url);
    std::shared_ptr<HtmlDeviceDriver> updated;
    ASSERT_TRUE(waitFor([&] { return (updated = get(url)) != installed; }));
    EXPECT_EQ(readText(bundleDir("dev1") + "/telvo/status.tpt"), "version 2");
    EXPECT_EQ(statOf(archive).st_mtime, statOf(nginx_ + "/www/html_dd").st_mtime);
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(requests()[2], "200|Tue, 02 Jan 2024 03:04:05 GMT");

    // Gone from the server: 404 is logged and the installed bundle stays in use.
    fs::remove(nginx_ + "/www/html_dd");
    {
        telvo::test::ScopedCapture log;
        refresh(url);
        ASSERT_TRUE(waitFor([&] { return log->contains("failed with HTTP status 404"); }));
    }
    EXPECT_EQ(requests().back(), "404|Mon, 04 Mar 2024 05:06:07 GMT");
    EXPECT_EQ(readText(bundleDir("dev1") + "/telvo/status.tpt"), "version 2");
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_EQ(get(url), updated);
}

TEST_F(NginxDownloads, MissingBundleFallsBackToTheDefault) {
    makeSession();
    announce("dev2", std::string("http://") + kServer + "/missing");
    telvo::test::ScopedCapture log;
    const auto driver = get("telvo://dev2/status");
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->getQueryModel("ping"));
    EXPECT_FALSE(driver->getQueryModel("status"));
    EXPECT_EQ(requests(), std::vector<std::string>{"404|-"});
    EXPECT_TRUE(log->contains("failed with HTTP status 404"));
    EXPECT_FALSE(fs::exists(bundleDir("dev2") + "/html_device_driver.zip"));
}

}  // namespace
}  // namespace htmlddtest
