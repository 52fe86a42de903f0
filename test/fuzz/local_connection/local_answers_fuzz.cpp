// Arbitrary bytes as a device's answer on the local network. The first byte picks the reader:
// even, a discovery answer; odd, a local connect answer read as each connection reads it.
// Nothing may crash or read past the end.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include <boost/asio/ip/udp.hpp>

#include "comm/local_connection/discovery_utility.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace telvo;
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    const std::size_t n = size - 1;
    if ((data[0] & 1) == 0) {
        const boost::asio::ip::udp::endpoint source(boost::asio::ip::make_address("127.0.0.1"), 5570);
        auto peer = DiscoveryUtility::parseAnswer(body, n, source, source.address(), "*");
        if (peer) {
            std::ostringstream out;
            out << peer->deviceId << peer->endpoint << peer->info;
        }
        return 0;
    }
    if (n > 0xFFFF) return 0;
    auto packet = Packet::create(BufAccess(body, static_cast<unsigned>(n)));
    typedef LCPacketUtil LC;
    if (LC::verifyUConnectResponse(packet) || LC::verifyUVerifyPskResponse(packet)) {
        LC::getNotification(packet);
        LC::getNotificationTSI(packet);
        if (auto c = LC::getCapability(packet)) LC::verifyCapabilities(*c);
    }
    auto keyed = Packet::create(BufAccess(body, static_cast<unsigned>(n)));
    static const boost::shared_ptr<CryptoContext> context = [] {
        auto c = CryptoContext::create();
        c->initUtelvoSharedKey(true, "device", std::array<uint8_t, 16>{});
        return c;
    }();
    auto verify = Packet::create(BufAccess(body, static_cast<unsigned>(n)));
    if (LC::verifyUVerifyPskResponse(verify, context, TSI(0x77, 0x5150, 0))) LC::getNotification(verify);
    LC::verifyUConnectPskResponse(keyed, context);
    LC::getResponderNonce(keyed);
    LC::getEncryptedResponderRandom(keyed);
    LC::getEncryptedInitiatorNonce(keyed);
    return 0;
}
