/*
 * Keeps one table of per-module bit masks that decides which log statements are written, and one
 * reference-counted back end that receives the finished lines. Creating the first LogHandle starts
 * the back end with default masks, and destroying the last stops it; start and stop do the same
 * directly. A Log collects one line in an entry and pushes that entry from its destructor, if a
 * core is still running then. Mask changes, whether by enum, setting string or LogSetting, run
 * under one recursive mutex, while log statements read masks and core through atomics. Functions
 * that need the back end fetch the core first and do nothing, or give false or null, when there is
 * none.
 */
#include "base/log.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <mutex>

#include "base/log_output.h"
#include "util/util.h"

namespace telvo {

namespace {

// Indexed by module number, so the order must match the module enum. The order also matters to
// findModules, which takes the first entry that fits: APP_TEST has to stand before APP, or
// "APP_TEST" would select APP.
const char* const kModuleNames[Log::MODULE_COUNT] = {
    "CONFIG",     "LOG",       "DEFAULT",  "MEMORY",    "STUN",      "UDT",        "ACL",     "APP_TEST",
    "CRYPTO",     "FACADE",    "FRAMING",  "STREAM",    "TRANSCEIVE", "PROTOCOL",  "PIGGYBACK", "MICROPROTO",
    "DISCOVERY",  "SFTP",      "AUTOMATA", "AUTOMATLST", "MESSAGE",  "TIMER",      "FALLBACK", "GATEWAY",
    "TUNNEL",     "INSTALLER", "IEPLUGIN", "BROWSER",   "CONNECTION", "APP",       "PERF",    "API"};

// The seven levels that form a threshold occupy these low bits; bits above them are independent
// categories that are switched one by one.
constexpr LogMask::log_t kOrderedBits = 0x7F;
constexpr LogMask::log_t kDefaultConfigMask = 0x10F;
constexpr LogMask::log_t kDefaultMask = 0x107;

// CONFIG and LOG start with one bit more than the others, 0x08 (0x10F against 0x107).
LogMask::log_t defaultMask(int module) {
    return module == Log::CONFIG || module == Log::LOG ? kDefaultConfigMask : kDefaultMask;
}

// The log core: one per process while logging runs. It owns the back end.
class LogImpl {
public:
    LogImpl() : output(LogOutputIf::factory(true)) {}
    ~LogImpl() { delete output; }
    LogOutputIf* output;
};

// The masks stay in one table for the life of the process so that a statement that read a module
// entry just before a stop never touches freed memory; a new core resets them to the defaults.
struct LogHolder {
    LogHolder() {
        for (int i = 0; i < Log::MODULE_COUNT; ++i) {
            masks[i] = new LogMask(kModuleNames[i], defaultMask(i));
        }
    }
    std::array<LogMask*, Log::MODULE_COUNT> masks;
    std::shared_ptr<LogImpl> core;  // read and replaced through std::atomic_load/store
    // Quick test for log statements, set after the core is stored and cleared before it is
    // removed. A reader can still see true and then find no core, so code that goes on to use the
    // core must check the pointer as well.
    std::atomic<bool> active{false};
    // Recursive because one thread takes it twice: applySplit holds it over its loop while change
    // locks it again for each module.
    std::recursive_mutex coreMutex;  // serialises every change of the masks
    std::mutex usersMutex;
    int users = 0;
};

LogHolder& holder() {
    // Never destroyed: handles in other files may log from their static destructors.
    static LogHolder* h = new LogHolder();
    return *h;
}

// The returned reference keeps the back end alive for the caller even if another thread stops
// logging meanwhile.
std::shared_ptr<LogImpl> currentCore() { return std::atomic_load(&holder().core); }

// Does nothing when a core is already running, so masks set since the start survive a repeated
// call. After a stop, the next start begins from the defaults again.
void startCore() {
    LogHolder& h = holder();
    std::lock_guard<std::recursive_mutex> lock(h.coreMutex);
    if (currentCore()) {
        return;
    }
    for (int i = 0; i < Log::MODULE_COUNT; ++i) {
        h.masks[i]->mask.store(defaultMask(i), std::memory_order_relaxed);
    }
    std::atomic_store(&h.core, std::make_shared<LogImpl>());
    // The release store comes last, so a thread that sees active as true also sees the reset masks
    // and the stored core.
    h.active.store(true, std::memory_order_release);
}

void stopCore() {
    LogHolder& h = holder();
    // Declared outside the locked block so that the back end is not destroyed while coreMutex is
    // held.
    std::shared_ptr<LogImpl> old;
    {
        std::lock_guard<std::recursive_mutex> lock(h.coreMutex);
        // Cleared before the core is taken away, so that new statements are turned off at the
        // first check. A second stop finds an empty core and changes nothing.
        h.active.store(false, std::memory_order_release);
        old = std::atomic_exchange(&h.core, std::shared_ptr<LogImpl>());
    }
    // The back end (and a thread it may own) goes when the last reference is released here or
    // by a destructor of a Log still in flight.
    old.reset();
}

// The entry of a module while logging runs, for the core's own messages (module LOG).
const LogMask* moduleEntry(int module) {
    LogHolder& h = holder();
    return h.active.load(std::memory_order_acquire) ? h.masks[module] : nullptr;
}

// True for exactly one threshold level; a combination of bits such as LogMask::all gives false and
// is treated as plain bits.
bool isOrdered(LogMask::log_t level) {
    switch (level) {
        case LogMask::fatal: case LogMask::error: case LogMask::warn: case LogMask::info:
        case LogMask::debug: case LogMask::trace: case LogMask::log:
            return true;
        default:
            return false;
    }
}

// The threshold below an ordered level ("none" below fatal).
LogMask::log_t lessVerbose(LogMask::log_t level) { return level >> 1; }

// Fills every bit up to and including the level: 0x08 gives 0x10 - 1 = 0x0F, 0x40 gives 0x7F, and
// 0 stays 0. The level must be a single bit.
LogMask::log_t orderedBitsUpTo(LogMask::log_t level) { return level == 0 ? 0 : (level << 1) - 1; }

// Other categories are simply set or cleared. An ordered level instead replaces the whole
// threshold: from 0x107, enabling 0x08 gives 0x10F, enabling 0x01 gives 0x101, and disabling 0x04
// gives 0x103. Enabling a terse level therefore also turns the more verbose ones off.
LogMask::log_t newMask(LogMask::log_t old, LogMask::log_t level, bool enable) {
    if (!isOrdered(level)) {
        return enable ? (old | level) : (old & ~level);
    }
    // The bits above the threshold are carried over, so a thread category switched on by trace or
    // log stays on when the threshold is lowered later.
    LogMask::log_t base = old & ~kOrderedBits;
    if (enable) {
        LogMask::log_t bits = orderedBitsUpTo(level);
        // trace and log also switch the thread category on; OR keeps bits already set intact.
        if (level == LogMask::trace || level == LogMask::log) {
            bits |= LogMask::thrd;
        }
        return base | bits;
    }
    return base | orderedBitsUpTo(lessVerbose(level));
}

// Reports a mask change through module LOG, if that module lets info through. The check reads the
// mask after the change, so a change that removes info from LOG itself is not reported. A name
// starting with '*' stands for the summary over all modules.
void logChange(const char* moduleName, LogMask::log_t level, bool enabled, const char* file, int line) {
    const LogMask* m = moduleEntry(Log::LOG);
    if (m == nullptr || !m->has(LogMask::info)) {
        return;
    }
    std::string where;
    if (moduleName[0] == '*') {
        where = "all modules";
    } else {
        where = std::string("module ") + moduleName;
    }
    Log entry(file ? file : __FILE__, file ? line : __LINE__, LogMask::info, m);
    if (isOrdered(level)) {
        // A disabled threshold level is reported as the level that now applies, the one below it;
        // disabling fatal prints "none".
        entry << "Log level in " << where << " set to: " << LogMask::name(enabled ? level : lessVerbose(level));
    } else {
        entry << "Log in " << where << (enabled ? " enabled for type: " : " disabled for type: ")
              << LogMask::name(level);
    }
}

// Changes one module's mask under the core mutex; answers whether any bit of `level` was set.
bool change(int module, LogMask::log_t level, bool enable, bool announce, const char* file, int line) {
    LogHolder& h = holder();
    std::lock_guard<std::recursive_mutex> lock(h.coreMutex);
    // Without a core the masks are left alone, since the next start would overwrite them with the
    // defaults anyway.
    if (!currentCore()) {
        return false;
    }
    LogMask& m = *h.masks[module];
    LogMask::log_t old = m.get();
    LogMask::log_t updated = newMask(old, level, enable);
    // Setting a mask to the value it already has is neither stored nor announced, but the return
    // value still tells the earlier state.
    if (updated != old) {
        m.mask.store(updated, std::memory_order_relaxed);
        if (announce) {
            logChange(m.moduleName, level, enable, file, line);
        }
    }
    return (old & level) != 0;
}

// Converts ASCII letters only, independent of the locale; other bytes pass unchanged. lower works
// the same way.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The module range a setting item names: [first, last], or false.
bool findModules(const std::string& module, int& first, int& last) {
    // The range begins at DEFAULT, so "*" leaves CONFIG and LOG untouched and the log's own
    // messages keep their settings.
    if (module == "*") {
        first = Log::DEFAULT;
        last = Log::API;
        return true;
    }
    std::string up = upper(module);
    for (int i = 0; i < Log::MODULE_COUNT; ++i) {
        const char* name = kModuleNames[i];
        // Only the length of the table name is compared, so trailing text is accepted: "tunnel2"
        // selects TUNNEL. The reverse does not hold, as "TUN" matches nothing, and neither does an
        // empty string.
        if (up.compare(0, std::strlen(name), name) == 0) {
            first = last = i;
            return true;
        }
    }
    return false;
}

void applySplit(const std::string& module, const std::string& level, bool enable, const char* file, int line) {
    LogMask::log_t value = 0;
    int first = 0;
    int last = 0;
    // Both parts are checked before any mask is touched, so an invalid setting changes nothing and
    // only leaves an error line.
    if (!Log::convert(level, &value) || !findModules(module, first, last)) {
        const LogMask* m = moduleEntry(Log::LOG);
        if (m != nullptr && m->has(LogMask::error)) {
            Log(__FILE__, __LINE__, LogMask::error, m) << "Log enable parameters invalid: " << module << " " << level;
        }
        return;
    }
    bool all = module == "*";
    {
        // Held over the whole loop so that no other change gets in between the modules of a "*"
        // setting or before its summary line.
        std::lock_guard<std::recursive_mutex> lock(holder().coreMutex);
        for (int i = first; i <= last; ++i) {
            // With "*" the single changes stay silent and one summary follows, written even if no
            // mask was altered.
            change(i, value, enable, !all, file, line);
        }
        if (all) {
            logChange("*", value, enable, file, line);
        }
    }
}

void applyItem(const std::string& item, bool enable, const char* file, int line) {
    Log::SettingItem parts;
    if (!Log::splitSettingItem(item, parts)) {
        const LogMask* m = moduleEntry(Log::LOG);
        if (m != nullptr && m->has(LogMask::error)) {
            Log(__FILE__, __LINE__, LogMask::error, m) << "Log enable parameter invalid: " << item;
        }
        return;
    }
    // A negation mark inverts the requested action: "DEFAULT.!debug" passed to enableString
    // disables debug, and passed to disableString enables it.
    applySplit(parts.module, parts.level, parts.negated ? !enable : enable, file, line);
}

// Writes thread id, module, level and source place in front of the message. Names are padded with
// underscores to fixed widths, giving "___DEFAULT" and "info_"; longer values are not cut.
void writePrefix(std::ostringstream& s, const char* file, int line, LogMask::log_t level, const LogMask& module) {
    s << " {" << std::hex << std::setfill('0') << std::setw(8)
      << static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())))
      << std::dec << "} [" << std::setfill('_') << std::setw(10) << std::right << module.moduleName << ","
      << std::setw(5) << std::left << LogMask::name(level) << "] " << std::setfill(' ') << std::right
      << nameOnly(file ? file : "") << "(" << line << "): ";
    if (s.good()) {
        std::streamoff written = s.tellp();
        // Pads to column 68 so that message texts line up; a prefix that is already that long gets
        // no padding.
        if (written >= 0 && written < 68) {
            s << std::string(static_cast<size_t>(68 - written), ' ');
        }
    }
}

// One shared stream without a buffer, left allocated for the life of the process so that it can
// also be used during static destruction.
std::ostream& nullStream() {
    static std::ostream* s = new std::ostream(nullptr);  // every write fails quietly
    return *s;
}

}  // namespace

const char* LogMask::name(log_t level) {
    switch (level) {
        case none: return "none";
        case fatal: return "fatal";
        case error: return "error";
        case warn: return "warn";
        case info: return "info";
        case debug: return "debug";
        case trace: return "trace";
        case log: return "log";
        case admin: return "admin";
        case advrb: return "advrb";
        case aderr: return "aderr";
        case thrd: return "thrd";
        case state: return "state";
        case queue: return "queue";
        case verb1: return "verb1";
        case verb2: return "verb2";
        case user1: return "user1";
        case user2: return "user2";
        case user3: return "user3";
        case user4: return "user4";
        case trffc: return "trffc";
        case forcd: return "forcd";
        case all: return "all";
        default: return "????";
    }
}

// ---- Log ----

Log::Log(const char* file, int line, LogMask::log_t level, const LogMask* module) {
    // A null module means the statement is switched off: no entry is created, text goes to the
    // null stream and the destructor has nothing to push.
    if (module == nullptr) {
        return;
    }
    std::shared_ptr<LogImpl> core = currentCore();
    if (level == LogMask::fatal && core) {
        // A fatal line must reach the console too, and before the process ends.
        core->output->installCout(true, file, line);
    }
    entry_ = std::make_shared<LogEntry>(level);
    writePrefix(entry_->stream(), file, line, level, *module);
}

// An entry without prefix, at level all; it is pushed on destruction like any other.
Log::Log() : entry_(std::make_shared<LogEntry>(LogMask::all)) {}

Log::~Log() {
    if (!entry_) {
        return;
    }
    // Fetched again instead of being kept from the constructor, so a line begun before a stop and
    // finished after it is dropped.
    std::shared_ptr<LogImpl> core = currentCore();
    if (!core) {
        return;
    }
    try {
        if (entry_->level() == LogMask::fatal) {
            // Switched before the push, so that the fatal line itself already goes out unbuffered.
            core->output->useUnbufferedLog();
        }
        core->output->push(entry_);
    } catch (...) {
        // A log line is never worth an exception escaping a destructor.
    }
}

std::ostream& Log::getEntry() { return entry_ ? static_cast<std::ostream&>(entry_->stream()) : nullStream(); }

// Without an entry the destructor pushes nothing, and anything written afterwards goes to the null
// stream.
void Log::discard() { entry_.reset(); }

bool Log::enabled(module_t module, LogMask::log_t level) {
    if (module < 0 || module >= MODULE_COUNT || !holder().active.load(std::memory_order_acquire)) {
        return false;
    }
    return holder().masks[module]->has(level);
}

// Case is ignored and "warning" is accepted for warn. An unknown name returns false and leaves
// *level as it was; level may be null to test a name only. "none" and "forcd" are not in the
// table, so setting strings cannot name them.
bool Log::convert(const std::string& name, LogMask::log_t* level) {
    static const struct {
        const char* name;
        LogMask::log_t value;
    } kNames[] = {{"fatal", LogMask::fatal}, {"error", LogMask::error}, {"warn", LogMask::warn},
                  {"warning", LogMask::warn}, {"info", LogMask::info},   {"debug", LogMask::debug},
                  {"trace", LogMask::trace},  {"log", LogMask::log},     {"all", LogMask::all},
                  {"admin", LogMask::admin},  {"advrb", LogMask::advrb}, {"aderr", LogMask::aderr},
                  {"thrd", LogMask::thrd},    {"state", LogMask::state}, {"queue", LogMask::queue},
                  {"verb1", LogMask::verb1},  {"verb2", LogMask::verb2}, {"user1", LogMask::user1},
                  {"user2", LogMask::user2},  {"user3", LogMask::user3}, {"user4", LogMask::user4},
                  {"trffc", LogMask::trffc}};
    std::string l = lower(name);
    for (const auto& n : kNames) {
        if (l == n.name) {
            if (level != nullptr) *level = n.value;
            return true;
        }
    }
    return false;
}

LogMask::log_t Log::convert(const std::string& name, LogMask::log_t defaultLevel) {
    // Relies on the other overload leaving the value alone for an unknown name.
    LogMask::log_t v = defaultLevel;
    convert(name, &v);
    return v;
}

void Log::makeTimeStamp(std::string& out) { out = LogUtil::makeStampString(std::chrono::system_clock::now()); }

// The result tells whether the level was set before the call, not whether the call succeeded; it
// is also false for a module out of range or when logging is stopped.
bool Log::enableEnum(module_t module, LogMask::log_t level, const char* file, int line) {
    if (module < 0 || module >= MODULE_COUNT) return false;
    return change(module, level, true, true, file, line);
}

bool Log::disableEnum(module_t module, LogMask::log_t level, const char* file, int line) {
    if (module < 0 || module >= MODULE_COUNT) return false;
    return change(module, level, false, true, file, line);
}

// Splits "module<separator>[negation]level", as in "DEFAULT.!debug", which gives "DEFAULT",
// "debug" and negated. An item without separator or without a level gives false and leaves `out`
// unchanged.
bool Log::splitSettingItem(const std::string& item, SettingItem& out) {
    static const char kSeparators[] = {'.', '/', '_', '-', '+', '|', '&'};
    std::string::size_type sep = std::string::npos;
    // The order of the separators decides, not their position in the text: '.' is tried before
    // '_', so "APP_TEST.debug" is split at the dot. In "DEFAULT--debug" the first '-' separates
    // and the second negates.
    for (char c : kSeparators) {
        sep = item.find(c);
        if (sep != std::string::npos) break;
    }
    if (sep == std::string::npos || sep + 1 >= item.size()) return false;
    std::string::size_type levelStart = sep + 1;
    bool negated = item[levelStart] == '!' || item[levelStart] == '-' || item[levelStart] == '~';
    if (negated && ++levelStart >= item.size()) return false;
    out.module = item.substr(0, sep);
    out.level = item.substr(levelStart);
    out.negated = negated;
    return true;
}

void Log::enableString(const std::string& item, const char* file, int line) { applyItem(item, true, file, line); }

void Log::disableString(const std::string& item, const char* file, int line) { applyItem(item, false, file, line); }

void Log::enableString2(const std::string& module, const std::string& level, const char* file, int line) {
    applySplit(module, level, true, file, line);
}

void Log::disableString2(const std::string& module, const std::string& level, const char* file, int line) {
    applySplit(module, level, false, file, line);
}

void Log::dumpMasks() {
    const LogMask* m = moduleEntry(Log::DEFAULT);
    if (m == nullptr || !m->has(LogMask::info)) return;
    for (int i = 0; i < MODULE_COUNT; ++i) {
        const LogMask* entry = holder().masks[i];
        Log(__FILE__, __LINE__, LogMask::info, m)
            << std::setw(10) << std::right << entry->moduleName << " @ 0x" << std::hex
            << reinterpret_cast<uintptr_t>(entry) << ": 0x" << entry->get() << std::dec;
    }
}

void Log::getAdapters(std::list<LogAdapterId>& out) {
    // Cleared first, so the caller gets an empty list rather than old content when logging is
    // stopped.
    out.clear();
    std::shared_ptr<LogImpl> core = currentCore();
    if (core) core->output->getAdapters(out);
}

// ---- LogHandle ----

LogHandle::LogHandle(const char* file, int line, Log::module_t module) : module_(module), file_(file), line_(line) {
    LogHolder& h = holder();
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(h.usersMutex);
        // Counts the living handles: the step from 0 to 1 starts the core, and the destructor's
        // step from 1 to 0 stops it. Handles in between only change the count.
        first = h.users++ == 0;
    }
    if (first) {
        startCore();
    }
}

LogHandle::~LogHandle() {
    LogHolder& h = holder();
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(h.usersMutex);
        last = --h.users == 0;
    }
    if (last) {
        stopCore();
    }
}

// Gives the module's mask entry, or null while logging is stopped, which a Log built with it takes
// as switched off. The entry stays valid after a stop because the mask table is not freed.
const LogMask* LogHandle::handle() const {
    LogHolder& h = holder();
    if (!h.active.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return h.masks[module_];
}

bool LogHandle::enable(LogMask::log_t level, const char* file, int line) {
    return change(module_, level, true, true, file, line);
}

bool LogHandle::disable(LogMask::log_t level, const char* file, int line) {
    return change(module_, level, false, true, file, line);
}

bool LogHandle::install(LogOutput* output, bool start, const char* file, int line) {
    std::shared_ptr<LogImpl> core = currentCore();
    return core ? core->output->install(output, start, file, line) : false;
}

// The output is moved into the back end only if there is a core; otherwise false is returned and
// this reference is dropped.
bool LogHandle::install(std::shared_ptr<LogOutput> output, bool start, const char* file, int line) {
    std::shared_ptr<LogImpl> core = currentCore();
    return core ? core->output->install(std::move(output), start, file, line) : false;
}

bool LogHandle::uninstall(const LogOutput* output, const char* file, int line) {
    std::shared_ptr<LogImpl> core = currentCore();
    return core ? core->output->uninstall(output, file, line) : false;
}

bool LogHandle::installCout(bool start, const char* file, int line) {
    std::shared_ptr<LogImpl> core = currentCore();
    return core ? core->output->installCout(start, file, line) : false;
}

bool LogHandle::uninstallCout(const char* file, int line) {
    std::shared_ptr<LogImpl> core = currentCore();
    return core ? core->output->uninstallCout(file, line) : false;
}

LogOutput* LogHandle::getCout() {
    std::shared_ptr<LogImpl> core = currentCore();
    return core ? core->output->getCout() : nullptr;
}

void LogHandle::useUnbufferedLog() {
    std::shared_ptr<LogImpl> core = currentCore();
    if (core) core->output->useUnbufferedLog();
}

// start and stop bypass the handle count: stop ends logging for all handles, even while they
// exist, and a later start begins with default masks and a new back end, so outputs have to be
// installed again.
void LogHandle::start() { startCore(); }

void LogHandle::stop() { stopCore(); }

// ---- LogSetting ----

struct LogSetting::Saved {
    std::array<LogMask::log_t, Log::MODULE_COUNT> masks{};
};

// Copies all masks under the mutex, so the snapshot cannot mix states from before and after
// another change. If logging is stopped, nothing is saved and restore has no effect.
LogSetting::LogSetting(bool restoreOnDestroy) : restoreOnDestroy_(restoreOnDestroy) {
    LogHolder& h = holder();
    std::lock_guard<std::recursive_mutex> lock(h.coreMutex);
    if (!currentCore()) return;
    saved_ = std::make_unique<Saved>();
    for (int i = 0; i < Log::MODULE_COUNT; ++i) saved_->masks[i] = h.masks[i]->get();
    const LogMask* m = moduleEntry(Log::LOG);
    if (m != nullptr && m->has(LogMask::info)) Log(__FILE__, __LINE__, LogMask::info, m) << "Complete Logmask saved";
}

LogSetting::~LogSetting() {
    if (restoreOnDestroy_) restore();
}

void LogSetting::restore() {
    if (!saved_) return;
    // An explicit restore takes the place of the one in the destructor, so changes made afterwards
    // are not undone a second time. The saved masks remain, and restore can be called again.
    restoreOnDestroy_ = false;
    LogHolder& h = holder();
    std::lock_guard<std::recursive_mutex> lock(h.coreMutex);
    // The masks are written only while a core runs, even if it is a newer one than at the time of
    // saving.
    if (currentCore()) {
        for (int i = 0; i < Log::MODULE_COUNT; ++i) h.masks[i]->mask.store(saved_->masks[i], std::memory_order_relaxed);
    }
    // Looked up after the masks are back, so the restored mask of LOG decides whether this line
    // appears.
    const LogMask* m = moduleEntry(Log::LOG);
    if (m != nullptr && m->has(LogMask::info)) Log(__FILE__, __LINE__, LogMask::info, m) << "Complete Logmask restored";
}

// ---- stack banner ----

int logStack(int /*level*/, const char* file, int line, const char* text, const char* extra) {
    const std::string rule(73, '=');
    const LogMask* m = moduleEntry(Log::LOG);
    if (m != nullptr) {
        // Written whatever the masks say; one record per line of the banner, since the outputs
        // show a line break inside a record escaped.
        const std::string lines[] = {text ? text : "STACK DUMP", rule,
                                     std::string(extra ? extra : "") + "No stack trace on this platform yet", rule};
        for (const std::string& l : lines) Log(file ? file : __FILE__, line, LogMask::forcd, m) << l;
    }
    return 0;
}

}  // namespace telvo
