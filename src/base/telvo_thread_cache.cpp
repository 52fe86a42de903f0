/*
 * Keeps a process-wide table of threads and their life stages for diagnostics. A creator announces
 * a name, the new thread claims that entry from inside and is from then on found by its id, and
 * the creator attaches the thread object before or after that. Three end events, which may arrive
 * in different orders, move an entry through a state table until it is removed. The free functions
 * forward to the current registry and do nothing when there is none. One mutex guards the pointer
 * to that registry, another the tables inside each registry.
 */
#include "base/telvo_thread_cache.h"

#include <json/json.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <iomanip>
#include <map>
#include <memory>
#include <vector>
#include <mutex>

#include "base/log.h"
#include "util/util.h"
#include "base/telvo_thread_group.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

namespace {

// The kernel's thread id, as debuggers and process listings show it, which differs from the
// pthread handle.
int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// One thread as the registry knows it. Copied from the name table to the id table when the thread
// claims it.
struct ThreadInfo {
    std::string name;
    ThreadInfoType type = BASIC;
    ThreadInfoState state = TIS_CREATED;
    // Stays -1 until the thread itself registers, since only the running thread can ask for its
    // own kernel id.
    int tid = -1;
    // Not owned. Null for the main thread and until the creator attaches the object; also used to
    // find an entry whose object has lost its id.
    boost::thread* thread = nullptr;
    boost::thread::id nativeId;
    // UTC time of the announcement, kept when the thread starts running; for the main thread, the
    // time of its registration.
    boost::posix_time::ptime start;
};

// The order is that of the columns in the state table. The events come from the thread's own
// unregistering, from its thread-local exit reporter and from the owner giving up the object.
enum class Event { bodyFinished, nativeExited, objectDestroyed };

// Applies one of the three events; answers true when the entry is to be removed.
bool apply(ThreadInfo& info, Event ev) {
    // Rows follow the numeric order of the states, which TisName shares. The usual end is RUNNING,
    // body finished to DETACHED, native exit to WASTE, object destroyed to removal. If the object
    // goes first, the path is RUNNING to CRASHING, then NATIVE when the body finishes, then
    // removal at the native exit.
    static const int kNext[8][3] = {
        // body finished, native exited, object destroyed; -1 = remove
        {TIS_WASTE, TIS_WASTE, -1},            // CREATED
        {TIS_DETACHED, TIS_STOPPED, TIS_CRASHING},  // RUNNING
        {TIS_DETACHED, TIS_WASTE, TIS_NATIVE},  // DETACHED
        {TIS_WASTE, TIS_STOPPED, TIS_DANGLING},  // STOPPED
        {TIS_NATIVE, TIS_DANGLING, TIS_CRASHING},  // CRASHING
        {TIS_NATIVE, -1, TIS_NATIVE},          // NATIVE
        {-1, TIS_DANGLING, TIS_DANGLING},      // DANGLING
        {TIS_WASTE, TIS_WASTE, -1},            // WASTE
    };
    int next = kNext[info.state][static_cast<int>(ev)];
    if (next < 0) return true;
    // The entry outlives its object here; clearing the pointer keeps a later object at the same
    // address from being taken for this one.
    if (info.state == TIS_DETACHED && ev == Event::objectDestroyed) info.thread = nullptr;
    info.state = static_cast<ThreadInfoState>(next);
    return false;
}

class TelvoThreadCache;
void onKeyValDestruction(int tid);

// Reports the end of an operating-system thread once it registered itself. One thread-local
// object per thread instead of one key per thread: keys are a limited resource.
struct ExitReporter {
    // Set by registerRunningThread, so threads that never claimed an entry, and the main thread,
    // exit without a report.
    int tid = -1;
    ~ExitReporter() {
        if (tid != -1) onKeyValDestruction(tid);
    }
};
thread_local ExitReporter exitReporter;

// The public methods take the mutex themselves and it is not recursive, so they must not call one
// another. Methods with an int result answer 0 for success and -1 for a refusal, except
// findThreadId, which returns the kernel id.
class TelvoThreadCache {
public:
    // Enters the calling thread straight into the id table, without announcement or thread object.
    // No exit reporter is armed, so the entry stays until unregisterMainThread.
    int registerMainThread(boost::thread::id id, const std::string& name) {
        if (id == boost::thread::id()) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        setThreadName(name, __FILE__, __LINE__);
        ThreadInfo info;
        info.name = name;
        info.type = MAIN;
        info.state = TIS_RUNNING;
        info.tid = currentTid();
        info.nativeId = id;
        info.start = now();
        byId_[id] = info;
        return 0;
    }

    int registerThreadName(ThreadInfoType type, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        ThreadInfo info;
        info.name = name;
        info.type = type;
        info.start = now();
        // Announcing a name again replaces the waiting entry. If two threads named "worker" are
        // announced before either runs, the first to register takes the single entry and the
        // second gets -1.
        byName_[name] = info;
        return 0;
    }

    // Must run on the new thread itself, because the kernel id, the thread name and the exit
    // reporter all belong to the caller. An unannounced name is refused and that thread stays
    // unlisted.
    int registerRunningThread(boost::thread::id id, const std::string& name) {
        if (id == boost::thread::id()) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byName_.find(name);
        if (it == byName_.end()) return -1;
        setThreadName(name, __FILE__, __LINE__);
        if (it->second.state != TIS_CREATED) {
            TLOG_ERROR << "Info state is not TIS_CREATED Info.state: " << static_cast<int>(it->second.state);
            return -1;
        }
        ThreadInfo info = it->second;
        info.tid = currentTid();
        info.state = TIS_RUNNING;
        // The creator may already have stored the id through registerThread; otherwise it is
        // filled in here.
        if (info.nativeId == boost::thread::id()) info.nativeId = id;
        exitReporter.tid = info.tid;
        byName_.erase(it);
        byId_[id] = info;
        return 0;
    }

    // Called by the creator after the thread has been made. The thread may be running by then, so
    // its entry can be in either table.
    int registerThread(boost::thread* thread, ThreadInfoType type, const std::string& name) {
        if (thread == nullptr || (type != BASIC && type != TELVO)) return -1;
        boost::thread::id id = thread->get_id();
        if (id == boost::thread::id()) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byName_.find(name);
        if (it != byName_.end()) {
            it->second.thread = thread;
            it->second.nativeId = id;
            return 0;
        }
        // The thread has already claimed its entry, or even finished: an ended thread stays listed
        // until its object is reported destroyed, so it can still be found.
        for (auto& e : byId_) {
            if (e.second.type == type && e.second.name == name) {
                e.second.thread = thread;
                e.second.nativeId = id;
                return 0;
            }
        }
        return -1;
    }

    // A name nobody has claimed is simply dropped, as after a failed creation. A claimed one is
    // treated as if its thread object had been destroyed, so a running thread stays listed.
    int unregisterThreadName(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (byName_.erase(name) > 0) return 0;
        for (auto it = byId_.begin(); it != byId_.end(); ++it) {
            if (it->second.name == name) {
                applyAt(it, Event::objectDestroyed);
                return 0;
            }
        }
        return -1;
    }

    void unregisterRunningThread(boost::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byId_.find(id);
        if (it != byId_.end()) applyAt(it, Event::bodyFinished);
    }

    void onNativeThreadExited(int tid) {
        if (tid == -1) return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The exit reporter carries only the kernel id, while the table is ordered by Boost id,
        // hence the linear search.
        for (auto it = byId_.begin(); it != byId_.end(); ++it) {
            if (it->second.tid == tid) {
                applyAt(it, Event::nativeExited);
                return;
            }
        }
    }

    // The object must still exist, since its id is read. An object unknown to the registry is
    // ignored.
    void onThreadObjectDeleted(boost::thread* thread) {
        if (thread == nullptr) return;
        boost::thread::id id = thread->get_id();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byId_.end();
        if (id != boost::thread::id()) {
            it = byId_.find(id);
        } else {
            // A joined or detached object has no id any more, so the entry is found by the
            // object's address.
            for (auto i = byId_.begin(); i != byId_.end(); ++i) {
                if ((i->second.type == BASIC || i->second.type == TELVO) && i->second.thread == thread) {
                    it = i;
                    break;
                }
            }
        }
        if (it != byId_.end()) applyAt(it, Event::objectDestroyed);
    }

    void unregisterMainThread(boost::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        byId_.erase(id);
    }

    // Counts claimed entries, ended ones not yet removed included; names merely announced are left
    // out.
    unsigned countThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>(byId_.size());
    }

    int findThreadId(boost::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byId_.find(id);
        return it == byId_.end() ? -1 : it->second.tid;
    }

    // Without a group, lists the whole id table. With one, only threads whose attached object
    // belongs to the group appear, so the main thread drops out. The lock is held to the end
    // because the list points into the table.
    std::ostream& printCache(std::ostream& out, const TelvoThreadGroup* group) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<const ThreadInfo*> listed;
        for (const auto& e : byId_) {
            const ThreadInfo& i = e.second;
            if (group != nullptr &&
                !((i.type == BASIC || i.type == TELVO) && i.thread != nullptr && group->is_thread_in(i.thread))) {
                continue;
            }
            listed.push_back(&i);
        }
        out << "THREADS:" << listed.size();
        // One counter for each of the eight states, zeros included: two running threads and one at
        // WASTE give "THREADS:3", "RUNNING:2" and "WASTE:1".
        for (int s = 0; s < 8; ++s) {
            size_t n = 0;
            for (const ThreadInfo* i : listed) n += i->state == s ? 1 : 0;
            out << "  " << TisName(s) << ":" << n;
        }
        out << std::endl;
        out << std::left << std::setw(40) << "Name" << " " << std::right << std::setw(5) << "TID" << " " << std::setw(5)
            << "Type" << " " << std::left << std::setw(8) << "State" << " " << "Time" << std::endl;
        for (const ThreadInfo* i : listed) {
            // Widths apply to one item only, but fill and alignment persist, so both are set back
            // within the row. "main" is followed by 36 dots; a name over 40 characters is not cut
            // and shifts its row.
            out << std::left << std::setfill('.') << std::setw(40) << i->name << std::setfill(' ') << " " << std::right
                << std::setw(5) << i->tid << " " << std::setw(5) << TitName(i->type) << " " << std::left << std::setw(8)
                << TisName(i->state) << " " << boost::posix_time::to_iso_extended_string(i->start) << std::right
                << std::endl;
        }
        return out;
    }

    Json::Value dumpAsJson() {
        std::lock_guard<std::mutex> lock(mutex_);
        Json::Value result(Json::arrayValue);
        for (const auto& e : byId_) {
            Json::Value t(Json::objectValue);
            t["name"] = e.second.name;
            t["tid"] = e.second.tid;
            t["type"] = TitName(e.second.type);
            t["state"] = TisName(e.second.state);
            t["start"] = boost::posix_time::to_iso_extended_string(e.second.start);
            result.append(t);
        }
        return result;
    }

private:
    static boost::posix_time::ptime now() { return boost::posix_time::microsec_clock::universal_time(); }

    // Needs the mutex held. The iterator may be invalid afterwards, so callers stop their search
    // right after this call.
    void applyAt(std::map<boost::thread::id, ThreadInfo>::iterator it, Event ev) {
        if (apply(it->second, ev)) byId_.erase(it);
    }

    // Announced threads not yet claimed, one entry for each name.
    std::map<std::string, ThreadInfo> byName_;
    // Threads that have registered themselves, and the main thread; the empty id is refused as a
    // key.
    std::map<boost::thread::id, ThreadInfo> byId_;
    std::mutex mutex_;
};

// The process-wide registry. Abandoned registries stay allocated: a thread may still be inside one.
std::mutex& cacheMutex() {
    // Never freed, so threads that exit during static destruction can still lock it.
    static std::mutex* m = new std::mutex();
    return *m;
}
// Guarded by cacheMutex(). Null until a main thread is registered and again after
// InitTelvoThreadCache is destroyed.
TelvoThreadCache* cache__ = nullptr;

// The lock covers only the read; callers use the pointer after it is released, which works because
// no registry is ever freed.
TelvoThreadCache* cache() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return cache__;
}

// Goes to the registry current at exit time; if that one does not know the kernel id, nothing
// happens.
void onKeyValDestruction(int tid) {
    if (TelvoThreadCache* c = cache()) c->onNativeThreadExited(tid);
}

}  // namespace

// The order must match the state numbers and the rows of the state table; a number outside 0 to 7
// gives an empty string.
const char* TisName(int state) {
    static const char* const kNames[] = {"CREATED", "RUNNING", "DETACHED", "STOPPED",
                                         "CRASHING", "NATIVE", "DANGLING", "WASTE"};
    return state >= 0 && state < 8 ? kNames[state] : "";
}

const char* TitName(int type) {
    switch (type) {
        case MAIN: return "MAIN";
        case BASIC: return "BASIC";
        case TELVO: return "TELVO";
        default: return "";
    }
}

// Starts a new, empty registry on each call; entries of an earlier one are not carried over.
int TelvoThreadCache_RegisterMainThread(const std::string& name) {
    // A replaced registry is kept: another thread may be inside it right now.
    static std::vector<std::unique_ptr<TelvoThreadCache>>* abandoned = new std::vector<std::unique_ptr<TelvoThreadCache>>();
    TelvoThreadCache* c = new TelvoThreadCache();
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        // The exchange happens under one lock, so no caller sees a gap between the old registry
        // and the new one.
        if (cache__ != nullptr) abandoned->emplace_back(cache__);
        cache__ = c;
    }
    return c->registerMainThread(boost::this_thread::get_id(), name);
}

void TelvoThreadCache_UnregisterMainThread() {
    if (TelvoThreadCache* c = cache()) c->unregisterMainThread(boost::this_thread::get_id());
}

// Without a registry this and the other registering calls answer 0, so threads can be started
// before it is set up or after it has ended.
int TelvoThreadCache_PreregisterThreadName(const std::string& name, bool telvoThread) {
    TelvoThreadCache* c = cache();
    return c ? c->registerThreadName(telvoThread ? TELVO : BASIC, name) : 0;
}

int TelvoThreadCache_PostregisterThread(boost::thread* thread, const std::string& name, bool telvoThread) {
    TelvoThreadCache* c = cache();
    return c ? c->registerThread(thread, telvoThread ? TELVO : BASIC, name) : 0;
}

int TelvoThreadCache_RegisterCurrentThread(const std::string& name) {
    TelvoThreadCache* c = cache();
    return c ? c->registerRunningThread(boost::this_thread::get_id(), name) : 0;
}

void TelvoThreadCache_UnregisterCurrentThread() {
    if (TelvoThreadCache* c = cache()) c->unregisterRunningThread(boost::this_thread::get_id());
}

void TelvoThreadCache_UnregisterThread(boost::thread* thread) {
    if (TelvoThreadCache* c = cache()) c->onThreadObjectDeleted(thread);
}

int TelvoThreadCache_UnregisterThreadName(const std::string& name) {
    TelvoThreadCache* c = cache();
    return c ? c->unregisterThreadName(name) : 0;
}

unsigned TelvoThreadCache_CountThreads() {
    TelvoThreadCache* c = cache();
    return c ? c->countThreads() : 0;
}

// A null object, a missing registry, a joined or detached thread and one that has not registered
// itself all give -1.
int TelvoThreadCache_FindThreadId(boost::thread* thread) {
    TelvoThreadCache* c = cache();
    return c && thread ? c->findThreadId(thread->get_id()) : -1;
}

int TelvoThreadCache_FindCurrentThreadId() {
    TelvoThreadCache* c = cache();
    return c ? c->findThreadId(boost::this_thread::get_id()) : -1;
}

std::ostream& TelvoThreadCache_PrintCache(std::ostream& out) {
    TelvoThreadCache* c = cache();
    return c ? c->printCache(out, nullptr) : out;
}

std::ostream& TelvoThreadCache_PrintGroup(std::ostream& out, const TelvoThreadGroup& group) {
    TelvoThreadCache* c = cache();
    return c ? c->printCache(out, &group) : out;
}

// A JSON null means there is no registry; a registry without entries gives an empty array.
Json::Value TelvoThreadCache_DumpCacheAsJson() {
    TelvoThreadCache* c = cache();
    return c ? c->dumpAsJson() : Json::Value(Json::nullValue);
}

std::ostream& operator<<(std::ostream& out, const TelvoThreadCachePrint&) { return TelvoThreadCache_PrintCache(out); }

InitTelvoThreadCache::~InitTelvoThreadCache() {
    TelvoThreadCache* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        // Taking the pointer out first makes later calls find no registry, while a caller that
        // already fetched it can finish.
        std::swap(c, cache__);
    }
    if (c == nullptr) return;
    std::ostringstream table;
    c->printCache(table, nullptr);
    // Logged whatever the table holds, so an orderly end shows "THREADS:0".
    TLOG_ERROR << "LEAKING THREADS:\n" << table.str();
    static std::vector<TelvoThreadCache*>* ended = new std::vector<TelvoThreadCache*>();
    ended->push_back(c);
    // The registry itself stays allocated: an exiting thread may still report to it.
}

}  // namespace telvo
