#pragma once

// The live TCP fallback connections of one fallback manager, so that they can all be closed
// at once. A connection is closed through the manager at most once.

#include <mutex>
#include <set>

#include <boost/smart_ptr/owner_less.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/fallback/fb_connection.h"

namespace telvo {

class FallbackConnectionManager {
public:
    static boost::shared_ptr<FallbackConnectionManager> create();
    static void deleter(FallbackConnectionManager* manager);

    FallbackConnectionManager(const FallbackConnectionManager&) = delete;
    FallbackConnectionManager& operator=(const FallbackConnectionManager&) = delete;

    void add(const FallbackConnectionPtr& connection);
    void remove(const FallbackConnectionPtr& connection);
    // Closes the connection if it was still in the set; false otherwise.
    bool close(const FallbackConnectionPtr& connection);
    // Closing may linger on a socket, so the connections are closed after the lock is released.
    void close_all();
    std::size_t size() const;

private:
    FallbackConnectionManager() = default;
    ~FallbackConnectionManager() = default;
    void selfDestruct();

    typedef std::set<FallbackConnectionPtr, boost::owner_less<FallbackConnectionPtr>> Set;
    Set connections_;
    mutable std::recursive_mutex mutex_;
};

typedef boost::shared_ptr<FallbackConnectionManager> FallbackConnectionManagerPtr;

}  // namespace telvo
