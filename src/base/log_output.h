#pragma once

// The log output back end: receives finished entries and writes them to the installed outputs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/rotating_file.h"

namespace telvo {

// One entry under construction or queued: level, creation time and collected text.
class LogEntry {
public:
    explicit LogEntry(LogMask::log_t level)
        : level_(level), time_(std::chrono::system_clock::now()) {}

    LogMask::log_t level() const { return level_; }
    std::chrono::system_clock::time_point time() const { return time_; }
    std::ostringstream& stream() { return stream_; }

private:
    LogMask::log_t level_;
    std::chrono::system_clock::time_point time_;
    std::ostringstream stream_;
};

typedef std::shared_ptr<LogEntry> LogEntryPtr;

// Base of every output (console, file, callback, syslog).
class LogOutput {
public:
    LogOutput(const std::string& name, bool flag) : name_(name), flag_(flag) {}
    virtual ~LogOutput() = default;

    virtual const std::string& persistentName() const;
    virtual void print(LogMask::log_t level, std::chrono::system_clock::time_point time,
                       const std::string& prefix, const std::string& text) = 0;

    const std::string& name() const { return name_; }
    // Only the ordered levels: the output then takes the levels less verbose than `level` plus
    // every category bit but `extra`.
    bool setFilter(LogMask::log_t level, LogMask::log_t extra);
    bool included(LogMask::log_t level) const { return (level & filter_) != 0; }
    LogMask::log_t filter() const { return filter_; }
    bool flag() const { return flag_; }

    // Writes prefix, text and a newline, then flushes.
    static void print(std::ostream& out, std::chrono::system_clock::time_point time,
                      const std::string& prefix, const std::string& text);

private:
    std::string name_;
    bool flag_;
    LogMask::log_t filter_ = LogMask::all;
};

class LogOutputCout : public LogOutput {
public:
    LogOutputCout();
    void print(LogMask::log_t level, std::chrono::system_clock::time_point time, const std::string& prefix,
               const std::string& text) override;
};

// Lines to a rotating file ('logs/<name>.txt' in the user data directory).
class LogOutputFile : public LogOutput {
public:
    LogOutputFile(const std::string& name, const std::string& path, int64_t maxSizeBytes, int maxCount);
    // Sizes from the configuration: logfileMaxSize kilobytes (x 1000), logfileMaxCount files.
    LogOutputFile(const std::string& name, const std::string& path);

    // The file output for a log name: '<dir>/logs/<encoded name>.txt' for a relative name, an
    // absolute name as it is; installed and activated. True without a file when disableDiscUsage
    // is set; false when the folder cannot be made.
    static bool createEx(const std::string& dir, const std::string& logName, std::shared_ptr<LogOutput>* out);
    static bool create(const std::string& dir, const std::string& logName);
    static bool createUsingDefaultHomeDir(const std::string& logName);
    const std::string& persistentName() const override { return path_; }
    void print(LogMask::log_t level, std::chrono::system_clock::time_point time, const std::string& prefix,
               const std::string& text) override;
    RotatingFile& file() { return file_; }

private:
    std::string path_;
    RotatingFile file_;
};

// Lines to the application's callback, without newline, with their length in bytes.
class LogOutputCallback : public LogOutput {
public:
    typedef std::function<void(const char* line, size_t length)> Callback;
    LogOutputCallback(const char* name, Callback callback);
    void print(LogMask::log_t level, std::chrono::system_clock::time_point time, const std::string& prefix,
               const std::string& text) override;

private:
    Callback callback_;
};

// The back end as the log core sees it.
class LogOutputIf {
public:
    virtual ~LogOutputIf() = default;
    // Takes ownership of the output: it is deleted with the back end.
    virtual bool install(LogOutput* output, bool start, const char* file, int line) = 0;
    // Shares ownership: the output lives until the back end and every other holder let it go.
    virtual bool install(std::shared_ptr<LogOutput> output, bool start, const char* file, int line) = 0;
    // The back end lets go of the output. One installed as a raw pointer is handed back to the
    // caller, who may delete it, once no other thread writes to it; never uninstall it that way
    // from its own print.
    virtual bool uninstall(const LogOutput* output, const char* file, int line) = 0;
    virtual void push(const LogEntryPtr& entry) = 0;
    virtual bool installCout(bool start, const char* file, int line) = 0;
    virtual bool uninstallCout(const char* file, int line) = 0;
    virtual LogOutput* getCout() = 0;
    virtual void useUnbufferedLog() = 0;
    virtual void getAdapters(std::list<Log::LogAdapterId>& out) = 0;

    static LogOutputIf* factory(bool verbose);
    // Threshold of the log thread's backlog, and the bound of what is kept before activation.
    static constexpr unsigned maxQueued = 10000;
};

namespace LogUtil {
// "%y%m%d-%H:%M:%S.%f" in local time with the last three digits cut: 19 characters.
std::string makeStampString(std::chrono::system_clock::time_point time);
// The time stamp of the first back end made in the process.
const std::string& startupTime();
// True while this thread writes log lines to the outputs (inside an output's print, for example
// the application's log callback).
bool writingToOutputs();
// The text of one line as every output shows it: its control characters escaped ("\n", "\r",
// "\t", "\x1b"...), as are DEL and the Unicode line breaks U+0085, U+2028 and U+2029 ("\u2028"),
// so that nothing a line carries can end it and start another. Other bytes stay as they are.
void escapeLineBreaks(std::string& text);
}

}  // namespace telvo
