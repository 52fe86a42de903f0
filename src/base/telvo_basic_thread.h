#pragma once

// A named thread announced in the thread registry before and after it is created, joined by its
// owner with or without a time limit. Failures are logged with the registry's table; nothing here
// throws except the interruption of a waiting joiner that gave no flag for it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <memory>
#include <string>

namespace telvo {

class TelvoBasicThread {
public:
    typedef std::function<void(std::string)> Body;

    TelvoBasicThread() = default;
    // Starts at once; the body receives the thread's name. Use std::ref for a callable object that
    // must not be copied.
    template <class F>
    TelvoBasicThread(const char* name, F body) : name_(name != nullptr ? name : "") {
        pre_thread_start(nullptr);
        create(Body(std::move(body)));
        on_thread_started(nullptr);
    }
    ~TelvoBasicThread();
    TelvoBasicThread(const TelvoBasicThread&) = delete;
    TelvoBasicThread& operator=(const TelvoBasicThread&) = delete;

    // For a default-constructed wrapper; false when a thread exists already or creation failed.
    template <class F>
    bool start_thread(const char* name, F body) {
        if (!pre_thread_start(name)) return false;
        create(Body(std::move(body)));
        return on_thread_started(name);
    }

    bool pre_thread_start(const char* name);
    bool on_thread_started(const char* name);

    bool join(bool* interrupted = nullptr);
    bool try_join_until(const boost::posix_time::ptime& deadlineUtc, bool* interrupted = nullptr);
    template <class Rep, class Period>
    bool try_join_for(const std::chrono::duration<Rep, Period>& d, bool* interrupted = nullptr) {
        return tryJoinForMicros(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), interrupted);
    }
    void detach();
    void interrupt();

    boost::thread::id get_id() const;
    bool joinable() const;
    bool interruption_requested() const;
    boost::thread::native_handle_type native_handle();
    int tid() const;
    const std::string& name() const { return name_; }
    boost::thread* thread() const { return thread_.get(); }

private:
    void create(Body body);
    bool tryJoinForMicros(long long micros, bool* interrupted);
    bool timedJoin(const boost::posix_time::ptime& deadlineUtc, bool* interrupted, const char* what);
    void logFailure(const std::string& text) const;

    std::unique_ptr<boost::thread> thread_;
    std::string name_;
};

// Detaches and destroys a bare thread object (nothing for null).
void destroyJoinableThread(boost::thread* thread);
// Joins with a limit (0 = none); false on time-out. Joining itself raises the resource error.
bool waitForJoinableThreadToStop(boost::thread* thread, unsigned ms);

}  // namespace telvo
