// Sessions with the library's own client peer (no factory registered): login starts it, the
// pre-shared keys and basestation pairs of the C interface reach it, closing stops it; and the
// network probe uses the library's reachability probe against a loopback service.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_facade.h"
#include "app/client/impl/session/client_peer_adapter.h"
#include "app/client/impl/session/session_interface.h"
#include "app/clientpeer/client_peer.h"
#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "telvo_client_api.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/runtime/wait_for.h"

namespace telvo::test {
namespace {

const char kUser[] = "ann@example.org";
const char kPassword[] = "ann-secret";

// The library must run before a profile can be made, so start-up comes first. Every test gets a
// new fixture object and with it a home directory of its own, which is destroyed only after
// TearDown has shut the library down.
class RealPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TELVO_OK, telvoStartup(home_.path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile(kUser, kPassword));
    }
    void TearDown() override { EXPECT_EQ(TELVO_OK, telvoShutdown()); }

    // The client peer behind a handle, reached through the facade.
    static std::shared_ptr<ClientPeer> clientPeerOf(telvo_opaque_handle* handle) {
        // Null for a handle that is no longer active, and also when the session's peer is not a
        // ClientPeerSessionAdapter, as the cast then yields null. The returned reference keeps the
        // peer alive beyond the session, so a test can still question it after closing.
        auto facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
        std::shared_ptr<SessionInterface> session;
        if (facade->getActiveSession(handle, session) != TELVO_OK) return nullptr;
        auto adapter = std::dynamic_pointer_cast<ClientPeerSessionAdapter>(session->getClientPeer());
        return adapter ? adapter->clientPeer() : nullptr;
    }

    TempDir home_;
};

TEST_F(RealPeer, LoginRunsTheClientPeerAndItTakesKeysAndPairs) {
    telvo_opaque_handle* handle = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&handle, kUser, kPassword));
    std::shared_ptr<ClientPeer> peer = clientPeerOf(handle);
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->isInitialised());
    EXPECT_FALSE(peer->isStopped());
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(0u, peer->getName().rfind("clientpeer-", 0));
    EXPECT_EQ(0, peer->diagnosticsPort()) << "no diagnostics service unless configured";

    // Both values contain zero bytes and the id even starts with one: a copy that stopped at a
    // terminator would take nothing of it.
    const char keyId[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
    const char key[16] = {'\x80', 0, 0, 0, 'k', 'e', 'y', 0, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(TELVO_OK, telvoSetLocalConnectionPsk(handle, "device-1", keyId, key));
    auto psk = peer->getSharedKey("device-1");
    ASSERT_TRUE(psk.has_value());
    EXPECT_EQ(0, std::memcmp(keyId, psk->keyId.data(), 16));
    EXPECT_EQ(0, std::memcmp(key, psk->key.data(), 16));
    EXPECT_FALSE(peer->getSharedKey("device-2").has_value());

    ASSERT_EQ(TELVO_OK, telvoSetBasestationAuthJson(handle, R"({"user":"ann","n":3})"));
    // The number 3 arrives as the text "3". The outer parentheses keep the macro from splitting
    // its arguments at the commas inside the braces.
    EXPECT_EQ((ClientPeer::auth_t{{"n", "3"}, {"user", "ann"}}), peer->basestationAuth());
    EXPECT_EQ(TELVO_FAILED, telvoSetBasestationAuthJson(handle, R"({"user":["x"]})"));
    EXPECT_EQ((ClientPeer::auth_t{{"n", "3"}, {"user", "ann"}}), peer->basestationAuth());
    ASSERT_EQ(TELVO_OK, telvoSetBasestationAuthJson(handle, nullptr));
    EXPECT_TRUE(peer->basestationAuth().empty());

    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
    // Polled, because the stop may complete after the close has returned.
    EXPECT_TRUE(telvo_test::waitFor([&] { return peer->isStopped(); }));
}

TEST_F(RealPeer, ProbeNetworkReachesALoopbackService) {
    // A service that greets every TCP connection, as the probe service does.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so a probe that
    // connects before the thread reaches accept waits in the backlog.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Serves a single connection and ends, which lets the join below return.
    std::thread server([&] {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (!ec) boost::asio::write(socket, boost::asio::buffer("hello\n", 6), ec);
    });
    // Stays set for both probes: the second one asks the same port after the acceptor is closed.
    Configuration::instance->impl().item(ck_probeServicePort).setFromString(
        std::to_string(acceptor.local_endpoint().port()));
    EXPECT_EQ(TELVO_OK, telvoProbeNetwork(5000, "127.0.0.1"));
    server.join();
    acceptor.close();
    // Nothing listens there any more.
    EXPECT_EQ(TELVO_NO_NETWORK, telvoProbeNetwork(2000, "127.0.0.1"));
}

}  // namespace
}  // namespace telvo::test
