#pragma once

// A session as the rest of the library reaches it: login and the client peer for the
// connection factory, and the key, the managers and closing for requests, tunnels and the
// session container.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace telvo {

class ControllerResolver;
class HtmlDDManager;
class SessionClientPeer;

// A per-session manager that a later subsystem keeps in the session (its device-connection
// cache, its tunnel connections): made on first request, kept until cleared.
class SessionManager {
public:
    virtual ~SessionManager() = default;
    // Lets go of cached connections; the session calls it before it drops the manager.
    virtual void clear() {}
    // The kind of the connection held for a device (its ConnectionType value); false when the
    // manager holds none.
    virtual bool connectionKind(const std::string& deviceHost, int& kind) {
        (void)deviceHost;
        (void)kind;
        return false;
    }
};

enum class SessionManagerSlot { deviceConnections, tunnels };

class BasicSessionInterface {
public:
    virtual ~BasicSessionInterface() = default;
    // True when logged in; on false `errorCode` holds the event code. `force` logs out a
    // logged-in session first instead of keeping it.
    virtual bool login(std::string email, std::string password, int& errorCode, bool force,
                       std::shared_ptr<ControllerResolver> resolver, int webServicePort) {
        (void)email, (void)password, (void)force, (void)resolver, (void)webServicePort;
        errorCode = 1000000;
        return false;
    }
    virtual bool logout() { return false; }
    virtual bool isLoggedIn() { return false; }
    // Empty when not logged in.
    virtual std::shared_ptr<SessionClientPeer> getClientPeer() { return nullptr; }
    virtual bool abortPendingConnection(unsigned id) {
        (void)id;
        return false;
    }
    virtual void getLastUsedEmail(std::string& out) { out.clear(); }
};

class SessionInterface : public BasicSessionInterface {
public:
    // Clears the device connections and logs out when logged in. Runs on a cleanup thread.
    virtual void close() = 0;
    // The manager in the slot, made with `make` when there is none (and `make` is given).
    virtual std::shared_ptr<SessionManager> manager(SessionManagerSlot slot,
                                                    const std::function<std::shared_ptr<SessionManager>()>& make) {
        (void)slot;
        (void)make;
        return nullptr;
    }
    // The session's HTML device-driver manager, made with the session; empty for sessions that
    // serve no device pages.
    virtual std::shared_ptr<HtmlDDManager> htmlDDManager() { return nullptr; }
    // Clears and drops the device-connection manager; the tunnel manager stays.
    virtual void clearConnections() {}
    // The session token (44 characters); empty for a session without a key.
    virtual std::string getSessionKey() { return std::string(); }
    virtual bool checkSessionKey(const std::string& key) {
        (void)key;
        return false;
    }
    // logged in and the key matches
    bool isLoggedIn(const std::string& key) { return isLoggedIn() && checkSessionKey(key); }
    using BasicSessionInterface::isLoggedIn;
    virtual bool setLocalSharedSecret(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                                      const std::array<uint8_t, 16>& key) {
        (void)deviceHost, (void)keyId, (void)key;
        return false;
    }
};

}  // namespace telvo
