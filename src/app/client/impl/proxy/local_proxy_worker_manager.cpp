#include "app/client/impl/proxy/local_proxy_worker_manager.h"

#include "app/client/impl/proxy/local_proxy_worker.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

LocalProxyWorkerManager::LocalProxyWorkerManager() : stopQueue_("LocalProxyWorkerManager::stopQueue_") {
    TLOG_TRACE << "Created manager " << static_cast<const void*>(this);
    stopThread_ = std::thread([this] { stopThreadFunc(); });
}

LocalProxyWorkerManager::~LocalProxyWorkerManager() {
    // The stop thread uses this object's queue: it ends before the queue goes. It never holds
    // the manager itself, so this never runs on it; the check only keeps a join from itself out.
    if (stopThread_.joinable() && stopThread_.get_id() == std::this_thread::get_id()) {
        stopQueue_.stop();
        stopThread_.detach();
    } else {
        stopManager();
    }
    TLOG_TRACE << "Manager dtor done, this=" << static_cast<const void*>(this);
}

void LocalProxyWorkerManager::start(const std::shared_ptr<LocalProxyWorker>& worker) {
    TLOG_TRACE << "Starting worker " << static_cast<const void*>(worker.get()) << " in "
               << static_cast<const void*>(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            TLOG_TRACE << "Stop requested before worker is spawned";
            return;
        }
        workers_.insert(worker);
    }
    // Not under the mutex: a worker that fails at once asks for its stop from inside run(). One
    // that is stopped before it runs finds itself stopped there.
    worker->run();
}

void LocalProxyWorkerManager::stop(const std::shared_ptr<LocalProxyWorker>& worker) {
    TLOG_TRACE << "Stopping worker " << static_cast<const void*>(worker.get()) << " in "
               << static_cast<const void*>(this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (workers_.erase(worker) == 0) return;
    stopQueue_.push(worker);
    TLOG_TRACE << static_cast<const void*>(this) << " scheduled worker " << static_cast<const void*>(worker.get())
               << " for stop";
}

void LocalProxyWorkerManager::stopAll() {
    TLOG_TRACE << "Stopping all workers in manager " << static_cast<const void*>(this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& worker : workers_) stopQueue_.push(worker);
    workers_.clear();
}

void LocalProxyWorkerManager::stopManager() {
    TLOG_TRACE << "Stopping manager " << static_cast<const void*>(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopAll();
    stopQueue_.stop();
    {
        // Two stops at once (the owner's and the destructor's) join once.
        std::lock_guard<std::mutex> join(joinMutex_);
        if (stopThread_.joinable()) stopThread_.join();
    }
    TLOG_TRACE << "Manager stopped, workers_.size() " << size() << " stopQueue_.size() " << stopQueue_.size();
}

unsigned LocalProxyWorkerManager::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(workers_.size());
}

void LocalProxyWorkerManager::stopThreadFunc() {
    for (;;) {
        std::shared_ptr<LocalProxyWorker> worker;
        if (!stopQueue_.pop(worker) || !worker) {
            TLOG_TRACE << "Stop thread done in manager " << static_cast<const void*>(this);
            return;
        }
        TLOG_TRACE << "Stopping worker " << static_cast<const void*>(worker.get());
        worker->stopFromManager();
    }
}

}  // namespace telvo
