#pragma once

// A resolver for tests that connect through a session on loopback: it answers IP literals as the
// library's own resolver does and nothing else, so no connect of the test sends a DNS query (a
// connect's NAT64 discovery asks for "ipv4only.arpa", which would leave the machine).

#include <set>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "util/address_util.h"

namespace telvo::test {

class LiteralResolver : public ControllerResolver {
public:
    bool resolve(const std::string& host, std::set<Endpoint>& endpoints) override {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(host, ec);
        if (ec) return false;
        return DnsResolver(0).resolve(host, endpoints);
    }
};

}  // namespace telvo::test
