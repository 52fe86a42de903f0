#pragma once

// Logging: levels as bit masks, 32 fixed modules, one static handle per source file.
//
//   TELVO_LOG_MODULE(FRAMING);                  // once per .cpp, at namespace scope
//   TLOG(telvo::LogMask::info) << "text " << n; // costs a pointer and a bit test when disabled
//
// A statement tests its file's handle and the level bit of the module's mask and only then
// builds a telvo::Log, which stamps the time, writes the line prefix and hands the finished
// entry to the output back end when it goes out of scope.

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>

namespace telvo {

class LogEntry;
class LogOutput;

class LogMask {
public:
    typedef uint32_t log_t;

    static constexpr log_t none = 0;
    static constexpr log_t fatal = 0x1;
    static constexpr log_t error = 0x2;
    static constexpr log_t warn = 0x4;
    static constexpr log_t info = 0x8;
    static constexpr log_t debug = 0x10;
    static constexpr log_t trace = 0x20;
    static constexpr log_t log = 0x40;
    static constexpr log_t admin = 0x100;
    static constexpr log_t advrb = 0x200;
    static constexpr log_t aderr = 0x400;
    static constexpr log_t thrd = 0x800;
    static constexpr log_t state = 0x1000;
    static constexpr log_t queue = 0x2000;
    static constexpr log_t verb1 = 0x4000;
    static constexpr log_t verb2 = 0x8000;
    static constexpr log_t user1 = 0x10000;
    static constexpr log_t user2 = 0x20000;
    static constexpr log_t user3 = 0x40000;
    static constexpr log_t user4 = 0x80000;
    static constexpr log_t trffc = 0x100000;
    static constexpr log_t forcd = 0x200000;
    static constexpr log_t all = 0xFFFFFFFF;

    LogMask(const char* name, log_t m) : moduleName(name), mask(m) {}
    LogMask(const LogMask& o) : moduleName(o.moduleName), mask(o.get()) {}
    LogMask& operator=(const LogMask& o) {
        moduleName = o.moduleName;
        mask.store(o.get(), std::memory_order_relaxed);
        return *this;
    }

    // Masks are read without a lock by every logging statement; writers hold the core mutex.
    log_t get() const { return mask.load(std::memory_order_relaxed); }
    bool has(log_t level) const { return (get() & level) != 0; }

    // The name of a single level bit, "none" for 0, "all" for every bit, "????" otherwise.
    static const char* name(log_t level);

    const char* moduleName;
    std::atomic<log_t> mask;
};

class Log {
public:
    enum module_t {
        CONFIG = 0, LOG, DEFAULT, MEMORY, STUN, UDT, ACL, APP_TEST,
        CRYPTO, FACADE, FRAMING, STREAM, TRANSCEIVE, PROTOCOL, PIGGYBACK, MICROPROTO,
        DISCOVERY, SFTP, AUTOMATA, AUTOMATLST, MESSAGE, TIMER, FALLBACK, GATEWAY,
        TUNNEL, INSTALLER, IEPLUGIN, BROWSER, CONNECTION, APP, PERF, API,
        MODULE_COUNT
    };

    struct LogAdapterId {
        std::string name;
        std::string persistentName;
    };

    // An entry with the line prefix; with a null module entry nothing is created.
    Log(const char* file, int line, LogMask::log_t level, const LogMask* module);
    // An entry without prefix at level "all", used to echo raw text into the log.
    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    std::ostream& getEntry();

    template <class T>
    Log& operator<<(const T& value) {
        getEntry() << value;
        return *this;
    }
    Log& operator<<(std::ostream& (*manip)(std::ostream&)) {
        getEntry() << manip;
        return *this;
    }

    void discard();
    std::string content() const { return std::string(); }

    static int widthFixed() { return 87; }
    static bool enabled(module_t module, LogMask::log_t level);
    static bool convert(const std::string& name, LogMask::log_t* level);
    static LogMask::log_t convert(const std::string& name, LogMask::log_t defaultLevel);
    static void makeTimeStamp(std::string& out);
    static bool enableEnum(module_t module, LogMask::log_t level, const char* file, int line);
    static bool disableEnum(module_t module, LogMask::log_t level, const char* file, int line);
    static void enableString(const std::string& item, const char* file, int line);
    static void disableString(const std::string& item, const char* file, int line);
    static void enableString2(const std::string& module, const std::string& level, const char* file,
                              int line);
    static void disableString2(const std::string& module, const std::string& level, const char* file,
                               int line);
    // One setting item split into its parts: MODULE SEP [NEG] LEVEL. False when it has no
    // separator, nothing after it, or nothing after the negation.
    struct SettingItem {
        std::string module;
        std::string level;
        bool negated = false;
    };
    static bool splitSettingItem(const std::string& item, SettingItem& out);
    static void dumpMasks();
    static void getAdapters(std::list<LogAdapterId>& out);

private:
    std::shared_ptr<LogEntry> entry_;
};

// One per source file (static). Construction of the first handle in the process creates the
// log core; the last handle destroyed at exit releases it.
class LogHandle {
public:
    LogHandle(const char* file, int line, Log::module_t module);
    ~LogHandle();
    LogHandle(const LogHandle&) = delete;
    LogHandle& operator=(const LogHandle&) = delete;

    // The module entry, or null while logging is stopped.
    const LogMask* handle() const;
    void setModule(Log::module_t module) { module_ = module; }
    Log::module_t module() const { return module_; }
    void setPlace(const char* file, int line) {
        file_ = file;
        line_ = line;
    }

    bool enable(LogMask::log_t level, const char* file, int line);
    bool disable(LogMask::log_t level, const char* file, int line);
    // The back end takes ownership of an output installed as a raw pointer, and shares it for
    // one installed as a shared pointer; see LogOutputIf.
    bool install(LogOutput* output, bool start, const char* file, int line);
    bool install(std::shared_ptr<LogOutput> output, bool start, const char* file, int line);
    bool uninstall(const LogOutput* output, const char* file, int line);
    bool installCout(bool start, const char* file, int line);
    bool uninstallCout(const char* file, int line);
    LogOutput* getCout();
    void useUnbufferedLog();

    // Creates a fresh core (default masks, new back end) when logging is stopped.
    static void start();
    // Drops the core: nothing is logged until the next start().
    static void stop();

private:
    Log::module_t module_;
    const char* file_;
    int line_;
};

class LogRegister {
public:
    LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module) {
        handle.setPlace(file, line);
        handle.setModule(module);
    }
};

// A saved copy of every module mask, optionally restored on destruction.
class LogSetting {
public:
    explicit LogSetting(bool restoreOnDestroy);
    ~LogSetting();
    void restore();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool restoreOnDestroy_;
};

// The stack banner written before every internal fatal stop; always returns 0.
int logStack(int level, const char* file, int line, const char* text, const char* extra);

}  // namespace telvo

// Each source file has a handle of its own. Where several files are compiled as one translation
// unit (unity builds), the build defines TELVO_UNITY_ID to a value of each file's own around that
// file, so the handle's name differs per file; elsewhere the name takes the macro's own name.
#define TELVO_LOG_CAT_(A, B) A##B
#define TELVO_LOG_CAT(A, B) TELVO_LOG_CAT_(A, B)
#define TELVO_LOG_HANDLE_NAME TELVO_LOG_CAT(telvoFileLogHandle_, TELVO_UNITY_ID)

// Declares this source file's handle in the given module.
#define TELVO_LOG_MODULE(MODULE)                                                          \
    static ::telvo::LogHandle TELVO_LOG_HANDLE_NAME(nullptr, 0, ::telvo::Log::DEFAULT);   \
    static ::telvo::LogRegister TELVO_LOG_CAT(telvoFileLogRegister_, TELVO_UNITY_ID)(     \
        TELVO_LOG_HANDLE_NAME, __FILE__, __LINE__, ::telvo::Log::MODULE)

// True when a statement at LEVEL would be written from this file.
#define TLOG_ENABLED(LEVEL)                                                   \
    ([]() {                                                                   \
        const ::telvo::LogMask* m_ = TELVO_LOG_HANDLE_NAME.handle();          \
        return m_ != nullptr && m_->has(LEVEL);                               \
    }())

// A logging statement: TLOG(telvo::LogMask::info) << ...;
// A loop that runs its body once or never rather than an if with an empty branch: the statement
// may then stand unbraced under an if of the caller (if (x) TLOG_INFO << ...;) without the
// ambiguous else gcc warns about.
#define TLOG(LEVEL)                                                                        \
    for (const ::telvo::LogMask* telvoLogMask_ = TELVO_LOG_HANDLE_NAME.handle();           \
         telvoLogMask_ != nullptr && telvoLogMask_->has(LEVEL); telvoLogMask_ = nullptr)   \
        ::telvo::Log(__FILE__, __LINE__, (LEVEL), telvoLogMask_)

#define TLOG_FATAL TLOG(::telvo::LogMask::fatal)
#define TLOG_ERROR TLOG(::telvo::LogMask::error)
#define TLOG_WARN TLOG(::telvo::LogMask::warn)
#define TLOG_INFO TLOG(::telvo::LogMask::info)
#define TLOG_DEBUG TLOG(::telvo::LogMask::debug)
#define TLOG_TRACE TLOG(::telvo::LogMask::trace)

// An internal programming error that no outside input can reach: log, banner, exit(1).
#define TELVO_FATAL_STOP(TEXT)                                                \
    do {                                                                      \
        TLOG_FATAL << TEXT;                                                   \
        ::telvo::logStack(-1, __FILE__, __LINE__, nullptr, nullptr);          \
        ::std::exit(1);                                                       \
    } while (0)
