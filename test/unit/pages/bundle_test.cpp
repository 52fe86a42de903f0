// Skin descriptors, the install history and the installer with its checksum cache, against
// archives made here; a refused archive never replaces an installed bundle.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/client/impl/guirep/bundle_descriptor.h"
#include "app/client/impl/guirep/gui_rep_installer.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/shell.h"
#include "unit/config/test_dirs.h"

namespace {

namespace fs = std::filesystem;
using telvo::BundleInstallHistory;
using telvo::GuiRepInstaller;
using telvo::GuiRepRetriever;
using telvo::PluginSkinDescriptor;
using telvo::test::readText;
using telvo::test::TempDir;
using telvo::test::writeText;

// The members argument is Python source run between opening and closing the archive, which lets a
// test write member names that an ordinary packer might refuse. The path is pasted into a quoted
// Python string, so it must not contain a single quote. The ASSERT ends just this helper; the
// calling test goes on.
void makeZip(const std::string& path, const std::string& members) {
    const std::string script = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w')\n" + members + "\nz.close()\n";
    writeText(path + ".py", script);
    ASSERT_EQ(testsupport::run("python3 " + path + ".py"), 0);
}

// The clock is a global that SetUp does not reset, so a test that depends on the time must set it
// before it takes a stamp.
int64_t fakeNow = 1000;
int64_t fakeClock() { return fakeNow; }

class Bundles : public ::testing::Test {
protected:
    // Configuration, environment and history are shared by the process, so each test points them
    // at its own temporary directory and starts with an empty history. The fake clock replaces the
    // history's time source, which lets a test step over the timeout without waiting.
    void SetUp() override {
        ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(dir_.path(), true, ""));
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir(dir_ / "home");
        BundleInstallHistory::accessInstance()->clearForTest();
        BundleInstallHistory::now = fakeClock;
    }
    void TearDown() override { telvo::Environment::accessInstance(false)->setTelvoUserDataDir(""); }
    bool install(const std::string& skin, const std::string& archive, int& code) {
        auto descriptor = std::make_shared<PluginSkinDescriptor>(skin, "file://" + archive);
        std::string text;
        bool installed = false;
        // The history is emptied before each call, otherwise a second install of the same skin
        // would fall within the timeout and could be held back before the archive is looked at.
        // What the repeated installs in these tests exercise is therefore the checksum, not the
        // time.
        BundleInstallHistory::accessInstance()->clearForTest();
        return GuiRepInstaller().install(base(), descriptor, code, text, installed, false);
    }
    std::string base() const { return dir_ / "base"; }
    TempDir dir_;
};

TEST_F(Bundles, SkinDescriptorPlaces) {
    PluginSkinDescriptor blue("blue", "file:///data/skins/blue.zip");
    std::string out;
    ASSERT_TRUE(blue.getBundleSubDir("/data/app", out));
    EXPECT_EQ(out, "/data/app/skins/blue");
    ASSERT_TRUE(blue.getBundleFilename("/data/app", out));
    EXPECT_EQ(out, "/data/app/skins/blue/skin.zip");
    // An empty base leaves just the part that belongs to the skin, /skins/blue, which is also the
    // key under which the history keeps its stamps.
    ASSERT_TRUE(blue.getBundleSubDir("", out));
    EXPECT_EQ(out, "/skins/blue");
    EXPECT_TRUE(blue.hasOverride());
    EXPECT_FALSE(PluginSkinDescriptor("blue", "FILE:///x").hasOverride());
    EXPECT_FALSE(PluginSkinDescriptor("blue", "file:/").hasOverride());
    EXPECT_FALSE(PluginSkinDescriptor("blue", "https://x/blue.zip").hasOverride());
    blue.setOverride("https://y/z.zip");
    blue.createDownloadUrlNoOverride(out);
    EXPECT_EQ(out, "https://y/z.zip");
    // Names that are no plain directory name have no directory at all.
    for (const char* bad : {"..", ".", "a/b", "a\\b", "", "a+b", "x y"}) {
        // The plus sign and the space are refused as well as separators, dot names and the empty
        // name, so a name must consist of plain characters, not merely stay inside the directory.
        EXPECT_FALSE(PluginSkinDescriptor(bad, "file://").getBundleSubDir("/data", out)) << bad;
        EXPECT_FALSE(PluginSkinDescriptor(bad, "file://").isInstalled("/data")) << bad;
    }
}

TEST_F(Bundles, HistoryHoldsBackReinstallsWithinTheTimeout) {
    auto a = std::make_shared<PluginSkinDescriptor>("blue", "file://x");
    auto b = std::make_shared<PluginSkinDescriptor>("blue", "file://y");
    BundleInstallHistory* history = BundleInstallHistory::accessInstance();
    EXPECT_TRUE(history->shouldInstall(a));
    fakeNow = 1000;
    // The stamp is taken at 1000. At 1060 exactly 60 seconds have passed and the install is still
    // held back; at 1061 it is allowed, so the limit itself counts as within the timeout.
    // Descriptor b has another address but the same directory, and so meets the stamp left by a.
    EXPECT_TRUE(history->updateTimeStamp(a));
    EXPECT_FALSE(history->shouldInstall(b));  // same key /skins/blue
    fakeNow = 1060;
    EXPECT_FALSE(history->shouldInstall(b));
    fakeNow = 1061;
    EXPECT_TRUE(history->shouldInstall(b));
    // A name without a directory has no key either, and the answer is no even though no stamp for
    // it exists.
    EXPECT_FALSE(history->shouldInstall(std::make_shared<PluginSkinDescriptor>("..", "file://")));
}

TEST_F(Bundles, InstallsOnceAndSkipsAnUnchangedArchive) {
    const std::string archive = dir_ / "src/skin.zip";
    fs::create_directories(dir_ / "src");
    makeZip(archive, "z.writestr('templates/version.tpt', '1')\nz.writestr('templates/a.tpt', 'A')");
    int code = 0;
    ASSERT_TRUE(install("blue", archive, code));
    const std::string dir = base() + "/skins/blue";
    EXPECT_EQ(readText(dir + "/templates/a.tpt"), "A");
    EXPECT_EQ(readText(dir + "/skin.zip.md5").size(), 32u);
    // Unchanged archive: the directory is not touched (a local edit survives).
    writeText(dir + "/templates/a.tpt", "edited");
    ASSERT_TRUE(install("blue", archive, code));
    EXPECT_EQ(readText(dir + "/templates/a.tpt"), "edited");
    // A cache in upper case never matches: unpacked again and rewritten in lower case.
    std::string digest = readText(dir + "/skin.zip.md5");
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The newline alone would not cause a mismatch, since the cache reader strips white space; the
    // difference that counts is the case of the letters. The text A coming back shows that the
    // archive was unpacked over the edit.
    writeText(dir + "/skin.zip.md5", digest + "\n");
    ASSERT_TRUE(install("blue", archive, code));
    EXPECT_EQ(readText(dir + "/templates/a.tpt"), "A");
}

TEST_F(Bundles, RefusedArchiveKeepsTheInstalledBundle) {
    const std::string good = dir_ / "good.zip";
    const std::string evil = dir_ / "evil.zip";
    makeZip(good, "z.writestr('templates/version.tpt', '1')\nz.writestr('templates/a.tpt', 'A')");
    // The ordinary member comes first and would overwrite a.tpt if members were put in place one
    // by one. Two steps up from skins/blue leads to the base directory, and from one level higher
    // to the directory above it, so both places are searched for the stray file.
    makeZip(evil, "z.writestr('templates/a.tpt', 'B')\nz.writestr('../../escaped', 'x')");
    int code = 0;
    ASSERT_TRUE(install("blue", good, code));
    EXPECT_FALSE(install("blue", evil, code));
    EXPECT_EQ(code, 2000037);
    EXPECT_EQ(readText(base() + "/skins/blue/templates/a.tpt"), "A");
    EXPECT_FALSE(fs::exists(base() + "/escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

TEST_F(Bundles, MissingLocalFileWithoutDownloadLocation) {
    int code = 0;
    EXPECT_FALSE(install("blue", dir_ / "none.zip", code));
    EXPECT_FALSE(fs::exists(base() + "/skins/blue/templates"));
}

TEST_F(Bundles, ChecksumCacheHelpers) {
    writeText(dir_ / "f", "abc");
    std::string digest;
    // The expected value is the published MD5 test result for the text abc.
    ASSERT_TRUE(GuiRepRetriever::md5(dir_ / "f", digest));
    EXPECT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    // The failed call must leave digest as it was, because the comparison with the cached value
    // below still uses it. The cache file adds a leading space and a CR LF, which the reader has
    // to strip.
    EXPECT_FALSE(GuiRepRetriever::md5(dir_ / "none", digest));
    writeText(dir_ / "c", " 900150983cd24fb0d6963f7d28e17f72\r\n");
    std::string cached;
    ASSERT_TRUE(GuiRepRetriever::readCachedChecksum(dir_ / "c", cached));
    EXPECT_EQ(cached, digest);
    std::string path;
    EXPECT_TRUE(GuiRepRetriever::extractFileNameFromFileUrl(path, "file:///a%20b"));
    EXPECT_EQ(path, "/a%20b");
    EXPECT_FALSE(GuiRepRetriever::extractFileNameFromFileUrl(path, "File:///a"));
}

}  // namespace
