#pragma once

#include <mutex>

namespace telvo {

// The process-wide instance of T, made on first use under a static mutex. Nothing in the library
// destroys it, so it stays usable from static destructors and from threads that outlive main();
// `accessInstance(true)` exists for owners that want to end it explicitly.
template <class T>
class Singleton {
public:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    static T* accessInstance(bool destroy = false) {
        std::lock_guard<std::mutex> lock(mutex());
        T*& instance = slot();
        if (destroy) {
            delete instance;
            instance = nullptr;
            return nullptr;
        }
        if (instance == nullptr) {
            instance = new T();
        }
        return instance;
    }

protected:
    Singleton() = default;
    virtual ~Singleton() = default;

private:
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex();  // never destroyed: usable during exit
        return *m;
    }
    static T*& slot() {
        static T* instance = nullptr;
        return instance;
    }
};

}  // namespace telvo
