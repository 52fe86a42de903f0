#pragma once

// A session's pool of device connections for data streams: tunnels and the stream API share one
// connection per device host name, and only one connect per host runs at a time. Only
// connections to micro devices are pooled and handed out. Kept in the session's tunnel slot.
//
// A connect runs on a thread of its own, shared by every caller that waits for that host: each
// caller's wait is a request of its own, and cancelling it ends that wait only. A connect that
// nobody waits for any more is aborted; one that comes to an end hands its outcome to every
// request still waiting. A new connection is handed out once its framing has settled on a path
// (or the wait for that has passed its limit), ready for streams.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/impl/session/session_interface.h"

namespace telvo {

class ConnectionFactory;
class TelvoBasicThread;
class UTelvoLink;

class UTelvoTunnelManager : public SessionManager, public std::enable_shared_from_this<UTelvoTunnelManager> {
public:
    // The factory that connects for a session (empty when it is not logged in); the default is
    // the session's connection factory. Tests give their own.
    using MakeFactory = std::function<std::shared_ptr<ConnectionFactory>(const std::shared_ptr<SessionInterface>&)>;
    // A request's answer: an open micro-device connection, or empty with the event code.
    using Ready = std::function<void(const std::shared_ptr<UTelvoLink>& connection, int error)>;

    // One caller's wait for a connection.
    class Request {
    public:
        // Ends this wait: its answer is not given (or is already under way, when the connect has
        // just ended). Other requests for the host wait on; when none is left the connect is
        // aborted. Any number of times, from any thread.
        void cancel();

    private:
        friend class UTelvoTunnelManager;
        std::weak_ptr<UTelvoTunnelManager> pool_;
        std::string host_;
        // Guarded by the pool's mutex; empty once answered or cancelled.
        Ready ready_;
    };

    UTelvoTunnelManager();
    explicit UTelvoTunnelManager(MakeFactory makeFactory);
    // Aborts the connects still running and joins their threads.
    ~UTelvoTunnelManager() override;
    UTelvoTunnelManager(const UTelvoTunnelManager&) = delete;
    UTelvoTunnelManager& operator=(const UTelvoTunnelManager&) = delete;

    // The session's pool, made on first request; empty without a session.
    static std::shared_ptr<UTelvoTunnelManager> of(const std::shared_ptr<SessionInterface>& session);

    // Answers `ready` at once, on this thread, when the pool holds an open connection to the
    // host; else once the host's connect ends, on the connect's thread. Never answers after its
    // request was cancelled.
    std::shared_ptr<Request> requestConnection(const std::string& host, const std::shared_ptr<SessionInterface>& session,
                                               Ready ready);
    // The same, waiting on this thread: an open micro-device connection, or empty with the event
    // code in `error`.
    std::shared_ptr<UTelvoLink> getOrCreateConnection(const std::string& host,
                                                      const std::shared_ptr<SessionInterface>& session, int& error);
    // The pooled connection when it is open; a closed one is dropped.
    std::shared_ptr<UTelvoLink> getConnection(const std::string& host);
    void addConnection(const std::string& host, const std::shared_ptr<UTelvoLink>& connection);
    void removeConnection(const std::string& host);

    // SessionManager: closes the pooled connections and aborts the connects running.
    void clear() override;
    bool connectionKind(const std::string& deviceHost, int& kind) override;

private:
    struct Attempt;
    struct Runner;

    void runAttempt(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<SessionInterface>& session);
    // One connect of the attempt; true when the pool aborted it while requests still wait.
    bool connectOnce(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<SessionInterface>& session,
                     std::shared_ptr<UTelvoLink>& made, int& error);
    void finish(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<UTelvoLink>& made, int error);
    void cancel(Request& request);
    // Joins the connect threads that have ended; with `all`, every one (after aborting them).
    void reap(bool all);

    const MakeFactory makeFactory_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<UTelvoLink>> connections_;
    // The connect running for a host, with the requests waiting for it.
    std::map<std::string, std::shared_ptr<Attempt>> attempts_;
    std::vector<std::shared_ptr<Runner>> runners_;
};

}  // namespace telvo
