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

class PortalSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        state_ = new TempDir();
        portal_ = new SimPortal(state_->path());
        fs::create_directories(home_->path() + "/roots");
        fs::copy_file(portal_->caFile(), home_->path() + "/roots/cacert.pem");
        Environment::accessInstance(false)->setTelvoUserDataDir(home_->path());
        ASSERT_TRUE(Configuration::instance->readConfigFile(home_->path() + "/configuration", true, ""));
    }
    static void TearDownTestSuite() {
        delete portal_;
        delete state_;
        delete home_;
    }
    void SetUp() override {
        portal_->script("{}");
        portal_->clearRequests();
        std::error_code ec;
        fs::remove_all(home_->path() + "/users", ec);
        fs::remove_all(home_->path() + "/devices", ec);
        // Every level of every module, so that a secret in any log line is seen.
        Log::enableString("*.all", __FILE__, __LINE__);
    }

    static std::string home() { return home_->path(); }
    // The file names in a store folder of the user data directory.
    static std::set<std::string> files(const std::string& folder) {
        std::set<std::string> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(home() + "/" + folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            out.insert(it->path().filename().string());
        }
        return out;
    }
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

    static inline TempDir* home_ = nullptr;
    static inline TempDir* state_ = nullptr;
    static inline SimPortal* portal_ = nullptr;
};

}  // namespace telvo::test
