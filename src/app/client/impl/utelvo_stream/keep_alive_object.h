#pragma once

// A guard with which a blocking call waits until every copy of an asynchronous completion handler
// is gone: the call makes the owner, puts a copy into the handler it hands to an engine, and
// destroying the owner then blocks until the engine has run or dropped the handler and every copy
// of it. Copies may be made while the owner waits (an engine may copy a handler it is about to
// call). The waits cannot be interrupted.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace telvo {

class KeepAliveObject {
public:
    // The owner; takes no hold.
    KeepAliveObject();
    // A copy holds the owner's wait until it is destroyed.
    KeepAliveObject(const KeepAliveObject& other);
    KeepAliveObject& operator=(const KeepAliveObject&) = delete;
    // A copy lets go of its hold; the owner waits until no copy is left.
    ~KeepAliveObject();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        unsigned holders = 0;
    };
    std::shared_ptr<State> state_;
    bool owner_;
};

}  // namespace telvo
