// The client peer as an application: initialise, run and stop; its per-device keys and
// basestation pairs; the diagnostics service on the loopback address.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "app/clientpeer/client_peer.h"
#include "base/configuration.h"
#include "framework/automatalist.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

struct Config {
    test::TempDir dir;
    Config() {
        test::writeText(dir / "cfg/telvo_config.ini", "");
        Configuration::instance->readConfigFile(dir / "cfg", true, "");
    }
};

void configure() { static Config config; }

std::shared_ptr<ClientPeer> runningPeer(int port = 0) {
    configure();
    auto peer = ClientPeer::create("clientpeer-test", nullptr, nullptr, port);
    int reason = 0;
    EXPECT_TRUE(peer->initialise(reason)) << reason;
    EXPECT_TRUE(peer->run());
    return peer;
}

// One GET on 127.0.0.1; the status line and the body.
std::pair<std::string, std::string> get(uint16_t port, const std::string& path) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    std::array<char, 4096> chunk;
    for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
        response.append(chunk.data(), n);
        if (ec) break;
    }
    const auto lineEnd = response.find("\r\n");
    const auto bodyStart = response.find("\r\n\r\n");
    return {response.substr(0, lineEnd), bodyStart == std::string::npos ? "" : response.substr(bodyStart + 4)};
}

uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(ClientPeerApplication, InitialisesRunsAndStopsWithItsChannelsAndRootAutomata) {
    auto peer = runningPeer();
    ASSERT_TRUE(peer->rootAutomata());
    ASSERT_TRUE(peer->udpChannel());
    EXPECT_TRUE(peer->websocketNetworkChannel());
    EXPECT_TRUE(peer->automataList()->findAutomata(AutomataId(67, 0, 0)));
    EXPECT_TRUE(peer->automataList()->findAutomata(AutomataId('d', 1, 0)));
    EXPECT_EQ(0u, peer->diagnosticsPort());
    peer->stop(false);
    EXPECT_TRUE(peer->isStopped());
    // A connect on a stopped peer fails at once.
    auto data = std::make_shared<ClientPeerConnectData>(nullptr, std::make_shared<ConnectionHandle>());
    EXPECT_EQ(ConnectionData::FAILURE, peer->connectTo("127.0.0.1", data));
    EXPECT_EQ(Event::CONNECTION_ERROR, data->eventCode());
}

TEST(ClientPeerApplication, AUdpChannelThatCannotOpenFailsTheStartAndMakesNoWebsocketChannel) {
    configure();
    // The port is taken on every address the channel would bind.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket taken(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    auto peer = ClientPeer::create("clientpeer-noudp", nullptr, nullptr, 0);
    peer->setUdpPort(taken.local_endpoint().port());
    int reason = 0;
    EXPECT_FALSE(peer->initialise(reason));
    EXPECT_EQ(1000003, reason);
    EXPECT_FALSE(peer->websocketNetworkChannel());
}

TEST(ClientPeerApplication, KeepsOneKeyPerDeviceAndReplacesTheBasestationPairsWhole) {
    configure();
    auto peer = ClientPeer::create("clientpeer-keys", nullptr, nullptr, 0);
    EXPECT_FALSE(peer->getSharedKey("lamp-1"));
    std::array<uint8_t, 16> id1{}, key1{}, id2{}, key2{};
    id1.fill(1);
    key1.fill(2);
    id2.fill(3);
    key2.fill(4);
    peer->setSharedKey("lamp-1", id1.data(), key1.data());
    peer->setSharedKey("lamp-1", id2.data(), key2.data());
    peer->setSharedKey("lamp-2", id1.data(), key1.data());
    auto psk = peer->getSharedKey("lamp-1");
    ASSERT_TRUE(psk);
    EXPECT_EQ(id2, psk->keyId);
    EXPECT_EQ(key2, psk->key);
    EXPECT_EQ(id1, peer->getSharedKey("lamp-2")->keyId);
    EXPECT_FALSE(peer->getSharedKey("lamp-3"));

    peer->setBasestationAuth({{"token", "a"}, {"site", "b"}});
    peer->setBasestationAuth({{"token", "c"}});
    EXPECT_EQ((ClientPeer::auth_t{{"token", "c"}}), peer->basestationAuth());
}

TEST(ClientPeerDiagnostics, AnswersItsResourcesOnLoopback) {
    const uint16_t port = freePort();
    auto peer = runningPeer(port);
    ASSERT_EQ(port, peer->diagnosticsPort());
    EXPECT_EQ(std::make_pair(std::string("HTTP/1.1 200 OK"), std::string("null")), get(port, "/api/1/stats"));
    auto fallbacks = get(port, "/api/1/client/fallbacks");
    EXPECT_EQ("HTTP/1.1 200 OK", fallbacks.first);
    EXPECT_EQ("[]", fallbacks.second.substr(0, 2));
    auto automata = get(port, "/api/1/automatas");
    EXPECT_NE(std::string::npos, automata.second.find("\"aid\"")) << automata.second;
    EXPECT_EQ("HTTP/1.1 200 OK", get(port, "/api/1/threads").first);
    EXPECT_EQ("HTTP/1.1 200 OK", get(port, "/api/1/ioservices").first);
    EXPECT_EQ("HTTP/1.1 200 OK", get(port, "/api/1/cq").first);
    EXPECT_EQ("HTTP/1.1 404 Not Found", get(port, "/api/1/nothing").first);
    peer.reset();
    // The service ends with its peer.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec);
}

TEST(ClientPeerDiagnostics, APortInUseLeavesThePeerWithoutTheService) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = taken.local_endpoint().port();
    std::shared_ptr<ClientPeer> peer;
    ASSERT_NO_THROW(peer = runningPeer(port));
    ASSERT_TRUE(peer);
    EXPECT_EQ(0u, peer->diagnosticsPort());
    EXPECT_TRUE(peer->rootAutomata());
}

}  // namespace
}  // namespace telvo
