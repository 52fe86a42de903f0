// The runner of simulated peer programs: the port line and later lines read, a program that gives
// no port reported for what it did (ended, killed, silent), and none of the test's sockets left
// open in the program.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "peers/common/peer_process.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using peers::PeerProcess;

TEST(PeerProcess, ReadsThePortAndTheLinesAfterIt) {
    PeerProcess p("/bin/sh", {"-c", "echo 'sim port 4242'; echo other; echo 'streams finished 1'; exec sleep 60"});
    EXPECT_EQ(4242, p.port());
    EXPECT_EQ("streams finished 1", p.waitForLine("streams finished ", std::chrono::seconds(30)));
    // Nothing more comes: the wait ends at its limit.
    EXPECT_EQ("", p.waitForLine("streams finished ", std::chrono::milliseconds(50)));
}

// A program's output goes on while the test reads none of it: a simulated device prints a line for
// every stream it ends, and one held up on a full pipe stops answering its peers altogether.
TEST(PeerProcess, AProgramIsNotHeldUpByOutputNobodyReadsYet) {
    test::TempDir dir;
    const std::string marker = dir.path() + "/written";
    // About 760 KB, many times what a pipe holds.
    PeerProcess p("/bin/sh", {"-c",
                              "echo 'sim port 4242'; seq -f 'streams finished %g received 0 sent 0' 1 20000; "
                              "echo last; : > \"$0\"; exec sleep 60",
                              marker});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the program is still writing its output";
    // Nothing was lost meanwhile, and the lines come in order.
    EXPECT_EQ("streams finished 1 received 0 sent 0", p.waitForLine("streams finished ", std::chrono::seconds(30)));
    EXPECT_EQ("streams finished 20000 received 0 sent 0",
              p.waitForLine("streams finished 20000 ", std::chrono::seconds(30)));
    EXPECT_EQ("last", p.waitForLine("last", std::chrono::seconds(30)));
}

// The runner ends with its program, even when a child of the program still holds its output open.
TEST(PeerProcess, EndsAtOnceWhenAChildOfTheProgramKeepsItsOutputOpen) {
    const auto start = std::chrono::steady_clock::now();
    {
        // Not exec'd: the shell's child sleeps on with the shell's standard output (and not with
        // the test's standard error, which the test's runner waits for).
        PeerProcess p("/bin/sh", {"-c", "exec 2>/dev/null; echo 'sim port 1'; sleep 30; true"});
        EXPECT_EQ(1, p.port());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

struct NoPortCase {
    const char* name;
    const char* script;
    const char* message;  // part of the error
};

class PeerProcessWithoutPort : public ::testing::TestWithParam<NoPortCase> {};

TEST_P(PeerProcessWithoutPort, SaysWhatTheProgramDid) {
    const NoPortCase c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    try {
        PeerProcess p("/bin/sh", {"-c", c.script}, std::chrono::milliseconds(500));
        ADD_FAILURE() << "a port was reported: " << p.port();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
    }
    // A program that ends is reported at once, not after the limit; a silent one at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerProcessWithoutPort,
    ::testing::Values(
        NoPortCase{"ends", "exit 3", "ended with status 3 before reporting its port"},
        NoPortCase{"another_line", "echo hello; exec sleep 60", "printed no port in its first line (its output: \"hello\")"},
        NoPortCase{"no_number", "echo 'sim port none'; exec sleep 60", "printed no port in its first line"},
        NoPortCase{"half_a_line", "printf 'sim port 42'", "ended with status 0 before reporting its port"},
        NoPortCase{"killed", "kill -9 $$", "ended by signal 9 before reporting its port"},
        NoPortCase{"silent", "exec sleep 60", "did not report its port within"}),
    [](const ::testing::TestParamInfo<NoPortCase>& info) { return std::string(info.param.name); });

// A socket the test closes is free again while the program runs: the program got no copy of it.
// (A device program holding a socket of the test's basestation, say, kept its port bound.)
TEST(PeerProcess, TheProgramHoldsNoneOfTheTestsSockets) {
    const auto bound = [](uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    };
    const int first = bound(0);
    ASSERT_GE(first, 0);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ASSERT_EQ(0, ::getsockname(first, reinterpret_cast<sockaddr*>(&a), &size));
    const uint16_t port = ntohs(a.sin_port);

    PeerProcess p("/bin/sh", {"-c", "echo 'sim port 1'; exec sleep 60"});
    ::close(first);
    const int again = bound(port);
    EXPECT_GE(again, 0) << "port " << port << " is still bound after the test closed its socket";
    if (again >= 0) ::close(again);
}

}  // namespace
}  // namespace telvo
