#pragma once

// The device's handshake role: one context per client exchange, keyed by the basestation's
// controller part and the client part of the TSI.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "comm/handshake/facadecontext_sp_cp.h"
#include "crypto/certificate.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_options.h"

namespace telvo {
class CertificateRootStore;
class Packet;
}

namespace telvo::peers {

class DeviceHandshake {
public:
    // Throws std::runtime_error when the certificate, key or roots cannot be read.
    explicit DeviceHandshake(const DeviceOptions& options);

    // One received handshake or rendezvous datagram; the answer to send back to its sender, if any.
    std::vector<Datagram> handle(const Bytes& bytes, const UdpEndpoint& from);

    // The exchanges that reached CONNECTED_TO_CP, for the data phase that follows.
    std::vector<std::shared_ptr<FacadeContextSP_CP>> connected() const;

    // Called once per exchange, on the thread that runs handle(), when it reaches CONNECTED_TO_CP
    // (after its answer was built). Set before the first handshake.
    typedef std::function<void(const std::shared_ptr<FacadeContextSP_CP>&)> connected_hook_t;
    void onConnected(connected_hook_t hook) { onConnected_ = std::move(hook); }

private:
    std::shared_ptr<FacadeContextSP_CP> contextFor(uint64_t co, uint32_t cp);
    std::vector<Datagram> rendezvous(const Packet& packet, const UdpEndpoint& from) const;

    DeviceOptions options_;
    CertificatePtr certificate_;
    std::shared_ptr<CertificateRootStore> roots_;
    std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<FacadeContextSP_CP>> contexts_;
    connected_hook_t onConnected_;
};

}  // namespace telvo::peers
