// The local side of the simulated device on loopback, for the example and by hand:
//   sim_local_device <id> [port] [psk-key-id-hex32 psk-key-hex32]
// Announces unencrypted local connects, and pre-shared-key connects when a key is given.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "peers/local_device/sim_local_device.h"

namespace {

bool hex16(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        char* end = nullptr;
        const std::string byte = text.substr(2 * i, 2);
        out[i] = static_cast<uint8_t>(std::strtoul(byte.c_str(), &end, 16));
        if (end != byte.c_str() + 2) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: sim_local_device <id> [port] [key-id-hex key-hex]\n";
        return 2;
    }
    telvo::sim::LocalDeviceOptions options;
    options.id = argv[1];
    if (argc > 2) options.port = static_cast<uint16_t>(std::atoi(argv[2]));
    options.items[telvo::MicroInfo::LOCAL_CONNECTION] = "1";
    if (argc > 4) {
        telvo::LocalConnectionPsk psk;
        if (!hex16(argv[3], psk.keyId) || !hex16(argv[4], psk.key)) {
            std::cerr << "key id and key are 32 hex digits each\n";
            return 2;
        }
        options.psk = psk;
        options.items[telvo::MicroInfo::LOCAL_CONNECTION_PSK] = "1";
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    telvo::sim::LocalDevice device(options);
    std::cout << "listening " << device.endpoint() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}
