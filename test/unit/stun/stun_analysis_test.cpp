// The mapping, filtering and defect-firewall tests and the STUN client against the scripted
// responder on loopback. The responder stands in for NATs by reporting mapped ports that differ
// per server address, and for broken servers by leaving attributes out.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include <boost/asio/post.hpp>

#include "comm/framing/telvo_error.h"
#include "scripted_stun_server.h"
#include "stun_test_support.h"
#include "support/log_capture.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_nat64.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::stun {
namespace {

using test::Latch;
using test::ScriptedStunServer;
using namespace std::chrono_literals;
using Udp = boost::asio::ip::udp;
using Knobs = ScriptedStunServer::Knobs;

// The base of 10 shortens the schedules so that a request left unanswered gives up after about 350
// ms, against 3.5 s on the real schedule. The limited policy also takes its number of sends from
// the code that asks for it.
StunPolicies shortPolicies() {
    StunPolicies p;
    p.normal = [] { return std::make_shared<DefaultRetransmissionPolicy>(10); };
    p.fast = [] { return std::make_shared<FastRetransmissionPolicy>(10); };
    p.limited = [](int sends) { return std::make_shared<DefaultRetransmissionPolicy>(10, sends); };
    return p;
}

// Each test gets a new fixture and with it a responder of its own, so its request log starts
// empty. Loops over cases inside one test share that log and have to remember where a case began.
class AnalysisTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.bound()) << "cannot bind the scripted responder"; }

    // Distinct requests: a loaded host may see a copy resent after 20 ms.
    std::size_t requestsTo(int socket, uint32_t changeRequest) const {
        // Retransmissions keep their transaction id, so a request sent and then resent twice adds
        // one id here. Datagrams that did not decode have no id and are left out.
        std::set<TransactionId> ids;
        for (const auto& r : server_.requests())
            if (r.socket == socket && r.changeRequest == changeRequest && r.message) ids.insert(r.message->transactionId);
        return ids.size();
    }

    ScriptedStunServer server_;
};

// Runs one mapping test and keeps what its two callbacks report. The first callback tells which
// server was found, or the error; the second tells that the test is over. Both capture this, so
// the object must stay in place until they have run.
struct MappingRun {
    std::shared_ptr<StunMapping> test = StunMapping::create(shortPolicies());
    Latch found;
    Latch done;
    std::mutex mutex;
    boost::system::error_code foundCode;
    Udp::endpoint foundServer;
    // How often the server's outcome had been told when "done" came: "done" is the last call.
    std::atomic<int> foundAtDone{-1};

    void start(const std::string& host, uint16_t port) {
        test->doTest(
            host,
            [this](const boost::system::error_code& ec, const Udp::endpoint& ep) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    foundCode = ec;
                    foundServer = ep;
                }
                found.set();
            },
            [this] {
                // Read before done is set, so a test woken by done sees the count as it was at
                // that moment. A value of 1 proves the server's outcome had been told once and
                // earlier.
                foundAtDone = found.count();
                done.set();
            },
            port);
    }
    ~MappingRun() { test->cancel(); }
};

TEST_F(AnalysisTest, MappingFindsServerAndProbes) {
    MappingRun run;
    run.start("127.0.0.1", server_.ep(ScriptedStunServer::A1).port());
    ASSERT_TRUE(run.done.wait());
    ASSERT_TRUE(run.found.wait());
    EXPECT_FALSE(run.foundCode);
    EXPECT_EQ(server_.ep(ScriptedStunServer::A1), run.foundServer);
    // There is no NAT on loopback and the default knobs shift no port, so the three mappings must
    // equal the socket's own port at 127.0.0.1. Only the port is taken from the socket; the
    // address is written out.
    const Udp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), run.test->socket()->localEndpoint().port());
    EXPECT_EQ(local, run.test->mappedEndpoint());
    EXPECT_EQ(local, run.test->mappedEndpointChangedPort());
    EXPECT_EQ(local, run.test->mappedEndpointChangedAddress());
    EXPECT_EQ(server_.ep(ScriptedStunServer::A1), run.test->workingServer());
    EXPECT_FALSE(run.test->genericNatAlg());
    // The changed-port probe goes to the server's address with the alternate port, the
    // changed-address probe to the alternate address and port.
    EXPECT_EQ(1u, requestsTo(ScriptedStunServer::A1, 0));
    EXPECT_EQ(1u, requestsTo(ScriptedStunServer::A2, 0));
    EXPECT_EQ(1u, requestsTo(ScriptedStunServer::B2, 0));
    EXPECT_TRUE(run.test->stopped());
    EXPECT_EQ(1, run.done.count());
    run.test->cancel();
    EXPECT_FALSE(run.done.wait(50ms, 2));
}

TEST_F(AnalysisTest, MappingMarksAnAlgAndKeepsTheXorAddress) {
    Knobs k;
    // With a local port of 5000 the responder reports 5000 in XOR-MAPPED-ADDRESS and 5001 in
    // MAPPED-ADDRESS, as a gateway does that rewrites addresses it finds in payloads. The test
    // must flag the difference and keep 5000.
    k.plainPortDelta = 1;
    server_.setKnobs(k);
    telvo::test::ScopedCapture capture;
    MappingRun run;
    run.start("127.0.0.1", server_.ep(ScriptedStunServer::A1).port());
    ASSERT_TRUE(run.done.wait());
    EXPECT_TRUE(run.test->genericNatAlg());
    EXPECT_EQ(run.test->socket()->localEndpoint().port(), run.test->mappedEndpoint().port());
    EXPECT_TRUE(capture->contains("Mapped ep != xor mapped ep, probably due to generic nat alg."));
}

TEST_F(AnalysisTest, MappingEndsWhenNoServerQualifies) {
    struct Case {
        const char* name;
        Knobs knobs;
        bool mappedKnown;
    };
    Knobs noChanged;
    noChanged.changedAddress = false;
    // Leaves XOR-MAPPED-ADDRESS as the one attribute of the answer, so the mapping has to come
    // from it.
    noChanged.plainMapped = false;
    Knobs silent;
    silent.drop = true;
    Knobs errorResponse;
    // The answer still carries the addresses, but under an error type they must not be used, so
    // this case expects no mapping.
    errorResponse.responseType = 0x0111;
    Knobs singleAddress;
    singleAddress.changedIsUnset = true;
    const Case cases[] = {
        {"answer without changed address", noChanged, true},
        {"server without a second address", singleAddress, true},
        {"silent server", silent, false},
        {"error response", errorResponse, false},
    };
    for (const auto& c : cases) {
        server_.setKnobs(c.knobs);
        MappingRun run;
        run.start("127.0.0.1", server_.ep(ScriptedStunServer::A1).port());
        // The silent server's request gives up after 350 ms.
        ASSERT_TRUE(run.done.wait(3s)) << c.name;
        EXPECT_TRUE(run.test->noServer()) << c.name;
        ASSERT_TRUE(run.found.wait()) << c.name;
        std::lock_guard<std::mutex> lock(run.mutex);
        EXPECT_EQ(make_error_code(err_canceled), run.foundCode) << c.name;
        EXPECT_EQ(unsetEndpoint(), run.foundServer) << c.name;
        EXPECT_EQ(1, run.foundAtDone.load()) << c.name;
        EXPECT_EQ(unsetEndpoint(), run.test->workingServer()) << c.name;
        // An answer's mapped address is kept even though its sender cannot be the working server.
        EXPECT_EQ(c.mappedKnown, run.test->mappedEndpoint() != unsetEndpoint()) << c.name;
    }
}

// The alternate address must answer as the server's before anything else is sent: a silent one
// gets its request twice and no more, and the server is not the working server. A silent
// alternate port only leaves that probe's mapping unknown.
TEST_F(AnalysisTest, MappingNeedsTheAlternateToAnswer) {
    struct Case {
        const char* name;
        int silent;
        bool working;
    } cases[] = {
        {"silent alternate address", ScriptedStunServer::B2, false},
        {"silent alternate port", ScriptedStunServer::A2, true},
    };
    for (const auto& c : cases) {
        // The script decides by the receiving socket, which one set of knobs cannot do, as drop
        // there applies to all four.
        server_.setScript([&](const ScriptedStunServer::Request& r) {
            Knobs k;
            k.drop = r.socket == c.silent;
            return server_.standardAnswer(r, k);
        });
        // The log still holds the previous case's requests, so the counts below start at this
        // index.
        const auto before = server_.requests().size();
        MappingRun run;
        run.start("127.0.0.1", server_.ep(ScriptedStunServer::A1).port());
        // A failed request gives up after 350 ms; the test then ends with what it knows.
        ASSERT_TRUE(run.done.wait(3s)) << c.name;
        EXPECT_EQ(c.working, run.test->workingServer() != unsetEndpoint()) << c.name;
        EXPECT_EQ(!c.working, run.test->noServer()) << c.name;
        std::size_t toAlternate = 0, toAlternatePort = 0;
        const auto requests = server_.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            toAlternate += requests[i].socket == ScriptedStunServer::B2 ? 1 : 0;
            toAlternatePort += requests[i].socket == ScriptedStunServer::A2 ? 1 : 0;
        }
        // With B2 answering, its mapping is known and the server qualifies; the silent A2 leaves
        // the changed-port mapping unset and nothing more.
        if (c.working) {
            EXPECT_EQ(server_.ep(ScriptedStunServer::B2), run.test->alternate()) << c.name;
            EXPECT_NE(unsetEndpoint(), run.test->mappedEndpointChangedAddress()) << c.name;
            EXPECT_EQ(unsetEndpoint(), run.test->mappedEndpointChangedPort()) << c.name;
        } else {
            EXPECT_GE(toAlternate, 1u) << c.name;
            EXPECT_LE(toAlternate, 2u) << c.name;
            // The alternate port is probed after the alternate address has answered, so a silent
            // B2 must mean no request to A2 at all.
            EXPECT_EQ(0u, toAlternatePort) << c.name;
            EXPECT_EQ(unsetEndpoint(), run.test->mappedEndpointChangedAddress()) << c.name;
            ASSERT_TRUE(run.found.wait()) << c.name;
            std::lock_guard<std::mutex> lock(run.mutex);
            EXPECT_EQ(make_error_code(err_canceled), run.foundCode) << c.name;
        }
    }
}

TEST_F(AnalysisTest, MappingWithoutServerNameEndsAtOnce) {
    MappingRun run;
    // No request can be sent without a name, so done arrives well within the second, and the
    // outcome is still told first, once, as an error.
    run.start("", 3478);
    ASSERT_TRUE(run.done.wait(1s));
    EXPECT_TRUE(run.test->noServer());
    ASSERT_TRUE(run.found.wait());
    EXPECT_EQ(make_error_code(err_canceled), run.foundCode);
    EXPECT_EQ(1, run.foundAtDone.load());
    EXPECT_TRUE(run.test->getServerList().empty());
}

TEST_F(AnalysisTest, FilteringTypes) {
    struct Case {
        const char* name;
        // Chooses the filter to imitate: a dropped answer looks to the client like one that a NAT
        // refused.
        std::function<bool(const ScriptedStunServer::Request&)> drop;
        StunFilteringType expected;
    } cases[] = {
        {"answers from anywhere", [](const auto&) { return false; }, StunFilteringType::INDEPENDENT},
        {"only from the server's address", [](const auto& r) { return (r.changeRequest & kChangeIpFlag) != 0; },
         StunFilteringType::ADDRESS_DEPENDENT},
        {"only from the server's endpoint", [](const auto&) { return true; }, StunFilteringType::PORT_DEPENDENT},
    };
    for (const auto& c : cases) {
        server_.setScript([&](const ScriptedStunServer::Request& r) {
            Knobs k;
            // In the middle case the answer from the other IP is dropped and the one from the
            // other port arrives, hence ADDRESS_DEPENDENT. With both dropped the result is
            // PORT_DEPENDENT, with neither INDEPENDENT.
            k.drop = c.drop(r);
            return server_.standardAnswer(r, k);
        });
        auto test = StunFilteringTest::create(shortPolicies());
        EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, test->getFilteringType()) << c.name;
        Latch done;
        const auto before = server_.requests().size();
        test->doTest(server_.ep(ScriptedStunServer::A1), [&] { done.set(); });
        // Checked where at least one answer is dropped, because that request is still being resent
        // at this point. With both answers arriving the result may already be in.
        if (c.expected != StunFilteringType::INDEPENDENT) {
            // Until both requests have ended nothing is known.
            EXPECT_EQ(StunFilteringType::PENDING, test->getFilteringType()) << c.name;
        }
        ASSERT_TRUE(done.wait(3s)) << c.name;
        EXPECT_EQ(c.expected, test->getFilteringType()) << c.name;
        ASSERT_TRUE(server_.waitForRequests(before + 2, 2s)) << c.name;
        const auto requests = server_.requests();
        std::set<uint32_t> values;
        for (std::size_t i = before; i < requests.size(); ++i) values.insert(requests[i].changeRequest);
        // 2 asks for another port and 4 for another address, each in a request of its own; a
        // request with neither or both would add 0 or 6 to the set.
        EXPECT_EQ((std::set<uint32_t>{2, 4}), values) << c.name;
        test->cancel();
        test->cancel();
        EXPECT_EQ(c.expected, test->getFilteringType()) << c.name;
    }
}

TEST_F(AnalysisTest, FilteringCancelledEarlyStaysPending) {
    Knobs silent;
    // Without answers the test cannot finish before the cancel, so the outcome does not depend on
    // timing.
    silent.drop = true;
    server_.setKnobs(silent);
    auto test = StunFilteringTest::create(shortPolicies());
    Latch done;
    test->doTest(server_.ep(ScriptedStunServer::A1), [&] { done.set(); });
    test->cancel();
    ASSERT_TRUE(done.wait());
    // PENDING and not PORT_DEPENDENT: an interrupted test has not shown that the NAT drops
    // anything.
    EXPECT_EQ(StunFilteringType::PENDING, test->getFilteringType());
}

// Holds one defect-firewall test and its single result code. A success code means that the test
// reached a verdict, not that the firewall is sound: a found defect also ends with success.
struct FirewallRun {
    std::shared_ptr<StunDefectFirewall> test =
        std::make_shared<StunDefectFirewall>(TelvoIoServiceSingleton::instance(), shortPolicies());
    Latch done;
    std::mutex mutex;
    boost::system::error_code code;
    FirewallRun() { test->init(); }
    // `alternate`: the server's second address as the mapping test confirmed it.
    void start(const Udp::endpoint& server, const Udp::endpoint& alternate) {
        test->doTest(server, alternate, [this](const boost::system::error_code& ec) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                code = ec;
            }
            done.set();
        });
    }
};

TEST_F(AnalysisTest, DefectFirewallOutcomes) {
    struct Case {
        const char* name;
        Knobs knobs;
        bool success;
        // Empty when the test ended without a verdict.
        std::optional<bool> defect;
        std::size_t requests;
        bool confirmedElsewhere = false;  // the mapping test confirmed another alternate
    };
    Knobs standard;
    Knobs moved;
    // A1 sees local port P and B2 reports P + 5, so the mapping differs with the destination and
    // the verdict is a defect.
    moved.mappedPortDelta[ScriptedStunServer::B2] = 5;
    Knobs xorOnly;
    xorOnly.plainMapped = false;
    Knobs classic;
    classic.useChangedAttribute = true;
    Knobs noChanged;
    // Leaves the test without a second address to ask, so it must fail after the first exchange.
    noChanged.changedAddress = false;
    const Case cases[] = {
        {"same mapping", standard, true, false, 3},
        {"other mapping towards the changed address", moved, true, true, 3},
        {"server sends only XOR-MAPPED-ADDRESS", xorOnly, true, false, 3},
        {"CHANGED-ADDRESS instead of OTHER-ADDRESS", classic, true, false, 3},
        {"no changed address: no third request", noChanged, false, std::nullopt, 1},
        {"another alternate than the confirmed one: no third request", standard, false, std::nullopt, 1, true},
    };
    for (const auto& c : cases) {
        server_.setKnobs(c.knobs);
        const auto before = server_.requests().size();
        FirewallRun run;
        // In the last case B1 is given as confirmed while the answer names B2. The mismatch must
        // end the test with an error and one question asked.
        run.start(server_.ep(ScriptedStunServer::A1),
                  c.confirmedElsewhere ? server_.ep(ScriptedStunServer::B1) : server_.ep(ScriptedStunServer::B2));
        ASSERT_TRUE(run.done.wait(3s)) << c.name;
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            EXPECT_EQ(c.success, !run.code) << c.name << ": " << run.code.message();
        }
        // The verdict is asked for both arguments: with false it must match the case, with true it
        // must be negative even where the mapping moved.
        EXPECT_EQ(c.defect, run.test->isDefectFirewall(false)) << c.name;
        EXPECT_FALSE(run.test->isDefectFirewall(true)) << c.name;
        // The change-request asks for 6 and may be resent; count the distinct questions.
        const auto requests = server_.requests();
        std::set<std::pair<int, uint32_t>> asked;
        for (std::size_t i = before; i < requests.size(); ++i) asked.insert({requests[i].socket, requests[i].changeRequest});
        EXPECT_EQ(c.requests, asked.size()) << c.name;
        if (c.requests == 3) {
            EXPECT_EQ((std::set<std::pair<int, uint32_t>>{{ScriptedStunServer::A1, 0}, {ScriptedStunServer::A1, 6},
                                                          {c.knobs.useChangedAttribute ? ScriptedStunServer::B2
                                                                                       : ScriptedStunServer::B2,
                                                           0}}),
                      asked)
                << c.name;
        }
        run.test->cancel();
        EXPECT_FALSE(run.done.wait(30ms, 2)) << c.name;
    }
}

// A bystander on a third loopback address that counts what it is sent.
class Bystander {
public:
    explicit Bystander(uint16_t port) : socket_(io_) {
        boost::system::error_code ec;
        socket_.open(Udp::v4(), ec);
        socket_.bind(Udp::endpoint(boost::asio::ip::make_address("127.0.0.3"), port), ec);
        // Kept before the next call, which overwrites ec.
        bound_ = !ec;
        // take() relies on this: without it the receive on an empty socket would block instead of
        // ending the loop.
        socket_.non_blocking(true, ec);
    }
    bool bound() const { return bound_; }
    Udp::endpoint endpoint() const {
        boost::system::error_code ec;
        return socket_.local_endpoint(ec);
    }
    // Datagrams received since the last call.
    std::size_t take() {
        std::array<uint8_t, 1500> buffer{};
        Udp::endpoint from;
        boost::system::error_code ec;
        // Counts until the first error, which on an empty socket is would-block. Reading also
        // empties the socket, so a later call starts from zero.
        std::size_t n = 0;
        while (socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec), !ec) ++n;
        return n;
    }

private:
    boost::asio::io_context io_;
    Udp::socket socket_;
    bool bound_ = false;
};

// An answer decides where the probes go. One naming an address the server cannot own, or a
// mapping of another family than the exchange's, must not steer them; one naming a third host
// as the server's other address, or as our mapping, draws one or two datagrams there at most.
TEST_F(AnalysisTest, MappingProbesOnlyTheServersOwnAddresses) {
    // On the server's port, and on another one.
    Bystander samePort(server_.ep(ScriptedStunServer::A1).port());
    Bystander otherPort(0);
    ASSERT_TRUE(samePort.bound() && otherPort.bound());

    struct Case {
        const char* name;
        Udp::endpoint other;
        std::optional<Udp::endpoint> xorMapped;  // replaces the true mapping
        // Whether StunMapping is expected to accept the server. It can do so with a false mapping,
        // as the third case shows, since it is the alternate address that has to prove itself by
        // answering.
        bool working;
        // A limit of 0 demands that no datagram at all arrives; the lower bound applies where
        // atOtherPort is above 0.
        std::size_t atSamePort, atOtherPort;     // at most; a datagram goes out at least once
    };
    // The server's own IP with its second port, which differs from A1 in port alone and so is no
    // alternate address.
    const Udp::endpoint a2 = server_.ep(ScriptedStunServer::A2);
    const Udp::endpoint b2 = server_.ep(ScriptedStunServer::B2);
    const Udp::endpoint v6Mapped(boost::asio::ip::make_address("2001:db8::1"), 4000);
    const Case cases[] = {
        {"other address on a third host with the server's port", samePort.endpoint(), std::nullopt, false, 0, 0},
        {"other address on a third host on another port", otherPort.endpoint(), std::nullopt, false, 0, 2},
        {"mapping on a third host", b2, otherPort.endpoint(), true, 0, 1},
        {"other address and mapping on a third host", otherPort.endpoint(), otherPort.endpoint(), false, 0, 2},
        {"other address on the server's own IP", a2, std::nullopt, false, 0, 0},
        {"other address of another family", Udp::endpoint(boost::asio::ip::make_address("::1"), a2.port()), std::nullopt,
         false, 0, 0},
        {"multicast other address", Udp::endpoint(boost::asio::ip::make_address("224.0.0.1"), a2.port()), std::nullopt,
         false, 0, 0},
        {"IPv6 mapping on the IPv4 exchange", b2, v6Mapped, false, 0, 0},
        {"the real alternate", b2, std::nullopt, true, 0, 0},
    };
    for (const auto& c : cases) {
        // The server's own address answers so; its other sockets answer as they should.
        server_.setScript([&](const ScriptedStunServer::Request& r) {
            auto replies = server_.standardAnswer(r, Knobs());
            if (!r.message || replies.empty() || r.socket != ScriptedStunServer::A1) return replies;
            StunMessage answer;
            answer.messageType = kBindingSuccessResponse;
            answer.transactionId = r.message->transactionId;
            if (c.xorMapped) {
                answer.attributes.push_back(StunAttributeXorAddress::make(kAttrXorMappedAddress, *c.xorMapped, answer));
            } else {
                answer.attributes.push_back(StunAttributeAddress::make(kAttrMappedAddress, r.from));
            }
            answer.attributes.push_back(StunAttributeAddress::make(kAttrOtherAddress, c.other));
            // Replaces the bytes and leaves the sending socket that standardAnswer chose, so
            // change requests are still honoured.
            replies.front().second = answer.encode();
            return replies;
        });
        telvo::test::ScopedCapture capture;
        MappingRun run;
        FirewallRun firewall;
        run.start("127.0.0.1", server_.ep(ScriptedStunServer::A1).port());
        // Both tests run against the same altered answers at once, and the datagram limits hold
        // for their sum. The firewall test is given the true B2 as confirmed, so a false alternate
        // must stop it before it asks there.
        firewall.start(server_.ep(ScriptedStunServer::A1), server_.ep(ScriptedStunServer::B2));
        ASSERT_TRUE(run.done.wait(3s)) << c.name;
        ASSERT_TRUE(firewall.done.wait(3s)) << c.name;
        EXPECT_EQ(c.working, run.test->workingServer() != unsetEndpoint()) << c.name;
        EXPECT_EQ(!c.working, run.test->noServer()) << c.name;
        if (c.xorMapped && c.xorMapped->address().is_v6()) {
            EXPECT_EQ(unsetEndpoint(), run.test->mappedEndpoint()) << c.name;
            EXPECT_TRUE(capture->contains("an address of another family than the request's")) << c.name;
        } else {
            EXPECT_TRUE(run.test->mappedEndpoint().address().is_v4()) << c.name;
        }
        // The last retransmission of a limited request leaves 70 ms after its first send; the
        // bystanders read once the test has ended, by which time all that will come has come.
        const std::size_t atSame = samePort.take(), atOther = otherPort.take();
        EXPECT_LE(atSame, c.atSamePort) << c.name;
        EXPECT_LE(atOther, c.atOtherPort) << c.name;
        if (c.atOtherPort > 0) {
            EXPECT_GE(atOther, 1u) << c.name;
        }
    }
}

TEST_F(AnalysisTest, DefectFirewallCancelBeforeStartPostsNothing) {
    FirewallRun run;
    // The test was given no callback yet, so there is nothing to post and the wait has to time
    // out.
    run.test->cancel();
    EXPECT_FALSE(run.done.wait(50ms));
}

// Without a name to look up (the lookup itself is exercised in the namespace tests) the test ends
// at once; its callback is posted once whatever follows.
TEST_F(AnalysisTest, Nat64TestCallsBackOnce) {
    auto test = Nat64Test::create("");
    Latch done;
    std::mutex mutex;
    // Starts as an error, so that success below shows the callback stored it.
    boost::system::error_code code = make_error_code(err_failed);
    test->startNat64Test([&](const boost::system::error_code& ec) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            code = ec;
        }
        done.set();
    });
    // The cancel follows at once and twice, so it may meet the callback before or after its
    // delivery; either way one call with success is expected.
    test->cancel();
    test->cancel();
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.wait(50ms, 2));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(code);
    EXPECT_FALSE(test->result().present);
}

// A lookup put in place of the system resolver is asked for the reserved name, and what it answers
// (synchronously or later, on another thread) is the test's result; an error or an empty answer
// means no NAT64.
struct Nat64LookupCase {
    const char* name;
    // True posts the answer to the shared service, false gives it before the lookup function
    // returns. Both orders must lead to the same result.
    bool answerLater;
    boost::system::error_code error;
    std::vector<const char*> addresses;
    bool present;
    // True when the prefix could be derived; that takes both synthesized addresses in these cases,
    // as one alone leaves it open.
    bool predictable;
};

class Nat64Lookup : public ::testing::TestWithParam<Nat64LookupCase> {};

TEST_P(Nat64Lookup, TheGivenLookupDecides) {
    const auto& c = GetParam();
    std::vector<boost::asio::ip::address_v6> answer;
    for (const char* a : c.addresses) answer.push_back(boost::asio::ip::make_address_v6(a));
    std::mutex mutex;
    std::vector<std::string> asked;
    auto test = Nat64Test::create("ipv4only.arpa", [&](const std::string& name, Nat64Test::Resolved done) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(name);
        }
        // Copying by value matters in the posted branch: the lookup function may have returned by
        // the time done is called.
        if (c.answerLater)
            boost::asio::post(TelvoIoServiceSingleton::instance(), [=] { done(c.error, answer); });
        else
            done(c.error, answer);
    });
    Latch done;
    boost::system::error_code code = make_error_code(err_failed);
    test->startNat64Test([&](const boost::system::error_code& ec) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            code = ec;
        }
        done.set();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.wait(50ms, 2));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<std::string>{"ipv4only.arpa"}, asked);
    // A lookup error is passed on as the test's code. An empty answer is no error: the code is
    // success and present is false.
    if (c.error) {
        EXPECT_EQ(c.error, code);
    } else {
        EXPECT_FALSE(code) << code.message();
    }
    const auto result = test->result();
    EXPECT_EQ(c.present, result.present);
    EXPECT_EQ(c.predictable, result.prefixPredictable);
    if (c.predictable) {
        EXPECT_EQ("64:ff9b::", result.prefix.to_string());
    }
}

// gtest accepts letters, digits and underscores in these generated names, so a new case needs a
// unique name of that form.
INSTANTIATE_TEST_SUITE_P(
    Answers, Nat64Lookup,
    ::testing::Values(
        Nat64LookupCase{"two_synthesized_at_once", false, {}, {"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, true, true},
        Nat64LookupCase{"two_synthesized_later", true, {}, {"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, true, true},
        Nat64LookupCase{"one_synthesized", true, {}, {"64:ff9b::c000:aa"}, true, false},
        Nat64LookupCase{"nothing", true, {}, {}, false, false},
        Nat64LookupCase{"lookup_fails", false, boost::asio::error::host_not_found, {}, false, false}),
    [](const ::testing::TestParamInfo<Nat64LookupCase>& i) { return std::string(i.param.name); });

// Runs one whole client analysis with the short schedules. client stays null until start() has
// been called, which is why the destructor tests it.
struct ClientRun {
    std::shared_ptr<StunClient> client;
    Latch done;
    // Takes the options by value and overwrites policies, server port and NAT64 name, so what a
    // caller sets there has no effect; the local IP target is kept.
    void start(const std::string& host, uint16_t port, StunClient::Options options) {
        options.policies = shortPolicies();
        options.serverPort = port;
        // An empty name ends the NAT64 part at once, so no DNS lookup is made.
        options.nat64Name.clear();
        client = StunClient::createSymnatTest(TelvoIoServiceSingleton::instance(), host, [this] { done.set(); }, options);
    }
    ~ClientRun() {
        if (client) client->cancel();
    }
};

StunClient::Options targetOptions(const Udp::endpoint& target) {
    StunClient::Options options;
    options.localIpTarget = target;
    return options;
}

void startAgainst(ClientRun& run, const ScriptedStunServer& server) {
    run.start("127.0.0.1", server.ep(ScriptedStunServer::A1).port(), targetOptions(server.ep(ScriptedStunServer::A1)));
}

// The result of a whole analysis against the responder with the given knobs.
StunResult completedResult(ScriptedStunServer& server, const Knobs& knobs) {
    server.setKnobs(knobs);
    ClientRun run;
    startAgainst(run, server);
    // An ASSERT needs a void function, so a timeout is recorded here and the result is still
    // returned.
    EXPECT_TRUE(run.done.wait(3s));
    return run.client->getStunResult();
}

// The mapping is compared across A1, A2 and B2. Deltas {3, 3, 4, 4} give the same port at A1 and
// A2 but another at B2, so it depends on the address; {3, 4, 5, 5} differs already at A2, so it
// depends on the port. With {0, 0, 0, 0} the mapped endpoint is the local one, which is NO_NAT.
TEST_F(AnalysisTest, ClientClassifiesMappings) {
    struct Case {
        const char* name;
        std::array<int, 4> delta;
        StunMappingType expected;
        uint8_t ipxType;
    } cases[] = {
        {"no NAT", {0, 0, 0, 0}, StunMappingType::NO_NAT, 0},
        {"endpoint-independent", {3, 3, 3, 3}, StunMappingType::INDEPENDENT, 0},
        {"address-dependent", {3, 3, 4, 4}, StunMappingType::ADDRESS_DEPENDENT, 7},
        {"port-dependent", {3, 4, 5, 5}, StunMappingType::PORT_DEPENDENT, 7},
    };
    for (const auto& c : cases) {
        Knobs k;
        k.mappedPortDelta = c.delta;
        server_.setKnobs(k);
        ClientRun run;
        startAgainst(run, server_);
        ASSERT_TRUE(run.done.wait(3s)) << c.name;
        EXPECT_TRUE(run.client->done());
        EXPECT_EQ(c.expected, run.client->getMappingType()) << c.name;
        EXPECT_EQ(c.ipxType, run.client->getIPX().typeNAT()) << c.name;
        const StunResult r = run.client->getStunResult();
        EXPECT_EQ(c.expected, r.mappingType) << c.name;
        EXPECT_EQ(StunFilteringType::INDEPENDENT, r.filteringType) << c.name;
        EXPECT_EQ(boost::asio::ip::make_address("127.0.0.1"), r.localAddress.address()) << c.name;
        EXPECT_EQ(c.delta[0] == 0, r.portPreserving) << c.name;
        EXPECT_EQ((std::set<Udp::endpoint>{server_.ep(ScriptedStunServer::A1)}), r.knownStunServers) << c.name;
        EXPECT_EQ(server_.ep(ScriptedStunServer::A1), r.fastestStunServer) << c.name;
        // A hairpin probe to a port nobody maps comes back to nobody.
        if (c.delta[0] != 0) {
            EXPECT_FALSE(r.hairpin) << c.name;
        }
        std::ostringstream report;
        report << r;
        // A find result of 0 means that the report starts with this sentence.
        EXPECT_EQ(0u, report.str().find("STUN client was examined with success and is P2P enabled\n")) << report.str();
    }
}

// A NAT that drops the answers from the server's other address holds the filtering test for
// its whole retransmission schedule; the mapping is known long before, and the connect is told so.
TEST_F(AnalysisTest, MappingIsReportedBeforeTheFilteringResult) {
    server_.setScript([&](const ScriptedStunServer::Request& r) {
        // Requests with a change flag get no reply, while the plain ones of the mapping test are
        // answered.
        if (r.changeRequest != 0) return std::vector<std::pair<int, ScriptedStunServer::Bytes>>();
        return server_.standardAnswer(r, Knobs());
    });
    Latch mappingKnown;
    // Starts as a value that the check below rejects, so PENDING must come from the callback.
    StunFilteringType filteringThen = StunFilteringType::INDEPENDENT;
    std::shared_ptr<StunClient> client;
    std::mutex mutex;
    StunClient::Options options = targetOptions(server_.ep(ScriptedStunServer::A1));
    options.mappingKnown = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        filteringThen = client->getFilteringType();
        mappingKnown.set();
    };
    options.serverPort = server_.ep(ScriptedStunServer::A1).port();
    options.nat64Name.clear();
    Latch done;
    {
        // mappingKnown may fire on another thread before createSymnatTest has returned. Holding
        // the mutex over the assignment makes that callback wait until client is set.
        std::lock_guard<std::mutex> lock(mutex);
        // The real schedule: the filtering requests give up after 3.5 s.
        client = StunClient::createSymnatTest(TelvoIoServiceSingleton::instance(), "127.0.0.1", [&] { done.set(); },
                                              options);
    }
    ASSERT_TRUE(mappingKnown.wait(3s));
    EXPECT_FALSE(done.wait(0ms));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(StunFilteringType::PENDING, filteringThen);
    }
    EXPECT_EQ(StunMappingType::NO_NAT, client->getMappingType());
    EXPECT_NE(unsetEndpoint(), client->getIPX().Global());
    // The longer limit leaves room for the 3.5 s schedule. Both filtering requests have then
    // failed, which reads as PORT_DEPENDENT.
    ASSERT_TRUE(done.wait(10s));
    EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, client->getFilteringType());
    EXPECT_EQ(1, mappingKnown.count());
    client->cancel();
}

TEST_F(AnalysisTest, ClientWithoutServerNameIsBlockedAtOnce) {
    telvo::test::ScopedCapture capture;
    ClientRun run;
    const auto started = std::chrono::steady_clock::now();
    run.start("", 3478, targetOptions(server_.ep(ScriptedStunServer::A1)));
    ASSERT_TRUE(run.done.wait(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const StunResult r = run.client->getStunResult();
    // An analysis without a server name ends like one whose UDP is blocked; the log names the
    // missing key so that the two can be told apart.
    EXPECT_EQ(StunMappingType::BLOCKED, r.mappingType);
    EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, r.filteringType);
    EXPECT_EQ(0u, run.client->getIPX().typeNAT());
    EXPECT_TRUE(capture->contains("set the configuration key stunServerDNS"));
    std::ostringstream report;
    report << r;
    EXPECT_NE(std::string::npos, report.str().find("(is UDP blocked?)\n"));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AnalysisTest, ClientWithoutWorkingServerIsBlocked) {
    Knobs singleAddress;
    singleAddress.changedIsUnset = true;
    const StunResult r = completedResult(server_, singleAddress);
    EXPECT_EQ(StunMappingType::BLOCKED, r.mappingType);
    // The server answered with a mapping, but without a working server none is reported.
    EXPECT_EQ(unsetEndpoint(), r.mappedAddress);
    // Nothing went to the unset address, which on this host would reach the responder.
    for (const auto& request : server_.requests()) EXPECT_EQ(ScriptedStunServer::A1, request.socket);
}

// A server that names a third host as its other address, or as our mapping, gets no mapping
// reported from its word: the analysis is not P2P enabled, the address data given to the
// basestation carries no global endpoint, and the third host got one or two datagrams at most.
TEST_F(AnalysisTest, ClientReportsNoMappingThatRestsOnUnprovenAnswers) {
    Bystander third(0);
    ASSERT_TRUE(third.bound());
    struct Case {
        const char* name;
        bool otherIsThird;
        bool mappedIsThird;
    } cases[] = {
        {"third host as other address", true, false},
        {"third host as mapping", false, true},
        {"third host as both", true, true},
    };
    for (const auto& c : cases) {
        server_.setScript([&](const ScriptedStunServer::Request& r) {
            auto replies = server_.standardAnswer(r, Knobs());
            // Replies to change requests stay as they are; the altered answer goes out for the
            // plain requests to A1.
            if (!r.message || replies.empty() || r.socket != ScriptedStunServer::A1 || r.changeRequest != 0) return replies;
            StunMessage answer;
            answer.messageType = kBindingSuccessResponse;
            answer.transactionId = r.message->transactionId;
            answer.attributes.push_back(StunAttributeXorAddress::make(
                kAttrXorMappedAddress, c.mappedIsThird ? third.endpoint() : r.from, answer));
            answer.attributes.push_back(StunAttributeAddress::make(
                kAttrOtherAddress, c.otherIsThird ? third.endpoint() : server_.ep(ScriptedStunServer::B2)));
            replies.front().second = answer.encode();
            return replies;
        });
        ClientRun run;
        startAgainst(run, server_);
        // Without a working server the analysis ends once its servers have been asked.
        ASSERT_TRUE(run.done.wait(3s)) << c.name;
        const StunResult r = run.client->getStunResult();
        // When only the mapping is false, the alternate B2 is real and StunMapping alone accepts
        // such a server, as the bystander test above shows. The client must be stricter and still
        // report BLOCKED with no endpoint.
        EXPECT_EQ(StunMappingType::BLOCKED, r.mappingType) << c.name;
        EXPECT_EQ(unsetEndpoint(), r.mappedAddress) << c.name;
        EXPECT_EQ(unsetEndpoint(), r.mappedAddressChangedAddress) << c.name;
        EXPECT_EQ(unsetEndpoint(), run.client->getIPX().Global()) << c.name;
        EXPECT_EQ(0u, run.client->getIPX().typeNAT()) << c.name;
        std::ostringstream report;
        report << r;
        EXPECT_EQ(0u, report.str().find("STUN client was examined with success but is not P2P enabled")) << report.str();
        const std::size_t atThird = third.take();
        // The lower bound shows that the third host really was contacted, so the case did exercise
        // the false address.
        EXPECT_GE(atThird, 1u) << c.name;
        EXPECT_LE(atThird, 2u) << c.name;
    }
}

TEST_F(AnalysisTest, ClientReportsAlg) {
    Knobs k;
    k.plainPortDelta = 2;
    EXPECT_TRUE(completedResult(server_, k).genericNatAlg);
}

TEST_F(AnalysisTest, ClientCancelPostsOnceAndKeepsLocalEndpointAfterTakeSocket) {
    Knobs silent;
    silent.drop = true;
    server_.setKnobs(silent);
    ClientRun run;
    startAgainst(run, server_);
    // One logged request shows the analysis is under way, so the cancel meets it in the middle.
    ASSERT_TRUE(server_.waitForRequests(1, 2s));
    const auto before = run.client->getStunResult();
    EXPECT_EQ(StunMappingType::BLOCKED, before.mappingType);
    run.client->cancel();
    run.client->cancel();
    ASSERT_TRUE(run.done.wait());
    EXPECT_FALSE(run.done.wait(50ms, 2));
    const auto port = run.client->getLocalEp().port();
    // A port of 0 would make the comparison after takeSocket pass without proving anything.
    ASSERT_NE(0, port);
    // After the socket has been taken, the client still has to know the port it was bound to.
    auto taken = run.client->mappingSocket()->takeSocket();
    ASSERT_TRUE(taken);
    EXPECT_EQ(port, run.client->getLocalEp().port());
}

TEST_F(AnalysisTest, BlockingAnalysisIsRefusedOnAnIoThread) {
    telvo::test::ScopedCapture capture;
    Latch ran;
    std::mutex mutex;
    StunResult result;
    // The opposite of the expected result, so BLOCKED below must have been stored by the posted
    // handler.
    result.mappingType = StunMappingType::NO_NAT;
    std::chrono::steady_clock::duration took{};
    boost::asio::post(TelvoIoServiceSingleton::instance(), [&] {
        const auto started = std::chrono::steady_clock::now();
        StunClient::Options options;
        options.nat64Name.clear();
        // The constructor does the whole analysis and waits for it, which on a service thread
        // could hold up the handlers it waits for.
        AnalyzeSTUN analysis("127.0.0.1", options);
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = analysis.result();
            took = std::chrono::steady_clock::now() - started;
        }
        ran.set();
    });
    ASSERT_TRUE(ran.wait());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(StunMappingType::BLOCKED, result.mappingType);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(capture->contains("AnalyzeSTUN refused on a thread of the shared io service"));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AnalysisTest, AnalyzeStunAgainstTheResponder) {
    StunClient::Options options = targetOptions(server_.ep(ScriptedStunServer::A1));
    options.policies = shortPolicies();
    options.serverPort = server_.ep(ScriptedStunServer::A1).port();
    options.nat64Name.clear();
    const auto started = std::chrono::steady_clock::now();
    // The same constructor on the test's own thread is allowed and returns when the result is
    // ready, so no latch is needed.
    AnalyzeSTUN analysis("127.0.0.1", options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(StunMappingType::NO_NAT, analysis.result().mappingType);
    std::ostringstream report;
    report << analysis;
    EXPECT_NE(std::string::npos, report.str().find(" - 127.0.0.1:")) << report.str();
}

}  // namespace
}  // namespace telvo::stun
