#include "app/client/impl/proxy/utelvo_tunnel_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "app/client/impl/proxy/tunnel_events.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo_stream/utelvo_stream.h"
#include "app/client/impl/wiring/device_connections.h"
#include "app/common/connection/connection_factory.h"
#include "base/event.h"
#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// The connect of one host and the requests waiting for it.
struct UTelvoTunnelManager::Attempt {
    explicit Attempt(std::string h) : host(std::move(h)) {}
    const std::string host;
    std::vector<std::shared_ptr<Request>> waiting;
    // The factory of the connect running now; empty between connects.
    std::shared_ptr<ConnectionFactory> factory;
    // Nobody waited any more, and the running connect was told to stop.
    bool aborted = false;
};

// A connect thread; `done` is its body's last step, after which a join returns at once.
struct UTelvoTunnelManager::Runner {
    std::unique_ptr<TelvoBasicThread> thread;
    std::atomic<bool> done{false};
};

void UTelvoTunnelManager::Request::cancel() {
    if (const std::shared_ptr<UTelvoTunnelManager> pool = pool_.lock()) pool->cancel(*this);
}

UTelvoTunnelManager::UTelvoTunnelManager() : UTelvoTunnelManager(MakeFactory(&sessionConnectionFactory)) {}

UTelvoTunnelManager::UTelvoTunnelManager(MakeFactory makeFactory) : makeFactory_(std::move(makeFactory)) {}

UTelvoTunnelManager::~UTelvoTunnelManager() { reap(true); }

std::shared_ptr<UTelvoTunnelManager> UTelvoTunnelManager::of(const std::shared_ptr<SessionInterface>& session) {
    if (!session) return nullptr;
    return std::dynamic_pointer_cast<UTelvoTunnelManager>(
        session->manager(SessionManagerSlot::tunnels, [] { return std::make_shared<UTelvoTunnelManager>(); }));
}

std::shared_ptr<UTelvoTunnelManager::Request> UTelvoTunnelManager::requestConnection(
    const std::string& host, const std::shared_ptr<SessionInterface>& session, Ready ready) {
    auto request = std::make_shared<Request>();
    request->pool_ = weak_from_this();
    request->host_ = host;
    std::shared_ptr<Attempt> started;
    for (;;) {
        if (const std::shared_ptr<UTelvoLink> pooled = getConnection(host)) {
            ready(pooled, 0);
            return request;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A connect that has just ended may have pooled one meanwhile: asked again.
        if (connections_.count(host) != 0) continue;
        request->ready_ = std::move(ready);
        std::shared_ptr<Attempt>& attempt = attempts_[host];
        if (!attempt) {
            attempt = std::make_shared<Attempt>(host);
            started = attempt;
        }
        attempt->waiting.push_back(request);
        break;
    }
    if (!started) return request;
    reap(false);

    // Not under the pool's mutex: a thread that cannot be made answers its requests here. The
    // thread holds neither the pool nor the session beyond its connect, so that a finished
    // thread that is not joined yet keeps neither alive.
    auto runner = std::make_shared<Runner>();
    std::weak_ptr<UTelvoTunnelManager> weakPool = weak_from_this();
    std::weak_ptr<SessionInterface> weakSession = session;
    runner->thread = std::make_unique<TelvoBasicThread>(
        "TunnelConnect", [weakPool, weakSession, started, runner](std::string name) {
            {
                TelvoThreadRegistration registration(name);
                if (const std::shared_ptr<UTelvoTunnelManager> pool = weakPool.lock()) {
                    pool->runAttempt(started, weakSession.lock());
                }
            }
            runner->done = true;
        });
    if (!runner->thread->joinable()) {
        TLOG_ERROR << "No thread for the connect to " << host << ": its callers get no connection";
        finish(started, nullptr, Event::UNSPECIFIED_ERROR);
        return request;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    runners_.push_back(std::move(runner));
    return request;
}

std::shared_ptr<UTelvoLink> UTelvoTunnelManager::getOrCreateConnection(const std::string& host,
                                                                       const std::shared_ptr<SessionInterface>& session,
                                                                       int& error) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable given;
        bool done = false;
        std::shared_ptr<UTelvoLink> connection;
        int error = 0;
    };
    auto answer = std::make_shared<Answer>();
    requestConnection(host, session, [answer](const std::shared_ptr<UTelvoLink>& connection, int code) {
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->connection = connection;
            answer->error = code;
            answer->done = true;
        }
        answer->given.notify_all();
    });
    std::unique_lock<std::mutex> lock(answer->mutex);
    // Every connect ends: it has its own limit, and closing the session aborts it.
    answer->given.wait(lock, [&] { return answer->done; });
    if (!answer->connection) error = answer->error;
    return answer->connection;
}

void UTelvoTunnelManager::runAttempt(const std::shared_ptr<Attempt>& attempt,
                                     const std::shared_ptr<SessionInterface>& session) {
    std::shared_ptr<UTelvoLink> made;
    int error = 0;
    // A connect the pool aborted is made again for requests that came after the abort.
    while (connectOnce(attempt, session, made, error)) {
        TLOG_DEBUG << "The connect to " << attempt->host << " was aborted; connecting again for the callers since";
    }
    // Streams need a framing that has chosen its path: the wait is made once here, for every
    // caller, instead of by each stream that opens.
    if (made) UTelvoStream::waitUntilSettled(made, UTelvoStream::kFramingSettleMs);
    finish(attempt, made, error);
}

bool UTelvoTunnelManager::connectOnce(const std::shared_ptr<Attempt>& attempt,
                                      const std::shared_ptr<SessionInterface>& session,
                                      std::shared_ptr<UTelvoLink>& made, int& error) {
    made.reset();
    const std::shared_ptr<ConnectionFactory> factory = makeFactory_(session);
    if (!factory) {
        error = Event::NOT_LOGGED_IN;
        TLOG_ERROR << "The baseConnection was closed.";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (attempt->waiting.empty()) {
            // Everyone gave up before the connect began.
            error = Event::USER_ABORT;
            return false;
        }
        attempt->factory = factory;
        attempt->aborted = false;
    }
    std::shared_ptr<AbstractConnection> connection;
    // Left as it is only when the factory gave no reason.
    error = Event::CONNECTION_ERROR;
    const bool connected = factory->createConnectionToHost(connection, attempt->host, error);
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attempt->factory.reset();
        again = !connected && attempt->aborted && !attempt->waiting.empty();
        if (!connected && attempt->aborted && attempt->waiting.empty()) {
            // Aborted for want of callers: a request from now on starts a connect of its own
            // rather than join this one and be answered with its abort.
            const auto it = attempts_.find(attempt->host);
            if (it != attempts_.end() && it->second == attempt) attempts_.erase(it);
        }
    }
    if (again) return true;
    made = connected ? deviceLinkOf(std::move(connection)) : nullptr;
    if (!made) {
        TLOG_ERROR << "The baseConnection was closed.";
        return false;
    }
    if (!made->isOtherPeerMicroDevice()) {
        TLOG_ERROR << "Make a uTelvo stream on something not a utelvo connection";
        // The connect itself succeeded; the callers still learn why there is no connection.
        error = tunnel_event::UNSUPPORTED_OBJECT_TYPE;
        made->close();
        made.reset();
    }
    return false;
}

void UTelvoTunnelManager::finish(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<UTelvoLink>& made,
                                 int error) {
    std::vector<Ready> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (made) {
            connections_[attempt->host] = made;
            TLOG_TRACE << "Added micro tunnel to " << attempt->host << " to cache";
        }
        const auto it = attempts_.find(attempt->host);
        if (it != attempts_.end() && it->second == attempt) attempts_.erase(it);
        for (const std::shared_ptr<Request>& request : attempt->waiting) {
            if (request->ready_) answers.push_back(std::move(request->ready_));
            request->ready_ = nullptr;
        }
        attempt->waiting.clear();
    }
    // Outside the mutex: an answer may ask the pool again.
    for (Ready& ready : answers) ready(made, made ? 0 : error);
}

void UTelvoTunnelManager::cancel(Request& request) {
    Ready dropped;
    std::shared_ptr<ConnectionFactory> abort;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!request.ready_) return;
        dropped = std::move(request.ready_);
        request.ready_ = nullptr;
        const auto it = attempts_.find(request.host_);
        if (it == attempts_.end()) return;
        Attempt& attempt = *it->second;
        attempt.waiting.erase(std::remove_if(attempt.waiting.begin(), attempt.waiting.end(),
                                             [&](const std::shared_ptr<Request>& r) { return r.get() == &request; }),
                              attempt.waiting.end());
        if (attempt.waiting.empty() && attempt.factory && !attempt.aborted) {
            attempt.aborted = true;
            abort = attempt.factory;
        }
    }
    // What the answer held goes here, outside the mutex, as does the abort (which reaches the
    // client peer).
    dropped = nullptr;
    if (abort) {
        TLOG_DEBUG << "Nobody waits for the connect to " << request.host_ << " any more: aborting it";
        abort->abortPendingConnectionRequests();
    }
}

void UTelvoTunnelManager::reap(bool all) {
    std::vector<std::shared_ptr<Runner>> joining;
    std::vector<std::shared_ptr<ConnectionFactory>> aborting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto keep = runners_.begin();
        for (auto& runner : runners_) {
            if (all || runner->done) {
                joining.push_back(std::move(runner));
            } else {
                *keep++ = std::move(runner);
            }
        }
        runners_.erase(keep, runners_.end());
        if (all) {
            for (auto& entry : attempts_) {
                if (entry.second->factory) aborting.push_back(entry.second->factory);
            }
        }
    }
    for (const auto& factory : aborting) factory->abortPendingConnectionRequests();
    for (const auto& runner : joining) {
        // The last holder of the pool may be a connect thread itself: it cannot join itself.
        if (runner->thread->get_id() == boost::this_thread::get_id()) {
            runner->thread->detach();
        } else {
            runner->thread->join();
        }
    }
}

std::shared_ptr<UTelvoLink> UTelvoTunnelManager::getConnection(const std::string& host) {
    std::shared_ptr<UTelvoLink> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = connections_.find(host);
        if (it == connections_.end()) return nullptr;
        found = it->second;
    }
    // Asked without the pool mutex: a connection's state may take its own locks.
    if (found->isOpen()) return found;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(host);
    if (it != connections_.end() && it->second == found) {
        TLOG_TRACE << "Removing closed micro tunnel to " << host << " from cache";
        connections_.erase(it);
    }
    return nullptr;
}

void UTelvoTunnelManager::addConnection(const std::string& host, const std::shared_ptr<UTelvoLink>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[host] = connection;
    TLOG_TRACE << "Added micro tunnel to " << host << " to cache";
}

void UTelvoTunnelManager::removeConnection(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.erase(host) != 0) TLOG_TRACE << "Removing micro tunnel to " << host << " from cache";
}

void UTelvoTunnelManager::clear() {
    std::map<std::string, std::shared_ptr<UTelvoLink>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(connections_);
    }
    for (auto& entry : gone) entry.second->close();
    // The connects of a closed session end now (their callers learn it), and their threads with
    // them: nothing of the session's runs on after its close.
    reap(true);
}

bool UTelvoTunnelManager::connectionKind(const std::string& deviceHost, int& kind) {
    const std::shared_ptr<UTelvoLink> connection = getConnection(deviceHost);
    if (!connection) return false;
    // The wrapper names the kind the way the device requests' cache does; it closes nothing that
    // someone else (the pool) still holds.
    kind = static_cast<int>(UTelvoGspConnection(connection).connectionType());
    return true;
}

}  // namespace telvo
