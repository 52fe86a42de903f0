// The runner of simulated peer programs: the port line and later lines read, a program that gives
// no port reported for what it did (ended, killed, silent), and none of the test's sockets left
// open in the program.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "peers/common/peer_process.h"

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
