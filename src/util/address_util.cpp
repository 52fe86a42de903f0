/*
 * Turns host data and configured text into network addresses. The free functions list the host's
 * IPv4 interfaces and parse a STUN setting, changing the caller's output only on success.
 * ControllerManager asks a ControllerResolver for a name's endpoints and keeps them in an ordered
 * map with the name they came from. Endpoints set by hand replace the resolved ones at first and
 * add to them later, a state that active_ holds until clear.
 */
#include "util/address_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

namespace ip = boost::asio::ip;

constexpr uint16_t defaultStunPort = 3478;

// The decimal number after the first ':', blanks before it skipped; none, or one above 65535,
// gives the default.
uint16_t stunPort(const std::string& setting) {
    const std::size_t colon = setting.find(':');
    if (colon == std::string::npos) return defaultStunPort;
    std::size_t pos = colon + 1;
    while (pos < setting.size() && std::isspace(static_cast<unsigned char>(setting[pos]))) ++pos;
    uint32_t value = 0;
    std::size_t digits = 0;
    for (; pos < setting.size() && std::isdigit(static_cast<unsigned char>(setting[pos])); ++pos, ++digits) {
        value = value * 10 + static_cast<uint32_t>(setting[pos] - '0');
        // Tested at each digit, so value stays below 655360 and a long run of digits cannot
        // overflow it. For ":70000" the fifth digit passes the limit and 3478 is returned.
        if (value > 65535) return defaultStunPort;
    }
    // Text after the digits is ignored: ":5000x" gives 5000.
    return digits > 0 ? static_cast<uint16_t>(value) : defaultStunPort;
}

}  // namespace

bool getActiveInterfaces(std::set<std::string>& addresses) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        TLOG_ERROR << "getifaddrs() failed";
        return false;
    }
    // Collected apart from the caller's set, so a failure halfway through the list adds nothing to
    // it.
    std::set<std::string> found;
    bool ok = true;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test has to come
        // before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // An interface that is down cannot send; searching from it only costs a socket.
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {0};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
            // Saved first, because the logging below may itself change errno.
            const int error = errno;
            TLOG_ERROR << "inet_ntop() failed, errno=" << error << ": " << std::strerror(error);
            ok = false;
            // Leaves the loop instead of the function, so that the list is still freed.
            break;
        }
        TLOG_TRACE << "Found interface: " << text;
        found.insert(text);
    }
    ::freeifaddrs(list);
    if (!ok) return false;
    addresses.insert(found.begin(), found.end());
    TLOG_TRACE << "Found " << addresses.size() << " interface(s)";
    return true;
}

bool stunServer(const std::string& setting, UdpEndpoint& server) {
    if (setting.empty()) {
        // The built-in value: a deployment names its own STUN service.
        TLOG_ERROR << "Illegal STUN server (none configured: stunServer is empty)";
        return false;
    }
    const uint16_t port = stunPort(setting);
    boost::system::error_code ec;
    const std::size_t colon = setting.find(':');
    // Without a colon, npos makes this the whole setting. For an IPv6 literal it is the part
    // before the first colon, which does not parse as IPv4, so control goes on to the IPv6
    // attempt.
    const ip::address_v4 v4 = ip::make_address_v4(setting.substr(0, colon), ec);
    if (!ec) {
        server = UdpEndpoint(v4, port);
        return true;
    }
    // An IPv6 literal is taken whole; its port follows the rule above.
    const ip::address_v6 v6 = ip::make_address_v6(setting, ec);
    if (!ec) {
        server = UdpEndpoint(v6, port);
        return true;
    }
    TLOG_ERROR << "Illegal STUN server " << printable(setting);
    return false;
}

const char* inet_ntop(int family, const void* source, char* destination, int size) {
    // The leading :: picks the system function; without it the call would find this wrapper again
    // and recurse without end.
    return ::inet_ntop(family, source, destination, static_cast<socklen_t>(size));
}

// The configured port is read once, here, so a later change of the configuration does not reach an
// existing resolver.
DnsResolver::DnsResolver(int port)
    : port_(port != 0 ? port : Configuration::instance->controllerPort(false)) {}

bool DnsResolver::resolve(const std::string& host, std::set<Endpoint>& endpoints) {
    TLOG_DEBUG << "Resolving: " << printable(host) << ":" << port_;
    boost::asio::io_context io;
    ip::udp::resolver resolver(io);
    boost::system::error_code ec;
    // A synchronous call: it blocks the caller until the lookup ends, and io needs no run. The
    // address_configured flag asks for IPv4 results only if the host has a non-loopback IPv4
    // address.
    const ip::udp::resolver::results_type results =
        resolver.resolve(ip::udp::v4(), host, std::to_string(port_), ip::resolver_base::address_configured, ec);
    if (ec) {
        TLOG_TRACE << "Can't resolve destination: " << printable(host) << ":" << port_ << "  ec=" << ec.category().name()
                   << ":" << ec.value();
        return false;
    }
    if (results.empty()) {
        TLOG_TRACE << "Can't resolve destination: " << printable(host) << ":" << port_;
        return false;
    }
    for (const auto& entry : results) {
        endpoints.insert(Endpoint(entry.endpoint()));
        TLOG_DEBUG << "Resolved " << printable(host) << " into " << entry.endpoint();
    }
    return !endpoints.empty();
}

ControllerManager::ControllerManager(std::shared_ptr<ControllerResolver> resolver)
    : givenResolver_(std::move(resolver)) {}

std::shared_ptr<ControllerResolver> ControllerManager::resolver() {
    if (givenResolver_) return givenResolver_;
    // Made on first need, so a manager that was given a resolver does not read the configured
    // port.
    if (!defaultResolver_) defaultResolver_ = std::make_shared<DnsResolver>(0);
    return defaultResolver_;
}

void ControllerManager::resolve(const std::string& host) {
    std::set<Endpoint> resolved;
    // The result can be ignored: a failed lookup with the default resolver leaves the set empty,
    // and the loop then does nothing.
    resolver()->resolve(host, resolved);
    for (const Endpoint& endpoint : resolved) {
        // A known endpoint keeps its first host name, even when a second host resolves to it.
        if (entries_.find(endpoint) == entries_.end()) {
            TLOG_TRACE << "Adding new controller: " << endpoint;
            entries_.emplace(endpoint, hostInfo(host));
        } else {
            TLOG_TRACE << "Resolved already known controller: " << endpoint;
        }
    }
}

Endpoint ControllerManager::getActiveEP() const {
    // The map's order decides, not the order of insertion, so after several setActiveEP calls this
    // need not be the latest one.
    return entries_.empty() ? Endpoint() : entries_.begin()->first;
}

void ControllerManager::setActiveEP(const Endpoint& endpoint) {
    // After resolve has found three endpoints, the first call leaves one entry and a second call
    // with another endpoint makes two.
    if (!active_) entries_.clear();
    active_ = true;
    // An endpoint that is already present loses its host name here.
    entries_[endpoint] = hostInfo();
}

void ControllerManager::removeControllerEP(const Endpoint& endpoint) {
    // active_ stays as it is even when the last entry goes, so the next setActiveEP still adds
    // without clearing.
    entries_.erase(endpoint);
}

void ControllerManager::clear() {
    entries_.clear();
    active_ = false;
}

bool ControllerManager::inspectIpEndpoints(IpEndpointVisitorI& visitor) const {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken before the visit, since erasing the visited entry invalidates its iterator but not
        // this one.
        auto next = std::next(it);
        if (!visitor.visit(it->first, it->second)) return false;
        // A visitor that empties the map leaves next unusable, so the loop ends before it is used.
        // Erasing just the following entry is not covered by this.
        if (entries_.empty()) return true;
        it = next;
    }
    return true;
}

}  // namespace telvo
