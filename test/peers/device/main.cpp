// The simulated device: binds loopback, prints "device port <n>", answers handshakes until killed.

#include <iostream>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_handshake.h"

int main(int argc, char** argv) {
    using namespace telvo::peers;
    std::string error;
    auto options = DeviceOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << error << "\n" << DeviceOptions::usage();
        return 2;
    }
    try {
        // Built-in defaults only: the peer reads no configuration file.
        telvo::Configuration::instance->readConfigFile("/nonexistent", true, "");
        DeviceHandshake handshake(*options);
        UdpPeerLoop loop(options->address, options->port,
                         [&](const Bytes& b, const UdpEndpoint& from) { return handshake.handle(b, from); });
        std::cout << "device port " << loop.port() << std::endl;
        loop.run();
    } catch (const std::exception& e) {
        std::cerr << "telvo_sim_device: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
