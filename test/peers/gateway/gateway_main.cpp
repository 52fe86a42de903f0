// telvo_sim_gateway [--address A] [--port N] [--cert FILE --key FILE] [--websocket]: a relay
// gateway on A (127.0.0.1 unless given) until standard input closes. Prints "listening <port>" once ready, and with
// --websocket "websocket <port>" after it.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/configuration.h"
#include "crypto/certificate.h"
#include "peers/gateway/sim_gateway.h"

// Returns 2 for bad arguments, 1 for an unreadable certificate and 0 once input has ended.
int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string address = "127.0.0.1";
    std::string cert, key;
    bool websocket = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--websocket") == 0) {
            websocket = true;
            // The loop steps by two for option and value, but this flag has no value. Found at i =
            // 1, it sets i to 0 and the next round starts at 2.
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << argv[i] << "\n";
            return 2;
        }
        // A --port value that is not a number becomes 0 through atoi, which asks for any free
        // port.
        if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
        else if (std::strcmp(argv[i], "--key") == 0) key = argv[i + 1];
        else {
            std::cerr << "unknown option " << argv[i] << "\n";
            return 2;
        }
    }
    // The endpoints read their settings: an empty configuration gives the defaults.
    const auto dir = std::filesystem::temp_directory_path() / ("sim_gateway_" + std::to_string(::getpid()));
    // The process id in the name keeps gateways running side by side out of each other's
    // directory, which is needed only until the settings are read.
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "telvo_config.ini").close();
    telvo::Configuration::instance->readConfigFile(dir.string(), true, "");
    std::filesystem::remove_all(dir);

    telvo::peers::SimGateway::Options options;
    options.websocket = websocket;
    // A --key given without --cert has no effect.
    if (!cert.empty()) {
        options.certificate = telvo::Certificate::createFromFileWithKey(cert, key, "", true);
        if (!options.certificate) {
            std::cerr << "cannot read " << cert << "\n";
            return 1;
        }
    }
    // The error code form does not throw. Only literal addresses parse, so a name such as
    // localhost ends with code 2.
    boost::system::error_code bad;
    const auto listenOn = boost::asio::ip::make_address(address, bad);
    if (bad) {
        std::cerr << "not an address: " << address << "\n";
        return 2;
    }
    telvo::peers::SimGateway gateway(options);
    const auto bound = gateway.start(
        boost::asio::ip::tcp::endpoint(listenOn, port));
    // Prints the bound port, not the requested one, and endl flushes it at once for a reader on a
    // pipe.
    std::cout << "listening " << bound.port() << std::endl;
    // Shows 0 if the WebSocket server did not start.
    if (websocket) std::cout << "websocket " << gateway.websocketPort() << std::endl;
    std::string line;
    // Lines are read and dropped; this only holds main while the gateway works on its own thread.
    while (std::getline(std::cin, line)) {
    }
    gateway.stop();
    return 0;
}
