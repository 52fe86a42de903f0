/*
 * Checks four pieces of address handling: turning a STUN setting into an endpoint, the inet_ntop
 * wrapper, the list of local interface addresses, and the controller endpoints with their
 * resolvers. The STUN cases run from a table and check the result, the endpoint and the log
 * together. The controller tests feed a manager from an in-memory resolver and read its contents
 * back through a recording visitor. Their steps build on one another, since each expected count
 * depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "util/address_util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {
namespace {

namespace ip = boost::asio::ip;

// make_address throws on text that is not a numeric address, so a typo in a test address fails the
// test instead of looking up a name.
UdpEndpoint udp(const char* address, uint16_t port) {
    return UdpEndpoint(ip::make_address(address), port);
}

struct StunCase {
    std::string setting;
    bool ok;
    std::string expected;  // endpoint text when ok
};

// An unusable port falls back to 3478 rather than rejecting the setting: 65536 is one above the
// 16-bit range, and "x" has no digits. A leading space or trailing letters around digits are
// tolerated. The host part must be a bare numeric address, so names and bracketed IPv6 fail.
TEST(StunServer, Settings) {
    const StunCase cases[] = {
        {"198.51.100.20", true, "198.51.100.20:3478"},
        {"198.51.100.20:5000", true, "198.51.100.20:5000"},
        {"198.51.100.20:", true, "198.51.100.20:3478"},
        {"198.51.100.20:x", true, "198.51.100.20:3478"},
        {"198.51.100.20: 5001", true, "198.51.100.20:5001"},
        {"198.51.100.20:5002abc", true, "198.51.100.20:5002"},
        {"198.51.100.20:65536", true, "198.51.100.20:3478"},
        {"198.51.100.20:99999999999999999999", true, "198.51.100.20:3478"},
        {"2001:db8::1", true, "[2001:db8::1]:3478"},
        {"fe80::1%7", true, "[fe80::1%7]:3478"},
        {"1::2", true, "[1::2]:3478"},  // no digits start the second group
        {"stun.example.net", false, ""},
        {"stun.example.net:3478", false, ""},
        {"", false, ""},
        {"word", false, ""},
        {"198.51.100.20 ", false, ""},
        {"[2001:db8::1]:3478", false, ""},
    };
    TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    for (const StunCase& c : cases) {
        // A new capture for each row keeps the message of an earlier row from satisfying this one.
        test::ScopedCapture capture;
        // A recognisable starting value: a rejected setting must leave the caller's endpoint
        // exactly as it was.
        UdpEndpoint server = udp("192.0.2.99", 9);
        EXPECT_EQ(c.ok, stunServer(c.setting, server)) << c.setting;
        std::ostringstream os;
        os << server;
        EXPECT_EQ(c.ok ? c.expected : "192.0.2.99:9", os.str()) << c.setting;
        EXPECT_EQ(!c.ok, capture->contains("Illegal STUN server " + c.setting)) << c.setting;
    }
    // The built-in setting is empty: an unconfigured deployment is told so.
    test::ScopedCapture capture;
    UdpEndpoint server = udp("192.0.2.99", 9);
    EXPECT_FALSE(stunServer(Configuration::instance->stunServer(true), server));
    EXPECT_TRUE(capture->contains("none configured: stunServer is empty"));
}

TEST(InetNtop, WrapsTheSystemFunction) {
    const uint8_t bytes[4] = {192, 0, 2, 1};
    char text[INET_ADDRSTRLEN];
    // Compares pointers, not text: on success the result is the caller's own buffer.
    EXPECT_EQ(text, telvo::inet_ntop(AF_INET, bytes, text, sizeof(text)));
    EXPECT_STREQ("192.0.2.1", text);
    // The text needs ten bytes with its terminator, so four must give null instead of a cut-off
    // address.
    char small[4];
    EXPECT_EQ(nullptr, telvo::inet_ntop(AF_INET, bytes, small, sizeof(small)));
}

TEST(ActiveInterfaces, LoopbackIsListedAndRepeatsCollapse) {
    // The entry put in beforehand shows that the call adds to the set and does not clear it.
    std::set<std::string> addresses{"kept"};
    ASSERT_TRUE(getActiveInterfaces(addresses));
    EXPECT_EQ(1u, addresses.count("kept"));
    EXPECT_EQ(1u, addresses.count("127.0.0.1"));
    const std::size_t once = addresses.size();
    ASSERT_TRUE(getActiveInterfaces(addresses));
    EXPECT_EQ(once, addresses.size());
    for (const std::string& a : addresses) {
        // The placeholder is not an address and would fail the IPv4 parse below.
        if (a == "kept") continue;
        in_addr parsed;
        EXPECT_EQ(1, ::inet_pton(AF_INET, a.c_str(), &parsed)) << a;
    }
}

// The store must have read its (here empty) file before a file-settable key is read.
class ConfiguredTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/telvo-util-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir_ = pattern;
        ASSERT_TRUE(Configuration::instance->readConfigFile(dir_, true, ""));
    }
    // The file is unlinked first, because rmdir removes only an empty directory.
    static void TearDownTestSuite() {
        ::unlink((dir_ + "/telvo_config.ini").c_str());
        ::rmdir(dir_.c_str());
    }
    static std::string dir_;
};
std::string ConfiguredTest::dir_;

TEST_F(ConfiguredTest, DnsResolverPorts) {
    // Port 0 selects the default, 5566 here; another value is used as given.
    EXPECT_EQ(5566, DnsResolver(0).port());
    EXPECT_EQ(7000, DnsResolver(7000).port());

    std::set<Endpoint> endpoints;
    DnsResolver resolver(7000);
    // A numeric host gives one endpoint, carrying the resolver's port.
    ASSERT_TRUE(resolver.resolve("127.0.0.1", endpoints));
    ASSERT_EQ(1u, endpoints.size());
    EXPECT_EQ(Endpoint(udp("127.0.0.1", 7000)), *endpoints.begin());

    // Without a resolver passed in, the manager supplies its own and must hand out the same object
    // on each call.
    ControllerManager manager(nullptr);
    const auto made = manager.resolver();
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(made, manager.resolver());
    EXPECT_EQ(5566, std::dynamic_pointer_cast<DnsResolver>(made)->port());
}

// Answers from a table instead of the network.
class TableResolver : public ControllerResolver {
public:
    // Indexing the table creates an empty list for an unknown host, so nothing is added and an
    // initially empty set yields false.
    bool resolve(const std::string& host, std::set<Endpoint>& endpoints) override {
        for (const auto& e : table[host]) endpoints.insert(Endpoint(e));
        return !endpoints.empty();
    }
    std::map<std::string, std::vector<UdpEndpoint>> table;
};

class Recorder : public IpEndpointVisitorI {
public:
    // Visiting ends when the number of endpoints seen equals stopAt; -1 never matches, so the walk
    // runs to its end. With erase set, each endpoint is removed from the manager while the manager
    // is still walking over them.
    Recorder(ControllerManager* manager, int stopAt, bool erase) : manager_(manager), stopAt_(stopAt), erase_(erase) {}
    bool visit(Endpoint endpoint, ControllerManager::hostInfo& info) override {
        seen.push_back(endpoint.toString() + "@" + info.hostName);
        if (erase_) manager_->removeControllerEP(endpoint);
        return static_cast<int>(seen.size()) != stopAt_;
    }
    std::vector<std::string> seen;

private:
    ControllerManager* manager_;
    int stopAt_;
    bool erase_;
};

TEST(ControllerManager, ResolveSetAndVisit) {
    auto resolver = std::make_shared<TableResolver>();
    resolver->table["ctl"] = {udp("192.0.2.2", 5566), udp("192.0.2.3", 5566)};
    resolver->table["ctl2"] = {udp("192.0.2.3", 5566), udp("192.0.2.4", 5566)};
    ControllerManager manager(resolver);
    EXPECT_EQ(resolver, manager.resolver());

    Recorder none(&manager, -1, false);
    EXPECT_TRUE(manager.inspectIpEndpoints(none));
    EXPECT_TRUE(none.seen.empty());
    EXPECT_TRUE(manager.getActiveEP().isEmpty());

    manager.resolve("ctl");
    manager.resolve("ctl2");  // .3 is known already and keeps its host
    manager.resolve("unknown");
    EXPECT_EQ(3u, manager.count());
    Recorder all(&manager, -1, false);
    EXPECT_TRUE(manager.inspectIpEndpoints(all));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.2:5566@ctl", "192.0.2.3:5566@ctl", "192.0.2.4:5566@ctl2"}),
              all.seen);

    Recorder stop(&manager, 2, false);
    // A visitor that stops early turns the result false, and the third endpoint is not visited.
    EXPECT_FALSE(manager.inspectIpEndpoints(stop));
    EXPECT_EQ(2u, stop.seen.size());

    const Endpoint a(udp("192.0.2.200", 1));
    // The first active endpoint displaces the three resolved ones, so the count drops to 1; the
    // next one set joins it, giving 2.
    manager.setActiveEP(a);
    EXPECT_EQ(1u, manager.count());
    EXPECT_EQ(a, manager.getActiveEP());
    manager.setActiveEP(Endpoint(udp("192.0.2.2", 5566)));
    EXPECT_EQ(2u, manager.count());
    EXPECT_EQ(Endpoint(udp("192.0.2.2", 5566)), manager.getActiveEP());

    manager.removeControllerEP(Endpoint(udp("192.0.2.2", 5566)));
    EXPECT_EQ(1u, manager.count());
    manager.clear();
    EXPECT_EQ(0u, manager.count());
    manager.resolve("ctl");
    manager.setActiveEP(a);  // first after clear: empties again
    EXPECT_EQ(1u, manager.count());

    manager.resolve("ctl");
    // One active endpoint plus two resolved make three. All must be visited although each visit
    // removes the current one, so the walk has to survive removal.
    Recorder eraser(&manager, -1, true);
    EXPECT_TRUE(manager.inspectIpEndpoints(eraser));
    EXPECT_EQ(3u, eraser.seen.size());
    EXPECT_EQ(0u, manager.count());
}

// A moved-from std::string is only promised to be valid, not empty, so this pins a stronger rule
// for hostInfo.
TEST(ControllerManager, HostInfoMoveEmptiesTheSource) {
    ControllerManager::hostInfo a("ctl");
    ControllerManager::hostInfo b;
    b = std::move(a);
    EXPECT_EQ("ctl", b.hostName);
    EXPECT_EQ("", a.hostName);
}

}  // namespace
}  // namespace telvo
