// After a basestation handshake over real UDP on loopback, the client's packet framing talks to
// the simulated device's data phase with the keys the handshake agreed: the road the simulated
// device executable takes.

#include <gtest/gtest.h>

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/udp_handshake_client.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_handshake.h"
#include "unit/handshake/exchange.h"

namespace telvo {
namespace {

using peers::UdpEndpoint;

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// parse gives no result for bad arguments and puts the reason in error. Throwing carries that
// reason into the test output, where dereferencing the empty result would be undefined behaviour.
peers::DeviceOptions deviceOptions() {
    auto& w = test::HandshakeWorld::instance();
    std::string error;
    auto o = peers::DeviceOptions::parse(
        {"--cert=" + w.pki.deviceCert, "--key=" + w.pki.deviceKey, "--roots=" + w.pki.caCert}, error);
    if (!o) throw std::runtime_error(error);
    return *o;
}

// The device's handshake and data phase behind one UDP loop, as the executable runs them.
struct Device {
    Device() {
        // data is built in the constructor body, once the other members exist, because it takes
        // the handshake and its callback sends through loop. The receive lambda of loop
        // dereferences data, so loop must not be started before this line has run; the test calls
        // start only on a finished Device.
        data = std::make_unique<peers::DeviceDataPhase>(
            handshake, [this](const peers::Bytes& b, const UdpEndpoint& to) { loop.send(b, to); });
    }
    ~Device() {
        loop.stop();
        data.reset();  // its framings still send through the loop while they close
    }
    peers::DeviceHandshake handshake{deviceOptions()};
    std::unique_ptr<peers::DeviceDataPhase> data;
    // Port 0 lets the system pick a free port, which the test reads back with port(). The data
    // phase sees a datagram first, and only what it does not claim reaches the handshake. The
    // empty list means the loop itself has nothing to send back.
    peers::UdpPeerLoop loop{"127.0.0.1", 0, [this](const peers::Bytes& b, const UdpEndpoint& from) {
                                if (data->handle(b, from)) return std::vector<peers::Datagram>();
                                return handshake.handle(b, from);
                            }};
};

TEST(HandshakeDataPhase, TheDeviceAnswersRequestsWithTheAgreedKeysAndIgnoresOtherKeys) {
    auto& w = test::HandshakeWorld::instance();
    Device device;
    auto& data = device.data;
    auto& deviceLoop = device.loop;
    data->handlers().add(0, [](const peers::Bytes& request, uint16_t) {
        // The prefix tells a handled request from a reflected one: "a" has to come back as "ok:a".
        peers::Bytes answer{'o', 'k', ':'};
        answer.insert(answer.end(), request.begin(), request.end());
        return std::optional<peers::Bytes>(answer);
    });
    peers::BasestationRelay relay({{"device-1", loopback(deviceLoop.port())}});
    peers::UdpPeerLoop coLoop("127.0.0.1", 0,
                              [&](const peers::Bytes& b, const UdpEndpoint& from) { return relay.handle(b, from); });
    deviceLoop.start();
    coLoop.start();

    auto client = std::make_shared<FacadeContextCP_SP>(3003, 2, true);
    client->crypto_->localCertificate = w.user;
    ASSERT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP,
              peers::runUdpHandshake(*client, loopback(coLoop.port()), "device-1", *w.roots).state);
    ASSERT_TRUE(client->startDataPhase());

    // A framing with keys of its own first: the device takes nothing from it.
    {
        // Needed only for its version: the foreign helper shares version and TSI with the real one
        // and differs in its key material, 96 bytes of 0x42.
        auto strangerKeys = CryptoHelper::createStdHelper(client);
        auto other = CryptoContext::create();
        other->setDataMode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
        std::vector<uint8_t> material(96, 0x42);
        other->initUtelvoSharedKey(true, BufAccess(material.data(), 96));
        auto wrong = CryptoHelper::createHelper(other, client->tsi_, strangerKeys->version());
        auto tr = TransceiverUDP::create("wrong", true, loopback(deviceLoop.port()));
        auto framing = PacketFraming::create("wrong", true, wrong, tr, nullptr, nullptr);
        uint8_t bytes[64] = {'x'};
        unsigned received = 0;
        // No answer may come within the 400 ms limit, although the request is repeated at 100 ms
        // intervals.
        EXPECT_EQ(Framing::NONE_AVAIL, framing->sendRecv(bytes, sizeof(bytes), 1, received, 400, 100));
        framing->framingClose();
    }

    auto tr = TransceiverUDP::create("client", true, loopback(deviceLoop.port()));
    auto framing = PacketFraming::create("client", true, CryptoHelper::createStdHelper(client), tr, nullptr, nullptr);
    for (char c : std::string("abc")) {
        // The same array carries the one-byte request out and the answer back, so its full size is
        // passed along with the request length of 1.
        uint8_t bytes[64] = {static_cast<uint8_t>(c)};
        unsigned received = 0;
        ASSERT_EQ(Framing::OK, framing->sendRecv(bytes, sizeof(bytes), 1, received, 3000, 300)) << c;
        EXPECT_EQ(std::string("ok:") + c, std::string(reinterpret_cast<char*>(bytes), received));
    }
    // Two client framings have sent to the device, yet it holds one: the foreign keys left none
    // behind.
    ASSERT_EQ(1u, data->framings().size());
    EXPECT_FALSE(data->framings()[0]->clientRole());
    framing->framingClose();
    coLoop.stop();
}

}  // namespace
}  // namespace telvo
