#pragma once

// A member object that announces its owner's construction and destruction to a process-wide
// handler. The library installs none, so tracking has no effect unless a program sets one.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace telvo {

class ObjectTracker;

class ObjectTrackerHandler {
public:
    virtual ~ObjectTrackerHandler() = default;
    virtual void objectCreated(const ObjectTracker* tracker) = 0;
    virtual void objectDestroyed(const ObjectTracker* tracker) = 0;
};

class ObjectTrackerSingleton {
public:
    static ObjectTrackerSingleton& instance();

    // Empty without taking the lock while no handler was ever installed: every message and automata
    // asks, so the usual case costs one atomic load.
    std::shared_ptr<ObjectTrackerHandler> handler() const;
    // For programs that want to count instances (tests, diagnostics); the library never calls it.
    void setHandler(std::shared_ptr<ObjectTrackerHandler> handler);

private:
    ObjectTrackerSingleton() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<ObjectTrackerHandler> handler_;
    std::atomic<bool> installed_{false};
};

class ObjectTracker {
public:
    explicit ObjectTracker(const std::string& name);
    ObjectTracker(const ObjectTracker& other) : ObjectTracker(other.name_) {}
    ObjectTracker& operator=(const ObjectTracker&) { return *this; }
    ~ObjectTracker();

    const std::string& name() const { return name_; }

private:
    std::string name_;
    // Empty (and never locked) when no handler saw the construction.
    std::weak_ptr<ObjectTrackerHandler> handler_;
};

}  // namespace telvo
