#pragma once

// Keeps the running workers of one tunnel listener and stops them on a stop thread of its own,
// fed by a queue, so that a worker asking for its stop from inside one of its completions never
// waits for the stop of itself or of another worker.

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/concurrent_queue.h"

namespace telvo {

class LocalProxyWorker;

class LocalProxyWorkerManager {
public:
    LocalProxyWorkerManager();
    // Stops the manager when its owner did not (the stop thread must not outlive the queue).
    ~LocalProxyWorkerManager();
    LocalProxyWorkerManager(const LocalProxyWorkerManager&) = delete;
    LocalProxyWorkerManager& operator=(const LocalProxyWorkerManager&) = delete;

    // Runs the worker and keeps it; after stopManager the worker is dropped (its client closed).
    void start(const std::shared_ptr<LocalProxyWorker>& worker);
    // Queues a running worker for its stop, once; others are ignored.
    void stop(const std::shared_ptr<LocalProxyWorker>& worker);
    void stopAll();
    // Stops every worker and the stop thread; returns once all are stopped. Idempotent.
    void stopManager();
    unsigned size();

private:
    void stopThreadFunc();

    bool stopping_ = false;
    std::mutex mutex_;
    std::set<std::shared_ptr<LocalProxyWorker>> workers_;
    concurrent_queue_boost<std::shared_ptr<LocalProxyWorker>> stopQueue_;
    std::mutex joinMutex_;
    std::thread stopThread_;
};

}  // namespace telvo
