// The TCP fallback connection against the simulated gateway on loopback.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <thread>

#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/framing/telvo_error.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "peers/gateway/sim_gateway.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/fallback/fallback_test_support.h"
#include "unit/runtime/wait_for.h"

namespace telvo {
namespace {

using boost::asio::ip::tcp;

using test::packetOf;
using test::receive;
using test::send;

// The initializer runs before main, so the configuration is read before the first fixture is
// built. GoogleTest owns the environment and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::FallbackEnvironment());

// Gives each test its own io thread, connection manager and identifiers. A gateway is started only
// by tests that need one, and that must come before make(), since context() copies gatewayEndpoint
// at that moment.
class FallbackTcpTest : public ::testing::Test {
protected:
    std::shared_ptr<TelvoIoService> io = TelvoIoService::createStarted("T_FB", 1);
    FallbackConnectionManagerPtr manager = FallbackConnectionManager::create();
    std::unique_ptr<peers::SimGateway> gateway;
    tcp::endpoint gatewayEndpoint;
    GatewayConnectionId id;
    TSI tsi{0x01020304, 0x0A0B0C0D, 0x1122334455667788ull};

    void startGateway(peers::SimGateway::Options options = {}) {
        const auto& pki = test::TestPki::instance();
        // Replaces whatever certificate the caller's options hold. It is the same device
        // certificate that context() confirms as the remote one, so the two must change together.
        options.certificate = Certificate::createFromFileWithKey(pki.deviceCert, pki.deviceKey, "", true);
        gateway = std::make_unique<peers::SimGateway>(options);
        // Port 0 lets the system pick a free port; the endpoint returned by start() is what the
        // connections use.
        gatewayEndpoint = gateway->start(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    }
    void SetUp() override { ASSERT_TRUE(id.generateId()); }
    void TearDown() override {
        // Connections are closed while the gateway and the io service still run. The gateway is
        // null in a test that never started one.
        manager->close_all();
        if (gateway) gateway->stop();
        io->stop();
    }

    // Client and device contexts differ only in role. They share tsi, id and certificates, so the
    // two ends of a test name the same relay.
    FallbackConnectionContextPtr context(bool encrypted, int role) {
        const auto& pki = test::TestPki::instance();
        auto c = boost::make_shared<FallbackConnectionContext>();
        c->tsi = tsi;
        c->gwConnId = id;
        c->encrypted = encrypted;
        c->role = role;
        c->gwConnUFlags = GW_CONN_U_RELIABLE;
        c->gatewayTcpEndpoint = gatewayEndpoint;
        c->cryptoContext = CryptoContext::create();
        c->cryptoContext->localCertificate = Certificate::createFromFileWithKey(pki.userCert, pki.userKey, "", true);
        c->cryptoContext->confirmRemoteCertificate(Certificate::createFromFile(pki.deviceCert, true));
        return c;
    }

    boost::shared_ptr<FallbackConnectionTCP> make(bool encrypted, int role) {
        return FallbackConnectionTCP::create(io, context(encrypted, role), manager);
    }

    // Turns the asynchronous connect into a blocking call. A missing completion is reported here
    // and also returned as err_failed, so a caller expecting success or another code fails as
    // well.
    static boost::system::error_code connect(const boost::shared_ptr<FallbackConnectionTCP>& c) {
        test::CodeOutcome out;
        c->asyncConnect([&](const boost::system::error_code& ec) { out.set(ec); });
        auto ec = out.wait();
        EXPECT_TRUE(ec.has_value()) << "connect did not complete";
        return ec.value_or(make_error_code(err_failed));
    }
};

// The parameter is the encrypted flag of both ends.
class FallbackTcpForms : public FallbackTcpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FallbackTcpForms, ClientAndDeviceExchangePacketsThroughTheGateway) {
    const bool encrypted = GetParam();
    startGateway();
    auto client = make(encrypted, FallbackConnectionContext::ROLE_CLIENT);
    auto device = make(encrypted, FallbackConnectionContext::ROLE_SERVER);
    // connect() blocks its thread, so the device connects on a second one and both handshakes can
    // be under way together.
    std::thread deviceSide([&] { EXPECT_FALSE(connect(device)); });
    ASSERT_FALSE(connect(client));
    deviceSide.join();
    EXPECT_EQ("FB_DATA", client->stateString());
    EXPECT_TRUE(client->isOpen());
    // Both forms use the same context flags, so these differences come from encryption alone: the
    // clear form is reliable and needs no keep-alive, the sealed form is the reverse.
    EXPECT_EQ(!encrypted, client->isMicroTcpFallback());
    EXPECT_EQ(!encrypted, client->isReliable());
    EXPECT_EQ(encrypted, client->requiresKeepAlive());
    EXPECT_EQ(tsi, client->tsi());
    EXPECT_EQ("", client->name());
    EXPECT_TRUE(client->local().isEmpty());

    // 16 is the smallest packet packetOf builds and 65535 the largest its two length bytes can
    // express. 1400 is stored as 5 and 120, since 5 * 256 + 120 = 1400.
    for (uint32_t size : {16u, 1400u, 65535u}) {
        // Different fill bytes for each direction, so a packet returned to its own sender would
        // not pass for the peer's.
        const auto up = packetOf(size, 0x21), down = packetOf(size, 0x43);
        EXPECT_FALSE(send(client, up));
        EXPECT_EQ(up, receive(device));
        EXPECT_FALSE(send(device, down));
        EXPECT_EQ(down, receive(client));
    }
    const auto stats = client->getConnectionStats();
    // Three sizes give three packets each way, and the handshake makes four.
    EXPECT_EQ(4u, stats.packetsWritten) << "the handshake counts too";
    EXPECT_EQ(4u, stats.packetsRead);

    test::ScopedCapture capture;
    capture->clear();  // installing replays earlier lines
    EXPECT_TRUE(client->stop());
    EXPECT_TRUE(client->stop());
    // The second stop() succeeds too but must not log the closing again.
    EXPECT_EQ(1u, capture->count("FB CLOSED: sent="));
    EXPECT_TRUE(client->isClosed());
    EXPECT_FALSE(client->isOpen());
    // Stopping took the client out of the manager; the device is the one left.
    EXPECT_EQ(1u, manager->size());
    // The gateway ends the relay for the other side too.
    EXPECT_TRUE(receive(device).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, FallbackTcpForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "sealed" : "clear"; });

// One way to spoil the gateway's answer: the form the client asks for, and the change made to an
// answer that would otherwise be accepted.
struct Refusal {
    const char* name;
    bool encrypted;
    std::function<void(peers::GatewayAnswer&)> bend;
};

class FallbackTcpRefusals : public FallbackTcpTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FallbackTcpRefusals, RefusedAnswerFailsTheConnectAndClosesIt) {
    peers::SimGateway::Options options;
    options.bendAnswer = GetParam().bend;
    startGateway(options);
    auto client = make(GetParam().encrypted, FallbackConnectionContext::ROLE_CLIENT);
    EXPECT_EQ(make_error_code(err_handshake_verification_failed), connect(client));
    // A refused answer must leave nothing half open: the connection is closed and, as checked
    // next, no longer registered.
    EXPECT_EQ("FB_CLOSED", client->stateString());
    EXPECT_EQ(0u, manager->size()) << "a refused connection leaves its manager";
}

// The tsi rows change a single field by one, in either form. The type rows answer a sealed request
// as clear and a clear request as sealed, so neither side's form may be switched by the answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, FallbackTcpRefusals,
    ::testing::Values(Refusal{"wrong_tsi", false, [](peers::GatewayAnswer& a) { a.tsi.co += 1; }},
                      Refusal{"sealed_wrong_tsi", true, [](peers::GatewayAnswer& a) { a.tsi.cp += 1; }},
                      Refusal{"downgrade_to_clear", true, [](peers::GatewayAnswer& a) { a.type = 23; }},
                      Refusal{"upgrade_to_sealed", false, [](peers::GatewayAnswer& a) {
                          a.type = 21;
                          a.cryptoCode = 21;  // signed by the gateway: it holds no client certificate here
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FallbackTcpTest, AnswerWithBadHeaderLengthIsRefused) {
    peers::SimGateway::Options options;
    // The length bytes say 40 and 40 bytes are sent, so the packet length is consistent and only
    // the first byte can cause the refusal.
    auto bytes = packetOf(40, 0);
    bytes[0] = 0x2F;  // header flags announcing extensions the packet does not hold
    options.rawAnswer = bytes;
    startGateway(options);
    auto client = make(false, FallbackConnectionContext::ROLE_CLIENT);
    EXPECT_EQ(make_error_code(err_handshake_verification_failed), connect(client));
    EXPECT_TRUE(client->isClosed());
}

TEST_F(FallbackTcpTest, StopWhileTheAnswerIsPendingKeepsTheConnectionClosed) {
    peers::SimGateway::Options options;
    options.holdAnswers = true;
    startGateway(options);
    auto client = make(false, FallbackConnectionContext::ROLE_CLIENT);
    test::CodeOutcome out;
    client->asyncConnect([&](const boost::system::error_code& ec) { out.set(ec); });
    // Waits until the gateway has seen the handshake; otherwise stop() could hit a client that has
    // not asked yet, which is another case.
    ASSERT_TRUE(telvo_test::waitFor([&] { return gateway->handshakes() == 1; }));
    EXPECT_TRUE(client->stop());
    EXPECT_EQ("FB_CLOSED", client->stateString());
    // Only now may the answer go out, so it comes too late and must not reopen the connection.
    gateway->releaseAnswers();
    auto ec = out.wait();
    ASSERT_TRUE(ec.has_value());
    EXPECT_TRUE(*ec) << "a stopped connection never reports a successful connect";
    // Outcome keeps the first value but counts every call, so a second completion by this point
    // would show here.
    EXPECT_EQ(1, out.calls());
    EXPECT_EQ("FB_CLOSED", client->stateString());
    EXPECT_FALSE(client->isOpen());
}

TEST_F(FallbackTcpTest, SecondSendWhileOneIsOutstandingIsRefusedLater) {
    startGateway();
    auto client = make(false, FallbackConnectionContext::ROLE_CLIENT);
    ASSERT_FALSE(connect(client));
    // Hold the connection's io thread so that the first write cannot complete in between.
    telvo_test::Gate gate;
    boost::asio::post(io->getIoService(), [&] { gate.wait(); });
    const auto p = packetOf(1400, 5);
    test::CodeOutcome first, second;
    // Handlers run by the io thread have to wait for the gate, which opens after inCall is
    // cleared. calledInside can therefore become true only if the handler runs within
    // asyncSendPacket itself.
    bool inCall = true;
    bool calledInside = false;
    client->asyncSendPacket(p.data(), 1400, [&](const boost::system::error_code& ec) { first.set(ec); });
    client->asyncSendPacket(p.data(), 1400, [&](const boost::system::error_code& ec) {
        calledInside = inCall;
        second.set(ec);
    });
    inCall = false;
    gate.open();
    // The fallback value is success, so a handler that never runs fails this comparison. For the
    // first send, where success is expected, the fallback is err_failed for the same reason.
    EXPECT_EQ(make_error_code(err_already_sending), second.wait().value_or(boost::system::error_code()));
    EXPECT_FALSE(calledInside);
    EXPECT_FALSE(first.wait().value_or(make_error_code(err_failed)));
}

TEST_F(FallbackTcpTest, RefusedTcpConnectLeavesTheStateConnecting) {
    {
        // Borrows a free port and gives it up at the end of the block, so nothing listens there
        // when the client connects.
        tcp::acceptor a(io->getIoService(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        gatewayEndpoint = a.local_endpoint();
    }
    auto client = make(false, FallbackConnectionContext::ROLE_CLIENT);
    EXPECT_EQ(boost::asio::error::connection_refused, connect(client));
    // Unlike a refused handshake, which ends in FB_CLOSED, a failed TCP connect leaves the
    // connection neither open nor closed.
    EXPECT_EQ("FB_CONNECTING", client->stateString());
    EXPECT_FALSE(client->isOpen());
    EXPECT_FALSE(client->isClosed());
}

TEST_F(FallbackTcpTest, ReceiveKeepsTheConnectionAliveWhenTheCallerLetsGo) {
    startGateway();
    auto client = make(false, FallbackConnectionContext::ROLE_CLIENT);
    auto device = make(false, FallbackConnectionContext::ROLE_SERVER);
    std::thread deviceSide([&] { EXPECT_FALSE(connect(device)); });
    ASSERT_FALSE(connect(client));
    deviceSide.join();
    std::vector<uint8_t> buffer(65536);
    test::Outcome<test::RecvResult> out;
    client->asyncRecvPacket(buffer.data(), 65536, [&](const boost::system::error_code& ec, uint32_t n) {
        out.set({ec, n});
    });
    // The manager holds the connection too, so it has to let go as well before the claim below can
    // be tested.
    manager->remove(client);
    client.reset();  // only the pending receive holds it now
    const auto p = packetOf(100, 7);
    EXPECT_FALSE(send(device, p));
    auto r = out.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->first);
    // The buffer has room for 65536 bytes, but the count reported is that of the one packet.
    EXPECT_EQ(100u, r->second);
}

}  // namespace
}  // namespace telvo
