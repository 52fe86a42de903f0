#pragma once

// A test fixture with one simulated portal and one user data directory per suite: the directory
// trusts the portal's test CA through the library's CA bundle file, and the configuration is
// read from it. Tests that use it also compile test/unit/crypto/crypto_test_support.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "peers/portal/sim_portal_process.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"

namespace telvo::test {

namespace fs = std::filesystem;

// The portal with its own CA, and a user data directory whose CA bundle trusts that CA.
struct PortalWithHome {
    TempDir home;
    TempDir state;
    SimPortal portal{state.path()};
    PortalWithHome() {
        fs::create_directories(home.path() + "/roots");
        fs::copy_file(portal.caFile(), home.path() + "/roots/cacert.pem");
    }
    // Default answers, no requests seen, no profiles stored.
    void reset() {
        portal.script("{}");
        portal.clearRequests();
        std::error_code ec;
        fs::remove_all(home.path() + "/users", ec);
        fs::remove_all(home.path() + "/devices", ec);
    }
};

// The file names in a folder; none when it does not exist.
inline std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        out.insert(it->path().filename().string());
    }
    return out;
}

class PortalSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new PortalWithHome();
        home_ = &world_->home;
        state_ = &world_->state;
        portal_ = &world_->portal;
        Environment::accessInstance(false)->setTelvoUserDataDir(home_->path());
        ASSERT_TRUE(Configuration::instance->readConfigFile(home_->path() + "/configuration", true, ""));
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        world_->reset();
        // Every level of every module, so that a secret in any log line is seen.
        Log::enableString("*.all", __FILE__, __LINE__);
    }

    static std::string home() { return home_->path(); }
    // The file names in a store folder of the user data directory.
    static std::set<std::string> files(const std::string& folder) { return filesIn(home() + "/" + folder); }
    // The portal scheme from a configuration file for the time of the object; https again
    // afterwards.
    class SchemeSetting {
    public:
        explicit SchemeSetting(const std::string& scheme) { read(scheme); }
        ~SchemeSetting() { read("https://"); }

    private:
        void read(const std::string& scheme) {
            writeFile(dir_.file("telvo_config.ini"), "portalUrlScheme=" + scheme + "\n");
            EXPECT_TRUE(Configuration::instance->readConfigFile(dir_.path(), true, ""));
            EXPECT_EQ(scheme, Configuration::instance->portalUrlScheme(false));
        }
        TempDir dir_;
    };

    static inline PortalWithHome* world_ = nullptr;
    static inline TempDir* home_ = nullptr;
    static inline TempDir* state_ = nullptr;
    static inline SimPortal* portal_ = nullptr;
};

}  // namespace telvo::test
