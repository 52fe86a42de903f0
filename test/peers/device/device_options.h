#pragma once

// What the simulated device is told on its command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvo::peers {

struct DeviceOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string cert, key, roots;     // PEM files: own certificate and key, the CA clients must chain to
    uint16_t cryptoCode = 8970;       // first code of the announced capability list
    bool clear = false;               // announce -Cr (accept a data phase without encryption)
    bool oaep = true;                 // offer OAEP for the key seed
    uint32_t group = 1;
    bool udp = true;
    std::string stun;                 // host:port
    std::string gateway;              // ipv4:port of the TCP fallback gateway
    std::string websocketGateway;     // URL
    bool clearRelay = false;          // announce capability 10: clients may relay with GW_CONN_U and over WebSocket
    std::string ipxPrivate, ipxGlobal;  // ipv4:port each
    uint32_t refuse = 0;              // an access failure to answer every client with
    std::string queries, answers;     // RPC: query definition file and scripted answers (device_rpc.h)
    // What the device announces in its handshake answer: its version text and the location of its
    // HTML device driver (both left out when empty).
    std::string announceVersion, announceUrl;
    // A directory whose files the device serves over HTTP (its driver bundle as "html_dd"), on
    // htmlDdPort of the device's address (0: any free port).
    std::string htmlDd;
    uint16_t htmlDdPort = 80;

    // --name=value arguments; an error text for anything it does not understand.
    static std::optional<DeviceOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    static const char* usage();
};

}  // namespace telvo::peers
