#pragma once

// What the NAT64 probe found: whether IPv6 addresses were synthesized for an IPv4-only name,
// and whether the translation prefix can be predicted from them.

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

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

// Prefix discovery: asks the resolver for IPv6 addresses of the name reserved for it, which has
// only IPv4 addresses; a DNS64 synthesizes some.
class Nat64Test : public std::enable_shared_from_this<Nat64Test> {
public:
    using Callback = std::function<void(const boost::system::error_code&)>;
    // The IPv6 addresses found for a name, in the resolver's order; an error or an empty list
    // means no NAT64.
    using Resolved = std::function<void(const boost::system::error_code&, const std::vector<boost::asio::ip::address_v6>&)>;
    // A lookup that replaces the system resolver's. It calls `done` once, on any thread (also
    // before it returns).
    using Resolve = std::function<void(const std::string& name, Resolved done)>;

    // The name asked for is the one reserved for prefix discovery; an empty name skips the
    // lookup (the test then ends at once with nothing found). Without `resolve` the system
    // resolver is asked.
    static std::shared_ptr<Nat64Test> create(const std::string& name = "ipv4only.arpa", Resolve resolve = nullptr);
    ~Nat64Test();
    // The callback is posted once: success after a lookup or cancel(), else the resolver's error.
    void startNat64Test(Callback callback);
    void cancel();
    Nat64TestResult result() const;

    struct Impl;

private:
    Nat64Test(const std::string& name, Resolve resolve);
    void nat64AddressResolved(const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v6>& found);
    void postLocked(const boost::system::error_code& ec);

    std::unique_ptr<Impl> impl_;
    std::string name_;
    Resolve resolve_;
    mutable std::mutex mutex_;
    Nat64TestResult result_;
    Callback callback_;
};

}  // namespace stun
}  // namespace telvo
