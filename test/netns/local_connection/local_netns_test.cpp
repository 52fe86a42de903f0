// Local discovery and local connects on real interfaces, inside namespaces made here: a client
// with a bridge to two devices (and, where a test wants one, a host answering in other ids'
// place) and a second interface with a third device. Discovery runs on the client's own
// interface list, broadcasting on each.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

namespace {

using testsupport::capture;
using testsupport::run;

class LocalNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run("command -v ip") != 0) GTEST_SKIP() << "the ip tool is not installed";
        probe_ = std::getenv("TELVO_LOCAL_PROBE") ? std::getenv("TELVO_LOCAL_PROBE") : "";
        device_ = std::getenv("TELVO_SIM_LOCAL_DEVICE") ? std::getenv("TELVO_SIM_LOCAL_DEVICE") : "";
        if (probe_.empty() || device_.empty()) GTEST_SKIP() << "TELVO_LOCAL_PROBE or TELVO_SIM_LOCAL_DEVICE not set";
        const std::string prefix = "tlc" + std::to_string(::getpid());
        client_ = prefix + "c";
        if (run("ip netns add " + client_) != 0) {
            client_.clear();
            GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
        }
        for (const char* suffix : {"d1", "d2", "d3", "x"}) {
            namespaces_.push_back(prefix + suffix);
            ASSERT_EQ(0, run("ip netns add " + namespaces_.back()));
        }
        if (run("ip -n " + client_ + " link add br0 type bridge") != 0) {
            GTEST_SKIP() << "the kernel cannot make a bridge here";
        }
        std::vector<std::string> commands{"-n " + client_ + " link set lo up", "-n " + client_ + " link set br0 up",
                                          "-n " + client_ + " addr add 10.77.0.1/24 dev br0"};
        // Devices 1 and 2 and the other host on the bridge, device 3 behind a second interface.
        const char* bridged[][2] = {{"d1", "10.77.0.11"}, {"d2", "10.77.0.12"}, {"x", "10.77.0.13"}};
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string ns = prefix + bridged[i][0];
            const std::string port = std::string("p") + bridged[i][0];
            commands.push_back("link add " + port + " netns " + client_ + " type veth peer name e0 netns " + ns);
            commands.push_back("-n " + client_ + " link set " + port + " master br0");
            commands.push_back("-n " + client_ + " link set " + port + " up");
            commands.push_back("-n " + ns + " addr add " + bridged[i][1] + "/24 dev e0");
            commands.push_back("-n " + ns + " link set e0 up");
            commands.push_back("-n " + ns + " link set lo up");
        }
        const std::string d3 = prefix + "d3";
        commands.push_back("link add c1 netns " + client_ + " type veth peer name e0 netns " + d3);
        commands.push_back("-n " + client_ + " addr add 10.78.0.1/24 dev c1");
        commands.push_back("-n " + client_ + " link set c1 up");
        commands.push_back("-n " + d3 + " addr add 10.78.0.13/24 dev e0");
        commands.push_back("-n " + d3 + " link set e0 up");
        commands.push_back("-n " + d3 + " link set lo up");
        for (const auto& cmd : commands) ASSERT_EQ(0, run("ip " + cmd)) << cmd;
        tmp_ = capture("mktemp -d /tmp/telvo-local-netns-XXXXXX");
        while (!tmp_.empty() && tmp_.back() == '\n') tmp_.pop_back();
        ASSERT_FALSE(tmp_.empty());
        prefix_ = prefix;
        startDevice("d1", "dev-1");
        startDevice("d2", "dev-2");
        startDevice("d3", "dev-3");
    }

    void TearDown() override {
        for (int pid : pids_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        for (const auto& ns : namespaces_) run("ip netns del " + ns);
        if (!client_.empty()) run("ip netns del " + client_);
        if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
    }

    // Starts the simulated device program in a namespace on the device port and waits until it
    // listens.
    void startDevice(const std::string& suffix, const std::string& arguments) {
        const std::string log = tmp_ + "/" + suffix + ".log";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string command = "exec ip netns exec " + prefix_ + suffix + " " + device_ + " " + arguments +
                                        " --bind 0.0.0.0 --port 5570 > " + log + " 2>&1";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pids_.push_back(pid);
        EXPECT_TRUE(testsupport::waitForText(log, "listening")) << "the device in " << suffix << " did not start";
    }

    std::string probe(const std::string& arguments) {
        return capture("ip netns exec " + client_ + " " + probe_ + " " + arguments);
    }

    std::string probe_, device_, client_, prefix_, tmp_;
    std::vector<std::string> namespaces_;
    std::vector<int> pids_;
};

TEST_F(LocalNetns, BroadcastFromEveryInterfaceFindsEveryDevice) {
    EXPECT_EQ("id dev-1\nid dev-2\nid dev-3\n", probe("all"));
    EXPECT_EQ("found dev-2 10.77.0.12:5570 via 10.77.0.1\n", probe("one dev-2"));
    EXPECT_EQ("found dev-3 10.78.0.13:5570 via 10.78.0.1\n", probe("one dev-3"));
}

// A host answering every request with other ids and with an empty id takes no search for one
// device: the searched device is found, and a missing one stays missing.
TEST_F(LocalNetns, OnlyTheSearchedIdIsTaken) {
    startDevice("x", "intruder --answer-as dev-9x --answer-empty --answer-as dev-1x");
    EXPECT_EQ("found dev-1 10.77.0.11:5570 via 10.77.0.1\n", probe("one dev-1"));
    EXPECT_EQ("error 16\n", probe("one dev-9"));
    EXPECT_EQ("result 2 10.77.0.12:5570\n", probe("connect dev-2"));
}

}  // namespace
