/*
 * Reports tracked objects to one process-wide handler and ties each tracker to the handler found
 * at its construction, so a handler installed later gets no destruction whose creation it never
 * saw.
 */
#include "util/object_tracker.h"

namespace telvo {

ObjectTrackerSingleton& ObjectTrackerSingleton::instance() {
    static ObjectTrackerSingleton singleton;
    return singleton;
}

std::shared_ptr<ObjectTrackerHandler> ObjectTrackerSingleton::handler() const {
    if (!installed_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    return handler_;
}

void ObjectTrackerSingleton::setHandler(std::shared_ptr<ObjectTrackerHandler> handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = std::move(handler);
    installed_.store(handler_ != nullptr, std::memory_order_release);
}

ObjectTracker::ObjectTracker(const std::string& name) : name_(name) {
    const std::shared_ptr<ObjectTrackerHandler> handler = ObjectTrackerSingleton::instance().handler();
    if (!handler) return;
    handler->objectCreated(this);
    handler_ = handler;
}

ObjectTracker::~ObjectTracker() {
    // The weak reference neither keeps a replaced handler alive nor calls one already gone; lock()
    // holds it for the call.
    if (const std::shared_ptr<ObjectTrackerHandler> handler = handler_.lock()) {
        handler->objectDestroyed(this);
    }
}

}  // namespace telvo

