#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace telvo {

// Set when process exit destroys the first holder below; shared by all of them, so that no API
// object is made afresh once exit has begun. Never destroyed.
inline std::atomic<bool>& clientApiExited() {
    static std::atomic<bool>* flag = new std::atomic<bool>(false);
    return *flag;
}

// The lazily created process-wide API objects behind the C interface (facade, stream, tunnel and
// asynchronous fetch API). Unlike telvo::Singleton the object can be dropped by shutdown and made
// anew by the next call; holders of the shared pointer (a running fetch thread, a call in flight)
// keep a dropped object alive until they let it go.
//
// Process exit destroys the holder like any function-level static. From then on there is no
// object: accessInstance answers an empty pointer, so that a call from an application's global
// destructor finds "not started" instead of freed memory.
template <class T>
class TelvoClientApiSingleton {
public:
    TelvoClientApiSingleton() = delete;

    // destroy false: the object, created on first use (empty once exit destroyed the holder).
    // destroy true: forget the object and return an empty pointer.
    static std::shared_ptr<T> accessInstance(bool destroy) {
        static Holder holder;
        std::shared_ptr<T> dropped;  // released after the mutex: destructors may join threads
        std::lock_guard<std::mutex> lock(mutex());
        if (clientApiExited()) {
            return std::shared_ptr<T>();
        }
        if (destroy) {
            dropped.swap(holder.instance);
            return std::shared_ptr<T>();
        }
        if (!holder.instance) {
            holder.instance = std::make_shared<T>();
        }
        return holder.instance;
    }

private:
    struct Holder {
        std::shared_ptr<T> instance;
        ~Holder() {
            std::shared_ptr<T> last;
            std::lock_guard<std::mutex> lock(mutex());
            last.swap(instance);
            clientApiExited() = true;
        }
    };

    // Never destroyed, so that it outlives the holder.
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex();
        return *m;
    }
};

}  // namespace telvo
