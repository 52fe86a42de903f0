// Connects that can only reach the device through the relay gateway, on loopback: the simulated
// basestation relays the handshake, the simulated device connects to the simulated gateway after
// its handshake, the gateway pairs it with the client's relay connection, and a device request
// crosses the relay end to end. The device id 127.0.0.1 resolves to the basestation, whose port
// is the configured controller port; local discovery and the WebSocket handshake are off.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/clientpeer/client_peer.h"
#include "app/common/connection/connection_data.h"
#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_rpc.h"
#include "peers/device/sim_device.h"
#include "peers/gateway/sim_gateway.h"
#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "unit/config/test_dirs.h"
#include "unit/rpc/framing_link.h"
#include "unit/runtime/wait_for.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using peers::Bytes;
using peers::Datagram;
using peers::UdpEndpoint;

constexpr const char* kDeviceId = "127.0.0.1";
const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status.json\"><request><parameter name=\"id\" type=\"uint16\"/></request>"
    "<response><parameter name=\"id\" type=\"uint16\"/></response></query>"
    "</utelvo_queries>";

// The process's files: its configuration and the test CA with the device's and the user's
// certificates, made on first use.
test::TempDir& files() {
    static test::TempDir dir;
    return dir;
}
const test::HandshakePki& pki() {
    static const test::HandshakePki made{files().path(), kDeviceId};
    return made;
}

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// How the device can be reached besides the relay.
enum class Udp {
    NONE,         // the device offers no UDP: the relay is the only path from the start
    UNREACHABLE,  // it offers UDP at an address that never answers: the rendezvous times out
};

// The gateway's addresses the device names in its handshake answer.
enum class Gateways { TCP, WEBSOCKET, BOTH };

struct RelayCase {
    const char* name;
    Udp udp;
    Gateways gateways;
    bool clear;       // the device announces the unencrypted gateway handshake (capability 10)
    ConnectionData::connect_t connectResult;
    int framingType;  // 1 relay after GW_CONN, 6 relay after GW_CONN_U
    unsigned deviceConnections;  // relay connections the device opens
};

// The basestation, the gateway and the device of one case, all on loopback.
struct RelayPeers {
    explicit RelayPeers(const RelayCase& c) {
        const auto& w = pki();
        peers::SimGateway::Options gatewayOptions;
        // The client seals its GW_CONN to the device's certificate: this gateway acts for the device.
        gatewayOptions.certificate = Certificate::createFromFileWithKey(w.deviceCert, w.deviceKey, "", true);
        gatewayOptions.websocket = true;
        gateway = std::make_unique<peers::SimGateway>(gatewayOptions);
        const auto gatewayEndpoint = gateway->start({boost::asio::ip::make_address("127.0.0.1"), 0});
        std::vector<std::string> args{"--cert=" + w.deviceCert, "--key=" + w.deviceKey, "--roots=" + w.caCert};
        if (c.gateways != Gateways::TCP) {
            args.push_back("--websocket-gateway=ws://127.0.0.1:" + std::to_string(gateway->websocketPort()) + "/relay");
        }
        if (c.gateways != Gateways::WEBSOCKET) args.push_back("--gateway=127.0.0.1:" + std::to_string(gatewayEndpoint.port()));
        if (c.clear) args.push_back("--clear-relay");
        if (c.udp == Udp::NONE) args.push_back("--udp=0");
        silent = std::make_unique<peers::UdpPeerLoop>("127.0.0.1", 0, [](const Bytes&, const UdpEndpoint&) {
            return std::vector<Datagram>();
        });
        if (c.udp == Udp::UNREACHABLE) {
            const std::string nowhere = "127.0.0.1:" + std::to_string(silent->port());
            args.push_back("--ipx-private=" + nowhere);
            args.push_back("--ipx-global=" + nowhere);
        }
        std::string error;
        auto options = peers::DeviceOptions::parse(args, error);
        if (!options) throw std::runtime_error(error);
        device = std::make_unique<peers::SimDevice>(*options);
        rpc = peers::DeviceRpc::parse(kQueries, "status.json echo\n", error);
        if (!rpc) throw std::runtime_error(error);
        device->data().handlers().add(0, peers::DeviceRpc::handler(rpc));
        relay = std::make_unique<peers::BasestationRelay>(
            peers::BasestationRelay::devices_t{{kDeviceId, loopback(device->port())}});
        basestation = std::make_unique<peers::UdpPeerLoop>(
            "127.0.0.1", 0, [this](const Bytes& b, const UdpEndpoint& from) { return relay->handle(b, from); });
        silent->start();
        device->start();
        basestation->start();
    }
    ~RelayPeers() {
        basestation->stop();
        silent->stop();
        device.reset();
        gateway->stop();
    }

    std::unique_ptr<peers::SimGateway> gateway;
    std::unique_ptr<peers::UdpPeerLoop> silent;
    std::unique_ptr<peers::SimDevice> device;
    std::shared_ptr<peers::DeviceRpc> rpc;
    std::unique_ptr<peers::BasestationRelay> relay;
    std::unique_ptr<peers::UdpPeerLoop> basestation;
};

void configure(uint16_t basestationPort) {
    test::writeText(files() / "cfg/telvo_config.ini",
                    "controllerUDPPorts=" + std::to_string(basestationPort) +
                        "\ndisableLocalDiscovery=true\ndisableWebsocketHandshake=true\nstunServerDNS=127.0.0.1\n"
                        "maxConnectTimeCP=20000\nrendezvousTimeout=500\n");
    ASSERT_TRUE(Configuration::instance->readConfigFile(files() / "cfg", true, ""));
}

std::shared_ptr<ClientPeer> runningPeer() {
    const auto& w = pki();
    // Literals only: the connect's NAT64 lookup stays off the system resolver.
    auto peer = ClientPeer::create("clientpeer-relay", nullptr, boost::make_shared<test::LiteralResolver>(), 0);
    peer->rootStore().insert(Certificate::createFromFile(w.caCert, true));
    EXPECT_TRUE(peer->setCertificate(Certificate::createFromFileWithKey(w.userCert, w.userKey, "", true)));
    int reason = 0;
    EXPECT_TRUE(peer->initialise(reason)) << reason;
    EXPECT_TRUE(peer->run());
    return peer;
}

class RelayOnly : public ::testing::TestWithParam<RelayCase> {
protected:
    // The peers read settings as they start: a configuration without a basestation port first.
    void SetUp() override { configure(0); }
    void TearDown() override { TelvoIoServiceSingleton::cleanup(); }
};

TEST_P(RelayOnly, ADeviceRequestCrossesTheRelay) {
    const auto& c = GetParam();
    RelayPeers peers(c);
    configure(peers.basestation->port());
    auto peer = runningPeer();

    // Device requests over the framing each connect's record makes, as a session's would.
    ConnectionData::connect_t connectResult = ConnectionData::FAILURE;
    std::shared_ptr<PacketFraming> framing;
    auto cache = std::make_shared<UTelvoConnectionManager>();
    RpcSessionAccess access;
    access.connections = [cache] { return cache; };
    access.connect = [&](const std::string& host, std::shared_ptr<UTelvoLink>& link, int& error) {
        auto data = std::make_shared<ClientPeerConnectData>(nullptr, std::make_shared<ConnectionHandle>());
        connectResult = peer->connectTo(host, data);
        framing = connectResult == ConnectionData::FAILURE
                      ? nullptr
                      : std::dynamic_pointer_cast<PacketFraming>(data->createFraming("relay-test"));
        if (!framing) {
            error = data->eventCode() > 0 ? data->eventCode() : 1;
            return false;
        }
        link = std::make_shared<test::FramingLink>(framing);
        return true;
    };
    RpcManager rpc(access);
    std::string message;
    ASSERT_TRUE(rpc.setDefaultInterface(kQueries, message)) << message;

    const auto started = Clock::now();
    std::string json;
    int error = 0;
    const bool ok = rpc.invoke(std::string("telvo://") + kDeviceId + "/status.json?id=4711", json, error, message);
    const auto took = Clock::now() - started;
    EXPECT_TRUE(ok) << error << " " << message;
    EXPECT_NE(std::string::npos, json.find("4711")) << json;
    EXPECT_EQ(c.connectResult, connectResult);
    ASSERT_TRUE(framing);
    // The framing settled on the relay, and the session reports what it carries.
    EXPECT_EQ(c.framingType, framing->framingType());
    auto wrapper = cache->getConnection(kDeviceId);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(ConnectionType::TCP, wrapper->connectionType());
    // The gateway paired the device's relay connections with the client's, and packets crossed
    // both ways (the request, its answer, the framings' UDT_OK). A client that opened the relay
    // over both transports may have let the second go before the gateway paired it.
    EXPECT_EQ(c.deviceConnections, peers.device->relay().opened());
    EXPECT_GE(peers.gateway->pairs(), 1u);
    EXPECT_LE(peers.gateway->pairs(), c.deviceConnections);
    // The gateway counts a packet once its send completed, which may be after the answer is read.
    EXPECT_TRUE(telvo_test::waitFor([&] { return peers.gateway->forwarded() >= 4u; })) << peers.gateway->forwarded();
    EXPECT_TRUE(peers.gateway->errors().empty());
    // Nothing waits on a fixed time: the relay path alone takes a few handshakes, the unreachable
    // UDP path its rendezvous time-out (500 ms) and the NAT analysis's limit on top.
    EXPECT_LT(took, std::chrono::seconds(8));
    cache->clear();
    framing.reset();
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RelayOnly,
    ::testing::Values(
        RelayCase{"no_udp_tcp_gateway", Udp::NONE, Gateways::TCP, false, ConnectionData::TCP, 1, 1},
        RelayCase{"no_udp_tcp_gateway_clear_handshake", Udp::NONE, Gateways::TCP, true, ConnectionData::TCP, 6, 1},
        RelayCase{"no_udp_websocket_gateway", Udp::NONE, Gateways::WEBSOCKET, true, ConnectionData::TCP, 6, 1},
        // The client opens the relay over both and keeps the first; the device waits on both.
        RelayCase{"no_udp_both_gateways", Udp::NONE, Gateways::BOTH, true, ConnectionData::TCP, 6, 2},
        // Without capability 10 the client relays over TCP only, and so does the device.
        RelayCase{"no_udp_both_gateways_sealed_handshake", Udp::NONE, Gateways::BOTH, false, ConnectionData::TCP, 1, 1},
        // The connect offers the punched UDP path; the framing falls back to the relay.
        RelayCase{"udp_unreachable_tcp_gateway", Udp::UNREACHABLE, Gateways::TCP, false, ConnectionData::UDP, 1, 1}),
    [](const ::testing::TestParamInfo<RelayCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace telvo
