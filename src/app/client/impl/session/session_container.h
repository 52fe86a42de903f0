#pragma once

// Owns every open API session under the handle the application passes back. Closed sessions are
// never torn down on the caller's thread: they are queued and closed by cleanup threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrent_queue.h"
#include "telvo_client_api.h"

namespace telvo {

class RpcManager;
class SessionInterface;

// One open API session as the container keeps it.
struct ApiSession {
    explicit ApiSession(std::shared_ptr<SessionInterface> s) : session(std::move(s)) {}
    std::shared_ptr<SessionInterface> session;
    // The session's RPC calls and device interfaces; made by the facade on first use, under
    // rpcManagerMutex (not the facade's, so that one session's first call waits for no other).
    std::mutex rpcManagerMutex;
    std::shared_ptr<RpcManager> rpcManager;
};

typedef std::shared_ptr<ApiSession> ApiSessionPtr;

class SessionContainer : public std::enable_shared_from_this<SessionContainer> {
public:
    // Starts a thread running the body; throws std::system_error when it cannot.
    typedef std::function<std::thread(std::function<void()>)> ThreadStarter;
    // More cleanup threads than this buy nothing but memory and scheduling; a larger setting is
    // lowered to it with a warning.
    static constexpr int maxCleanupThreads = 32;

    // Always owned by a shared pointer: the cleanup threads hold references to it.
    SessionContainer();
    // Issues handles after `lastHandle` instead of after a random start; `starter` (when given)
    // replaces std::thread for the cleanup threads.
    explicit SessionContainer(uintptr_t lastHandle, ThreadStarter starter = ThreadStarter());
    ~SessionContainer();
    SessionContainer(const SessionContainer&) = delete;
    SessionContainer& operator=(const SessionContainer&) = delete;

    // Starts the cleanup threads; a count below 1 counts as 1, so closed sessions are always closed,
    // and one above maxCleanupThreads as maxCleanupThreads. When a thread cannot be started, the
    // ones already running are stopped and joined and the error is raised: the container is then
    // stopped for good.
    void init(int cleanupThreadCount);
    // The next free handle after the last one; never 0 (NULL).
    telvo_opaque_handle* createAndSaveHandle(std::shared_ptr<SessionInterface> session);
    ApiSessionPtr getApiSession(telvo_opaque_handle* handle);
    // Queues the session for closing and forgets the handle; false for an unknown handle.
    bool eraseHandle(telvo_opaque_handle* handle);
    // Queues every session, stops the queue and joins the cleanup threads (which close them all).
    void stop();

    size_t size();
    unsigned queued() const { return erased_->size(); }

private:
    void cleanupThreadFunc();

    std::map<uintptr_t, ApiSessionPtr> sessions_;
    std::mutex mutex_;
    uintptr_t lastHandle_;
    std::shared_ptr<concurrent_queue_boost<ApiSessionPtr>> erased_;
    ThreadStarter starter_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
};

}  // namespace telvo
