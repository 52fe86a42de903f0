/*
 * Maps integer handles to open sessions and moves the closing of a session off the thread that
 * gives up its handle. Sessions enter the map under mutex_, and eraseHandle moves them from there
 * to the queue erased_. The threads started by init pop that queue, close each session and drop
 * their reference. stop empties the map into the queue before it stops the queue and joins the
 * threads.
 */
#include "app/client/impl/session/session_container.h"

#include <random>

#include "app/client/impl/session/session_interface.h"
#include "base/log.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

// The mask limits the start to 32 bits. A start of 0xFFFFFFFF gives 0x100000000 as first handle
// where pointers have 64 bits; with 32 bits it wraps to 0, which is skipped.
SessionContainer::SessionContainer() : SessionContainer(static_cast<uintptr_t>(std::random_device()() & 0xFFFFFFFFu)) {}

SessionContainer::SessionContainer(uintptr_t lastHandle, ThreadStarter starter)
    : lastHandle_(lastHandle),
      erased_(std::make_shared<concurrent_queue_boost<ApiSessionPtr>>("erasedSessions", &TELVO_LOG_HANDLE_NAME)),
      starter_(std::move(starter)) {
    if (!starter_) starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

SessionContainer::~SessionContainer() {
    TLOG_TRACE << "Session container dtor done";
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // Destroying a joinable std::thread ends the process through std::terminate, so threads that
    // stop() did not join are detached.
    for (std::thread& t : threads_) {
        if (t.joinable()) t.detach();
    }
}

void SessionContainer::init(int cleanupThreadCount) {
    TLOG_TRACE << "Session container init, cleanupThreadCount=" << cleanupThreadCount;
    int count = cleanupThreadCount < 1 ? 1 : cleanupThreadCount;
    if (count > maxCleanupThreads) {
        TLOG_WARN << "sessionCleanupThreads=" << cleanupThreadCount << " is more than " << maxCleanupThreads
                  << ", using " << maxCleanupThreads;
        count = maxCleanupThreads;
    }
    std::shared_ptr<SessionContainer> self = shared_from_this();  // bad_weak_ptr for a raw object
    try {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        for (int i = 0; i < count; ++i) {
            threads_.push_back(starter_([self] { self->cleanupThreadFunc(); }));
        }
    } catch (const std::exception& e) {
        // Threads already started would wait on the queue for ever.
        TLOG_ERROR << "Could not start session cleanup thread: " << e.what();
        // Unwinding has already released threadsMutex_, which stop() locks itself.
        stop();
        throw;
    }
}

telvo_opaque_handle* SessionContainer::createAndSaveHandle(std::shared_ptr<SessionInterface> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 7 as the last handle and 8 still open, the new session gets 9.
    uintptr_t candidate = lastHandle_ + 1;
    // 0 would be a null handle to the application; a number still in use is skipped.
    while (candidate == 0 || sessions_.count(candidate) != 0) ++candidate;
    lastHandle_ = candidate;
    sessions_[candidate] = std::make_shared<ApiSession>(std::move(session));
    return reinterpret_cast<telvo_opaque_handle*>(candidate);
}

// The returned reference keeps the session object alive after its handle is erased, though a
// cleanup thread may have closed it by then.
ApiSessionPtr SessionContainer::getApiSession(telvo_opaque_handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
    return it == sessions_.end() ? ApiSessionPtr() : it->second;
}

bool SessionContainer::eraseHandle(telvo_opaque_handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == sessions_.end()) return false;
    // Queueing and erasing share one lock, so of two calls with the same handle only the first
    // queues the session.
    erased_->push(it->second);
    sessions_.erase(it);
    return true;
}

void SessionContainer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& s : sessions_) erased_->push(s.second);
        sessions_.clear();
    }
    erased_->stop();
    std::vector<std::thread> threads;
    {
        // Swapping the threads out lets the joins run without threadsMutex_, and a second stop()
        // finds none left to join.
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

size_t SessionContainer::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

void SessionContainer::cleanupThreadFunc() {
    ApiSessionPtr s;
    while (erased_->pop(s)) {
        TLOG_TRACE << "Deleting session " << static_cast<const void*>(s.get())
                   << ", sessions left to erase: " << erased_->size();
        // An exception leaving the thread body would end the process, so a failed close is logged
        // and the loop goes on.
        try {
            if (s->session) s->session->close();
        } catch (const std::exception& e) {
            TLOG_ERROR << "Closing a session failed: " << e.what();
        } catch (...) {
            TLOG_ERROR << "Closing a session failed";
        }
        const void* address = s.get();
        s.reset();  // the last reference destroys the session here, on this thread
        TLOG_TRACE << "Deleted session " << address;
    }
}

}  // namespace telvo
