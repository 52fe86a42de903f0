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

namespace htmlddtest {

namespace fs = std::filesystem;
using telvo::test::readText;
using telvo::test::TempDir;
using telvo::test::writeText;

inline const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status\"><request/><response><parameter name=\"b\" type=\"uint8\"/></response></query>"
    "</utelvo_queries>";

// A zip made by Python's zipfile: `members` are statements on the open archive z.
inline void makeZip(const std::string& path, const std::string& members) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string script = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w')\n" + members + "\nz.close()\n";
    writeText(path + ".py", script);
    ASSERT_EQ(testsupport::run("python3 " + path + ".py"), 0);
    fs::remove(path + ".py");
}

inline std::string driverMembers(const std::string& version, const std::string& manifest = "") {
    std::string members = "z.writestr('telvo/utelvo_queries.xml', '''" + std::string(kQueries) + "''')\n" +
                          "z.writestr('telvo/status.tpt', 'version " + version + "')\n" +
                          "z.writestr('static/style.css', 'body{}')\n";
    if (!manifest.empty()) members += "z.writestr('manifest.json', '''" + manifest + "''')\n";
    return members;
}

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
        telvo::BundleInstallHistory::accessInstance()->clearForTest();
    }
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
        if (!manifest.empty()) writeText(target + "/manifest.json", manifest);
    }
    std::string bundleDir(const std::string& host) const { return home_ + "/html_dd/" + host; }
    TempDir dir_;
    std::string home_;
    std::string resources_;
};

}  // namespace htmlddtest
