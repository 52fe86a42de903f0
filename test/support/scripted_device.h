#pragma once

// A remote simulated device in the test's own process: handshake, data phase and a scripted query
// application on one loopback UDP socket, which it announces as its address for hole punching. A
// device made again on the port of an earlier one is that device coming back.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_handshake.h"
#include "peers/device/device_rpc.h"

namespace telvo::test {

struct ScriptedDevice {
    ScriptedDevice(peers::DeviceOptions options, const std::string& queries, const std::string& answers,
                   uint16_t port = 0)
        : loop("127.0.0.1", port, [this](const peers::Bytes& b, const peers::UdpEndpoint& from) {
              if (data->handle(b, from)) return std::vector<peers::Datagram>();
              return handshake->handle(b, from);
          }) {
        options.ipxPrivate = "127.0.0.1:" + std::to_string(loop.port());
        handshake = std::make_unique<peers::DeviceHandshake>(options);
        std::string error;
        rpc = peers::DeviceRpc::parse(queries, answers, error);
        if (!rpc) throw std::runtime_error(error);
        data = std::make_unique<peers::DeviceDataPhase>(
            *handshake, [this](const peers::Bytes& b, const peers::UdpEndpoint& to) { loop.send(b, to); });
        data->handlers().add(0, peers::DeviceRpc::handler(rpc));
        loop.start();
    }
    ~ScriptedDevice() {
        loop.stop();
        data.reset();
    }
    // Connections the device's data phase has served.
    size_t connections() const { return data->framings().size(); }

    peers::UdpPeerLoop loop;
    std::unique_ptr<peers::DeviceHandshake> handshake;
    std::unique_ptr<peers::DeviceDataPhase> data;
    std::shared_ptr<peers::DeviceRpc> rpc;
};

}  // namespace telvo::test
