// Hostile driver bundles served by a device: crafted archives, templates reaching for the user's
// keys, manifests of the wrong type. Each is refused with its code and nothing lands outside
// html_dd/<host>.

#include <chrono>

#include "app/client/impl/session/telvo_session.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "htmldd_fixture.h"
#include "peers/device/device_html_dd.h"
#include "tpt/symbols.h"
#include "unit/rpc/fake_link.h"

namespace htmlddtest {
namespace {

// Every file under `root`, relative to it.
std::set<std::string> filesUnder(const std::string& root) {
    std::set<std::string> out;
    // With an error code the walk does not throw: a missing root gives an empty set, and an error
    // on the way ends the loop with the files found so far.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

class Hostile : public HtmlDdFixture {
protected:
    // The order matters: the base class sets the directories used here, the server must be
    // listening before its port goes into the link's URL, and the policy must be set before the
    // session is created, since the driver manager reads it then.
    void SetUp() override {
        HtmlDdFixture::SetUp();
        // No default to fall back on: the device's bundle is all there is.
        fs::remove(resources_ + "/skins/telvo/default_html_dd.zip");
        // The file the bundles try to overwrite or read; tests look for its text afterwards.
        writeText(home_ + "/users/user1.key", "SECRET-KEY-MATERIAL");
        served_ = dir_ / "served";
        fs::create_directories(served_);
        server_ = std::make_unique<telvo::peers::DriverBundleServer>(served_, "127.0.0.1", 0);
        ASSERT_TRUE(telvo::Configuration::instance->forceInstallHtmlDd("automatic"));
        session_ = telvo::TelvoSession::create();
        auto link = std::make_shared<telvo::test::FakeLink>();
        link->setCustomUrl("http://127.0.0.1:" + std::to_string(server_->port()) + "/html_dd");
        telvo::deviceRequestAccess(session_).connections()->addConnection(
            "dev1", std::make_shared<telvo::UTelvoGspConnection>(link));
    }
    // The session goes first, while the server it may still be downloading from is running; the
    // fixture then resets the shared settings.
    void TearDown() override {
        session_.reset();
        server_.reset();
        HtmlDdFixture::TearDown();
    }
    // Clears the installation history so that a repeated call within one test tries the device
    // again and does not rest on the attempt before.
    std::shared_ptr<telvo::HtmlDeviceDriver> fetch(int& code, std::string& text) {
        telvo::BundleInstallHistory::accessInstance()->clearForTest();
        code = 0;
        text.clear();
        return session_->htmlDDManager()->getHtmlDeviceDriver("telvo://dev1/status", code, text);
    }
    std::string served_;
    std::unique_ptr<telvo::peers::DriverBundleServer> server_;
    std::shared_ptr<telvo::TelvoSession> session_;
};

TEST_F(Hostile, CraftedArchivesAreRefused) {
    // Each entry is added to a complete driver, so it alone causes the refusal. Unpacked in
    // home_/html_dd/dev1, "../../users/evil.key" would land in home_/users;
    // "telvo/../../../users/evil.key" enters telvo, climbs out again and ends in the same place.
    const std::pair<const char*, std::string> cases[] = {
        {"parent path", "z.writestr('../../users/evil.key', 'x')"},
        {"deeper parent path", "z.writestr('telvo/../../../users/evil.key', 'x')"},
        {"absolute path", "z.writestr('" + home_ + "/users/evil.key', 'x')"},
        {"not a zip", ""},
    };
    const std::set<std::string> before = filesUnder(home_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        if (c.second.empty()) {
            // The text starts with the signature of a zip entry, so a look at the first four bytes
            // is not enough to refuse it.
            writeText(served_ + "/html_dd", "PK\x03\x04 not really an archive");
        } else {
            makeZip(served_ + "/html_dd", driverMembers("1") + c.second + "\n");
        }
        int code = 0;
        std::string text;
        EXPECT_FALSE(fetch(code, text));
        EXPECT_EQ(code, 2000037);
        for (const std::string& file : filesUnder(home_)) {
            // The HTTP client keeps its CA bundle in roots/; everything else is the bundle's.
            EXPECT_TRUE(before.count(file) != 0 || file.rfind("html_dd/dev1/", 0) == 0 || file.rfind("roots/", 0) == 0)
                << file;
        }
        EXPECT_FALSE(fs::exists(home_ + "/users/evil.key"));
        // Where a path that climbs one level less would end up.
        EXPECT_FALSE(fs::exists(home_ + "/html_dd/users"));
    }
    // The key file is in `before`, so the loop above would not notice that it was overwritten; its
    // content has to be compared.
    EXPECT_EQ(readText(home_ + "/users/user1.key"), "SECRET-KEY-MATERIAL");
}

TEST_F(Hostile, ManifestOfTheWrongType) {
    for (const std::string manifest : {"[{\"manifest_version\": 1}]", "\"manifest\"", "{\"manifest_version\": {}}"}) {
        SCOPED_TRACE(manifest);
        // Removes the bundle of the previous round, so that this manifest has to be fetched and
        // installed.
        fs::remove_all(home_ + "/html_dd");
        makeZip(served_ + "/html_dd", driverMembers("1", manifest));
        int code = 0;
        std::string text;
        EXPECT_FALSE(fetch(code, text));
        // These archives unpack without trouble and fail only when the manifest is read, hence a
        // different code from the crafted ones.
        EXPECT_EQ(code, 2000061);
        EXPECT_FALSE(text.empty());
    }
}

TEST_F(Hostile, TemplatesCannotReachTheUsersKeys) {
    makeZip(served_ + "/html_dd",
            driverMembers("1") +
                "z.writestr('telvo/steal.tpt', \"[@include('../../users/user1.key')][@includetext('../../users/user1.key')]"
                "[@includetext('" + home_ + "/users/user1.key')]\")\n");
    int code = 0;
    std::string text;
    const auto driver = fetch(code, text);
    // The bundle itself is accepted, since its entries stay in place; what it may read is decided
    // when the template is rendered.
    ASSERT_TRUE(driver) << code << " " << text;
    std::string telvoDir;
    ASSERT_TRUE(driver->getDescriptor()->getTelvoSubDirName(driver->getBaseDir(), telvoDir));
    TPT::Symbols symbols(true);
    std::string out;
    telvo::TptTemplate(telvoDir + "/steal.tpt").render(symbols, out, telvoDir);
    // Only the output matters: the includes may fail or yield nothing, as long as the key's text
    // does not appear.
    EXPECT_EQ(out.find("SECRET-KEY-MATERIAL"), std::string::npos) << out;
}

}  // namespace
}  // namespace htmlddtest
