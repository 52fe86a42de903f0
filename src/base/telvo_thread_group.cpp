/*
 * Keeps a list of owned threads and searches, counts, interrupts and joins them as one unit. The
 * public class forwards to an implementation object that holds the list and its locks, and turns
 * exceptions from the add, remove, join and interrupt calls into log entries. Searches, counts and
 * interrupts share the list lock, while additions and removals take it exclusively. Joining works
 * on a copy of the list, so the lock is free during the waits. When the implementation could not
 * be built, those calls do nothing and the queries answer zero or false.
 */
#include "base/telvo_thread_group.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

class TelvoThreadGroupImpl {
public:
    ~TelvoThreadGroupImpl() {
        // Set before the lock is taken: should a member's destructor call remove(), it returns at
        // the flag instead of blocking on the mutex this thread already holds.
        destroying_ = true;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        for (TelvoBasicThread* t : members_) delete t;
        members_.clear();
    }

    // Takes ownership of the pointer. Duplicates are not rejected, so a thread added twice counts
    // twice in size().
    void add(TelvoBasicThread* t) {
        if (t == nullptr || destroying_) return;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        members_.push_back(t);
    }

    // Erases the first matching entry only and does not delete the thread, so ownership goes back
    // to the caller.
    void remove(TelvoBasicThread* t) {
        if (t == nullptr || destroying_) return;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = std::find(members_.begin(), members_.end(), t);
        if (it != members_.end()) members_.erase(it);
    }

    void remove(const char* name) {
        if (name == nullptr || destroying_) return;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = std::find_if(members_.begin(), members_.end(),
                               [name](const TelvoBasicThread* t) { return t->name() == name; });
        if (it != members_.end()) members_.erase(it);
    }

    // The predicate runs under the shared lock, so it must not add to or remove from this group.
    template <class Pred>
    bool any(Pred pred) const {
        if (destroying_) return false;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return std::any_of(members_.begin(), members_.end(), pred);
    }

    // The members are joined without holding the list lock, so that the registry (which asks the
    // group under its own mutex) and a finishing member that unregisters itself never wait on each
    // other. Joins are serialised among themselves; the list is changed only under the exclusive lock.
    void joinAll() {
        if (destroying_) return;
        // Taken before the snapshot, so a second caller waits and then copies a list without the
        // members the first one destroyed.
        std::lock_guard<std::mutex> serial(joinMutex_);
        std::vector<TelvoBasicThread*> snapshot;
        {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            snapshot.assign(members_.begin(), members_.end());
        }
        Busy busy(busy_);
        for (TelvoBasicThread* t : snapshot) {
            if (t->joinable()) t->join();  // an interruption leaves every member in place
        }
        std::vector<TelvoBasicThread*> dropped;
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            // Only threads from the snapshot are dropped; one added during the joins stays. With a
            // snapshot of A, A, B and B removed meanwhile, both entries of A are erased, dropped
            // holds A once, and B is left alone.
            for (TelvoBasicThread* t : snapshot) {
                auto it = std::find(members_.begin(), members_.end(), t);
                if (it == members_.end()) continue;  // removed meanwhile: the caller owns it
                members_.erase(it);
                // The same thread may have been added twice; destroy it once.
                if (std::find(dropped.begin(), dropped.end(), t) == dropped.end()) dropped.push_back(t);
            }
        }
        // Deleted after the lock is released, because a destructor that calls remove() needs the
        // exclusive lock, and this mutex is not recursive.
        for (TelvoBasicThread* t : dropped) delete t;
    }

    void interruptAll() {
        if (destroying_) return;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        Busy busy(busy_);
        for (TelvoBasicThread* t : members_) t->interrupt();
    }

    unsigned size() const {
        if (destroying_) return 0;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return static_cast<unsigned>(members_.size());
    }

    unsigned running() const {
        if (destroying_) return 0;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return static_cast<unsigned>(std::count_if(members_.begin(), members_.end(),
                                                   [](const TelvoBasicThread* t) { return t->joinable(); }));
    }

    // Reads the counter without a lock, so it answers at once even while joinAll() waits.
    bool busy() const { return busy_.load() > 0; }

private:
    // Counts rather than flags, so overlapping calls add up: with a join and an interrupt active
    // the value is 2, and when one ends it is still 1. The destructor also restores it when a join
    // throws.
    struct Busy {
        explicit Busy(std::atomic<int>& c) : c_(c) { ++c_; }
        ~Busy() { --c_; }
        std::atomic<int>& c_;
    };

    std::list<TelvoBasicThread*> members_;
    mutable std::shared_mutex mutex_;
    std::mutex joinMutex_;
    std::atomic<bool> destroying_{false};
    std::atomic<int> busy_{0};
};

TelvoThreadGroup::TelvoThreadGroup(const std::string& name) : name_(name) {
    try {
        impl_ = std::make_unique<TelvoThreadGroupImpl>();
    } catch (...) {
        TLOG_ERROR << name_ << ": construction failed";
        logStack(LogMask::error, __FILE__, __LINE__, nullptr, nullptr);
    }
}

TelvoThreadGroup::~TelvoThreadGroup() = default;

// Called from the catch handlers, after unwinding has released the implementation's locks, so
// printing can query the group again.
void TelvoThreadGroup::logFailure(const std::string& text) const {
    std::ostringstream table;
    print(table);
    TLOG_ERROR << text << "\n" << table.str();
    logStack(LogMask::error, __FILE__, __LINE__, nullptr, nullptr);
}

void TelvoThreadGroup::add_thread(TelvoBasicThread* thread) {
    if (!impl_) return;
    try {
        impl_->add(thread);
    } catch (...) {
        logFailure(name_ + ": add_thread failed");
    }
}

void TelvoThreadGroup::remove_thread(TelvoBasicThread* thread) {
    if (!impl_) return;
    try {
        impl_->remove(thread);
    } catch (...) {
        logFailure(name_ + ": remove_thread failed");
    }
}

void TelvoThreadGroup::remove_thread(const char* name) {
    if (!impl_) return;
    try {
        impl_->remove(name);
    } catch (...) {
        logFailure(name_ + ": remove_thread (by name '" + (name ? name : "") + "') failed");
    }
}

bool TelvoThreadGroup::is_thread_in(const TelvoBasicThread* thread) const {
    if (!impl_ || thread == nullptr) return false;
    return impl_->any([thread](const TelvoBasicThread* t) { return t == thread; });
}

bool TelvoThreadGroup::is_thread_in(const boost::thread* thread) const {
    if (!impl_ || thread == nullptr) return false;
    return impl_->any([thread](const TelvoBasicThread* t) { return t->thread() == thread; });
}

bool TelvoThreadGroup::is_thread_in(const std::string& name) const {
    if (!impl_) return false;
    return impl_->any([&name](const TelvoBasicThread* t) { return t->name() == name; });
}

void TelvoThreadGroup::join_all() {
    if (!impl_) return;
    try {
        // An exception that ends the wait, an interruption included, is logged and goes no
        // further, so a normal return does not prove that the members have finished.
        impl_->joinAll();
    } catch (...) {
        logFailure(name_ + ": join_all failed");
    }
}

void TelvoThreadGroup::interrupt_all() {
    if (!impl_) return;
    try {
        impl_->interruptAll();
    } catch (...) {
        logFailure(name_ + ": interrupt_all failed");
    }
}

unsigned TelvoThreadGroup::size() const { return impl_ ? impl_->size() : 0; }

unsigned TelvoThreadGroup::count_running_threads() const { return impl_ ? impl_->running() : 0; }

bool TelvoThreadGroup::is_inside_blocking_operation() const { return impl_ && impl_->busy(); }

std::ostream& TelvoThreadGroup::print(std::ostream& out) const {
    return impl_ ? TelvoThreadCache_PrintGroup(out, *this) : out;
}

std::ostream& operator<<(std::ostream& out, const TelvoThreadGroup& group) { return group.print(out); }

}  // namespace telvo
