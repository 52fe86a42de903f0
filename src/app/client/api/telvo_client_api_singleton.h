#pragma once

#include <memory>
#include <mutex>

namespace telvo {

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
        if (exited()) {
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
            exited() = true;
        }
    };

    // Never destroyed, so that they outlive the holder.
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex();
        return *m;
    }
    static bool& exited() {
        static bool* flag = new bool(false);
        return *flag;
    }
};

}  // namespace telvo
