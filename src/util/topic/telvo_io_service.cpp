/*
 * Runs named asio event loops on their own worker threads, keeps one shared loop for the process,
 * and records live loops in a registry for status output. The loop, its keep-alive guard and its
 * threads sit in Impl, apart from the service object, so that they can outlive a service released
 * on one of its own workers. start() sets the guard before the threads; finish() drops the guard,
 * joins, then restarts the loop for another start().
 */
#include "util/topic/telvo_io_service.h"

#include <json/json.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <iomanip>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/configuration.h"
#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"
#include "base/telvo_thread_group.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {

// Before start-up has read the configuration file the built-in default applies.
unsigned configuredSharedWorkers() {
    int n = Configuration::instance->ioServiceSingletonWorkers(!Configuration::valid());
    // Zero or a negative setting gives one worker; casting -1 to unsigned directly would ask for
    // 4294967295.
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

class TelvoIoServiceCache {
public:
    int registerIoService(TelvoIoService* service, const std::string& name) {
        if (service == nullptr) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        services_[service] = name;
        return 0;
    }
    void unregisterIoService(TelvoIoService* service) {
        std::lock_guard<std::mutex> lock(mutex_);
        services_.erase(service);
    }
    unsigned count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>(services_.size());
    }
    std::ostream& printCache(std::ostream& out) {
        // The lock is held for the whole table: a service's destructor unregisters first, so it
        // waits here and the pointers stay valid while they are read.
        std::lock_guard<std::mutex> lock(mutex_);
        out << "IO SERVICES: " << services_.size() << std::endl;
        size_t width = 10;
        // The name column is as wide as the longest name but at least 10: with only
        // "TelvoIoServiceSingleton" registered it is 23.
        for (const auto& s : services_) width = std::max(width, s.second.size());
        const int w = static_cast<int>(width);
        out << std::left << std::setw(w) << "Name" << " " << std::right << std::setw(10) << "running" << " "
            << std::setw(10) << "max" << " " << std::endl;
        for (const auto& s : services_) {
            out << std::left << std::setw(w) << s.second << " " << std::right << std::setw(10)
                << s.first->countRunningThreads() << " " << std::setw(10) << s.first->maxThreads() << " "
                << std::endl;
        }
        return out;
    }
    Json::Value dumpAsJson() {
        std::lock_guard<std::mutex> lock(mutex_);
        Json::Value result(Json::arrayValue);
        for (const auto& s : services_) {
            Json::Value v(Json::objectValue);
            v["name"] = s.second;
            v["running_threads"] = Json::UInt(s.first->countRunningThreads());
            v["max_threads"] = Json::UInt(s.first->maxThreads());
            result.append(v);
        }
        return result;
    }

private:
    std::map<TelvoIoService*, std::string> services_;
    std::mutex mutex_;
};

// Allocated once and never destroyed, so services released during static destruction can still
// lock it.
std::mutex& cacheMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
TelvoIoServiceCache* iocache__ = nullptr;

// Callers use the pointer after this lock is released. That works because ~InitTelvoIoCache()
// detaches the registry without deleting it.
TelvoIoServiceCache* cache() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return iocache__;
}

}  // namespace

struct TelvoIoService::Impl {
    explicit Impl(const std::string& n) : workers(n), name(n) {}

    bool runningInThisThread() const {
        return const_cast<boost::asio::io_context&>(io).get_executor().running_in_this_thread();
    }

    void finish(bool immediately) {
        const unsigned n = workers.size();
        if (work) {
            TLOG_INFO << "Joining " << n << " IO thread(s) [" << name << "]";
            // With the guard gone, run() returns in each worker once no work is left; while it is
            // held, idle workers wait for more.
            work.reset();
        }
        if (runningInThisThread()) {
            // A thread cannot join itself; without the keep-alive work the loop ends when idle.
            TLOG_DEBUG << "IO service [" << name << "] stopped from one of its own threads: not joined";
            return;
        }
        if (immediately) io.stop();
        workers.join_all();
        TLOG_INFO << "IO service " << static_cast<const void*>(this) << " stopped, stopped " << n
                  << " IO thread(s) [" << name << "]";
        // A loop that has stopped or run out of work makes further run() calls return at once
        // until it is restarted. restart() must not overlap a run(), so it comes after the join.
        // Handlers left queued by an immediate stop run after the next start().
        io.restart();
    }

    // The worker body; it uses only the loop, which outlives the service object when the service
    // is released on this very thread.
    void run(const std::string& workerName) {
        TelvoThreadRegistration registration(workerName);
        for (;;) {
            try {
                io.run();
                // A normal return means the loop is stopped or out of work. After an exception the
                // for loop calls run() again, which asio allows without a restart.
                return;
            } catch (const std::exception& e) {
                TLOG_ERROR << "Exception in IO handler [" << workerName << "]: " << e.what();
            } catch (...) {
                TLOG_ERROR << "Unknown exception in IO handler [" << workerName << "]";
            }
        }
    }

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    TelvoThreadGroup workers;
    const std::string name;
};

TelvoIoService::TelvoIoService(const std::string& name) : impl_(std::make_unique<Impl>(name)), name_(name) {
    TelvoIoCache_RegisterIoService(this, name_);
}

TelvoIoService::~TelvoIoService() {
    // Comes first so that a status listing cannot reach a service whose loop is being torn down.
    TelvoIoCache_UnregisterIoService(this);
    if (!impl_->runningInThisThread()) {
        impl_->finish(false);
        return;
    }
    TLOG_INFO << "IO service [" << name_ << "] released on one of its own threads: stopped from another thread";
    // From here the new thread owns the loop. Its finish() waits for the current handler to
    // return, and only then is the loop deleted.
    Impl* loop = impl_.release();
    try {
        std::thread([loop] {
            loop->finish(false);
            delete loop;
        }).detach();
    } catch (const std::system_error& e) {
        TLOG_ERROR << "IO service [" << name_ << "]: no thread to stop it (" << e.what() << "); it is left running";
    }
}

std::shared_ptr<TelvoIoService> TelvoIoService::createStarted(const std::string& name, unsigned workers) {
    auto service = std::make_shared<TelvoIoService>(name);
    service->start(workers);
    return service;
}

void TelvoIoService::start(unsigned workers) {
    if (impl_->workers.size() > 0) return;
    // Must precede the threads: run() on a loop without work returns immediately, and the workers
    // would end.
    impl_->work.emplace(boost::asio::make_work_guard(impl_->io));
    const unsigned count = workers == 0 ? 1 : workers;
    for (unsigned i = 0; i < count; ++i) {
        std::string workerName = name_ + "_io_worker_" + std::to_string(i);
        auto* thread = new TelvoBasicThread();
        // The worker captures the loop and not this, because the service object may be destroyed
        // while the worker is still running.
        Impl* loop = impl_.get();
        if (thread->start_thread(workerName.c_str(), [loop](std::string n) { loop->run(n); })) {
            impl_->workers.add_thread(thread);
        } else {
            delete thread;
        }
    }
    TLOG_INFO << "IO service " << static_cast<const void*>(this) << " started, created " << count
              << " IO thread(s) [" << name_ << "]";
}

void TelvoIoService::stop() { impl_->finish(false); }

void TelvoIoService::shutdown() { impl_->finish(true); }

bool TelvoIoService::runningInThisThread() const { return impl_->runningInThisThread(); }

boost::asio::io_context& TelvoIoService::getIoService() { return impl_->io; }

unsigned TelvoIoService::countRunningThreads() const { return impl_->workers.count_running_threads(); }

unsigned TelvoIoService::maxThreads() const { return impl_->workers.size(); }

void TelvoIoService::operator()(std::string workerName) { impl_->run(workerName); }

std::shared_ptr<TelvoIoService> TelvoIoServiceSingleton::instance_;
std::mutex TelvoIoServiceSingleton::mutex_;

std::shared_ptr<TelvoIoService> TelvoIoServiceSingleton::instancePtr() {
    // Creation and start both happen under the lock, so concurrent first callers get the same
    // service, already started.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!instance_) {
        instance_ = std::make_shared<TelvoIoService>("TelvoIoServiceSingleton");
        instance_->start(configuredSharedWorkers());
    }
    return instance_;
}

// The temporary pointer is gone on return, so the reference is valid only while the service lives;
// do not keep it across cleanup().
boost::asio::io_context& TelvoIoServiceSingleton::instance() { return instancePtr()->getIoService(); }

void TelvoIoServiceSingleton::cleanup() {
    std::shared_ptr<TelvoIoService> service;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        service = instance_;
    }
    if (!service) return;
    // Called without mutex_, because a handler being waited for may itself call instancePtr().
    service->shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    // Only this service is forgotten, not one put in place meanwhile. The lock is released before
    // the local pointer, so if that is the last owner the destructor runs without mutex_.
    if (instance_ == service) instance_.reset();
}

int TelvoIoCache_RegisterIoService(TelvoIoService* service, const std::string& name) {
    TelvoIoServiceCache* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        if (iocache__ == nullptr) iocache__ = new TelvoIoServiceCache();
        c = iocache__;
    }
    return c->registerIoService(service, name);
}

void TelvoIoCache_UnregisterIoService(TelvoIoService* service) {
    if (TelvoIoServiceCache* c = cache()) c->unregisterIoService(service);
}

std::ostream& TelvoIoCache_PrintCache(std::ostream& out) {
    TelvoIoServiceCache* c = cache();
    return c ? c->printCache(out) : out;
}

Json::Value TelvoIoCache_DumpCacheAsJson() {
    TelvoIoServiceCache* c = cache();
    // Null means no registry, while a registry without services gives an empty array.
    return c ? c->dumpAsJson() : Json::Value(Json::nullValue);
}

unsigned TelvoIoCache_Count() {
    TelvoIoServiceCache* c = cache();
    return c ? c->count() : 0;
}

std::ostream& operator<<(std::ostream& out, const TelvoIoCachePrint&) { return TelvoIoCache_PrintCache(out); }

InitTelvoIoCache::~InitTelvoIoCache() {
    TelvoIoServiceCache* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        std::swap(c, iocache__);
    }
    if (c == nullptr) return;
    std::ostringstream table;
    c->printCache(table);
    TLOG_ERROR << "LEAKING IO SERVICES:\n" << table.str();
    // Services still alive unregister through the free functions, which then find no registry.
}

}  // namespace telvo
