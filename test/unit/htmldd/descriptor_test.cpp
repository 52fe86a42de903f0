// The driver descriptor: download URLs with their query and override rules, the installed
// layout, and the host checks that keep every bundle inside html_dd.

#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"

#include "htmldd_fixture.h"
#include "util/version.h"

namespace htmlddtest {
namespace {

using telvo::HtmlDeviceDriverDescriptor;

class Descriptor : public HtmlDdFixture {};

// Builds the expected query in the exact order the descriptor must use, because the tests compare
// whole strings. Values go in verbatim, so a caller passes text that is already encoded, such as
// "My%20App%201". An empty value keeps its key: query("en", "", "2") starts with
// "?lang=en&userAgent=&clientVersion=" and ends with "&hwVersion=2". The client version is read at
// run time, so a new library version does not break the table.
std::string query(const std::string& lang, const std::string& agent, const std::string& hw) {
    return "?lang=" + lang + "&userAgent=" + agent + "&clientVersion=" + telvo::libraryVersion().versionString() +
           "&hwVersion=" + hw;
}

TEST_F(Descriptor, DownloadUrls) {
    // One descriptor and what it must yield. `url` belongs to createDownloadUrl and `noOverride`
    // to createDownloadUrlNoOverride; both are compared only when `ok` is true.
    struct Case {
        const char* name;
        std::string deviceUrl;
        std::string agent;
        std::string hw;
        std::string override;
        bool ok;
        std::string url;
        std::string noOverride;
    };
    const std::string plain = "http://dev1/html_dd" + query("en", "", "2");
    const Case cases[] = {
        {"no override", "telvo://dev1/status", "", "2", "", true, plain, plain},
        {"http override", "telvo://dev1/x", "", "2", "http://mirror/dd", true, "http://mirror/dd" + query("en", "", "2"), plain},
        {"https override", "telvo://dev1/x", "", "2", "https://host/dd.zip", true,
         "https://host/dd.zip" + query("en", "", "2"), plain},
        {"override with a query", "telvo://dev1/x", "", "2", "http://mirror/dd?x=1", true,
         "http://mirror/dd?x=1" + query("en", "", "2"), plain},
        {"capital scheme dropped", "telvo://dev1/x", "", "2", "HTTP://host/dd.zip", true, plain, plain},
        {"leading colon dropped", "telvo://dev1/x", "", "2", ":host/dd.zip", true, plain, plain},
        {"no scheme dropped", "telvo://dev1/x", "", "2", "host/dd.zip", true, plain, plain},
        {"ftp dropped", "telvo://dev1/x", "", "2", "ftp://host/dd.zip", true, plain, plain},
        // A device may not make the library unpack a file of this machine.
        {"file override from the device dropped", "telvo://dev1/x", "", "2", "file:///sdcard/dd.zip", true, plain, plain},
        {"hardware version unchanged", "telvo://dev1/x", "", "1&a=b", "", true, "http://dev1/html_dd" + query("en", "", "1&a=b"),
         "http://dev1/html_dd" + query("en", "", "1&a=b")},
        // A blank would make the URL unusable; it is the one thing encoded.
        {"blank in the user agent", "telvo://dev1/x", "My App 1", "", "", true,
         "http://dev1/html_dd" + query("en", "My%20App%201", ""), "http://dev1/html_dd" + query("en", "My%20App%201", "")},
        {"no host", "telvo:///x", "", "", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HtmlDeviceDriverDescriptor d(c.deviceUrl, "en", c.agent, c.hw, c.override);
        // The marker tells a failing call that leaves its output alone from one that clears it. It
        // is set again before the second call, which would otherwise be judged on what the first
        // one wrote.
        std::string url = "untouched";
        EXPECT_EQ(d.createDownloadUrl(url), c.ok);
        EXPECT_EQ(url, c.ok ? c.url : "untouched");
        url = "untouched";
        EXPECT_EQ(d.createDownloadUrlNoOverride(url), c.ok);
        EXPECT_EQ(url, c.ok ? c.noOverride : "untouched");
    }
}

TEST_F(Descriptor, FileOverrideOnlyThroughTheInstaller) {
    HtmlDeviceDriverDescriptor d("telvo://dev1/x", "en", "", "", "");
    EXPECT_FALSE(d.hasOverride());
    // The constructor drops a file URL given as override, while setOverride takes it. The filter
    // therefore guards only what arrives at construction, and whoever calls setOverride answers
    // for the URL.
    d.setOverride("file:///res/default_html_dd.zip");
    EXPECT_TRUE(d.hasOverride());
    EXPECT_TRUE(d.hasFileOverride());
    std::string url;
    ASSERT_TRUE(d.createDownloadUrl(url));
    // A file override comes back exactly as set, without the query that is appended to http and
    // https overrides.
    EXPECT_EQ(url, "file:///res/default_html_dd.zip");
}

TEST_F(Descriptor, CreatedWithTheEnvironmentsLanguageAndAgent) {
    telvo::Environment::accessInstance(false)->forceSystemLanguage("de");
    telvo::Environment::accessInstance(false)->setUserAgent("agent");
    const auto d = HtmlDeviceDriverDescriptor::createForUrlWithOverride("telvo://dev1/x", "3", "https://m/dd");
    // The environment is shared by the whole process, so it is changed back at once. The
    // expectations below still read "de" and "agent", which holds only if the descriptor keeps the
    // values it found when it was created.
    telvo::Environment::accessInstance(false)->forceSystemLanguage("");
    telvo::Environment::accessInstance(false)->setUserAgent("");
    EXPECT_EQ(d->language(), "de");
    EXPECT_EQ(d->userAgent(), "agent");
    EXPECT_EQ(d->htmlddUrlOverride(), "https://m/dd");
    EXPECT_EQ(d->deviceUrl(), "telvo://dev1/x");
    EXPECT_EQ(HtmlDeviceDriverDescriptor::createForUrl("telvo://dev1/x", "3")->htmlddUrlOverride(), "");
}

TEST_F(Descriptor, Layout) {
    // The layout is base directory, html_dd, then the host; the path and query of the device URL
    // play no part. The getters compose names without needing the files, and they replace what
    // `out` held, which is why one string serves them all.
    HtmlDeviceDriverDescriptor d("telvo://dev1/status?a=1", "en", "", "", "");
    std::string out;
    ASSERT_TRUE(d.getBundleSubDir("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev1");
    ASSERT_TRUE(d.getBundleFilename("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev1/html_device_driver.zip");
    ASSERT_TRUE(d.getTelvoSubDirName("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev1/telvo");
    ASSERT_TRUE(d.getStaticSubDirName("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev1/static");
    ASSERT_TRUE(d.getFirmwareSubDirName("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev1/firmware");
    ASSERT_TRUE(d.getModelFileName("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev1/telvo/utelvo_queries.xml");
    int code = 0;
    // This getter also takes an error code, which has to stay 0 on success.
    ASSERT_TRUE(d.getManifestFileName("/b", out, code));
    EXPECT_EQ(out, "/b/html_dd/dev1/manifest.json");
    EXPECT_EQ(code, 0);
}

// The host becomes a path component, so one that could lead elsewhere is refused: "/b/html_dd/.."
// would be /b itself, and "a%2f..%2f..%2fusers" decodes to "a/../../users". An empty host and one
// with an underscore are refused as well.
TEST_F(Descriptor, HostsThatCannotNameADirectoryAreRefused) {
    for (const std::string url : {"telvo:///x", "telvo://../x", "telvo://a%2f..%2f..%2fusers/x", "telvo://a_b/x"}) {
        SCOPED_TRACE(url);
        HtmlDeviceDriverDescriptor d(url, "en", "", "", "");
        std::string out = "untouched";
        EXPECT_FALSE(d.getBundleSubDir("/b", out));
        EXPECT_FALSE(d.getModelFileName("/b", out));
        // Checked after two failed getters, so neither may write a partial path before it gives
        // up.
        EXPECT_EQ(out, "untouched");
        int code = 0;
        EXPECT_FALSE(d.getManifestFileName("/b", out, code));
        EXPECT_EQ(code, 2000038);
        // A refused host simply counts as not installed; isInstalled has no code to report.
        EXPECT_FALSE(d.isInstalled(home_));
    }
}

TEST_F(Descriptor, ForcedHost) {
    // The setting lives in the process-wide configuration; the fixture's TearDown empties it again
    // for the next test.
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "forceGuiRepHost=dev9"));
    std::string out;
    EXPECT_TRUE(HtmlDeviceDriverDescriptor("telvo://dev1/x", "en", "", "", "").getBundleSubDir("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev9");
    // The forced host replaces the URL's host before the check, so even a URL without a host gets
    // a directory.
    EXPECT_TRUE(HtmlDeviceDriverDescriptor("telvo:///x", "en", "", "", "").getBundleSubDir("/b", out));
    EXPECT_EQ(out, "/b/html_dd/dev9");
    std::string url;
    ASSERT_TRUE(HtmlDeviceDriverDescriptor("telvo://dev1/x", "en", "", "", "").createDownloadUrl(url));
    // Only the directory is redirected; the download still goes to dev1. rfind with position 0
    // tests for a prefix.
    EXPECT_EQ(url.rfind("http://dev1/html_dd?", 0), 0u);
    // The configured host is a directory name as well.
    ASSERT_TRUE(telvo::Configuration::instance->updateItem(1, "forceGuiRepHost=../../users"));
    // `out` still holds "/b/html_dd/dev9" from above and has to be reset before the refusal can be
    // seen.
    out = "untouched";
    EXPECT_FALSE(HtmlDeviceDriverDescriptor("telvo://dev1/x", "en", "", "", "").getBundleSubDir("/b", out));
    EXPECT_EQ(out, "untouched");
}

// Only the hardware version and the override count as a change. Another device URL, language or
// user agent does not, so changed() cannot serve as a test for equality or for the same device.
TEST_F(Descriptor, Changed) {
    HtmlDeviceDriverDescriptor a("telvo://dev1/x", "en", "ua", "1", "http://m/dd");
    EXPECT_FALSE(a.changed(HtmlDeviceDriverDescriptor("telvo://dev2/y", "de", "other", "1", "http://m/dd")));
    EXPECT_TRUE(a.changed(HtmlDeviceDriverDescriptor("telvo://dev1/x", "en", "ua", "2", "http://m/dd")));
    EXPECT_TRUE(a.changed(HtmlDeviceDriverDescriptor("telvo://dev1/x", "en", "ua", "1", "")));
}

// What counts is the query model file, not its directory. The one descriptor answers false, false,
// true and false as the disk changes, so the result must not be remembered between calls.
TEST_F(Descriptor, IsInstalled) {
    HtmlDeviceDriverDescriptor d("telvo://dev1/x", "en", "", "", "");
    EXPECT_FALSE(d.isInstalled(home_));
    fs::create_directories(bundleDir("dev1") + "/telvo");
    EXPECT_FALSE(d.isInstalled(home_));
    writeText(bundleDir("dev1") + "/telvo/utelvo_queries.xml", kQueries);
    EXPECT_TRUE(d.isInstalled(home_));
    // The directory has to go first, since a plain file of the same name cannot be written over
    // it.
    fs::remove_all(bundleDir("dev1") + "/telvo");
    writeText(bundleDir("dev1") + "/telvo", "a plain file");
    EXPECT_FALSE(d.isInstalled(home_));
}

TEST_F(Descriptor, InstallationPolicy) {
    HtmlDeviceDriverDescriptor d("telvo://dev1/x", "en", "", "", "");
    EXPECT_TRUE(d.shouldInstall());
    // Only the exact word "never" skips the installation: "Never" and "never " with a trailing
    // blank do not match.
    const std::pair<const char*, bool> cases[] = {{"never", true}, {"Never", false}, {"never ", false}, {"automatic", false}};
    for (const auto& c : cases) {
        // The configuration accepts the misspelt values too, so this assertion holds for every
        // row. The same descriptor is asked after each change and must look the policy up anew.
        ASSERT_TRUE(telvo::Configuration::instance->forceInstallHtmlDd(c.first));
        EXPECT_EQ(d.userConfiguredSkip(), c.second) << c.first;
    }
}

}  // namespace
}  // namespace htmlddtest
