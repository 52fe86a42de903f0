#pragma once

// What keeps a test that runs the library in the machine's own namespace on loopback: local
// discovery broadcasts only from 127.0.0.1, and connects resolve only IP literals, so none of them
// sends a DNS query (a connect's NAT64 discovery asks for "ipv4only.arpa", which would leave the
// machine).

#include <memory>
#include <set>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_facade.h"
#include "comm/local_connection/discovery_utility.h"
#include "util/address_util.h"

namespace telvo::test {

// Answers IP literals as the library's own resolver does, and nothing else.
class LiteralResolver : public ControllerResolver {
public:
    bool resolve(const std::string& host, std::set<Endpoint>& endpoints) override {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(host, ec);
        if (ec) return false;
        return DnsResolver(0).resolve(host, endpoints);
    }
};

// Every session opened from now on (until shutdown) resolves with a LiteralResolver. Call after
// telvoStartup.
inline void resolveOnlyLiterals() {
    TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false)->overrideResolver(
        std::make_shared<LiteralResolver>());
}

// Local discovery sees 127.0.0.1 as the host's only interface; undo with
// DiscoveryUtility::setInterfaceSource({}).
inline void confineDiscoveryToLoopback() {
    DiscoveryUtility::setInterfaceSource([](std::set<std::string>& addresses) {
        addresses.insert("127.0.0.1");
        return true;
    });
}

}  // namespace telvo::test
