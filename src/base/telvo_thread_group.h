#pragma once

// A named set of TelvoBasicThreads joined, interrupted and counted together (the workers of an io
// service). The group owns its members. No operation throws.

#include <memory>
#include <ostream>
#include <string>

namespace boost {
class thread;
}

namespace telvo {

class TelvoBasicThread;
class TelvoThreadGroupImpl;

class TelvoThreadGroup {
public:
    explicit TelvoThreadGroup(const std::string& name);
    ~TelvoThreadGroup();
    TelvoThreadGroup(const TelvoThreadGroup&) = delete;
    TelvoThreadGroup& operator=(const TelvoThreadGroup&) = delete;

    void add_thread(TelvoBasicThread* thread);
    void remove_thread(TelvoBasicThread* thread);
    void remove_thread(const char* name);
    bool is_thread_in(const TelvoBasicThread* thread) const;
    bool is_thread_in(const boost::thread* thread) const;
    bool is_thread_in(const std::string& name) const;
    // Joins every member without limit, then drops and destroys them; the group stays usable.
    void join_all();
    void interrupt_all();
    unsigned size() const;
    unsigned count_running_threads() const;
    bool is_inside_blocking_operation() const;
    std::ostream& print(std::ostream& out) const;
    const std::string& name() const { return name_; }

private:
    void logFailure(const std::string& text) const;

    std::unique_ptr<TelvoThreadGroupImpl> impl_;
    std::string name_;
};

std::ostream& operator<<(std::ostream& out, const TelvoThreadGroup& group);

}  // namespace telvo
