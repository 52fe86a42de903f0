#pragma once

// A connection to a discovered device without encryption: one U_CONNECT request, resent up to
// the send limit, and the device's answer with its TSI part and capabilities. The result hands
// over the socket the exchange used.

#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>

#include "base/event.h"
#include "comm/local_connection/discovery_utility.h"
#include "comm/local_connection/local_connection_options.h"
#include "comm/packet/peercapability.h"
#include "util/tsi.h"

namespace telvo {

namespace udp {
class socket;
}

struct LocalUnencryptedResult {
    std::shared_ptr<udp::socket> socket;
    TSI tsi;
    boost::asio::ip::udp::endpoint endpoint;
    PeerCapability capability;
    MicroInfo info;
};

class LocalUnencryptedConnectionImpl;

class LocalUnencryptedConnection {
public:
    typedef boost::variant<boost::system::error_code, LocalUnencryptedResult> Outcome;
    typedef std::function<void(Outcome)> Callback;

    // The attempt is under way when the constructor returns; the callback runs exactly once,
    // on the connection's strand, never inside a call of the owner.
    LocalUnencryptedConnection(LocalConnectionOptions options, LocalDiscoveredPeer peer, Callback callback);
    // Aborts a running attempt (the callback still reports 18 "Canceled").
    ~LocalUnencryptedConnection();
    LocalUnencryptedConnection(const LocalUnencryptedConnection&) = delete;
    LocalUnencryptedConnection& operator=(const LocalUnencryptedConnection&) = delete;

    void abort();

private:
    std::shared_ptr<LocalUnencryptedConnectionImpl> impl_;
};

}  // namespace telvo
