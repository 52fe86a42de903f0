#pragma once

// One attempt to reach a device on the local network: discovery of the device, then a
// pre-shared-key connect (whenever a key is set for the device), an unencrypted connect, or a
// legacy result for a device that announces neither. Exactly one value reaches the callback.

#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>

#include "base/event.h"
#include "comm/local_connection/local_connection_options.h"
#include "comm/local_connection/local_psk_connection.h"
#include "comm/local_connection/local_unencrypted_connection.h"

namespace telvo {

// A device that announces no local connect: only where it is.
struct LocalLegacyResult {
    boost::asio::ip::udp::endpoint endpoint;
    MicroInfo info;
};

typedef boost::variant<boost::system::error_code, LocalLegacyResult, LocalUnencryptedResult, LocalPskResult>
    LocalConnectionResult;

class LocalConnectionImpl;

class LocalConnection {
public:
    typedef std::function<void(LocalConnectionResult)> Callback;

    // Discovery is under way when the constructor returns. The callback runs exactly once, on
    // the attempt's strand, never inside the constructor or abort(); it may come after abort()
    // or after the handle is gone.
    LocalConnection(LocalConnectionOptions options, Callback callback);
    ~LocalConnection();
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    // Ends the attempt: 16 "Device not found" during discovery, else 18 "Canceled". Any thread,
    // any number of times.
    void abort();

private:
    std::shared_ptr<LocalConnectionImpl> impl_;
};

}  // namespace telvo
