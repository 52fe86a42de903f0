#pragma once

// How the rest of the library gets a connection to a device: a factory made for a session
// runs the connect through the session's client peer, wraps the result and turns every outcome
// into a bool and an event code. Pending connects can be aborted from another thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/common/connection/abstract_connection.h"

namespace telvo {

class ClientPeerInterface;
class ConnectionHandle;
class PendingConnectionRequest;

// The session as the connection factory sees it. A session implements it next to its other
// interfaces; isLoggedIn and abortPendingConnection have the signatures the session's own
// interface uses, so one override serves both.
class ConnectingSession {
public:
    virtual ~ConnectingSession() = default;
    // True while the session has a client peer.
    virtual bool isLoggedIn() = 0;
    // The client peer's connect side; empty when not logged in.
    virtual std::shared_ptr<ClientPeerInterface> connectingPeer() = 0;
    // Tells the client peer to stop the connect with that id; false without a client peer.
    virtual bool abortPendingConnection(unsigned id) = 0;
    // A connect begins and ends: a session that keeps them aborts those in flight when it is
    // closed. False when the session is closing; the connect then must not start.
    virtual bool beginConnect(const std::shared_ptr<PendingConnectionRequest>& request) {
        (void)request;
        return true;
    }
    virtual void endConnect(const std::shared_ptr<PendingConnectionRequest>& request) { (void)request; }
};

class ConnectionFactory {
public:
    virtual ~ConnectionFactory() = default;
    // True with a connection, or false with an empty one and an event code.
    virtual bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& deviceId,
                                        int& eventCode) = 0;
    // True when every pending connect was aborted (also when there was none).
    virtual bool abortPendingConnectionRequests() = 0;
};

// One connect running through a factory, reachable by an abort from another thread.
class PendingConnectionRequest {
public:
    explicit PendingConnectionRequest(const std::shared_ptr<ConnectingSession>& session);
    ~PendingConnectionRequest();

    bool isCompleted() const;
    bool isAbortRequested() const;
    // The handle the client peer publishes the connect id through; empty once completed or aborted.
    std::shared_ptr<ConnectionHandle> getConnectionHandle() const;
    void complete();
    void setSession(const std::shared_ptr<ConnectingSession>& session);
    // Asks the connect to stop. An abort that comes before the client peer took an id for the
    // connect is left in the handle, where the client peer finds it when it does.
    bool abort();

private:
    std::atomic<bool> completed_{false};
    bool abortRequested_ = false;
    std::shared_ptr<ConnectingSession> session_;
    std::shared_ptr<ConnectionHandle> handle_;
    mutable std::recursive_mutex mutex_;
};

class FramingConnectionAdapterFactoryImpl;

class FramingConnectionAdapterFactory : public ConnectionFactory {
public:
    explicit FramingConnectionAdapterFactory(const std::shared_ptr<ConnectingSession>& session);
    ~FramingConnectionAdapterFactory() override;

    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& deviceId,
                                int& eventCode) override;
    bool abortPendingConnectionRequests() override;

private:
    std::unique_ptr<FramingConnectionAdapterFactoryImpl> impl_;
};

}  // namespace telvo
