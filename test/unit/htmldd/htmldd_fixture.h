/*
 * Points the library's process-wide configuration and environment at a temporary tree before a
 * test and puts them back afterwards. Tests place bundles under home_ with installByHand or let
 * the library install them, and the library finds them through the user data directory. home_ is
 * empty until SetUp has run, so a derived fixture calls this SetUp before its own steps and this
 * TearDown after them.
 */
#pragma once

// A user data directory, a resource directory with the built-in bundles, and helpers that
// install a driver bundle by hand or make one as a zip.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/client/impl/guirep/bundle_descriptor.h"
#include "app/client/impl/magic/default_skin.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/shell.h"
#include "unit/config/test_dirs.h"
#include "unit/htmldd/driver_zip.h"

namespace htmlddtest {

namespace fs = std::filesystem;
using telvo::test::readText;
using telvo::test::TempDir;
using telvo::test::writeText;

class HtmlDdFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(dir_.path(), true, ""));
        home_ = dir_ / "home";
        resources_ = dir_ / "res";
        fs::create_directories(home_);
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir(home_);
        telvo::Environment::accessInstance(false)->setStaticResourceDir(resources_);
        ASSERT_TRUE(telvo::installDefaultSkinBundle(resources_));
        // The history outlives a test, and an earlier attempt for the same host could otherwise
        // affect this one.
        telvo::BundleInstallHistory::accessInstance()->clearForTest();
    }
    // Restores what tests may have changed, even after a failed assertion; 33554432 is 32 * 1024 *
    // 1024 bytes.
    void TearDown() override {
        telvo::Configuration::instance->forceInstallHtmlDd("automatic");
        telvo::Configuration::instance->updateItem(1, "forceGuiRepHost=");
        telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverMaxDownloadSize=33554432");
        telvo::Configuration::instance->updateItem(1, "htmlDeviceDriverDownloadTimeout=120");
        telvo::Environment::accessInstance(false)->setStaticResourceDir("");
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir("");
    }
    // A driver's files as an earlier installation would have left them.
    void installByHand(const std::string& host, const std::string& version, const std::string& manifest = "") {
        const std::string target = bundleDir(host);
        writeText(target + "/telvo/utelvo_queries.xml", kQueries);
        writeText(target + "/telvo/status.tpt", "version " + version);
        writeText(target + "/static/style.css", "body{}");
        // An empty text means no manifest file, not an empty one.
        if (!manifest.empty()) writeText(target + "/manifest.json", manifest);
    }
    // Has to match the descriptor's own layout, or bundles installed by hand are not found.
    std::string bundleDir(const std::string& host) const { return home_ + "/html_dd/" + host; }
    TempDir dir_;
    std::string home_;
    std::string resources_;
};

}  // namespace htmlddtest
