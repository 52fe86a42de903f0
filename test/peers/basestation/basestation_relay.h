#pragma once

// The basestation's relay role: it forwards a client's handshake to the device it names, found
// in a static map from device id to device endpoint, and the device's answers back. An unknown
// device id is answered with NOTIFY 0x8001. Clients come over UDP or over a WebSocket; devices
// are reached over UDP. Safe to call from several threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/handshake/facadecontext_co_cp_sp.h"
#include "peers/common/udp_peer_loop.h"

namespace telvo::peers {

class BasestationRelay {
public:
    typedef std::map<std::string, UdpEndpoint> devices_t;

    explicit BasestationRelay(devices_t devices) : devices_(std::move(devices)) {}

    // Where the device with this id is now (a device program started anew on a port of its own):
    // handshakes that begin afterwards go there.
    void setDevice(const std::string& id, const UdpEndpoint& endpoint);

    // "id=ipv4:port" arguments, or a JSON file {"id": "ipv4:port", ...}; throws on bad input.
    static devices_t parseDevice(const std::string& argument, devices_t into);
    static devices_t readDeviceFile(const std::string& path, devices_t into);

    // A packet that came in over UDP: answers for UDP peers are returned, answers for clients
    // on a WebSocket go out through the channel of their endpoint.
    std::vector<Datagram> handle(const Bytes& bytes, const UdpEndpoint& from);

    struct Reply {
        Bytes bytes;
        Endpoint to;
    };
    // A packet from any kind of endpoint; every answer with the endpoint it goes to.
    std::vector<Reply> handle(const Bytes& bytes, const Endpoint& from);

private:
    std::shared_ptr<FacadeContextCO_CP_SP> newContext();

    devices_t devices_;
    // Client exchanges by client endpoint and client part; the same contexts by controller part.
    std::mutex mutex_;
    std::map<std::pair<Endpoint, uint32_t>, std::shared_ptr<FacadeContextCO_CP_SP>> byClient_;
    std::map<uint64_t, std::shared_ptr<FacadeContextCO_CP_SP>> byController_;
    std::map<uint64_t, UdpEndpoint> deviceOf_;
};

}  // namespace telvo::peers
