/*
 * Owner and copies share one counted state, which lives until the last of them is destroyed.
 */
#include "app/client/impl/utelvo_stream/keep_alive_object.h"

namespace telvo {

KeepAliveObject::KeepAliveObject() : state_(std::make_shared<State>()), owner_(true) {}

KeepAliveObject::KeepAliveObject(const KeepAliveObject& other) : state_(other.state_), owner_(false) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->holders;
}

KeepAliveObject::~KeepAliveObject() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!owner_) {
        if (--state_->holders == 0) state_->released.notify_all();
        return;
    }
    // The count is tested before sleeping, so with no copies left this returns at once.
    state_->released.wait(lock, [this] { return state_->holders == 0; });
}

}  // namespace telvo
