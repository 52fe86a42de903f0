#include "app/client/impl/utelvo/utelvo_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "app/client/impl/utelvo/utelvo_connection.h"
#include "base/event.h"
#include "base/log.h"

namespace telvo {

TELVO_LOG_MODULE(CONNECTION);

namespace {

typedef std::shared_ptr<UTelvoConnectionWrapperInterface> WrapperPtr;

void closeIfOpen(const WrapperPtr& wrapper, const std::string& host) {
    if (wrapper && wrapper->isOpen()) {
        TLOG_TRACE << "Closing micro connection to " << host;
        wrapper->close();
    }
}

}  // namespace

// The outcome of one connect to a host, shared with the callers that wait for it.
struct PendingConnect {
    bool done = false;
    bool ok = false;
    int error = Event::INTERNAL_ERROR;
    WrapperPtr wrapper;
};

class UTelvoConnectionManagerImpl {
public:
    explicit UTelvoConnectionManagerImpl(unsigned waitLimitMs) : connectWaitLimit(waitLimitMs) {}

    // Under `lock`: remembers a wrapper the cache made, stored or handed out, so that clear()
    // reaches it also after it left the cache while a caller still holds it.
    void issue(const WrapperPtr& wrapper) {
        if (!wrapper) return;
        for (const auto& known : issued)
            if (known.lock() == wrapper) return;
        // Forget the wrappers nobody holds any more before the list grows.
        issued.erase(std::remove_if(issued.begin(), issued.end(),
                                    [](const std::weak_ptr<UTelvoConnectionWrapperInterface>& w) { return w.expired(); }),
                     issued.end());
        issued.push_back(wrapper);
    }

    std::chrono::milliseconds connectWaitLimit;
    std::map<std::string, WrapperPtr> connections;
    std::map<std::string, std::shared_ptr<PendingConnect>> pending;
    std::vector<std::weak_ptr<UTelvoConnectionWrapperInterface>> issued;
    // Set by clear(): the session's connections are over; no connect starts or is kept any more.
    bool closed = false;
    std::mutex lock;
    std::condition_variable connected;
};

UTelvoConnectionManager::UTelvoConnectionManager(unsigned connectWaitLimitMs)
    : impl_(new UTelvoConnectionManagerImpl(connectWaitLimitMs)) {}

UTelvoConnectionManager::~UTelvoConnectionManager() = default;

void UTelvoConnectionManager::addConnection(const std::string& host, WrapperPtr wrapper) {
    WrapperPtr released;
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (impl_->closed) {
            // A connection made while the session closed is not kept: it ends with the session.
            refused = true;
            released = std::move(wrapper);
        } else {
            impl_->issue(wrapper);
            WrapperPtr& entry = impl_->connections[host];
            released = std::move(entry);
            entry = std::move(wrapper);
            TLOG_TRACE << "Added micro connection to " << host << " to cache";
        }
    }
    if (refused) closeIfOpen(released, host);
    // A replaced wrapper is released here, outside the lock.
}

WrapperPtr UTelvoConnectionManager::getConnection(const std::string& host) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto it = impl_->connections.find(host);
    if (it == impl_->connections.end() || !it->second) {
        TLOG_TRACE << "No cached micro connection to " << host;
        return nullptr;
    }
    TLOG_TRACE << "Re-using cached micro connection to " << host;
    impl_->issue(it->second);
    return it->second;
}

void UTelvoConnectionManager::removeConnection(const std::string& host) {
    WrapperPtr removed;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        const auto it = impl_->connections.find(host);
        if (it == impl_->connections.end()) return;
        removed = std::move(it->second);
        TLOG_TRACE << "Removing micro connection to " << host << " from cache";
        impl_->connections.erase(it);
    }
    closeIfOpen(removed, host);
}

void UTelvoConnectionManager::removeConnection(const std::string& host, const WrapperPtr& failed) {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        const auto it = impl_->connections.find(host);
        if (it != impl_->connections.end() && it->second == failed) {
            TLOG_TRACE << "Removing micro connection to " << host << " from cache";
            impl_->connections.erase(it);
        }
    }
    closeIfOpen(failed, host);
}

void UTelvoConnectionManager::clear() {
    std::map<std::string, WrapperPtr> dropped;
    std::vector<WrapperPtr> held;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->closed = true;
        dropped.swap(impl_->connections);
        for (const auto& weak : impl_->issued)
            if (WrapperPtr wrapper = weak.lock()) held.push_back(std::move(wrapper));
        impl_->issued.clear();
    }
    // Callers waiting for another's connect give up now.
    impl_->connected.notify_all();
    // Every connection of the session closes, also those that requests still hold: a request
    // waiting in one (in its rendezvous, in an exchange) ends now instead of at its time-out.
    for (const auto& entry : dropped) closeIfOpen(entry.second, entry.first);
    for (const auto& wrapper : held) closeIfOpen(wrapper, "a device");
    // Wrappers whose last holder was the cache are destroyed here, outside the lock.
}

bool UTelvoConnectionManager::connectOnce(const std::string& host, const ConnectFunction& connect,
                                          WrapperPtr& wrapper, int& error) {
    std::shared_ptr<PendingConnect> mine;
    WrapperPtr stale;
    {
        std::unique_lock<std::mutex> guard(impl_->lock);
        for (;;) {
            if (impl_->closed) {
                error = Event::NOT_LOGGED_IN;
                return false;
            }
            const auto cached = impl_->connections.find(host);
            if (cached != impl_->connections.end() && cached->second && cached->second->isOpen()) {
                TLOG_TRACE << "Re-using cached micro connection to " << host;
                wrapper = cached->second;
                return true;
            }
            const auto running = impl_->pending.find(host);
            if (running == impl_->pending.end()) break;
            // Another request connects this host: wait for its outcome and share it.
            const std::shared_ptr<PendingConnect> theirs = running->second;
            TLOG_TRACE << "Waiting for the connect in progress to " << host;
            if (!impl_->connected.wait_for(guard, impl_->connectWaitLimit,
                                           [&] { return theirs->done || impl_->closed; })) {
                TLOG_ERROR << "The connect in progress to " << host << " did not end within "
                           << impl_->connectWaitLimit.count() << " ms";
                error = Event::CONNECT_TIMEOUT;
                return false;
            }
            if (impl_->closed) continue;
            if (!theirs->ok) {
                error = theirs->error;
                return false;
            }
            // Their wrapper may have been replaced or closed since; look again.
        }
        mine = std::make_shared<PendingConnect>();
        impl_->pending[host] = mine;
    }

    WrapperPtr made;
    int code = Event::INTERNAL_ERROR;
    bool ok = false;
    try {
        ok = connect(host, made, code) && made;
    } catch (const std::exception& e) {
        TLOG_ERROR << "Connecting " << host << " failed: " << e.what();
        ok = false;
    } catch (...) {
        TLOG_ERROR << "Connecting " << host << " failed";
        ok = false;
    }

    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (ok && impl_->closed) {
            // The session closed while this connect ran: what it made ends with the session.
            closed = true;
            ok = false;
            code = Event::NOT_LOGGED_IN;
        } else if (ok) {
            impl_->issue(made);
            WrapperPtr& entry = impl_->connections[host];
            stale = std::move(entry);
            entry = made;
            TLOG_TRACE << "Added micro connection to " << host << " to cache";
        }
        mine->done = true;
        mine->ok = ok;
        mine->error = code;
        mine->wrapper = made;
        impl_->pending.erase(host);
    }
    impl_->connected.notify_all();
    // The closed wrapper that was cached before is released here, outside the lock.
    stale.reset();
    if (closed) closeIfOpen(made, host);
    if (!ok) {
        error = code;
        return false;
    }
    wrapper = std::move(made);
    return true;
}

}  // namespace telvo
