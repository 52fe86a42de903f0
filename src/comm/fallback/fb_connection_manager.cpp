/*
 * Owns a share of each added connection, so a connection in the set stays alive even if its other
 * holders let go. Whoever erases a connection from the set, under the lock, is the one who closes
 * it, and the closing itself happens with the lock released. TCP connections also hold their
 * manager, so each side keeps the other alive until the connection leaves the set.
 */
#include "comm/fallback/fb_connection_manager.h"

#include <vector>

#include "base/log.h"

TELVO_LOG_MODULE(FALLBACK);

namespace telvo {

boost::shared_ptr<FallbackConnectionManager> FallbackConnectionManager::create() {
    return boost::shared_ptr<FallbackConnectionManager>(new FallbackConnectionManager(),
                                                        &FallbackConnectionManager::deleter);
}

// A static member can reach the private destructor, which shared_ptr's default deleter could not.
void FallbackConnectionManager::deleter(FallbackConnectionManager* manager) {
    if (manager != nullptr) manager->selfDestruct();
}

void FallbackConnectionManager::selfDestruct() { delete this; }

void FallbackConnectionManager::add(const FallbackConnectionPtr& connection) {
    if (!connection) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    connections_.insert(connection);
}

void FallbackConnectionManager::remove(const FallbackConnectionPtr& connection) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    connections_.erase(connection);
}

bool FallbackConnectionManager::close(const FallbackConnectionPtr& connection) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A null pointer also ends here, since add() never stores one, so the call below has a
        // connection to work on.
        if (connections_.erase(connection) == 0) return false;
    }
    return connection->close();
}

void FallbackConnectionManager::close_all() {
    Set taken;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Swapping empties the set in one step: a concurrent close() of a taken connection returns
        // false, and one added from now on is left open.
        taken.swap(connections_);
    }
    for (const auto& connection : taken) {
        connection->close();
    }
}

std::size_t FallbackConnectionManager::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connections_.size();
}

}  // namespace telvo
