// Timed joins need boost::chrono's clocks; header-only keeps an extra library out of the link.
#define BOOST_CHRONO_HEADER_ONLY
#include "base/telvo_basic_thread.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>

#include "base/log.h"
#include "base/telvo_thread_cache.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

namespace {

boost::posix_time::ptime utcNow() { return boost::posix_time::microsec_clock::universal_time(); }

std::string idText(boost::thread::id id) {
    if (id == boost::thread::id()) return "{Not-any-thread}";
    std::ostringstream s;
    s << std::hex << id;
    return s.str();
}

// Joins until an absolute UTC time; true when the thread was joined.
bool joinUntil(boost::thread& t, const boost::posix_time::ptime& deadline) {
    // A deadline already passed becomes a wait of 0, which only checks whether the thread has
    // ended. One lying 2.5 s ahead becomes 2500000 microseconds.
    long long left = (deadline - utcNow()).total_microseconds();
    return t.try_join_for(boost::chrono::microseconds(left > 0 ? left : 0));
}

std::string registryTable() {
    std::ostringstream s;
    TelvoThreadCache_PrintCache(s);
    return s.str();
}

}  // namespace

// Never waits: a body still running carries on after the wrapper is gone.
TelvoBasicThread::~TelvoBasicThread() {
    if (!thread_) return;
    // Must come before the detach and the reset: the registry calls get_id() on this object, and a
    // detached thread no longer has an id to be found by.
    TelvoThreadCache_UnregisterThread(thread_.get());
    try {
        // Depending on the configured Boost.Thread version, destroying a joinable thread object
        // ends the process, so it is detached first.
        if (thread_->joinable()) thread_->detach();
    } catch (...) {
    }
    thread_.reset();
}

void TelvoBasicThread::logFailure(const std::string& text) const {
    TLOG_ERROR << text << "\n" << registryTable();
    logStack(LogMask::error, __FILE__, __LINE__, nullptr, nullptr);
}

// Announces the name before the thread exists, because a body that registers itself is looked up
// by that name. A wrapper is good for one thread: join and detach keep the thread object, so a
// later start is refused even when the first thread has ended.
bool TelvoBasicThread::pre_thread_start(const char* name) {
    if (name != nullptr) name_ = name;
    if (!thread_) {
        TelvoThreadCache_PreregisterThreadName(name_, true);
        return true;
    }
    std::ostringstream s;
    s << name_ << ": INTERNAL ERROR: Thread already running: tid= " << tid() << " id=" << idText(thread_->get_id())
      << " running=" << (thread_->joinable() ? 1 : 0);
    logFailure(s.str());
    return false;
}

// Reports failure only by leaving the thread pointer null, which on_thread_started then checks.
// The new thread gets its own copies of body and name, so it does not depend on this wrapper
// staying alive. Registering as running is left to the body.
void TelvoBasicThread::create(Body body) {
    std::string name = name_;
    try {
        thread_ = std::make_unique<boost::thread>([body = std::move(body), name]() { body(name); });
    } catch (const boost::thread_resource_error& e) {
        TLOG_ERROR << "Can't create joinable thread. Out of resources: " << e.what();
    } catch (const boost::thread_interrupted&) {
        TLOG_ERROR << "Startup of joinable thread was interrupted";
    } catch (const std::exception& e) {
        TLOG_ERROR << "out of resources? " << e.what();
    } catch (...) {
        TLOG_ERROR << "Creation of joinable thread failed. Unhandled exception occured.";
    }
}

// Attaches the thread object to the registry entry; the new thread may have registered itself
// before this or may do so later. After a failed creation it withdraws the announced name instead,
// so no entry is left for a thread that never ran.
bool TelvoBasicThread::on_thread_started(const char* name) {
    if (name != nullptr) name_ = name;
    if (thread_) {
        TelvoThreadCache_PostregisterThread(thread_.get(), name_, true);
        return true;
    }
    TLOG_ERROR << registryTable();
    logStack(LogMask::error, __FILE__, __LINE__, nullptr, nullptr);
    TelvoThreadCache_UnregisterThreadName(name_);
    return false;
}

// True only when the thread was really joined. An absent or no longer joinable thread, an
// interruption and a failure all give false, and the flag singles out the interruption.
bool TelvoBasicThread::join(bool* interrupted) {
    if (interrupted != nullptr) *interrupted = false;
    if (!thread_) return false;
    try {
        if (!thread_->joinable()) return false;
        thread_->join();
        return true;
    } catch (const boost::thread_interrupted&) {
        TLOG_TRACE << name_ << ": join interrupted";
        // The interruption concerns the waiting caller, not the joined thread. Without a flag to
        // carry it, it has to travel on as the exception; the catch-all below does not see it.
        if (interrupted == nullptr) throw;
        *interrupted = true;
    } catch (...) {
        logFailure(name_ + ": join failed");
    }
    return false;
}

bool TelvoBasicThread::timedJoin(const boost::posix_time::ptime& deadline, bool* interrupted, const char* what) {
    if (interrupted != nullptr) *interrupted = false;
    if (!thread_) return false;
    try {
        if (!thread_->joinable()) return false;
        if (thread_->get_id() == boost::this_thread::get_id()) {
            // Caught by the catch-all below, so a thread joining itself gets a log entry and false
            // at once instead of waiting out the deadline.
            throw boost::thread_resource_error(static_cast<int>(std::errc::resource_deadlock_would_occur),
                                               "boost thread: trying joining itself");
        }
        return joinUntil(*thread_, deadline);
    } catch (const boost::thread_interrupted&) {
        TLOG_TRACE << name_ << ": " << what << " interrupted";
        if (interrupted == nullptr) throw;
        *interrupted = true;
    } catch (...) {
        logFailure(name_ + ": " + what + " failed");
    }
    return false;
}

bool TelvoBasicThread::try_join_until(const boost::posix_time::ptime& deadlineUtc, bool* interrupted) {
    return timedJoin(deadlineUtc, interrupted, "try_join_until");
}

// Turns the duration into an absolute UTC deadline to share timedJoin; a negative duration lies in
// the past and so only polls.
bool TelvoBasicThread::tryJoinForMicros(long long micros, bool* interrupted) {
    return timedJoin(utcNow() + boost::posix_time::microseconds(micros), interrupted, "try_join_for");
}

// Keeps the thread object, now without an id: later joins answer false and tid() gives -1.
void TelvoBasicThread::detach() {
    if (!thread_) return;
    try {
        thread_->detach();
    } catch (...) {
        logFailure(name_ + ": detach failed");
    }
}

// Only requests the interruption; the thread notices it at its next Boost interruption point.
void TelvoBasicThread::interrupt() {
    if (!thread_) return;
    try {
        thread_->interrupt();
    } catch (...) {
        logFailure(name_ + ": interrupt failed");
    }
}

boost::thread::id TelvoBasicThread::get_id() const { return thread_ ? thread_->get_id() : boost::thread::id(); }

bool TelvoBasicThread::joinable() const { return thread_ && thread_->joinable(); }

bool TelvoBasicThread::interruption_requested() const { return thread_ && thread_->interruption_requested(); }

boost::thread::native_handle_type TelvoBasicThread::native_handle() {
    return thread_ ? thread_->native_handle() : boost::thread::native_handle_type();
}

// Gives -1 without a thread or registry, and also until the body has registered itself.
int TelvoBasicThread::tid() const { return TelvoThreadCache_FindThreadId(thread_.get()); }

// Takes ownership and deletes the object. The registry is not told, so a registered thread has to
// be unregistered by the caller beforehand.
void destroyJoinableThread(boost::thread* thread) {
    if (thread == nullptr) return;
    try {
        if (thread->joinable()) thread->detach();
    } catch (...) {
    }
    delete thread;
}

bool waitForJoinableThreadToStop(boost::thread* thread, unsigned ms) {
    if (thread == nullptr) return false;
    // Unlike in timedJoin, nothing here catches this error, so it reaches the caller, as does an
    // interruption during the wait.
    if (thread->get_id() == boost::this_thread::get_id()) {
        throw boost::thread_resource_error(static_cast<int>(std::errc::resource_deadlock_would_occur),
                                           "boost thread: trying joining itself");
    }
    if (ms == 0) {
        thread->join();
        return true;
    }
    if (thread->try_join_for(boost::chrono::milliseconds(ms))) return true;
    // The id separates the two cases: a thread still attached has run out of time, while an empty
    // id means the object no longer stands for a thread.
    boost::thread::id id = thread->get_id();
    if (id != boost::thread::id()) {
        TLOG(LogMask::thrd) << "Timeout waiting " << ms << " ms for joinable thread to stop: id=" << idText(id);
    } else {
        TLOG(LogMask::thrd) << "Joinable thread is already dead";
    }
    return false;
}

}  // namespace telvo
