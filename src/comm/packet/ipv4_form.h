#pragma once

// Payloads carry IPv4 addresses only. An IPv6 address that merely wraps an IPv4 address
// (IPv4-mapped ::ffff:a.b.c.d, or IPv4-compatible ::a.b.c.d other than :: and ::1) travels as
// that IPv4 address; any other IPv6 address has no IPv4 form.

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace telvo {

inline std::optional<boost::asio::ip::address_v4> ipv4Form(const boost::asio::ip::address& address) {
    using boost::asio::ip::address_v4;
    if (address.is_v4()) return address.to_v4();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    const auto b = v6.to_bytes();
    if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; })) {
        const address_v4::bytes_type tail{{b[12], b[13], b[14], b[15]}};
        const address_v4 v4(tail);
        if (v4.to_uint() > 1) return v4;  // :: and ::1 are IPv6 addresses of their own
    }
    return std::nullopt;
}

}  // namespace telvo
