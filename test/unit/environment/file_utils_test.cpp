// Whole-file reading and replacing, and directory listing.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/configuration.h"
#include "base/environment.h"
#include "support/log_capture.h"
#include "unit/config/test_dirs.h"
#include "util/file_utils.h"

namespace fs = std::filesystem;

namespace telvo {
namespace {

class FileUtils : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedCapture log;
};

TEST_F(FileUtils, ReadFile) {
    // The marker must survive each failing read below, which shows that the output is replaced
    // only on success.
    std::string content = "previous";
    EXPECT_FALSE(readFile(dir / "missing", content));
    EXPECT_EQ(content, "previous");
    EXPECT_FALSE(readFile(dir.path(), content));  // a directory
    EXPECT_EQ(content, "previous");
    // Neither a FIFO without a writer (which would block) nor an endless device is read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string reason;
    EXPECT_FALSE(readFileReporting(dir / "fifo", content, &reason));
    EXPECT_EQ(reason, "not a regular file");
    EXPECT_FALSE(readFile("/dev/zero", content));
    EXPECT_EQ(content, "previous");
    test::writeText(dir / "empty", "");
    // An empty file is a success and clears the string, unlike a missing file, which leaves it as
    // it was.
    EXPECT_TRUE(readFile(dir / "empty", content));
    EXPECT_EQ(content, "");
    // The explicit length is needed because of the zero byte: without it the string would end
    // after three characters. The six bytes are a, CR, LF, zero, b and 0xff, so the comparison
    // also catches any conversion of line ends.
    const std::string bytes("a\r\n\0b\xff", 6);
    test::writeText(dir / "bytes", bytes);
    EXPECT_TRUE(readFile(dir / "bytes", content));
    EXPECT_EQ(content, bytes);
}

TEST_F(FileUtils, WriteFileAtomically) {
    const std::string path = dir / "file";
    ASSERT_TRUE(writeFileAtomically(path, "one", 0600));
    EXPECT_EQ(test::readText(path), "one");
    EXPECT_EQ(test::modeOf(path), 0600u);
    // The file already exists with 0600, so this shows that a replacement takes the mode of the
    // new call and not that of the old file.
    ASSERT_TRUE(writeFileAtomically(path, "two", 0644));
    EXPECT_EQ(test::readText(path), "two");
    EXPECT_EQ(test::modeOf(path), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no temporary left

    // A directory in the way: the rename fails, nothing is left behind.
    fs::create_directories(dir / "taken/x");
    std::string reason;
    // A rename cannot put a regular file over a directory. The two entries counted afterwards are
    // "file" and "taken"; a leftover temporary would make three.
    EXPECT_FALSE(writeFileAtomically(dir / "taken", "three", 0600, &reason));
    EXPECT_NE(reason.find("rename"), std::string::npos) << reason;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
    // A missing parent folder is an error; the function does not create it.
    EXPECT_FALSE(writeFileAtomically(dir / "nofolder/file", "x", 0600, &reason));

    // A link keeps pointing to its file, which gets the new content; a dangling link gets
    // its file created.
    fs::create_directories(dir / "elsewhere");
    test::writeText(dir / "elsewhere/real", "old");
    fs::create_symlink(dir / "elsewhere/real", dir / "link");
    // Renaming over the link itself would turn it into a regular file and leave the target old.
    // Checking both the link and the target's text rules that out.
    ASSERT_TRUE(writeFileAtomically(dir / "link", "new", 0600));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(test::readText(dir / "elsewhere/real"), "new");
    fs::create_symlink(dir / "elsewhere/later", dir / "dangling");
    ASSERT_TRUE(writeFileAtomically(dir / "dangling", "made", 0600));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(test::readText(dir / "elsewhere/later"), "made");
    // Only "real" and "later" may be here: a temporary left beside a link's target would show up
    // in this count and not in the earlier ones.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), {}), 2);
}

TEST_F(FileUtils, ListFilesInDir) {
    // The last name creates a folder called sub.txt with a file x in it. The folder must not be
    // listed despite its ending, and x must not appear either, since the listing does not descend.
    for (const char* name : {"a.txt", "b.txt", "c.log", "noext", "dot.", "sub.txt/x"}) {
        test::writeText(dir / name, "");
    }
    fs::create_symlink(dir / "a.txt", dir / "link.txt");
    fs::create_symlink(dir / "gone", dir / "broken.txt");
    // The extension may be given with or without its dot. "*" takes every regular file, including
    // a link to one, but not the broken link. An empty extension matches only names without a dot,
    // so "noext" is listed and "dot." is not.
    struct {
        const char* extension;
        std::set<std::string> names;
    } const cases[] = {
        {"txt", {"a.txt", "b.txt", "link.txt"}},
        {".txt", {"a.txt", "b.txt", "link.txt"}},
        {"*", {"a.txt", "b.txt", "c.log", "noext", "dot.", "link.txt"}},
        {"", {"noext"}},
        {"md", {}},
    };
    for (const auto& c : cases) {
        std::set<std::string> names;
        EXPECT_TRUE(listFilesInDir(names, dir.path(), c.extension)) << c.extension;
        EXPECT_EQ(names, c.names) << c.extension;
    }
    // The set is filled beforehand to show that a failed listing neither clears it nor adds to it.
    std::set<std::string> names = {"kept"};
    EXPECT_FALSE(listFilesInDir(names, dir / "a.txt", "txt"));
    EXPECT_TRUE(log->contains(dir / "a.txt" + " is not a directory"));
    EXPECT_FALSE(listFilesInDir(names, dir / "missing", "txt"));
    EXPECT_EQ(names, std::set<std::string>{"kept"});
}

TEST_F(FileUtils, TestDataDirectory) {
    CommonEnvironment* env = Environment::accessInstance(false);
    env->setStaticResourceDir(dir.path());
    EXPECT_EQ(testTelvoDataDirHome(), dir / "test-data");
    test::writeText(dir / "file", "");
    // A regular file where the directory should be makes the resource directory unusable, and the
    // answer is then an empty string.
    env->setStaticResourceDir(dir / "file");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(testTelvoDataDirHome(), "");  // reported, and the process goes on
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log->contains("Could not get static resource dir"));
    // The environment is one instance for the whole process, so the setting must not stay behind
    // for later tests.
    env->setStaticResourceDir("");
}

}  // namespace
}  // namespace telvo
