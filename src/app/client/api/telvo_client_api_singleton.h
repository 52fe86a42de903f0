#pragma once

#include <memory>
#include <mutex>

namespace telvo {

// The lazily created process-wide API objects behind the C interface (facade, stream, tunnel and
// asynchronous fetch API). Unlike telvo::Singleton the object can be dropped by shutdown and made
// anew by the next call; holders of the shared pointer (a running fetch thread, a call in flight)
// keep a dropped object alive until they let it go.
template <class T>
class TelvoClientApiSingleton {
public:
    TelvoClientApiSingleton() = delete;

    // destroy false: the object, created on first use. destroy true: forget the object and
    // return an empty pointer.
    static std::shared_ptr<T> accessInstance(bool destroy) {
        static std::mutex mutex_;
        static std::shared_ptr<T> instance_;
        std::shared_ptr<T> dropped;  // released after the mutex: destructors may join threads
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroy) {
            dropped.swap(instance_);
            return std::shared_ptr<T>();
        }
        if (!instance_) {
            instance_ = std::make_shared<T>();
        }
        return instance_;
    }
};

}  // namespace telvo
