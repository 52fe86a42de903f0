// The loaded driver and its manifest: what is accepted and refused, and the query model lookup.

#include "app/client/impl/utelvo/htmldd/html_device_driver.h"

#include <thread>

#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "htmldd_fixture.h"
#include "support/log_capture.h"

namespace htmlddtest {
namespace {

using telvo::HtmlDeviceDriver;
using telvo::HtmlDeviceDriverDescriptor;
using telvo::UTelvoManifest;

class Driver : public HtmlDdFixture {
protected:
    // Returns the driver even when init fails; `ok` alone tells the outcome. `code` and `text` are
    // passed on without being cleared, so a caller that reuses them resets them first.
    std::shared_ptr<HtmlDeviceDriver> load(const std::string& host, int& code, std::string& text, bool& ok) {
        auto driver = std::make_shared<HtmlDeviceDriver>(HtmlDeviceDriverDescriptor::createForUrl("telvo://" + host + "/x", ""));
        ok = driver->init(code, text);
        return driver;
    }
};

TEST_F(Driver, Manifests) {
    // `version` is compared after failures as well. It is stored before the session key is
    // checked, so a manifest with version 2 and a key of "yes" is refused but leaves 2 behind,
    // while a bad version leaves 0.
    struct Case {
        std::string text;
        bool ok;
        int version;
        bool key;
        std::string error;  // a prefix of the error text
    };
    // The version must be integral by value: 2.0 passes as 2, while 2.5, "2" and true do not. A
    // null counts as absent, which is an error for the version and false for the session key. The
    // text {"manifest_version": 5} has 23 characters, so padding it with 65536 - 23 blanks gives a
    // file of exactly 65536 bytes.
    const Case cases[] = {
        {R"({"manifest_version": 2})", true, 2, false, ""},
        {R"({"manifest_version": 2, "require_session_key": true})", true, 2, true, ""},
        {R"({"manifest_version": 2.0, "require_session_key": null})", true, 2, false, ""},
        {R"({"manifest_version": 3, "other": [1]})", true, 3, false, ""},
        {R"({"manifest_version": "2"})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": 2.5})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": true})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": null})", false, 0, false, "missing manifest_version"},
        {R"({"require_session_key": true})", false, 0, false, "missing manifest_version"},
        {R"({"manifest_version": 2, "require_session_key": "yes"})", false, 2, false,
         "require session key must be a boolean value"},
        {R"({"manifest_version": 2, "require_session_key": 1})", false, 2, false,
         "require session key must be a boolean value"},
        {R"({"manifest_version": 4294967296})", false, 0, false, "manifest_version is out of range"},
        // A manifest of the wrong type.
        {R"([{"manifest_version": 2}])", false, 0, false, "manifest is not a JSON object"},
        {R"("manifest_version")", false, 0, false, "manifest is not a JSON object"},
        {"", false, 0, false, "* Line 1, Column 1"},
        {R"({"manifest_version": )", false, 0, false, "* Line 1"},
        // Up to 64 KiB are read; one byte more is refused before it is parsed.
        {R"({"manifest_version": 5})" + std::string(65536 - 23, ' '), true, 5, false, ""},
        {R"({"manifest_version": 5})" + std::string(65537 - 23, ' '), false, 0, false,
         "manifest.json is larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        // The two padded rows are far too long to print and look alike once cut to 80 characters,
        // so the size is added to tell them apart.
        SCOPED_TRACE(c.text.substr(0, 80) + " (" + std::to_string(c.text.size()) + " bytes)");
        const std::string file = dir_ / "manifest.json";
        writeText(file, c.text);
        // A new manifest for each row, so that a version left by the row before cannot pass for
        // this one's.
        UTelvoManifest manifest;
        int code = 0;
        std::string text;
        EXPECT_EQ(manifest.readFromFile(file, code, text), c.ok);
        EXPECT_EQ(manifest.manifest_version, c.version);
        EXPECT_EQ(manifest.requireSessionKey(), c.key);
        // Every refusal has the same code; only the text says what was wrong.
        EXPECT_EQ(code, c.ok ? 0 : 2000061);
        // An empty `error` is a prefix of anything, so rows without one do not check the text.
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    }
    UTelvoManifest missing;
    int code = 0;
    std::string text;
    EXPECT_FALSE(missing.readFromFile(dir_ / "none.json", code, text));
    EXPECT_EQ(code, 2000061);
}

TEST_F(Driver, LoadsModelsStaticDirAndManifest) {
    installByHand("dev1", "1", R"({"manifest_version": 2, "require_session_key": true})");
    int code = 0;
    std::string text;
    bool ok = false;
    const auto driver = load("dev1", code, text, ok);
    ASSERT_TRUE(ok) << code << " " << text;
    EXPECT_TRUE(driver->getManifest()->requireSessionKey());
    EXPECT_EQ(driver->getManifest()->manifestVersion(), 2);
    EXPECT_EQ(driver->getStaticDir(), bundleDir("dev1") + "/static");
    EXPECT_TRUE(driver->getQueryModel("status"));
    // An unknown name gives a null model, not an error.
    EXPECT_FALSE(driver->getQueryModel("other"));
    EXPECT_EQ(driver->getQueryModels()->size(), 1u);

    std::shared_ptr<telvo::UTelvoManifest> read;
    ASSERT_TRUE(telvo::UTelvoManifestHelper::readManifest("telvo://dev1/status", read, code, text));
    EXPECT_TRUE(read->requireSessionKey());
    // dev2 has no bundle, yet reading its manifest succeeds with version 0 and no session key.
    // `read` still points to dev1's manifest here, so the helper has to replace it and not just
    // leave it alone.
    ASSERT_TRUE(telvo::UTelvoManifestHelper::readManifest("telvo://dev2/status", read, code, text));
    EXPECT_FALSE(read->requireSessionKey());
    EXPECT_EQ(read->manifestVersion(), 0);
}

TEST_F(Driver, QueryModelFromUrl) {
    installByHand("dev1", "1");
    int code = 0;
    std::string text;
    bool ok = false;
    const auto driver = load("dev1", code, text, ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(driver->getQueryModelFromUrl("telvo://dev1/status?x=1", code));
    // A URL without a query name and one with an unknown name both give null with the code still
    // 0. Only a string that is no URL sets a code, so a null result alone does not mean an error.
    // That case comes last because `code` is not reset in between.
    EXPECT_FALSE(driver->getQueryModelFromUrl("telvo://dev1/", code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(driver->getQueryModelFromUrl("telvo://dev1/none", code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(driver->getQueryModelFromUrl("not a url", code));
    EXPECT_EQ(code, 2000042);

    // Lookups from many threads only read.
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                if (driver->getQueryModel("status")) ++found;
                // A lookup that inserted missing names would grow the map and race with the other
                // threads; the size of 1 checked at the end rules that out.
                driver->getQueryModel("absent");
            }
        });
    }
    // The threads use locals of this test by reference and must end before the counts are read: 8
    // threads with 200 hits each make 1600.
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 1600);
    EXPECT_EQ(driver->getQueryModels()->size(), 1u);
}

TEST_F(Driver, LoadFailures) {
    int code = 0;
    std::string text;
    bool ok = true;
    {
        telvo::test::ScopedCapture log;
        load("dev1", code, text, ok);
        EXPECT_FALSE(ok);
        // A missing model file fails init without a code; the log line is the only trace of the
        // reason.
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(log->contains("Could not read XML model file: "));
    }
    writeText(bundleDir("dev1") + "/telvo/utelvo_queries.xml", "<utelvo_queries><query");
    load("dev1", code, text, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 2000023);

    installByHand("dev2", "1", "");
    // installByHand writes no manifest for an empty text, so the empty file is made here. A bundle
    // without a manifest loads, but one with an empty manifest is refused.
    writeText(bundleDir("dev2") + "/manifest.json", "");
    // `code` still holds 2000023 from the broken query model.
    code = 0;
    load("dev2", code, text, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 2000061);
    EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace htmlddtest
