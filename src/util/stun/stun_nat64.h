#pragma once

// What the NAT64 probe found: whether IPv6 addresses were synthesized for an IPv4-only name,
// and whether the translation prefix can be predicted from them.

#include <ostream>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

namespace telvo {
namespace stun {

struct Nat64TestResult {
    Nat64TestResult() = default;

    // From the synthesized addresses, in the order the resolver returned them. Only the first
    // two are looked at.
    explicit Nat64TestResult(const std::vector<boost::asio::ip::address_v6>& addresses) {
        if (addresses.empty()) return;
        present = true;
        if (addresses.size() < 2) return;
        const auto first = addresses[0].to_bytes();
        const auto second = addresses[1].to_bytes();
        boost::asio::ip::address_v6::bytes_type p{};
        bool samePrefix = true;
        for (std::size_t i = 0; i < 12; ++i) {
            p[i] = first[i];
            samePrefix = samePrefix && first[i] == second[i];
        }
        prefix = boost::asio::ip::address_v6(p);
        // The well-known IPv4 addresses of the probe name lie in 192.0.0.0/24.
        prefixPredictable = samePrefix && first[12] == 192 && first[13] == 0 && first[14] == 0;
    }

    bool prefixPredictable = false;
    bool present = false;
    boost::asio::ip::address_v6 prefix;
};

inline std::ostream& operator<<(std::ostream& os, const Nat64TestResult& r) {
    if (!r.present) return os << "No Nat64 available.";
    os << "Nat64 Present";
    if (r.prefixPredictable) return os << " the Nat64 prefix is predictable the prefix is " << r.prefix.to_string();
    return os << " the Nat64 prefix is not predictable";
}

}  // namespace stun
}  // namespace telvo
