// The simulated basestation: binds loopback, prints "basestation port <n>", relays handshakes
// between clients and the devices of its map until killed; with --probe-port also greets TCP
// connections on that port ("probe port <n>"), as the reachability service does.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/basestation/probe_service.h"
#include "peers/common/udp_peer_loop.h"

int main(int argc, char** argv) {
    using namespace telvo::peers;
    std::string address = "127.0.0.1";
    std::vector<uint16_t> ports;
    int probePort = -1;  // no reachability service unless asked for
    BasestationRelay::devices_t devices;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--address=", 0) == 0) {
                address = a.substr(10);
            } else if (a.rfind("--port=", 0) == 0) {
                ports.push_back(static_cast<uint16_t>(std::stoul(a.substr(7))));
            } else if (a.rfind("--probe-port=", 0) == 0) {
                probePort = static_cast<int>(std::stoul(a.substr(13)) & 0xFFFF);
            } else if (a.rfind("--device=", 0) == 0) {
                devices = BasestationRelay::parseDevice(a.substr(9), devices);
            } else if (a.rfind("--devices=", 0) == 0) {
                devices = BasestationRelay::readDeviceFile(a.substr(10), devices);
            } else {
                std::cerr << "usage: telvo_sim_basestation [--address=127.0.0.1] [--port=0]... [--device=id=ipv4:port]..."
                             " [--devices=map.json] [--probe-port=n]\n";
                return 2;
            }
        }
        telvo::Configuration::instance->readConfigFile("/nonexistent", true, "");
        BasestationRelay relay(devices);
        if (ports.empty()) ports.push_back(0);
        UdpPeerLoop loop(address, ports, [&](const Bytes& b, const UdpEndpoint& from) { return relay.handle(b, from); });
        std::cout << "basestation port";
        for (uint16_t p : loop.ports()) std::cout << " " << p;
        std::cout << std::endl;
        std::unique_ptr<ProbeService> probe;
        if (probePort >= 0) {
            probe = std::make_unique<ProbeService>(address, static_cast<uint16_t>(probePort));
            std::cout << "probe port " << probe->port() << std::endl;
        }
        loop.run();
    } catch (const std::exception& e) {
        std::cerr << "telvo_sim_basestation: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
