#pragma once

// The two uses of the discovery engine: the search for one device that starts every local
// connect, and the blocking search for every device behind the list of local devices.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/system/error_code.hpp>

#include "comm/local_connection/discovery_utility.h"

namespace telvo {

class LocalDiscoverOne {
public:
    typedef std::function<void(boost::system::error_code, LocalDiscoveredPeer)> Callback;

    // Starts at once on the shared io service. The callback runs exactly once on an io thread,
    // never inside the constructor, abort() or the destructor: with success and the device, or
    // with 16 "Device not found" and a default peer.
    LocalDiscoverOne(const std::string& deviceId, uint16_t port, Callback callback);
    // Hands every answer for the id from a new endpoint to `each` (on an io thread) and runs
    // until the discovery timeout or abort(); `ended` then runs as `callback` above.
    LocalDiscoverOne(const std::string& deviceId, uint16_t port, DiscoveryUtility::AnswerListener each,
                     Callback ended);
    ~LocalDiscoverOne();
    LocalDiscoverOne(const LocalDiscoverOne&) = delete;
    LocalDiscoverOne& operator=(const LocalDiscoverOne&) = delete;

    void abort();

private:
    std::shared_ptr<DiscoveryUtility> engine_;
};

class LocalDiscovery {
public:
    // Replaces the set's contents with the ids of every device that answers on the configured
    // device port; blocks for the discovery timeout. Never call it on an io thread.
    static bool findAll(std::set<std::string>& ids);
};

}  // namespace telvo
