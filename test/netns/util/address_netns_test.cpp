// Interface addresses and name resolution inside a private network namespace: loopback and one
// interface with a documentation address, nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/configuration.h"
#include "util/address_util.h"

#include "support/shell.h"

namespace telvo {
namespace {

using testsupport::run;

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run("command -v ip") != 0) GTEST_SKIP() << "the ip tool is not installed";
        name_ = "telvo-util-" + std::to_string(::getpid());
        if (run("ip netns add " + name_) != 0) {
            name_.clear();
            GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
        }
        ASSERT_EQ(0, run("ip -n " + name_ + " link set lo up"));
        // A dummy interface where the kernel has the driver, else one end of a veth pair.
        if (run("ip -n " + name_ + " link add d0 type dummy") != 0) {
            ASSERT_EQ(0, run("ip -n " + name_ + " link add d0 type veth peer name d1"))
                << "neither a dummy nor a veth interface can be made";
        }
        ASSERT_EQ(0, run("ip -n " + name_ + " addr add 192.0.2.10/24 dev d0"));
        ASSERT_EQ(0, run("ip -n " + name_ + " link set d0 up"));
    }
    void TearDown() override {
        if (!name_.empty()) run("ip netns del " + name_);
    }

    // Runs f on a thread that has joined the namespace (the namespace is per thread).
    template <class F>
    void inNamespace(F f) {
        bool joined = false;
        std::thread t([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            joined = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (joined) f();
        });
        t.join();
        ASSERT_TRUE(joined) << "could not enter the namespace";
    }

    std::string name_;
};

TEST_F(NetnsTest, ActiveInterfacesAreLoopbackAndTheDummy) {
    std::set<std::string> addresses;
    bool ok = false;
    inNamespace([&] { ok = getActiveInterfaces(addresses); });
    EXPECT_TRUE(ok);
    EXPECT_EQ((std::set<std::string>{"127.0.0.1", "192.0.2.10"}), addresses);
}

// Discovery searches from what getActiveInterfaces lists: an interface that is down cannot send
// and is left out.
TEST_F(NetnsTest, DownInterfaceIsLeftOut) {
    if (run("ip -n " + name_ + " link add d2 type dummy") != 0) {
        ASSERT_EQ(0, run("ip -n " + name_ + " link add d2 type veth peer name d3"));
    }
    ASSERT_EQ(0, run("ip -n " + name_ + " addr add 198.51.100.7/24 dev d2"));
    std::set<std::string> addresses;
    bool ok = false;
    inNamespace([&] { ok = getActiveInterfaces(addresses); });
    EXPECT_TRUE(ok);
    EXPECT_EQ((std::set<std::string>{"127.0.0.1", "192.0.2.10"}), addresses);
}

// More addresses than an interface-configuration buffer of 8192 bytes could hold: all are listed.
TEST_F(NetnsTest, ManyAddressesAreAllListed) {
    char path[] = "/tmp/telvo-netns-batch-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string batch;
    std::set<std::string> expected{"127.0.0.1", "192.0.2.10"};
    for (int i = 0; i < 300; ++i) {
        const std::string address = "198.18." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        batch += "addr add " + address + "/32 dev d0\n";
        expected.insert(address);
    }
    ASSERT_EQ(static_cast<ssize_t>(batch.size()), ::write(fd, batch.data(), batch.size()));
    ::close(fd);
    const int added = run("ip -n " + name_ + " -batch " + path);
    ::unlink(path);
    ASSERT_EQ(0, added);

    std::set<std::string> addresses;
    bool ok = false;
    inNamespace([&] { ok = getActiveInterfaces(addresses); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(expected, addresses);
}

TEST_F(NetnsTest, UnresolvableNameLeavesTheSetAlone) {
    char pattern[] = "/tmp/telvo-netns-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    ASSERT_TRUE(Configuration::instance->readConfigFile(pattern, true, ""));
    std::set<Endpoint> endpoints;
    bool resolved = true;
    inNamespace([&] { resolved = DnsResolver(0).resolve("controller.invalid", endpoints); });
    EXPECT_FALSE(resolved);
    EXPECT_TRUE(endpoints.empty());
    ::unlink((std::string(pattern) + "/telvo_config.ini").c_str());
    ::rmdir(pattern);
}

}  // namespace
}  // namespace telvo
