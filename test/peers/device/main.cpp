// The simulated device: binds loopback, prints "device port <n>", answers handshakes until killed;
// after each handshake it connects to the relay gateway its answer named.

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "peers/device/device_html_dd.h"
#include "peers/device/device_rpc.h"
#include "peers/device/device_streams.h"
#include "peers/device/sim_device.h"

int main(int argc, char** argv) {
    using namespace telvo::peers;
    std::string error;
    // --streams=echo|sink|source:<N>|refuse|tunnel: the service of the streams clients open in the data phase.
    std::vector<std::string> arguments;
    std::optional<telvo::device::StreamServiceOptions> streamService;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--streams=", 0) != 0) {
            arguments.push_back(a);
            continue;
        }
        telvo::device::StreamServiceOptions s;
        s.config = telvo::device::defaultStreamConfig();
        if (!telvo::device::parseStreamService(a.substr(10), s)) {
            std::cerr << "bad value in " << a << "\n" << DeviceOptions::usage() << "  [--streams=echo|sink|source:N|refuse|tunnel]\n";
            return 2;
        }
        streamService = s;
    }
    auto options = DeviceOptions::parse(arguments, error);
    if (!options) {
        std::cerr << error << "\n" << DeviceOptions::usage() << "  [--streams=echo|sink|source:N|refuse|tunnel]\n";
        return 2;
    }
    try {
        // Built-in defaults only: the peer reads no configuration file.
        telvo::Configuration::instance->readConfigFile("/nonexistent", true, "");
        std::shared_ptr<const DeviceRpc> rpc;
        if (!options->queries.empty()) {
            rpc = DeviceRpc::load(options->queries, options->answers, error);
            if (!rpc) {
                std::cerr << "telvo_sim_device: " << error << std::endl;
                return 2;
            }
        }
        // Declared before the device, whose threads use them until it is gone.
        std::mutex servedMutex;
        std::vector<std::shared_ptr<telvo::device::DeviceStreams>> served;
        // Served by the library's io threads, as a device built on the library would be.
        SimDevice device(*options, true);
        // Its services are added before the device serves.
        DeviceDataPhase* const data = &device.data();
        if (rpc) data->handlers().add(0, DeviceRpc::handler(rpc));
        if (streamService) {
            telvo::FramingStreamManagerImpl::install();
            // Each ended stream reports the totals of every stream served so far, for the
            // harness that checks what the device got.
            streamService->finished = [&] {
                uint64_t finished = 0, received = 0, sent = 0;
                std::lock_guard<std::mutex> lock(servedMutex);
                for (const auto& s : served) {
                    finished += s->streamsFinished();
                    received += s->bytesReceived();
                    sent += s->bytesSent();
                }
                std::cout << "streams finished " << finished << " received " << received << " sent " << sent
                          << std::endl;
            };
            data->onFraming([&](const std::shared_ptr<telvo::PacketFraming>& framing) {
                // Not served: the framing's stream manager answers every open with a reset.
                if (streamService->service == telvo::device::StreamService::refuse) return;
                auto streams = telvo::device::DeviceStreams::serve(framing, *streamService);
                std::lock_guard<std::mutex> lock(servedMutex);
                if (streams) served.push_back(streams);
            });
        }
        // Its web server for the driver bundle; its port is the second line (a harness reads the
        // device port from the first).
        std::unique_ptr<DriverBundleServer> driverServer;
        if (!options->htmlDd.empty()) {
            driverServer = std::make_unique<DriverBundleServer>(options->htmlDd, options->address, options->htmlDdPort);
        }
        std::cout << "device port " << device.port() << std::endl;
        if (driverServer) std::cout << "html_dd port " << driverServer->port() << std::endl;
        device.run();
    } catch (const std::exception& e) {
        std::cerr << "telvo_sim_device: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
