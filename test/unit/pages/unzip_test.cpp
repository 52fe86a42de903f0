// Unpacking bundles: archives crafted here with python3's zipfile; a refused archive leaves the
// bundle that was there before exactly as it was, and nothing lands outside the target.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/shell.h"
#include "unit/config/test_dirs.h"
#include "util/unzip/unzip.h"

namespace {

namespace fs = std::filesystem;
using telvo::test::readText;
using telvo::test::TempDir;
using telvo::test::writeText;

// Every archive of these tests, made by one python3 run (its start-up is the slow part): name ->
// the statements that fill `z`, an open zipfile.ZipFile.
const std::pair<const char*, const char*> kArchives[] = {
    {"parent", "z.writestr('templates/version.tpt', 'new')\nz.writestr('../x', 'evil')"},
    {"absolute", "z.writestr('templates/version.tpt', 'new')\nz.writestr(zipfile.ZipInfo('/etc/x'), 'evil')"},
    {"nested_parent", "z.writestr('templates/version.tpt', 'new')\nz.writestr('a/../../x', 'evil')"},
    {"backslash", "z.writestr('templates/version.tpt', 'new')\nz.writestr(zipfile.ZipInfo('a\\\\..\\\\..\\\\x'), 'evil')"},
    {"dot_component", "z.writestr('templates/version.tpt', 'new')\nz.writestr('a/./b', 'x')"},
    {"symlink",
     "z.writestr('templates/version.tpt', 'new')\ni = zipfile.ZipInfo('link')\ni.create_system = 3\n"
     "i.external_attr = (stat.S_IFLNK | 0o777) << 16\nz.writestr(i, '../../x')"},
    {"bomb", "z.writestr('templates/version.tpt', 'new')\nz.writestr('big', b'\\0' * (65 * 1024 * 1024))"},
    {"many", "for i in range(20): z.writestr('f%d' % i, 'x')"},
    {"truncated", "z.writestr('templates/version.tpt', 'new' * 1000)\nz.writestr('b', 'x' * 5000)"},
    {"corrupt", "z.writestr('templates/version.tpt', 'new' * 1000)"},
    {"empty", "pass"},
    {"good",
     "z.writestr('templates/version.tpt', 'new')\nz.writestr('images/a/b/logo.png', 'png')\nz.writestr('dir/', '')"},
    {"upgrade",
     "z.writestr('images/logo.png', 'new logo')\nz.writestr('templates/help.tpt', 'new help')\n"
     "z.writestr('templates/version.tpt', 'new')"},
    {"addition", "z.writestr('images/logo.png', 'new logo')\nz.writestr('templates/added.tpt', 'added')"},
    {"kinds", "z.writestr('a/b', 'in a directory')\nz.writestr('c', 'a file')"},
};

// The lambda runs once, on the first call from whichever test needs an archive first, and later
// calls get the same directory. The object is made with new and never deleted, so the archives
// stay there for every test of this process. Tests that damage an archive must therefore work on a
// copy.
const TempDir& archiveDir() {
    static TempDir* dir = [] {
        auto* made = new TempDir();
        std::string script = "import zipfile, stat\n";
        for (const auto& a : kArchives) {
            // The statements of each entry go into the script unindented, right after the line
            // that opens z, so they must be complete Python at the left margin. Closing z is what
            // writes the central directory; without it the file would be no readable archive.
            script += "z = zipfile.ZipFile('" + (*made / a.first) + ".zip', 'w', zipfile.ZIP_DEFLATED)\n" + a.second +
                      "\nz.close()\n";
        }
        writeText(*made / "make.py", script);
        // An ASSERT would not compile here, because it returns void from a lambda that returns a
        // pointer. A failed run is reported in the test that came first, with the whole script as
        // the message.
        EXPECT_EQ(testsupport::run("python3 " + (*made / "make.py")), 0) << script;
        return made;
    }();
    return *dir;
}

// The name is not checked against kArchives. An unlisted one gives a path to no file, which unzip
// also answers with false, so a misspelt name would let a refusal test pass for the wrong reason.
std::string archive(const std::string& name) { return archiveDir() / (name + ".zip"); }

// Each test gets a fresh fixture and so its own directory. The bundle lies two levels down, at
// base/bundle, which leaves room inside the temporary directory to catch members that climb out by
// one or two levels.
class Unzip : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = dir_ / "base/bundle";
        // Nobody has made base or bundle yet, so writeText is relied on to create the parent
        // directories. The archives carry "new" for this file, and "old" is how a test tells that
        // it was not touched.
        writeText(target_ + "/templates/version.tpt", "old");
        writeText(target_ + "/keep.txt", "kept");
    }
    void expectPreviousBundleIntact() {
        EXPECT_EQ(readText(target_ + "/templates/version.tpt"), "old");
        EXPECT_EQ(readText(target_ + "/keep.txt"), "kept");
        // These are the two places where the crafted members would land. From base/bundle, '../x'
        // and 'a/../../x' both resolve to base/x, while the link's target '../../x' resolves to x
        // beside base.
        EXPECT_FALSE(fs::exists(dir_ / "x"));
        EXPECT_FALSE(fs::exists(dir_ / "base/x"));
        // No staging directory is left behind.
        for (const auto& entry : fs::directory_iterator(dir_ / "base")) {
            // Anything beside the bundle fails the test, whatever its name, so working directories
            // and set-aside old files have to be gone by the time unzip returns.
            EXPECT_EQ(entry.path().filename(), "bundle");
        }
    }
    TempDir dir_;
    std::string target_;
};

// The parameter comes in through WithParamInterface because Unzip already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class UnzipRefuses : public Unzip, public ::testing::WithParamInterface<const char*> {};

// In each of these archives the good templates/version.tpt comes before the bad member. Code that
// wrote members straight into the target would have put "new" there before meeting the bad one,
// and the check for "old" would catch it.
TEST_P(UnzipRefuses, LeavesThePreviousBundle) {
    EXPECT_FALSE(telvo::unzip(archive(GetParam()), target_));
    expectPreviousBundleIntact();
}

// Default limits apply here, so the bomb's single member of 65 MiB of zeros has to exceed them
// once unpacked, although it is tiny when deflated. The archive names also become test names, so
// they may hold only letters, digits and underscores and must differ.
INSTANTIATE_TEST_SUITE_P(Crafted, UnzipRefuses,
                         ::testing::Values("parent", "absolute", "nested_parent", "backslash", "dot_component",
                                           "symlink", "bomb"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(Unzip, TooManyMembersRefused) {
    telvo::UnzipLimits limits;
    // The archive has 20 members, f0 to f19, twice what is allowed here.
    limits.maxMembers = 10;
    EXPECT_FALSE(telvo::unzip(archive("many"), target_, limits));
    expectPreviousBundleIntact();
    // f0 is the first member and on its own well within the limit, so its absence shows that
    // nothing is put in place before the count is known to be acceptable.
    EXPECT_FALSE(fs::exists(target_ + "/f0"));
}

TEST_F(Unzip, TruncatedArchiveRefused) {
    const std::string copy = dir_ / "t.zip";
    fs::copy_file(archive("truncated"), copy);
    // A zip's central directory and its end record stand at the end of the file, so cutting off
    // the second half removes the end record a reader starts from. The copy keeps the shared
    // archive whole for other runs.
    fs::resize_file(copy, fs::file_size(copy) / 2);
    EXPECT_FALSE(telvo::unzip(copy, target_));
    expectPreviousBundleIntact();
}

TEST_F(Unzip, CorruptMemberDataRefused) {
    const std::string copy = dir_ / "c.zip";
    fs::copy_file(archive("corrupt"), copy);
    // Flip bytes inside the compressed data: the CRC check fails.
    {
        // Opening for both reading and writing keeps the existing contents, where writing alone
        // would empty the file. The enclosing braces close the stream, so the changed bytes are on
        // disk before unzip reads them.
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        // The local header takes 30 bytes and the name templates/version.tpt another 21, so the
        // data starts at offset 51 and offset 60 lies nine bytes into it. A longer member name
        // would move the data and need another offset.
        f.seekp(60);
        f.write("\xff\xff\xff\xff", 4);
    }
    EXPECT_FALSE(telvo::unzip(copy, target_));
    expectPreviousBundleIntact();
}

TEST_F(Unzip, EmptyArchiveChangesNothing) {
    // An archive without members counts as success, not as a refusal, and the result is the same
    // untouched bundle.
    EXPECT_TRUE(telvo::unzip(archive("empty"), target_));
    expectPreviousBundleIntact();
}

TEST_F(Unzip, GoodArchiveReplacesItsEntriesAndKeepsOthers) {
    // Cross-check what the archive holds with the system's unzip.
    const std::string listing = testsupport::capture("unzip -l " + archive("good"));
    EXPECT_NE(listing.find("images/a/b/logo.png"), std::string::npos) << listing;
    // The directory member dir/ is counted as a file here, beside the two real ones.
    EXPECT_NE(listing.find("3 files"), std::string::npos) << listing;
    ASSERT_TRUE(telvo::unzip(archive("good"), target_));
    EXPECT_EQ(readText(target_ + "/templates/version.tpt"), "new");
    // The archive has no members for images, images/a or images/a/b, so unzip must create these
    // parents by itself.
    EXPECT_EQ(readText(target_ + "/images/a/b/logo.png"), "png");
    EXPECT_TRUE(fs::is_directory(target_ + "/dir"));
    EXPECT_EQ(readText(target_ + "/keep.txt"), "kept");
    for (const auto& entry : fs::directory_iterator(dir_ / "base")) EXPECT_EQ(entry.path().filename(), "bundle");
}

// The unit of replacement is the single file. Swapping whole top-level folders would still keep
// keep.txt but would lose extra.tpt and own.png, which share their folders with bundle files.
TEST_F(Unzip, MembersReplaceFilesOneByOne) {
    // An application's own files beside the bundle's, in the bundle's own folders, stay.
    writeText(target_ + "/templates/extra.tpt", "mine");
    writeText(target_ + "/images/logo.png", "old logo");
    writeText(target_ + "/images/own.png", "own");
    ASSERT_TRUE(telvo::unzip(archive("upgrade"), target_));
    EXPECT_EQ(readText(target_ + "/templates/version.tpt"), "new");
    EXPECT_EQ(readText(target_ + "/templates/help.tpt"), "new help");
    EXPECT_EQ(readText(target_ + "/images/logo.png"), "new logo");
    EXPECT_EQ(readText(target_ + "/templates/extra.tpt"), "mine");
    EXPECT_EQ(readText(target_ + "/images/own.png"), "own");
    EXPECT_EQ(readText(target_ + "/keep.txt"), "kept");
    for (const auto& entry : fs::directory_iterator(dir_ / "base")) EXPECT_EQ(entry.path().filename(), "bundle");
}

TEST_F(Unzip, MemberReplacesAnEntryOfAnotherKind) {
    // A plain rename cannot put a directory over a file or a file over a directory, so both
    // directions are tried: a is a file where a/b needs a directory, and c is a directory with
    // something in it where a file arrives.
    writeText(target_ + "/a", "a file where the bundle has a directory");
    writeText(target_ + "/c/inside", "a directory where the bundle has a file");
    ASSERT_TRUE(telvo::unzip(archive("kinds"), target_));
    EXPECT_EQ(readText(target_ + "/a/b"), "in a directory");
    EXPECT_EQ(readText(target_ + "/c"), "a file");
    EXPECT_EQ(readText(target_ + "/keep.txt"), "kept");
}

// A page rendered while its driver is upgraded reads the bundle's files meanwhile: each is the old
// one or the new one at every moment, never missing.
TEST_F(Unzip, AFileBeingReplacedIsNeverMissing) {
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        const std::string file = target_ + "/templates/version.tpt";
        while (!done.load()) {
            struct stat st {};
            // Only a failed stat counts. Removing the old file before moving in the new one would
            // leave a gap between the two steps, and this loop is there to hit it.
            if (::stat(file.c_str(), &st) != 0) ++missing;
        }
    });
    // The first round turns "old" into "new" and the other 99 replace the file with equal
    // contents. The repetition gives the reader many chances to fall into a gap.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(telvo::unzip(archive("upgrade"), target_));
    done = true;
    // The count is read after the join, when the reader can no longer add to it.
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(readText(target_ + "/templates/version.tpt"), "new");
    for (const auto& entry : fs::directory_iterator(dir_ / "base")) EXPECT_EQ(entry.path().filename(), "bundle");
}

// Sets or clears the immutable flag (root, on a file system that has it): no rename moves such a
// file, and no entry is added to or taken from such a directory, so a swap fails midway there.
bool setImmutable(const std::string& path, bool on) {
    // Opening for reading is enough for the ioctls and works on directories as well, which the
    // "templates" case needs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes and the file's other
    // attributes are written back as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // False covers a failed open, read or write of the flags alike; the test below takes it as a
    // reason to skip.
    return ok;
}

// Holds the flag for one scope. The object is a local of the test body, so the flag is cleared
// before the fixture's TempDir goes away; an immutable entry could not be deleted with it.
class Immutable {
public:
    // Members are initialized in the order of their declaration, and set_ reads path_, so path_
    // must stay declared first.
    explicit Immutable(std::string path) : path_(std::move(path)), set_(setImmutable(path_, true)) {}
    ~Immutable() {
        if (set_) setImmutable(path_, false);
    }
    bool set() const { return set_; }

private:
    std::string path_;
    bool set_;
};

struct MidwayCase {
    const char* archive;
    const char* immutable;  // inside the target; the swap fails there, after images/logo.png
};

class UnzipFailsMidway : public Unzip, public ::testing::WithParamInterface<MidwayCase> {};

// Both archives list images/logo.png first and a templates member after it, so there is already a
// finished replacement to undo when the immutable entry stops the swap.
TEST_P(UnzipFailsMidway, PutsBackWhatWasSwapped) {
    writeText(target_ + "/images/logo.png", "old logo");
    writeText(target_ + "/templates/extra.tpt", "mine");
    // The flag comes after the files are written, because extra.tpt could not be created in a
    // templates directory that is already immutable.
    Immutable stuck(target_ + "/" + GetParam().immutable);
    if (!stuck.set()) GTEST_SKIP() << "the immutable flag needs root and a file system that has it";
    EXPECT_FALSE(telvo::unzip(archive(GetParam().archive), target_));
    EXPECT_EQ(readText(target_ + "/images/logo.png"), "old logo");
    EXPECT_EQ(readText(target_ + "/templates/extra.tpt"), "mine");
    // help.tpt comes only with "upgrade" and added.tpt only with "addition". Neither existed
    // before, so undoing means removing them and not restoring an old copy.
    EXPECT_FALSE(fs::exists(target_ + "/templates/help.tpt"));
    EXPECT_FALSE(fs::exists(target_ + "/templates/added.tpt"));
    expectPreviousBundleIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Renames, UnzipFailsMidway,
    ::testing::Values(MidwayCase{"upgrade", "templates/version.tpt"},  // the old file cannot move aside
                      MidwayCase{"addition", "templates"}),            // the new file cannot move in
    [](const ::testing::TestParamInfo<MidwayCase>& i) { return std::string(i.param.archive); });

TEST_F(Unzip, MissingArchive) { EXPECT_FALSE(telvo::unzip(dir_ / "none.zip", target_)); }

// For a refused name, normalized is not looked at, which is why those rows leave it empty.
struct NameCase {
    const char* name;
    bool ok;
    const char* normalized;
};

TEST(UnzipNames, Normalization) {
    // Doubled and trailing slashes are tidied away, but dot components are refused and not
    // resolved: a/../b would stay inside the target and is turned down all the same. Backslashes,
    // colons and control characters are refused wherever they appear in these rows.
    const NameCase cases[] = {
        {"a/b.txt", true, "a/b.txt"}, {"a//b", true, "a/b"},      {"dir/", true, "dir"},
        {"../x", false, ""},          {"a/../b", false, ""},      {"/etc/x", false, ""},
        {"a\\b", false, ""},          {"C:x", false, ""},         {"./a", false, ""},
        {"", false, ""},              {"a/\x01", false, ""},      {"..", false, ""},
    };
    for (const NameCase& c : cases) {
        // A fresh string for each row keeps the result of an earlier name from standing in for
        // this one.
        std::string out;
        bool directory = false;
        EXPECT_EQ(telvo::normalizeMemberName(c.name, out, directory), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.normalized) << c.name;
        }
    }
}

}  // namespace
