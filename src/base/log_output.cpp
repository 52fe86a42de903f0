#include "base/log_output.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/concurrent_queue.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"

namespace telvo {

TELVO_LOG_MODULE(LOG);

namespace {

const std::string& emptyName() {
    static const std::string* empty = new std::string();
    return *empty;
}

std::mutex& startupMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::string& startupStamp() {
    static std::string* s = new std::string();
    return *s;
}

// States of the back end.
enum : int {
    kQueued = 0,      // created: entries are only queued
    kThreaded = 1,    // "LogThread" writes the queue
    kEnding = 2,      // the thread leaves its loop after the entry it is writing
    kThreadDrain = 3, // the thread writes what is left
    kSynchronous = 4  // every push writes the queue on the calling thread (final)
};

// Set on a thread while it writes entries to the outputs: the log thread of this back end, or a
// logging thread draining the queue in synchronous mode.
thread_local const void* writingBackend = nullptr;
// The back end whose "LogThread" this thread is.
thread_local const void* logThreadOf = nullptr;

// Holds back an output handed out through the raw-pointer interface: uninstall gives it back to
// the caller instead of deleting it.
struct RawOwner {
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
    void operator()(LogOutput* output) const {
        if (!returned->load()) delete output;
    }
};

typedef std::vector<std::shared_ptr<LogOutput>> OutputList;

// The back end's state and logic. The log thread holds a reference of its own, so the back end
// outlives a release of the log core that happens on the log thread itself (a line logged by the
// thread while the core is being stopped).
//
// Outputs are written from a snapshot of the list: each output is kept alive by the snapshot, and
// no lock of the list is held while an output runs. A callback may therefore log, install or
// uninstall outputs, or call into code that waits for a thread doing so, without a deadlock or a
// freed output. One writer at a time (the write mutex) keeps an output's print from running
// concurrently with itself.
class LogBackend : public std::enable_shared_from_this<LogBackend> {
public:
    explicit LogBackend(bool verbose)
        : outputs_(std::make_shared<const OutputList>()), verbose_(verbose), queue_("LogOutput", &TELVO_LOG_HANDLE_NAME) {
        std::lock_guard<std::mutex> lock(startupMutex());
        if (startupStamp().empty()) Log::makeTimeStamp(startupStamp());
    }

    ~LogBackend() { deleteOutputs(); }

    // The end of the back end's service: the thread ends after writing what is queued, and the
    // outputs are released. On the log thread itself the thread finishes on its own reference.
    void shutdown() {
        verbose_ = false;
        started_ = true;
        if (thread_) {
            int expected = kThreaded;
            if (state_.compare_exchange_strong(expected, kEnding)) queue_.push(LogEntryPtr());
            if (onLogThread()) {
                thread_->detach();
                return;
            }
            thread_->join();
            thread_.reset();  // drops the thread's reference to this object
        }
        queue_.stop();
        deleteOutputs();
    }

    bool install(LogOutput* output, bool start, const char* file, int line) {
        if (output == nullptr) return install(std::shared_ptr<LogOutput>(), start, file, line);
        bool duplicate = false;
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            duplicate = find(output) >= 0;
            // Only an output not yet installed becomes the back end's: a second wrapper around
            // the same object would delete it twice.
            if (!duplicate) index = add(std::shared_ptr<LogOutput>(output, RawOwner()));
        }
        return announce(output, duplicate, index, start);
    }

    bool install(std::shared_ptr<LogOutput> output, bool start, const char*, int) {
        bool duplicate = false;
        size_t index = 0;
        if (output) {
            std::lock_guard<std::mutex> lock(listMutex_);
            duplicate = find(output.get()) >= 0;
            if (!duplicate) index = add(output);
        }
        return announce(output.get(), duplicate, index, start);
    }

    // Lets go of the output. Handed in as a raw pointer, it is returned to the caller once no
    // other thread writes to it any more (never call that from the output's own print).
    bool uninstall(const LogOutput* output, const char*, int) {
        std::shared_ptr<LogOutput> removed;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            const int at = find(output);
            if (at >= 0) {
                auto list = std::make_shared<OutputList>(*outputs_);
                removed = (*list)[static_cast<size_t>(at)];
                list->erase(list->begin() + at);
                outputs_ = list;
                if (removed == cout_) cout_.reset();
            }
        }
        if (removed) {
            if (RawOwner* owner = std::get_deleter<RawOwner>(removed)) {
                owner->returned->store(true);
                waitUntilUnused(removed);
            }
        }
        if (verbose_ && output != nullptr) {
            if (removed) {
                TLOG(LogMask::info) << "Log Adapter uninstalled: " << output->name();
            } else {
                // Not ours: it may be gone already (a previous back end released it), so only its address.
                TLOG(LogMask::trace) << "Log Adapter uninstallation failed: " << static_cast<const void*>(output);
            }
        }
        return removed != nullptr;
    }

    void push(const LogEntryPtr& entry) {
        queue_.push(entry);
        if (!started_) {
            // Nothing writes before activation: keep only the newest entries.
            LogEntryPtr dropped;
            while (queue_.size() > LogOutputIf::maxQueued && queue_.cleanup_pop(dropped)) {
            }
        }
        int state = state_.load();
        if (state < kThreadDrain) return;
        if (!started_) {
            state_ = kSynchronous;
            return;
        }
        drain(entry && entry->level() == LogMask::fatal);
        int expected = kThreadDrain;
        state_.compare_exchange_strong(expected, kSynchronous);
    }

    bool installCout(bool start, const char* file, int line) {
        std::shared_ptr<LogOutput> created;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            if (cout_) return true;
            cout_ = created = std::make_shared<LogOutputCout>();
        }
        return install(created, start, file, line);
    }

    bool uninstallCout(const char* file, int line) {
        std::shared_ptr<LogOutput> c;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            if (!cout_) return true;
            c = cout_;
        }
        return uninstall(c.get(), file, line);
    }

    LogOutput* getCout() {
        std::lock_guard<std::mutex> lock(listMutex_);
        return cout_.get();
    }

    // Once it returns, every line logged before it has reached the outputs. With synchronous
    // writing in force already, that means waiting for lines that a push left to another thread
    // writing at the time (a logging thread never waits for an output another thread runs, so a
    // statement can return before its line is out). On a thread that is writing to the outputs
    // it cannot wait for the line in progress and returns.
    void useUnbufferedLog() {
        int expected = kQueued;
        if (state_.compare_exchange_strong(expected, kSynchronous)) {
            TLOG(LogMask::info) << "Unbuffered logging enforced";
            return;
        }
        expected = kThreaded;
        if (!state_.compare_exchange_strong(expected, kEnding)) {
            if (expected >= kThreadDrain && started_ && !onLogThread()) drain(true);
            return;
        }
        queue_.push(LogEntryPtr());
        if (onLogThread()) return;  // the loop ends after the entry being written
        waitForState(kThreadDrain);
        queue_.push(LogEntryPtr());
        TLOG(LogMask::info) << "Unbuffered logging enforced";
        waitForState(kSynchronous);
    }

    void getAdapters(std::list<Log::LogAdapterId>& out) {
        {
            std::shared_ptr<const OutputList> outputs = snapshot();
            for (const std::shared_ptr<LogOutput>& o : *outputs) {
                out.push_back(Log::LogAdapterId{o->name(), o->persistentName()});
            }
        }
        letGoOfSnapshot();
    }

    // The body of "LogThread".
    void operator()(const std::string& name) {
        logThreadOf = this;
        TelvoThreadRegistration registration(name);
        try {
            while (state_.load() == kThreaded) {
                unsigned n = queue_.size();
                if (n > LogOutputIf::maxQueued) {
                    queue_.clear();
                    TLOG(LogMask::info) << "Log queue cleared since it was larger than maximum allowed queue size "
                                        << LogOutputIf::maxQueued << " the size was " << n;
                }
                toOut();
            }
        } catch (...) {
            // Writing continues synchronously below.
        }
        state_ = kThreadDrain;
        push(LogEntryPtr());
        logThreadOf = nullptr;
    }

private:
    // A thread-local mark, so no field that another thread writes is read here.
    bool onLogThread() const { return logThreadOf == this; }

    void waitForState(int wanted) {
        for (int i = 0; i < 500 && state_.load() < wanted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Caller holds the list mutex.
    int find(const LogOutput* output) const {
        for (size_t i = 0; i < outputs_->size(); ++i) {
            if ((*outputs_)[i].get() == output) return static_cast<int>(i);
        }
        return -1;
    }

    // Caller holds the list mutex; the index of the new output.
    size_t add(std::shared_ptr<LogOutput> output) {
        auto list = std::make_shared<OutputList>(*outputs_);
        list->push_back(std::move(output));
        outputs_ = list;
        return list->size() - 1;
    }

    bool announce(const LogOutput* output, bool duplicate, size_t index, bool start) {
        bool activated = start ? this->start() : false;
        if (verbose_ && (activated || output != nullptr)) {
            if (output != nullptr && duplicate) {
                TLOG(LogMask::trace) << "Log Adapter installation ignored (duplicate): " << output->name();
            } else if (output != nullptr) {
                TLOG(LogMask::info) << "Log Adapter [" << index << "," << output->name() << "] installed"
                                    << " to " << output->persistentName();
            }
            if (activated) {
                TLOG(LogMask::info) << "Log Adapters activated";
            }
        }
        return true;
    }

    std::shared_ptr<const OutputList> snapshot() {
        std::lock_guard<std::mutex> lock(listMutex_);
        return outputs_;
    }

    // Waits until the only reference left is `output` itself, that is until writers on other
    // threads have let go of their snapshots. A writer on this thread cannot be waited for.
    void waitUntilUnused(const std::shared_ptr<LogOutput>& output) {
        if (writingBackend == this) return;
        std::unique_lock<std::mutex> lock(listMutex_);
        released_.wait(lock, [&] { return output.use_count() <= 1; });
    }

    // Activation.
    bool start() {
        if (started_.exchange(true)) return false;
        int state = state_.load();
        if (state == kQueued) {
            state_ = kThreaded;
            std::shared_ptr<LogBackend> self = shared_from_this();
            thread_ = std::make_unique<TelvoBasicThread>("LogThread", [self](std::string n) { (*self)(n); });
            if (!thread_->joinable()) {
                thread_.reset();
                state_ = kSynchronous;  // no thread: write on the logging threads instead
                drain(true);
            }
            return true;
        }
        if (state == kSynchronous) {
            drain(true);
            return true;
        }
        TELVO_FATAL_STOP("Bad initial state");
    }

    // One entry on the log thread, with the queue-size report. An entry that found the queue
    // empty woke the thread (or would have): the thread then lets the lines that follow it gather
    // for a moment and writes them in one go, instead of going back to sleep after each line and
    // being woken again for the next one (a thread hand-off per line for a program that logs a
    // line per call).
    void toOut() {
        unsigned n = queue_.size();
        std::optional<LogEntryPtr> e = queue_.pop_move();
        if (!e || !*e) return;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            write(**e);
        }
        if (n == 0 && state_.load() == kThreaded) std::this_thread::sleep_for(kGather);
        if (n > max_) {
            max_ += step_ * ((step_ - max_ + n) / step_);
            if (state_.load() == kThreaded && verbose_) {
                TLOG(LogMask::info) << "Log Queue Size is: " << n;
            }
        } else if (n + 2 * step_ - 1 <= max_) {
            max_ -= step_;
        }
    }

    // Writes everything queued on this thread. The queue is emptied with cleanup_pop, which logs
    // nothing, and a line logged by an output while it writes is queued and picked up by the same
    // loop instead of re-entering it. When another thread is writing already, that thread takes
    // this thread's entries too (it looks at the queue again after letting go of the write
    // mutex), so a logging thread never waits for an output another thread runs. A fatal entry
    // waits: it must be out before the process ends.
    void drain(bool wait) {
        if (writingBackend == this) return;
        for (;;) {
            std::unique_lock<std::mutex> lock(writeMutex_, std::defer_lock);
            if (wait) {
                lock.lock();
            } else if (!lock.try_lock()) {
                return;
            }
            LogEntryPtr e;
            while (queue_.cleanup_pop(e)) {
                if (e) write(*e);
                e.reset();
            }
            lock.unlock();
            if (queue_.size() == 0) return;
        }
    }

    // Caller holds the write mutex.
    void write(LogEntry& e) {
        std::string text = e.stream().str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        LogUtil::escapeLineBreaks(text);
        const void* outer = writingBackend;
        writingBackend = this;
        {
            std::shared_ptr<const OutputList> outputs = snapshot();
            for (const std::shared_ptr<LogOutput>& o : *outputs) {
                if (!o->included(e.level())) continue;
                try {
                    o->print(e.level(), e.time(), LogUtil::makeStampString(e.time()), text);
                } catch (...) {
                    // One failing output must not keep the line from the others.
                }
            }
        }
        writingBackend = outer;
        letGoOfSnapshot();
    }

    // Wakes an uninstall waiting for a snapshot to be let go; called after dropping one.
    void letGoOfSnapshot() {
        {
            std::lock_guard<std::mutex> lock(listMutex_);
        }
        released_.notify_all();
    }

    void deleteOutputs() {
        std::shared_ptr<const OutputList> old;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            old.swap(outputs_);
            outputs_ = std::make_shared<const OutputList>();
            cout_.reset();
        }
    }

    std::mutex listMutex_;  // guards outputs_ and cout_; never held while an output runs
    std::condition_variable released_;
    std::shared_ptr<const OutputList> outputs_;  // replaced, never changed in place
    std::shared_ptr<LogOutput> cout_;
    std::mutex writeMutex_;  // one writer at a time
    std::atomic<bool> started_{false};
    std::atomic<bool> verbose_;
    concurrent_queue_boost<LogEntryPtr> queue_;
    // How long lines gather on the log thread after the first one of a quiet spell.
    static constexpr std::chrono::microseconds kGather{1000};
    const unsigned step_ = 10;
    unsigned max_ = 10;
    std::atomic<int> state_{kQueued};
    std::unique_ptr<TelvoBasicThread> thread_;
};

class LogOutputImpl : public LogOutputIf {
public:
    explicit LogOutputImpl(bool verbose) : backend_(std::make_shared<LogBackend>(verbose)) {}
    ~LogOutputImpl() override { backend_->shutdown(); }

    bool install(LogOutput* output, bool start, const char* file, int line) override {
        return backend_->install(output, start, file, line);
    }
    bool install(std::shared_ptr<LogOutput> output, bool start, const char* file, int line) override {
        return backend_->install(std::move(output), start, file, line);
    }
    bool uninstall(const LogOutput* output, const char* file, int line) override {
        return backend_->uninstall(output, file, line);
    }
    void push(const LogEntryPtr& entry) override { backend_->push(entry); }
    bool installCout(bool start, const char* file, int line) override { return backend_->installCout(start, file, line); }
    bool uninstallCout(const char* file, int line) override { return backend_->uninstallCout(file, line); }
    LogOutput* getCout() override { return backend_->getCout(); }
    void useUnbufferedLog() override { backend_->useUnbufferedLog(); }
    void getAdapters(std::list<Log::LogAdapterId>& out) override { backend_->getAdapters(out); }

private:
    std::shared_ptr<LogBackend> backend_;
};

}  // namespace

LogOutputIf* LogOutputIf::factory(bool verbose) { return new LogOutputImpl(verbose); }

bool LogUtil::writingToOutputs() { return writingBackend != nullptr; }

void LogUtil::escapeLineBreaks(std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::size_t i = 0;
    // Most lines hold nothing to escape: they are left as they are, without a copy.
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == 0xc2 || c == 0xe2) break;
    }
    if (i == text.size()) return;
    std::string out(text, 0, i);
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    text.swap(out);
}

const std::string& LogUtil::startupTime() {
    std::lock_guard<std::mutex> lock(startupMutex());
    return startupStamp();
}

LogOutputFile::LogOutputFile(const std::string& name, const std::string& path, int64_t maxSizeBytes, int maxCount)
    : LogOutput(name, true), path_(path), file_(path, maxSizeBytes, maxCount) {}

void LogOutputFile::print(LogMask::log_t, std::chrono::system_clock::time_point time, const std::string& prefix,
                          const std::string& text) {
    std::ostream& out = file_.getOfStream();
    if (file_.isOpen()) {
        LogOutput::print(out, time, prefix, text);
    } else {
        std::cerr << "Could not open logfile." << std::endl;
    }
}

LogOutputCallback::LogOutputCallback(const char* name, Callback callback)
    : LogOutput(name != nullptr ? name : "", true), callback_(std::move(callback)) {}

void LogOutputCallback::print(LogMask::log_t, std::chrono::system_clock::time_point, const std::string& prefix,
                              const std::string& text) {
    if (!callback_) return;
    std::string line = prefix + text;
    callback_(line.c_str(), line.size());
}

const std::string& LogOutput::persistentName() const { return emptyName(); }

bool LogOutput::setFilter(LogMask::log_t level, LogMask::log_t extra) {
    LogMask::log_t below;
    switch (level) {
        case LogMask::fatal: below = 0; break;
        case LogMask::error: below = 0x01; break;
        case LogMask::warn: below = 0x03; break;
        case LogMask::info: below = 0x07; break;
        case LogMask::debug: below = 0x0F; break;
        case LogMask::trace: below = 0x1F; break;
        case LogMask::log: below = 0x3F; break;
        default: return false;
    }
    filter_ = (LogMask::all & ~0x7Fu & ~extra) | below;
    return true;
}

void LogOutput::print(std::ostream& out, std::chrono::system_clock::time_point, const std::string& prefix,
                      const std::string& text) {
    out << prefix << text << '\n';
    out.flush();
}

LogOutputCout::LogOutputCout() : LogOutput("std::cout", true) {}

void LogOutputCout::print(LogMask::log_t, std::chrono::system_clock::time_point time, const std::string& prefix,
                          const std::string& text) {
    LogOutput::print(std::cout, time, prefix, text);
}

std::string LogUtil::makeStampString(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(micros / 1000000);
    long frac = static_cast<long>(micros % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%y%m%d-%H:%M:%S", &tmv);
    std::snprintf(buf + n, sizeof buf - n, ".%06ld", frac);
    std::string s(buf);
    if (s.size() > 3) s.resize(s.size() - 3);  // milliseconds, cut rather than rounded
    return s;
}

}  // namespace telvo
