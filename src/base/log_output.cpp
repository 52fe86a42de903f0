#include "base/log_output.h"

#include <time.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <mutex>

namespace telvo {

TELVO_LOG_MODULE(LOG);

namespace {

const std::string& emptyName() {
    static const std::string* empty = new std::string();
    return *empty;
}

// Entries kept while no output has been activated: the newest ones win, so a library that never
// installs an output keeps its memory bounded.
constexpr size_t kMaxQueued = 10000;

class LogOutputImpl : public LogOutputIf {
public:
    explicit LogOutputImpl(bool verbose) : verbose_(verbose) {}

    ~LogOutputImpl() override {
        verbose_ = false;
        started_ = true;
        std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
        for (LogOutput* o : outputs_) delete o;
        outputs_.clear();
        cout_ = nullptr;
    }

    bool install(LogOutput* output, bool start, const char*, int) override {
        bool duplicate = false;
        size_t index = 0;
        if (output != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
            if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) {
                duplicate = true;
            } else {
                index = outputs_.size();
                outputs_.push_back(output);
            }
        }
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

    bool uninstall(LogOutput* output, const char*, int) override {
        bool found = false;
        {
            std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
            auto it = std::find(outputs_.begin(), outputs_.end(), output);
            if (it != outputs_.end()) {
                outputs_.erase(it);
                found = true;
            }
        }
        if (verbose_ && output != nullptr) {
            if (found) {
                TLOG(LogMask::info) << "Log Adapter uninstalled: " << output->name();
            } else {
                TLOG(LogMask::trace) << "Log Adapter uninstallation failed: " << output->name();
            }
        }
        return found;
    }

    void push(const LogEntryPtr& entry) override {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_back(entry);
            if (queue_.size() > kMaxQueued) queue_.pop_front();
        }
        int state = state_.load();
        if (state < 3) {
            return;
        }
        if (!started_) {
            state_ = 4;
            return;
        }
        drain();
    }

    bool installCout(bool start, const char* file, int line) override {
        LogOutput* created = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
            if (cout_ != nullptr) return true;
            cout_ = created = new LogOutputCout();
        }
        return install(created, start, file, line);
    }

    bool uninstallCout(const char* file, int line) override {
        LogOutput* c = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
            if (cout_ == nullptr) return true;
            std::swap(c, cout_);
        }
        bool result = uninstall(c, file, line);
        delete c;
        return result;
    }

    LogOutput* getCout() override {
        std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
        return cout_;
    }

    void useUnbufferedLog() override {
        int expected = 0;
        if (state_.compare_exchange_strong(expected, 4)) {
            TLOG(LogMask::info) << "Unbuffered logging enforced";
        }
    }

    void getAdapters(std::list<Log::LogAdapterId>& out) override {
        std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
        for (LogOutput* o : outputs_) out.push_back(Log::LogAdapterId{o->name(), o->persistentName()});
    }

private:
    // Activation. Until a log thread exists the back end writes synchronously on the logging thread.
    bool start() {
        if (started_.exchange(true)) return false;
        state_ = 4;
        drain();
        return true;
    }

    // Writes everything queued, on this thread. A line logged by an output while it writes is
    // queued and picked up by the same loop rather than re-entering it.
    void drain() {
        static thread_local bool draining = false;
        if (draining) return;
        std::lock_guard<std::recursive_mutex> lock(outputsMutex_);
        draining = true;
        for (;;) {
            LogEntryPtr e;
            {
                std::lock_guard<std::mutex> q(queueMutex_);
                if (queue_.empty()) break;
                e = std::move(queue_.front());
                queue_.pop_front();
            }
            if (e) write(*e);
        }
        draining = false;
    }

    void write(LogEntry& e) {
        std::string text = e.stream().str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        for (LogOutput* o : outputs_) {
            if (!o->included(e.level())) continue;
            try {
                o->print(e.level(), e.time(), LogUtil::makeStampString(e.time()), text);
            } catch (...) {
                // One failing output must not keep the line from the others.
            }
        }
    }

    std::recursive_mutex outputsMutex_;
    std::list<LogOutput*> outputs_;
    std::atomic<bool> started_{false};
    std::atomic<bool> verbose_;
    LogOutput* cout_ = nullptr;
    std::mutex queueMutex_;
    std::deque<LogEntryPtr> queue_;
    std::atomic<int> state_{0};
};

}  // namespace

LogOutputIf* LogOutputIf::factory(bool verbose) { return new LogOutputImpl(verbose); }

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
