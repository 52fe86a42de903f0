// The simulated basestation: binds loopback, prints "basestation port <n>" (followed by
// " websocket <n>" when it also takes handshakes over WebSocket), relays handshakes between
// clients and the devices of its map until killed; with --probe-port also greets TCP
// connections on that port ("probe port <n>"), as the reachability service does.

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/basestation/basestation_websocket.h"
#include "peers/basestation/probe_service.h"
#include "peers/common/udp_peer_loop.h"

int main(int argc, char** argv) {
    using namespace telvo::peers;
    std::string address = "127.0.0.1";
    std::vector<uint16_t> ports;
    int probePort = -1;  // no reachability service unless asked for
    int wsPort = -1;
    bool stdinEnds = false;
    auto wsFault = BasestationWebsocket::Fault::none;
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
            } else if (a.rfind("--ws-port=", 0) == 0) {
                wsPort = static_cast<int>(std::stoul(a.substr(10)));
                if (wsPort > 65535) throw std::runtime_error("no such port: " + a);
            } else if (a == "--stdin-ends") {
                stdinEnds = true;
            } else if (a.rfind("--ws-fault=", 0) == 0) {
                wsFault = BasestationWebsocket::faultOf(a.substr(11));
            } else if (a.rfind("--device=", 0) == 0) {
                devices = BasestationRelay::parseDevice(a.substr(9), devices);
            } else if (a.rfind("--devices=", 0) == 0) {
                devices = BasestationRelay::readDeviceFile(a.substr(10), devices);
            } else {
                std::cerr << "usage: telvo_sim_basestation [--address=127.0.0.1] [--port=0]... [--ws-port=0]"
                             " [--ws-fault=none|oversize|close] [--stdin-ends] [--device=id=ipv4:port]... [--devices=map.json]"
                             " [--probe-port=n]\n";
                return 2;
            }
        }
        telvo::Configuration::instance->readConfigFile("/nonexistent", true, "");
        BasestationRelay relay(devices);
        if (ports.empty()) ports.push_back(0);
        UdpPeerLoop loop(address, ports, [&](const Bytes& b, const UdpEndpoint& from) { return relay.handle(b, from); });
        std::unique_ptr<BasestationWebsocket> websocket;
        if (wsPort >= 0)
            websocket = std::make_unique<BasestationWebsocket>(relay, loop, address, static_cast<uint16_t>(wsPort), wsFault);
        std::cout << "basestation port";
        for (uint16_t p : loop.ports()) std::cout << " " << p;
        if (websocket) std::cout << " websocket " << websocket->port();
        std::cout << std::endl;
        std::unique_ptr<ProbeService> probe;
        if (probePort >= 0) {
            probe = std::make_unique<ProbeService>(address, static_cast<uint16_t>(probePort));
            std::cout << "probe port " << probe->port() << std::endl;
        }
        // A parent that holds our standard input ends us by closing it. The watcher is joined
        // before the loop goes away: it is the one that stops the loop.
        std::thread stdinWatch;
        if (stdinEnds) {
            stdinWatch = std::thread([&loop] {
                std::string ignored;
                while (std::getline(std::cin, ignored)) {
                }
                loop.stop();
            });
        }
        struct JoinWatch {
            std::thread& thread;
            ~JoinWatch() {
                if (!thread.joinable()) return;
                // Leaving on an error: standard input may stay open, nothing to wait for.
                if (std::uncaught_exceptions() > 0) {
                    thread.detach();
                } else {
                    thread.join();
                }
            }
        } joinWatch{stdinWatch};
        loop.run();
    } catch (const std::exception& e) {
        std::cerr << "telvo_sim_basestation: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
