// The local side of the simulated device as a program, for the example, the namespace tests
// and by hand:
//   sim_local_device <id> [--bind ADDRESS] [--port N] [--psk KEYID-HEX KEY-HEX]
//                    [--answer-as ID]... [--answer-empty] [--queries XML --answers FILE] [--tunnels]
// Announces unencrypted local connects, and pre-shared-key connects when a key is given. With
// --queries/--answers it serves the data phase after its connects with the scripted RPC answers
// of the simulated device (device_rpc.h). With --tunnels its connections serve tunnels (the
// device's tunnel service: it connects by TCP to the host and port a new stream names). With
// --answer-as / --answer-empty it answers every discovery request with those ids instead (a host
// that answers in another device's place). Prints "listening <endpoint>" once ready; ends on
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "peers/device/device_streams.h"
#include "peers/device/device_rpc.h"
#include "peers/local_device/local_data_phase.h"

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

int usage() {
    std::cerr << "usage: sim_local_device <id> [--bind ADDRESS] [--port N] [--psk KEYID-HEX KEY-HEX] "
                 "[--answer-as ID]... [--answer-empty] [--queries XML --answers FILE] [--tunnels]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    telvo::sim::LocalDeviceOptions options;
    options.id = argv[1];
    options.items[telvo::MicroInfo::LOCAL_CONNECTION] = "1";
    std::string queries;
    std::string answers;
    bool tunnels = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bind" && i + 1 < argc) {
            boost::system::error_code ec;
            options.bindAddress = boost::asio::ip::make_address(argv[++i], ec);
            if (ec) return usage();
        } else if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--psk" && i + 2 < argc) {
            telvo::LocalConnectionPsk psk;
            if (!hex16(argv[i + 1], psk.keyId) || !hex16(argv[i + 2], psk.key)) return usage();
            i += 2;
            options.psk = psk;
            options.items[telvo::MicroInfo::LOCAL_CONNECTION_PSK] = "1";
        } else if (arg == "--answer-as" && i + 1 < argc) {
            telvo::sim::DiscoveryAnswer answer;
            answer.id = argv[++i];
            answer.items = {{telvo::MicroInfo::LOCAL_CONNECTION, "1"}};
            options.discoveryAnswers.push_back(answer);
        } else if (arg == "--queries" && i + 1 < argc) {
            queries = argv[++i];
        } else if (arg == "--answers" && i + 1 < argc) {
            answers = argv[++i];
        } else if (arg == "--tunnels") {
            tunnels = true;
        } else if (arg == "--answer-empty") {
            telvo::sim::DiscoveryAnswer answer;
            answer.idTerminated = false;
            options.discoveryAnswers.push_back(answer);
        } else {
            return usage();
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (queries.empty() != answers.empty()) return usage();
    // Built-in defaults only: the peer reads no configuration file (its data phase reads values).
    telvo::Configuration::instance->readConfigFile("/nonexistent", true, "");
    std::shared_ptr<const telvo::peers::DeviceRpc> rpc;
    if (!queries.empty()) {
        std::string error;
        rpc = telvo::peers::DeviceRpc::load(queries, answers, error);
        if (!rpc) {
            std::cerr << "sim_local_device: " << error << std::endl;
            return 2;
        }
    }
    // Declared before the device, whose threads use them until it is gone.
    std::mutex servedMutex;
    std::vector<std::shared_ptr<telvo::device::DeviceStreams>> served;
    telvo::sim::LocalDataDevice device(options);
    if (rpc) device.handlers().add(0, telvo::peers::DeviceRpc::handler(rpc));
    if (tunnels) {
        telvo::FramingStreamManagerImpl::install();
        telvo::device::StreamServiceOptions service;
        service.config = telvo::device::defaultStreamConfig();
        service.service = telvo::device::StreamService::tunnel;
        device.dataPhase().onFraming([&, service](const std::shared_ptr<telvo::PacketFraming>& framing) {
            auto streams = telvo::device::DeviceStreams::serve(framing, service);
            std::lock_guard<std::mutex> lock(servedMutex);
            if (streams) served.push_back(streams);
        });
    }
    std::cout << "listening " << device.device().endpoint() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}
