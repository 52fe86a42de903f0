#pragma once

// A connection to a discovered device with a pre-shared key: U_CONNECT_PSK (the client names
// its key and sends a challenge; the device proves the key by echoing it under the key) and
// U_VERIFY (the client echoes the device's challenge), then a data-phase key derived from both
// challenges and both randoms. The result hands over the socket the exchange used.

#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>

#include "base/event.h"
#include "comm/local_connection/discovery_utility.h"
#include "comm/local_connection/local_connection_options.h"
#include "comm/packet/peercapability.h"
#include "util/tsi.h"

namespace telvo {

class CryptoContext;
namespace udp {
class socket;
}

struct LocalPskResult {
    std::shared_ptr<udp::socket> socket;
    TSI tsi;
    boost::asio::ip::udp::endpoint endpoint;
    PeerCapability capability;
    MicroInfo info;
    boost::shared_ptr<CryptoContext> context;
};

class LocalPskConnectionImpl;

class LocalPskConnection {
public:
    typedef boost::variant<boost::system::error_code, LocalPskResult> Outcome;
    typedef std::function<void(Outcome)> Callback;

    // The attempt is under way when the constructor returns; the callback runs at most once,
    // on the connection's strand, never inside a call of the owner.
    LocalPskConnection(LocalConnectionOptions options, LocalDiscoveredPeer peer, Callback callback);
    // Aborts a running attempt: the device is told, and the callback reports 18 "Canceled".
    ~LocalPskConnection();
    LocalPskConnection(const LocalPskConnection&) = delete;
    LocalPskConnection& operator=(const LocalPskConnection&) = delete;

    void abort();

private:
    std::shared_ptr<LocalPskConnectionImpl> impl_;
};

}  // namespace telvo
