#pragma once

// A session's cache of device connections, one wrapper per device host (the host exactly as it
// stands in the URL, compared byte by byte). Later requests to a device reuse its connection.
//
// No wrapper is ever closed or destroyed while the cache's mutex is held: closing a connection
// may block on its framing, and a destroyed wrapper closes what it alone holds.

#include <functional>
#include <memory>
#include <string>

namespace telvo {

class UTelvoConnectionWrapperInterface;

class UTelvoConnectionManagerInterface {
public:
    virtual ~UTelvoConnectionManagerInterface() = default;
    // Stores the wrapper under the host, replacing (and releasing, not closing) an earlier one.
    virtual void addConnection(const std::string& host, std::shared_ptr<UTelvoConnectionWrapperInterface> wrapper) = 0;
    // Drops the host's entry and closes its wrapper when that is open.
    virtual void removeConnection(const std::string& host) = 0;
    // The stored wrapper, open or not, or empty.
    virtual std::shared_ptr<UTelvoConnectionWrapperInterface> getConnection(const std::string& host) = 0;
    // Ends the cache with its session: closes every wrapper it made, stored or handed out (also
    // those requests still hold), and keeps no connection from then on.
    virtual void clear() = 0;
};

class UTelvoConnectionManagerImpl;

class UTelvoConnectionManager : public UTelvoConnectionManagerInterface {
public:
    // Makes a connection to the host: true with the wrapper, or false with an event code.
    typedef std::function<bool(const std::string& host, std::shared_ptr<UTelvoConnectionWrapperInterface>& wrapper,
                               int& error)>
        ConnectFunction;

    // A caller waiting for another's connect to a host gives up after this long (the connection
    // layer's own connect limit is 30 s; this only bounds a connect that never returns).
    static constexpr unsigned kConnectWaitLimitMs = 60000;

    explicit UTelvoConnectionManager(unsigned connectWaitLimitMs = kConnectWaitLimitMs);
    ~UTelvoConnectionManager() override;
    UTelvoConnectionManager(const UTelvoConnectionManager&) = delete;
    UTelvoConnectionManager& operator=(const UTelvoConnectionManager&) = delete;

    void addConnection(const std::string& host, std::shared_ptr<UTelvoConnectionWrapperInterface> wrapper) override;
    void removeConnection(const std::string& host) override;
    std::shared_ptr<UTelvoConnectionWrapperInterface> getConnection(const std::string& host) override;
    void clear() override;

    // Drops the host's entry only when it still holds `failed`, and closes `failed` when open. A
    // request whose exchange failed thus never removes a connection that another request has made
    // in the meantime.
    void removeConnection(const std::string& host, const std::shared_ptr<UTelvoConnectionWrapperInterface>& failed);

    // The host's open cached wrapper, or a new one made by `connect` and cached. At most one
    // connect per host runs at a time: a caller that finds one in flight waits for it and shares
    // its outcome (the wrapper, or the failure's event code) instead of connecting again, or gives
    // up with CONNECT_TIMEOUT after the wait limit.
    bool connectOnce(const std::string& host, const ConnectFunction& connect,
                     std::shared_ptr<UTelvoConnectionWrapperInterface>& wrapper, int& error);

private:
    std::unique_ptr<UTelvoConnectionManagerImpl> impl_;
};

}  // namespace telvo
