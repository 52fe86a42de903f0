// telvo_sim_gateway [--port N] [--cert FILE --key FILE]: a relay gateway on 127.0.0.1 until
// standard input closes. Prints "listening <port>" once ready.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "crypto/certificate.h"
#include "peers/gateway/sim_gateway.h"

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string cert, key;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
        else if (std::strcmp(argv[i], "--key") == 0) key = argv[i + 1];
        else {
            std::cerr << "unknown option " << argv[i] << "\n";
            return 2;
        }
    }
    telvo::peers::SimGateway::Options options;
    if (!cert.empty()) {
        options.certificate = telvo::Certificate::createFromFileWithKey(cert, key, "", true);
        if (!options.certificate) {
            std::cerr << "cannot read " << cert << "\n";
            return 1;
        }
    }
    telvo::peers::SimGateway gateway(options);
    const auto bound = gateway.start(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    std::cout << "listening " << bound.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    gateway.stop();
    return 0;
}
