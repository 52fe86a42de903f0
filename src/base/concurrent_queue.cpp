/*
 * Keeps the process-wide registry of queue statistics and prints it as a table or as JSON. The
 * registry is created by the first record that registers, and records enter and leave it from
 * their own constructor and destructor. One mutex guards the pointer to the registry, another the
 * set inside it; the free functions fetch the pointer under the first and release it before taking
 * the second. The exit reporter prints what is left and then shuts the registry down for good.
 */
#include "base/concurrent_queue.h"

#include <json/json.h>

#include <algorithm>
#include <iomanip>
#include <set>

#include "base/log.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

namespace queue_detail {

namespace {
const LogHandle& handleOf(const LogHandle* owner) { return owner != nullptr ? *owner : TELVO_LOG_HANDLE_NAME; }

// The level is tested before a Log object is made, so a disabled line costs only this check.
void write(const LogHandle* owner, LogMask::log_t level, const char* text) {
    const LogMask* m = handleOf(owner).handle();
    if (m != nullptr && m->has(level)) Log(__FILE__, __LINE__, level, m) << text;
}
}  // namespace

void logStopped(const LogHandle* owner) { write(owner, LogMask::trace, "Concurrent queue stopped"); }
void logLock(const LogHandle* owner) { write(owner, LogMask::queue, "cc lock"); }

}  // namespace queue_detail

namespace {

// Holds plain pointers to records owned by their queues. Every walk over the set runs under
// mutex_, and a record's destructor needs the same mutex to leave, so a record cannot vanish while
// it is being printed.
class concurrent_queue_cache {
public:
    bool registerConcurrentQueue(concurrent_queue_perfdata* record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.insert(record);
        return true;
    }
    void unregisterConcurrentQueue(concurrent_queue_perfdata* record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.erase(record);
    }
    // With duplicate names the first match in pointer order wins. The lock is gone when the caller
    // gets the pointer, so it is valid only while that queue lives.
    const concurrent_queue_perfdata* lookup(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const concurrent_queue_perfdata* r : records_) {
            if (r->name() == name) return r;
        }
        return nullptr;
    }
    void reset_suspendedcounts() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (concurrent_queue_perfdata* r : records_) r->reset_suspendedcount();
    }
    std::ostream& printStats(std::ostream& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        out << "CONCURRENT QUEUES: " << records_.size() << std::endl;
        // The name column is at least 10 wide and grows with the longest name: a 14-character name
        // makes it 14.
        size_t width = 10;
        for (const concurrent_queue_perfdata* r : records_) width = std::max(width, r->name().size());
        const int w = static_cast<int>(width);
        out << std::left << std::setw(w) << "Queue" << " " << std::right << std::setw(14) << "#suspensions" << " "
            << std::setw(14) << "#notify_one" << " " << std::setw(6) << "size" << std::endl;
        for (const concurrent_queue_perfdata* r : records_) {
            out << std::left << std::setw(w) << r->name() << " " << std::right << std::setw(14) << r->suspensions()
                << " " << std::setw(14) << r->notifyCount() << " " << std::setw(6) << r->watermark() << std::endl;
        }
        return out;
    }
    Json::Value dumpAsJson() {
        std::lock_guard<std::mutex> lock(mutex_);
        Json::Value result(Json::arrayValue);
        for (const concurrent_queue_perfdata* r : records_) {
            Json::Value q(Json::objectValue);
            q["name"] = r->name();
            q["type"] = "boost";
            q["suspensions"] = Json::UInt(r->suspensions());
            q["notify_one"] = Json::UInt(r->notifyCount());
            q["size"] = Json::UInt(r->watermark());
            result.append(q);
        }
        return result;
    }
    void addRef() {
        std::lock_guard<std::mutex> lock(refMutex_);
        ++refs_;
    }
    // Answers whether the registry is gone.
    bool release() {
        bool last = false;
        {
            // The inner block ends before the delete because this mutex is part of the object
            // being deleted.
            std::lock_guard<std::mutex> lock(refMutex_);
            last = --refs_ == 0;
        }
        if (last) delete this;
        return last;
    }

private:
    std::mutex mutex_;
    std::set<concurrent_queue_perfdata*> records_;
    std::mutex refMutex_;
    int refs_ = 1;
};

// The registry pointer is guarded so that a queue made on one thread while another ends the
// registry never sees a half-deleted object.
std::mutex& cacheMutex() {
    // Never deleted, so queues destroyed late in static destruction can still lock it.
    static std::mutex* m = new std::mutex();
    return *m;
}
concurrent_queue_cache* queue_cache__ = nullptr;
// Never set back. Without it, a queue made after the exit report would create a new registry.
bool queue_cache_terminated = false;

concurrent_queue_cache* cache() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return queue_cache__;
}

}  // namespace

concurrent_queue_perfdata::concurrent_queue_perfdata(const std::string& name) : name_(name) {
    // Called in the body, when all members are initialised, because another thread may print the
    // record as soon as it is registered.
    ConcurrentQueueRegister(this);
}

// The body runs before the members are destroyed, so the record is out of the set while its name
// and counters are still intact.
concurrent_queue_perfdata::~concurrent_queue_perfdata() { ConcurrentQueueUnregister(this); }

void concurrent_queue_perfdata::add_to_name(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(nameMutex_);
    name_ += suffix;
}

// Returns a copy, since add_to_name() may change the string as soon as the lock is released.
std::string concurrent_queue_perfdata::name() const {
    std::lock_guard<std::mutex> lock(nameMutex_);
    return name_;
}

bool ConcurrentQueueRegister(concurrent_queue_perfdata* record) {
    concurrent_queue_cache* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        // After the exit report a record is turned away; its queue still works but does not show
        // up in the statistics.
        if (queue_cache_terminated) return false;
        if (queue_cache__ == nullptr) queue_cache__ = new concurrent_queue_cache();
        c = queue_cache__;
    }
    return c->registerConcurrentQueue(record);
}

void ConcurrentQueueUnregister(concurrent_queue_perfdata* record) {
    if (concurrent_queue_cache* c = cache()) c->unregisterConcurrentQueue(record);
}

const concurrent_queue_perfdata* ConcurrentQueueLookupPerfData(const std::string& name) {
    concurrent_queue_cache* c = cache();
    return c ? c->lookup(name) : nullptr;
}

void ConcurrentQueueResetSuspendendCounts() {
    if (concurrent_queue_cache* c = cache()) c->reset_suspendedcounts();
}

std::ostream& ConcurrentQueuePrintStats(std::ostream& out) {
    concurrent_queue_cache* c = cache();
    return c ? c->printStats(out) : out;
}

// A null value means there is no registry; a registry without queues gives an empty array.
Json::Value ConcurrentQueuePrintCacheDumpAsJson() {
    concurrent_queue_cache* c = cache();
    return c ? c->dumpAsJson() : Json::Value(Json::nullValue);
}

std::ostream& operator<<(std::ostream& out, const TelvoConcurrentQueueCachePrint&) {
    return ConcurrentQueuePrintStats(out);
}

// The order matters. The flag first stops new registries from being made, the table is printed
// while ending queues can still find the registry and unregister, and only then is the pointer
// cleared and the registry's initial reference given up.
InitTelvoConcurrentQueueStats::~InitTelvoConcurrentQueueStats() {
    concurrent_queue_cache* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        queue_cache_terminated = true;
        c = queue_cache__;
    }
    // No queue ever registered, or an earlier instance has already ended the registry.
    if (c == nullptr) return;
    std::ostringstream table;
    c->printStats(table);
    TLOG_ERROR << "LEAKING QUEUES:\n" << table.str();
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        queue_cache__ = nullptr;
    }
    c->release();
}

}  // namespace telvo
