// telvoGetLocalDevices inside namespaces made here: a client with two interfaces, one device
// behind each. The probe program runs the C interface in the client's namespace.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

using testsupport::capture;
using testsupport::run;

// Drops the newline that mktemp and echo leave at the end of their output, which would otherwise
// break the paths and commands built from it.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Builds a client namespace with one veth pair to each device namespace. The vectors record only
// what was really made, so TearDown can run after a skip or a half-finished set-up.
class LocalDevicesApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run("command -v ip") != 0) GTEST_SKIP() << "the ip tool is not installed";
        const char* probe = std::getenv("TELVO_SESSIONS_PROBE");
        const char* device = std::getenv("TELVO_SIM_LOCAL_DEVICE");
        if (probe == nullptr || device == nullptr) GTEST_SKIP() << "TELVO_SESSIONS_PROBE or TELVO_SIM_LOCAL_DEVICE not set";
        probe_ = probe;
        device_ = device;
        prefix_ = "tsd" + std::to_string(::getpid());
        if (run("ip netns add " + prefix_ + "c") != 0) GTEST_SKIP() << "network namespaces are not available here";
        namespaces_.push_back(prefix_ + "c");
        tmp_ = trimmed(capture("mktemp -d /tmp/telvo-sessions-netns-XXXXXX"));
        ASSERT_FALSE(tmp_.empty());
        ASSERT_EQ(0, run("ip -n " + prefix_ + "c link set lo up"));
        // One device behind each of the client's two interfaces, on networks of their own.
        addDeviceNetwork("1", "10.81.0", "dev-b");
        addDeviceNetwork("2", "10.82.0", "dev-a");
    }

    void TearDown() override {
        for (const std::string& pid : pids_) run("kill " + pid);
        for (const auto& ns : namespaces_) run("ip netns del " + ns);
        if (!tmp_.empty()) run("rm -rf " + tmp_);
    }

    void addDeviceNetwork(const std::string& n, const std::string& net, const std::string& id) {
        const std::string client = prefix_ + "c";
        const std::string ns = prefix_ + "d" + n;
        ASSERT_EQ(0, run("ip netns add " + ns));
        // Recorded before the commands below, so a failure in one of them still leaves the
        // namespace to TearDown.
        namespaces_.push_back(ns);
        const std::string commands[] = {
            "link add c" + n + " netns " + client + " type veth peer name e0 netns " + ns,
            "-n " + client + " addr add " + net + ".1/24 dev c" + n,
            "-n " + client + " link set c" + n + " up",
            "-n " + ns + " addr add " + net + ".2/24 dev e0",
            "-n " + ns + " link set e0 up",
            "-n " + ns + " link set lo up",
        };
        for (const auto& command : commands) ASSERT_EQ(0, run("ip " + command)) << command;
        const std::string log = tmp_ + "/" + id + ".log";
        // The device's output goes to the log, so only the process id printed by echo reaches
        // capture.
        const std::string pid = trimmed(capture("ip netns exec " + ns + " " + device_ + " " + id +
                                                " --bind 0.0.0.0 --port 5570 > " + log + " 2>&1 & echo $!"));
        ASSERT_FALSE(pid.empty());
        pids_.push_back(pid);
        // Waiting here keeps a test from searching before the device can answer.
        EXPECT_TRUE(testsupport::waitForText(log, "listening")) << "the device " << id << " did not start";
    }

    std::string probe_, device_, prefix_, tmp_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> pids_;
};

// The set-up starts dev-b first and on the first interface, so a list in order of creation or
// interface would not match.
TEST_F(LocalDevicesApi, ListsEveryDeviceInNameOrder) {
    EXPECT_EQ("count 2\ndevice dev-a\ndevice dev-b\n",
              capture("ip netns exec " + prefix_ + "c " + probe_ + " 2>/dev/null"));
}

TEST_F(LocalDevicesApi, NoDeviceGivesAnEmptyList) {
    for (const std::string& pid : pids_) run("kill " + pid);
    // Emptied so that TearDown does not signal these ids again. The interfaces and networks stay
    // up, which leaves the stopped devices as the only difference from the test above.
    pids_.clear();
    EXPECT_EQ("count 0\n", capture("ip netns exec " + prefix_ + "c " + probe_ + " 2>/dev/null"));
}

}  // namespace
