/*
 * Checks a value type for a peer address that may be empty, UDP, TCP or a websocket connection. A
 * table asks each kind for its text, port and address forms; further tests cover equality,
 * ordering, copying and changing the address. Equality and ordering must agree, since endpoints
 * serve as std::set keys. Channels and connections are held weakly, so several tests drop the last
 * strong reference and then ask again.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "util/telvoendpoint.h"
#include "util/telvoendpoint_impl.h"

namespace telvo {
namespace {

namespace ip = boost::asio::ip;

// Channels and connections are only referenced, never used: stand-ins share the lifetime of a
// plain object without needing the real classes.
template <class T>
boost::shared_ptr<T> standIn() {
    // The aliasing constructor shares the int's reference count but stores its address as a T*.
    // Live objects thus have distinct addresses, and weak pointers expire once the last copy goes.
    // The result must never be dereferenced, as no T exists there.
    boost::shared_ptr<int> owner = boost::make_shared<int>(0);
    return boost::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// make_address() throws on malformed text, so a mistyped literal cannot silently become another
// address. A scope is written after '%', as in "fe80::1%1".
UdpEndpoint udp(const char* address, uint16_t port) {
    return UdpEndpoint(ip::make_address(address), port);
}

TcpEndpoint tcp(const char* address, uint16_t port) {
    return TcpEndpoint(ip::make_address(address), port);
}

std::string printed(const Endpoint& ep) {
    std::ostringstream os;
    Endpoint::print(os, ep);
    return os.str();
}

// The notion of sameness that std::set uses: neither sorts before the other. It relies on
// operator< alone, so it can be compared with operator==.
bool equivalent(const Endpoint& a, const Endpoint& b) {
    return !(a < b) && !(b < a);
}

// One row per kind, with the answers expected from the same endpoint object.
struct KindCase {
    const char* name;
    Endpoint endpoint;
    std::string text;     // toString()
    std::string print;    // print()
    uint16_t port;
    // Serves for endpointTcp() too, because both address types print as address:port.
    std::string udpForm;  // endpointUdp() as text
};

class EndpointKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(EndpointKinds, Answers) {
    const KindCase& c = GetParam();
    EXPECT_EQ(c.text, c.endpoint.toString());
    EXPECT_EQ(c.print, printed(c.endpoint));
    EXPECT_EQ(c.port, c.endpoint.port());
    std::ostringstream os;
    os << c.endpoint.endpointUdp();
    EXPECT_EQ(c.udpForm, os.str());
    std::ostringstream tcpForm;
    tcpForm << c.endpoint.endpointTcp();
    EXPECT_EQ(c.udpForm, tcpForm.str());
}

// toString() gives the bare address while print() adds the kind, so a websocket prints "websocket:
// " although its text is empty. The names are already letters and digits, so the lambda passes
// them on unchanged, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointKinds,
    ::testing::Values(
        KindCase{"empty", Endpoint(), "", "", 0, "0.0.0.0:0"},
        KindCase{"udp4", Endpoint(udp("192.0.2.7", 5570)), "192.0.2.7:5570", "Udp:192.0.2.7:5570", 5570,
                 "192.0.2.7:5570"},
        KindCase{"udp6", Endpoint(udp("2001:db8::1", 80)), "[2001:db8::1]:80", "Udp:[2001:db8::1]:80",
                 80, "[2001:db8::1]:80"},
        KindCase{"udp6scope", Endpoint(udp("2001:db8::1%7", 80)), "[2001:db8::1%7]:80",
                 "Udp:[2001:db8::1%7]:80", 80, "[2001:db8::1%7]:80"},
        KindCase{"tcp", Endpoint(tcp("10.1.2.3", 443)), "10.1.2.3:443", "Tcp:10.1.2.3:443", 443,
                 "10.1.2.3:443"},
        KindCase{"websocket", Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()),
                 "", "websocket: ", 0, "0.0.0.0:0"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(Endpoint, EqualityAndOrder) {
    const Endpoint empty;
    const Endpoint u(udp("192.0.2.1", 80));
    const Endpoint t(tcp("192.0.2.1", 80));
    EXPECT_EQ(Endpoint(), empty);
    EXPECT_NE(empty, u);
    // Asked both ways round because the left operand may be empty while the right one is not.
    EXPECT_NE(u, empty);
    // Same address on two transports: different, and ordered apart.
    EXPECT_NE(u, t);
    EXPECT_FALSE(equivalent(u, t));
    EXPECT_TRUE(empty < u);
    EXPECT_FALSE(u < empty);

    // IPv4 against the IPv4-mapped IPv6 form, and two scopes.
    EXPECT_NE(Endpoint(udp("192.0.2.1", 80)), Endpoint(udp("::ffff:192.0.2.1", 80)));
    EXPECT_NE(Endpoint(udp("fe80::1%1", 80)), Endpoint(udp("fe80::1%2", 80)));
    // Different scopes must also be ordered apart; otherwise a set would drop one of two
    // link-local peers.
    EXPECT_FALSE(equivalent(Endpoint(udp("fe80::1%1", 80)), Endpoint(udp("fe80::1%2", 80))));

    // Numeric order, not text order: port 80 before 5570, 9.x before 10.x.
    EXPECT_TRUE(Endpoint(udp("192.0.2.1", 80)) < Endpoint(udp("192.0.2.1", 5570)));
    EXPECT_TRUE(Endpoint(udp("9.0.0.1", 1)) < Endpoint(udp("10.0.0.1", 1)));
}

TEST(Endpoint, SetKeepsDistinctPeers) {
    const auto conn1 = standIn<WebsocketConnection>();
    const auto conn2 = standIn<WebsocketConnection>();
    const auto chan = standIn<NetworkChannel>();
    std::set<Endpoint> peers{
        Endpoint(),
        Endpoint(udp("192.0.2.1", 80)),
        Endpoint(tcp("192.0.2.1", 80)),
        Endpoint(udp("192.0.2.1", 80), chan),  // same address as above: one entry
        Endpoint(conn1, chan),
        Endpoint(conn2, chan),
        Endpoint(conn1, chan),  // the same peer again
    };
    // Seven entries less two repeats: the UDP address with a channel, and the second conn1. The
    // empty endpoint counts as a key of its own.
    EXPECT_EQ(5u, peers.size());
}

TEST(Endpoint, ChannelIsWeakAndTakesNoPartInEquality) {
    auto chan1 = standIn<NetworkChannel>();
    const auto chan2 = standIn<NetworkChannel>();
    // The two endpoints differ just in their channel, so the comparison below isolates its effect.
    Endpoint a(udp("192.0.2.1", 80), chan1);
    const Endpoint b(udp("192.0.2.1", 80), chan2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(chan1, a.channel());
    // Assigning an equal endpoint keeps the target's own channel.
    a = b;
    // Code that assigns an endpoint in order to switch channels gets no switch if the addresses
    // are equal.
    EXPECT_EQ(chan1, a.channel());
    // A different endpoint replaces it.
    a = Endpoint(udp("192.0.2.2", 80), chan2);
    EXPECT_EQ(chan2, a.channel());
    // The endpoint never keeps its channel alive.
    Endpoint c(udp("192.0.2.3", 80), chan1);
    // This was the last strong reference, so the weak one held by c must now yield null.
    chan1.reset();
    EXPECT_FALSE(c.channel());
    EXPECT_FALSE(Endpoint(tcp("192.0.2.3", 80)).channel());
}

TEST(Endpoint, WebsocketResolution) {
    auto conn = standIn<WebsocketConnection>();
    auto chan = standIn<NetworkChannel>();
    const Endpoint ws(conn, chan);
    EXPECT_EQ(conn, ws.websocketConnection());
    EXPECT_EQ(chan, ws.channel());
    EXPECT_EQ(ws, Endpoint(conn, chan));
    EXPECT_NE(ws, Endpoint(standIn<WebsocketConnection>(), chan));
    // For websockets the channel does count: the same connection without it is a different peer.
    // UDP endpoints above ignore it.
    EXPECT_NE(ws, Endpoint(conn, boost::weak_ptr<NetworkChannel>()));

    const Endpoint other(standIn<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>());  // gone at once
    // Taken while both objects are alive, then compared after they are gone.
    const Endpoint copy(ws);
    conn.reset();
    chan.reset();
    EXPECT_FALSE(ws.websocketConnection());
    EXPECT_FALSE(ws.channel());
    // Gone references keep their identity: still the same peer as its copy, never another one.
    EXPECT_EQ(ws, copy);
    EXPECT_NE(ws, other);
    // An expired reference must not be confused with one that was never set, although both resolve
    // to null.
    EXPECT_NE(ws, Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()));
    EXPECT_EQ(Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()),
              Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()));
}

// Equality is exactly the equivalence of the order, for every pair of kinds, while the referenced
// objects live and after they are gone; a set then keeps one entry per distinct peer.
TEST(Endpoint, EqualityAgreesWithOrder) {
    auto conn1 = standIn<WebsocketConnection>();
    auto conn2 = standIn<WebsocketConnection>();
    auto chan = standIn<NetworkChannel>();
    // The second and third entries are meant to be equal; each remaining pair differs. Adding
    // another equal entry changes the key count expected below.
    const std::vector<Endpoint> all{
        Endpoint(),
        Endpoint(udp("192.0.2.1", 80)),
        Endpoint(udp("192.0.2.1", 80), chan),
        Endpoint(udp("::ffff:192.0.2.1", 80)),
        Endpoint(udp("fe80::1%1", 80)),
        Endpoint(udp("fe80::1%2", 80)),
        Endpoint(tcp("192.0.2.1", 80)),
        Endpoint(tcp("192.0.2.1", 81)),
        Endpoint(conn1, chan),
        Endpoint(conn2, chan),
        Endpoint(conn1, boost::weak_ptr<NetworkChannel>()),
        Endpoint(boost::weak_ptr<WebsocketConnection>(), chan),
        Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()),
    };
    // Captures the list by reference, so both calls examine the same endpoint objects and differ
    // just in whether the referenced ones still exist.
    const auto check = [&all](const char* when) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Both (i, j) and (j, i) are visited, so an asymmetric comparison is caught.
            for (std::size_t j = 0; j < all.size(); ++j) {
                EXPECT_EQ(all[i] == all[j], equivalent(all[i], all[j]))
                    << when << ": " << i << " vs " << j;
                // Needed on its own: equality and order could agree on a wrong "different" for an
                // object and itself.
                if (i == j) {
                    EXPECT_EQ(all[i], all[j]) << when << ": " << i;
                }
            }
        }
        const std::set<Endpoint> keys(all.begin(), all.end());
        EXPECT_EQ(all.size() - 1, keys.size()) << when;  // the two equal UDP endpoints are one key
    };
    check("alive");
    // The endpoints in the list hold no strong reference, so these three resets end the lifetimes
    // before the second round.
    conn1.reset();
    conn2.reset();
    chan.reset();
    check("gone");
}

TEST(Endpoint, CopiesAreDeep) {
    Endpoint a(udp("192.0.2.1", 80));
    const Endpoint b(a);
    // Changes the original after copying; a shared inner object would make b show the new address
    // as well.
    a.setEndpoint(udp("192.0.2.9", 9));
    EXPECT_EQ("192.0.2.1:80", b.toString());
    EXPECT_EQ("192.0.2.9:9", a.toString());
    EXPECT_NE(a.base(), b.base());
    // An empty endpoint has nothing to copy, so callers have to expect null from copy().
    EXPECT_TRUE(Endpoint().copy() == nullptr);
    ASSERT_NE(nullptr, b.copy());
    EXPECT_EQ("192.0.2.1:80", b.copy()->toString());

    Endpoint self(tcp("192.0.2.1", 1));
    const Endpoint& alias = self;
    // Source and target are one object here; releasing the old content before copying would lose
    // the address.
    self = alias;
    EXPECT_EQ("192.0.2.1:1", self.toString());

    Endpoint moved(std::move(a));
    EXPECT_EQ("192.0.2.9:9", moved.toString());
}

TEST(Endpoint, SetEndpointByKind) {
    const auto chan = standIn<NetworkChannel>();
    // Setting a new address on a UDP endpoint replaces address and port and keeps the channel.
    Endpoint u(udp("192.0.2.1", 80), chan);
    u.setEndpoint(udp("192.0.2.2", 81));
    EXPECT_EQ("192.0.2.2:81", u.toString());
    EXPECT_EQ(chan, u.channel());

    Endpoint t(tcp("192.0.2.1", 80));
    // A UDP address does not turn a TCP endpoint into a UDP one: the call leaves it as it was, and
    // the websocket below behaves likewise.
    t.setEndpoint(udp("192.0.2.2", 81));
    EXPECT_EQ("Tcp:192.0.2.1:80", printed(t));

    Endpoint ws(standIn<WebsocketConnection>(), chan);
    ws.setEndpoint(udp("192.0.2.2", 81));
    EXPECT_EQ("websocket: ", printed(ws));

    Endpoint e;
    // An empty endpoint, by contrast, becomes a UDP endpoint, with no channel attached.
    e.setEndpoint(udp("192.0.2.2", 81));
    EXPECT_EQ("Udp:192.0.2.2:81", printed(e));
    EXPECT_FALSE(e.channel());
}

}  // namespace
}  // namespace telvo
