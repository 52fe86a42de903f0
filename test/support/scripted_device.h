#pragma once

// A remote simulated device in the test's own process: handshake, data phase and a scripted query
// application on one loopback UDP socket, which it announces as its address for hole punching. A
// device made again on the port of an earlier one is that device coming back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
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
              if (isRendezvous(b)) {
                  ++rendezvousHeard;
                  if (!answerRendezvous) return std::vector<peers::Datagram>();
              }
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

    static bool isRendezvous(const peers::Bytes& b) {
        const Packet packet(BufAccess(b.data(), static_cast<unsigned>(b.size())), Endpoint());
        return packet.isHeaderValid() && packet.type() == Header::U_CONNECT;
    }

    // Rendezvous packets the device has heard; while answerRendezvous is false it answers none,
    // so a client's connection stays in its rendezvous until that times out.
    std::atomic<unsigned> rendezvousHeard{0};
    std::atomic<bool> answerRendezvous{true};

    peers::UdpPeerLoop loop;
    std::unique_ptr<peers::DeviceHandshake> handshake;
    std::unique_ptr<peers::DeviceDataPhase> data;
    std::shared_ptr<peers::DeviceRpc> rpc;
};

}  // namespace telvo::test
