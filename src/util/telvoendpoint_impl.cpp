#include "util/telvoendpoint_impl.h"

#include <sstream>

namespace telvo {
namespace endpoint {

template <class Protocol>
std::string IpBase<Protocol>::toString() const {
    std::ostringstream os;
    os << address_;
    return os.str();
}

// The asio comparisons look at the family first, then the address bytes (and the IPv6 scope),
// then the port.
template <class Protocol>
bool IpBase<Protocol>::isEqual(const Base& other) const {
    return isSameClass(other) && address_ == static_cast<const IpBase&>(other).address_;
}

template <class Protocol>
bool IpBase<Protocol>::lessSameClass(const Base& other) const {
    return address_ < static_cast<const IpBase&>(other).address_;
}

template class IpBase<boost::asio::ip::udp>;
template class IpBase<boost::asio::ip::tcp>;

std::ostream& Udp::print(std::ostream& os) const {
    return os << "Udp:" << address_;
}

std::ostream& Tcp::print(std::ostream& os) const {
    return os << "Tcp:" << address_;
}

}  // namespace endpoint
}  // namespace telvo
