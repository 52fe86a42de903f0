/*
 * Writes lines through the stream a RotatingFile hands out, then reads the current file and the
 * numbered ones back by path. Rotation happens when the stream is asked for, not while bytes are
 * written, so the line that crosses the limit still lands in the old file and the next request
 * starts a new one. Further tests put something other than a regular file at the log's path, and
 * tables check how file names are encoded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/rotating_file.h"

namespace bfs = boost::filesystem;
using telvo::RotatingFile;

namespace {

class RotatingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = bfs::temp_directory_path() / bfs::unique_path("telvo-rot-%%%%%%%%");
        bfs::create_directories(dir_);
        path_ = (dir_ / "client.txt").string();
    }
    void TearDown() override { bfs::remove_all(dir_); }

    // A missing file also reads as an empty string, so absence is checked with bfs::exists
    // instead.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Writes one line the way the log file output does.
    static void line(RotatingFile& f, const std::string& text) {
        // Asked for again with each line, because this call is where a full file is rotated away.
        std::ostream& out = f.getOfStream();
        out << text << '\n';
        // The files are read while f still has them open, so buffered bytes would be missing.
        out.flush();
    }

    bfs::path dir_;
    std::string path_;
};

}  // namespace

class RotationCount : public RotatingFileTest, public ::testing::WithParamInterface<int> {};

// maxCount 0 and 1 behave as 2; 5 keeps the current file and four numbered ones.
TEST_P(RotationCount, KeepsTheConfiguredNumberOfFiles) {
    const int requested = GetParam();
    const int kept = requested <= 1 ? 2 : requested;
    RotatingFile f(path_, 10, requested);
    EXPECT_EQ(kept, f.maxCount());
    // Each line is longer than the limit, so every following line starts a new file.
    for (int i = 0; i < 8; ++i) line(f, "line-" + std::to_string(i) + "-padding");
    EXPECT_EQ(kept, f.countFiles());
    EXPECT_EQ("line-7-padding\n", read(path_));
    for (int n = 1; n < kept; ++n) {
        EXPECT_EQ("line-" + std::to_string(7 - n) + "-padding\n", read(f.filePath(n))) << n;
    }
    EXPECT_FALSE(bfs::exists(f.filePath(kept)));
    f.removeFileRotations();
    EXPECT_EQ(0, f.countFiles());
}

INSTANTIATE_TEST_SUITE_P(Counts, RotationCount, ::testing::Values(0, 1, 5));

TEST_F(RotatingFileTest, FileGrowsUntilPastTheLimit) {
    RotatingFile f(path_, 20, 3);
    line(f, "0123456789");  // 11 bytes: not past 20
    line(f, "0123456789");  // 22 bytes now
    EXPECT_EQ(1, f.countFiles());
    line(f, "next");
    EXPECT_EQ("next\n", read(path_));
    EXPECT_EQ("0123456789\n0123456789\n", read(f.filePath(1)));
}

TEST_F(RotatingFileTest, MissingMiddleFileDoesNotStopTheOthers) {
    RotatingFile f(path_, 1, 5);
    for (int i = 0; i < 4; ++i) line(f, "l" + std::to_string(i));
    // Until now files 1, 2 and 3 hold l2, l1 and l0. The next rotation moves each remaining file
    // up by one, so the gap moves from 2 to 3.
    bfs::remove(f.filePath(2));
    line(f, "l4");
    EXPECT_EQ("l4\n", read(path_));
    EXPECT_EQ("l3\n", read(f.filePath(1)));
    EXPECT_EQ("l2\n", read(f.filePath(2)));
    EXPECT_FALSE(bfs::exists(f.filePath(3)));  // l1 was the deleted one
    EXPECT_EQ("l0\n", read(f.filePath(4)));
}

TEST_F(RotatingFileTest, LimitsAboveFourGigabytesDoNotWrap) {
    // 5,000,000 KB as configured: more than 32 bits can hold.
    RotatingFile f(path_, 5000000LL * 1000, 2);
    // Cut to 32 bits the limit would be 705,032,704, which two short lines do not reach either, so
    // only this check would notice.
    EXPECT_EQ(5000000000LL, f.maxSize());
    line(f, "a");
    line(f, "b");
    EXPECT_EQ(1, f.countFiles());
}

// What can be at the log file's path instead of a regular file. Opening a FIFO for writing
// waits for a reader, so "fifo" hangs a plain open; "read fifo" has a reader and opens at once.
enum class NotAFile { insideAFile, fifo, readFifo, directory };

class UnusableLogPath : public RotatingFileTest, public ::testing::WithParamInterface<NotAFile> {};

TEST_P(UnusableLogPath, StreamStaysClosedAndThePathIsLeftAlone) {
    std::ofstream((dir_ / "file").string()) << "x";
    std::string path = path_;
    int reader = -1;
    switch (GetParam()) {
        case NotAFile::insideAFile: path = (dir_ / "file" / "log.txt").string(); break;
        case NotAFile::fifo: ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); break;
        case NotAFile::readFifo:
            ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            break;
        case NotAFile::directory: bfs::create_directories(path); break;
    }
    // A blocking open would never come back: run it on a thread the test can leave behind.
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> opened = result->get_future();
    std::thread([path, result] {
        RotatingFile f(path, 10, 2);
        f.getOfStream() << "line\n";
        const bool first = f.isOpen();
        const bool rotates = f.shouldRotate();
        f.getOfStream();  // tried again, still failing
        result->set_value(first || rotates || f.isOpen());
    }).detach();
    ASSERT_EQ(std::future_status::ready, opened.wait_for(std::chrono::seconds(10))) << "open blocked";
    EXPECT_FALSE(opened.get());
    if (reader >= 0) {
        char buffer[16];
        // Zero means no writer is left, -1 that one still has the FIFO open without having sent
        // anything. Both can occur, since the result is set before f is destroyed.
        EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "bytes were written into the FIFO";
        ::close(reader);
    }
    boost::system::error_code ec;
    if (GetParam() == NotAFile::fifo || GetParam() == NotAFile::readFifo) {
        EXPECT_EQ(bfs::fifo_file, bfs::symlink_status(path, ec).type());
    }
    EXPECT_FALSE(bfs::exists(path + ".1", ec)) << "nothing is rotated";
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnusableLogPath,
                         ::testing::Values(NotAFile::insideAFile, NotAFile::fifo, NotAFile::readFifo,
                                           NotAFile::directory));

TEST(EncodeFilename, Table) {
    // Device names count only in capitals and as the whole part before the dot, so CON.txt changes
    // while con and AUXILIARY do not. The percent sign is encoded too, which keeps a literal %3A
    // apart from an encoded colon.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a:b", "a%3Ab"},
        {"CON.txt", "%43ON.txt"},
        {"COM1", "%43OM1"},
        {"COM0", "COM0"},
        {"con", "con"},
        {"AUX.log", "%41UX.log"},
        {"AUXILIARY", "AUXILIARY"},
        {"lpt1", "lpt1"},
        {"LPT9.x", "%4CPT9.x"},
        {"name.", "name%2E"},
        {"name ", "name%20"},
        {"50%", "50%25"},
        {"a/b\\c*d?e|f<g>h\"i", "a%2Fb%5Cc%2Ad%3Fe%7Cf%3Cg%3Eh%22i"},
        {"tab\tx\x7f", "tab%09x\x7f"},
        {"\xc3\xa9", "%C3%A9"},
        {"telvo_config.ini", "telvo_config.ini"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, telvo::encodeFilename(c.in)) << c.in;
}

TEST(EncodeFilenamePart, OnlyTheLastComponent) {
    EXPECT_EQ("dir/a%3Fb", telvo::encodeFilenamePart("dir/a?b"));
    EXPECT_EQ("dir/", telvo::encodeFilenamePart("dir/"));
    EXPECT_EQ("logs/client", telvo::encodeFilenamePart("logs/client"));
    // Only a slash separates components: the directory's colon stays, while a backslash is just
    // another character to encode.
    EXPECT_EQ("a:b/c%3Ad", telvo::encodeFilenamePart("a:b/c:d"));
    EXPECT_EQ("a%5Cb", telvo::encodeFilenamePart("a\\b"));
}
