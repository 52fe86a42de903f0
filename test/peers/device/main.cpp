// The simulated device: binds loopback, prints "device port <n>", answers handshakes until killed.

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_handshake.h"
#include "peers/device/device_rpc.h"
#include "peers/device/device_streams.h"

int main(int argc, char** argv) {
    using namespace telvo::peers;
    std::string error;
    // --streams=echo|sink|source:<N>: the service of the streams clients open in the data phase.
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
            std::cerr << "bad value in " << a << "\n" << DeviceOptions::usage() << "  [--streams=echo|sink|source:N]\n";
            return 2;
        }
        streamService = s;
    }
    auto options = DeviceOptions::parse(arguments, error);
    if (!options) {
        std::cerr << error << "\n" << DeviceOptions::usage() << "  [--streams=echo|sink|source:N]\n";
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
        std::unique_ptr<DeviceHandshake> handshake;
        std::unique_ptr<DeviceDataPhase> data;
        UdpPeerLoop loop(options->address, options->port, [&](const Bytes& b, const UdpEndpoint& from) {
            if (data->handle(b, from)) return std::vector<Datagram>();
            return handshake->handle(b, from);
        });
        // Without an address of its own for hole punching, the device announces its socket.
        if (options->ipxPrivate.empty()) options->ipxPrivate = options->address + ":" + std::to_string(loop.port());
        handshake = std::make_unique<DeviceHandshake>(*options);
        data = std::make_unique<DeviceDataPhase>(*handshake, [&](const Bytes& b, const UdpEndpoint& to) { loop.send(b, to); });
        if (rpc) data->handlers().add(0, DeviceRpc::handler(rpc));
        std::mutex servedMutex;
        std::vector<std::shared_ptr<telvo::device::DeviceStreams>> served;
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
                auto streams = telvo::device::DeviceStreams::serve(framing, *streamService);
                std::lock_guard<std::mutex> lock(servedMutex);
                if (streams) served.push_back(streams);
            });
        }
        std::cout << "device port " << loop.port() << std::endl;
        loop.run();
        data.reset();  // its framings still send through the loop while they close
    } catch (const std::exception& e) {
        std::cerr << "telvo_sim_device: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
