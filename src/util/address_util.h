#pragma once

// IPv4 interface addresses, STUN server settings and controller name resolution.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "util/telvoendpoint.h"

namespace telvo {

// Adds the dotted text of every IPv4 address of the host's up interfaces (loopback included)
// to the set. False, with the set unchanged, when the interface list cannot be read.
bool getActiveInterfaces(std::set<std::string>& addresses);

// Reads a STUN server setting: an IPv4 literal with an optional ":port" (3478 when absent or
// unreadable), or an IPv6 literal (with an optional "%scope"). Host names are not resolved.
// False, with `server` untouched and an error line, when no address can be read.
bool stunServer(const std::string& setting, UdpEndpoint& server);

// The system's inet_ntop.
const char* inet_ntop(int family, const void* source, char* destination, int size);

class ControllerResolver {
public:
    virtual ~ControllerResolver() = default;
    // Adds the endpoints of the host to the set; true when the set is then non-empty.
    virtual bool resolve(const std::string& host, std::set<Endpoint>& endpoints) = 0;
};

// Resolves over DNS (IPv4, UDP), every endpoint with the resolver's port.
class DnsResolver : public ControllerResolver {
public:
    // Port 0: the configured controllerPort.
    explicit DnsResolver(int port);
    int port() const { return port_; }
    bool resolve(const std::string& host, std::set<Endpoint>& endpoints) override;

private:
    int port_;
};

class ControllerManager {
public:
    struct hostInfo {
        hostInfo() = default;
        explicit hostInfo(std::string host) : hostName(std::move(host)) {}
        hostInfo(hostInfo&& other) noexcept : hostName(std::move(other.hostName)) { other.hostName.clear(); }
        hostInfo& operator=(hostInfo&& other) noexcept {
            hostName = std::move(other.hostName);
            other.hostName.clear();
            return *this;
        }
        hostInfo(const hostInfo&) = default;
        hostInfo& operator=(const hostInfo&) = default;

        // The name the endpoint was resolved from; empty for one set with setActiveEP.
        std::string hostName;
    };

    explicit ControllerManager(std::shared_ptr<ControllerResolver> resolver);

    // The given resolver, or a DnsResolver on the configured port made on first need.
    std::shared_ptr<ControllerResolver> resolver();
    void resolve(const std::string& host);
    std::size_t count() const { return entries_.size(); }
    // The first endpoint in map order, or an empty one.
    Endpoint getActiveEP() const;
    // The first call after construction or clear() replaces every entry; later calls add.
    void setActiveEP(const Endpoint& endpoint);
    void removeControllerEP(const Endpoint& endpoint);
    void clear();

    class IpEndpointVisitorI {
    public:
        virtual ~IpEndpointVisitorI() = default;
        // False stops the visit. May erase the entry it is given.
        virtual bool visit(Endpoint endpoint, hostInfo& info) = 0;
    };
    // False when a visit returned false.
    bool inspectIpEndpoints(IpEndpointVisitorI& visitor) const;

private:
    mutable std::map<Endpoint, hostInfo> entries_;
    std::shared_ptr<DnsResolver> defaultResolver_;
    std::shared_ptr<ControllerResolver> givenResolver_;
    bool active_ = false;
};

using IpEndpointVisitorI = ControllerManager::IpEndpointVisitorI;

}  // namespace telvo
