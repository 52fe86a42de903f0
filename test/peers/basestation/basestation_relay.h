#pragma once

// The basestation's relay role: it forwards a client's handshake to the device it names, found
// in a static map from device id to device endpoint, and the device's answers back. An unknown
// device id is answered with NOTIFY 0x8001.

#include <cstdint>
#include <map>
#include <memory>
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

    // "id=ipv4:port" arguments, or a JSON file {"id": "ipv4:port", ...}; throws on bad input.
    static devices_t parseDevice(const std::string& argument, devices_t into);
    static devices_t readDeviceFile(const std::string& path, devices_t into);

    std::vector<Datagram> handle(const Bytes& bytes, const UdpEndpoint& from);

private:
    std::shared_ptr<FacadeContextCO_CP_SP> newContext();

    devices_t devices_;
    // Client exchanges by client endpoint and client part; the same contexts by controller part.
    std::map<std::pair<UdpEndpoint, uint32_t>, std::shared_ptr<FacadeContextCO_CP_SP>> byClient_;
    std::map<uint64_t, std::shared_ptr<FacadeContextCO_CP_SP>> byController_;
    std::map<uint64_t, UdpEndpoint> deviceOf_;
};

}  // namespace telvo::peers
