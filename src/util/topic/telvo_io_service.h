#pragma once

// A named asynchronous event loop with its own group of named worker threads, and the process's
// shared one ("TelvoIoServiceSingleton"). The loop type stays out of this header.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace Json {
class Value;
}

namespace telvo {

class TelvoIoService : public std::enable_shared_from_this<TelvoIoService> {
public:
    explicit TelvoIoService(const std::string& name);
    // Stops, joins and unregisters the service. Released on one of its own threads (the last owner
    // let go inside a handler), it cannot join that thread and must not destroy the loop the thread
    // still runs: the loop is then stopped, joined and destroyed by another thread.
    ~TelvoIoService();
    TelvoIoService(const TelvoIoService&) = delete;
    TelvoIoService& operator=(const TelvoIoService&) = delete;

    static std::shared_ptr<TelvoIoService> createStarted(const std::string& name, unsigned workers);

    // Workers "<name>_io_worker_<i>"; 0 counts as 1; nothing when already running.
    void start(unsigned workers);
    // Lets the queued work finish, then joins the workers; the service can start again. On one of
    // the service's own threads nothing is joined: the workers end once the queued work is done.
    void stop();
    // Stops the loop at once (queued handlers stay queued), then joins the workers; on one of the
    // service's own threads, as stop().
    void shutdown();
    // True inside a handler of this service.
    bool runningInThisThread() const;

    boost::asio::io_context& getIoService();
    unsigned countRunningThreads() const;
    unsigned maxThreads() const;
    const std::string& name() const { return name_; }

    // The worker body. A handler's exception is logged and the worker keeps serving.
    void operator()(std::string workerName);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
};

class TelvoIoServiceSingleton {
public:
    // The shared service, made and started on first use with `ioServiceSingletonWorkers` workers.
    static std::shared_ptr<TelvoIoService> instancePtr();
    static boost::asio::io_context& instance();
    // Shuts the shared service down and forgets it; the next instance() makes a new one.
    static void cleanup();

private:
    static std::shared_ptr<TelvoIoService> instance_;
    static std::mutex mutex_;
};

int TelvoIoCache_RegisterIoService(TelvoIoService* service, const std::string& name);
void TelvoIoCache_UnregisterIoService(TelvoIoService* service);
std::ostream& TelvoIoCache_PrintCache(std::ostream& out);
Json::Value TelvoIoCache_DumpCacheAsJson();
unsigned TelvoIoCache_Count();

struct TelvoIoCachePrint {};
std::ostream& operator<<(std::ostream& out, const TelvoIoCachePrint&);

class InitTelvoIoCache {
public:
    InitTelvoIoCache() = default;
    ~InitTelvoIoCache();
};

}  // namespace telvo
