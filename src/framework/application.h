#pragma once

// The owner of one event core: its AutomataList with the workers and automata, its channels
// and its timer channel. It fixes the order in which the core is initialised, started and
// stopped; the content comes from a subclass through four hooks.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace telvo {
class CallbackReceiver;
class CertificateRootStore;
}  // namespace telvo
class Automata;
class AutomataList;
class Channel;
class TimerChannel;

class Application {
public:
    Application(const std::string& name, int workers, telvo::CallbackReceiver* receiver);
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // False, with the failing step's event code in reason, when a step fails.
    bool initialise(int& reason);
    bool run();
    // Stops once; a concurrent second call returns when the first has finished. Refused on a worker
    // thread of this application and on an io thread of one of its channels, which would have to
    // join themselves.
    virtual void stop(bool internal);
    void waitUntilStopped();

    void addAutomata(const boost::shared_ptr<Automata>& automata);
    void addChannel(const boost::shared_ptr<Channel>& channel);
    void printStatistics(std::ostream& out) const;

    const std::string& getName() const { return name_; }
    int workerCount() const { return workers_; }
    bool isInitialised() const { return initialised_; }
    bool isStopped() const { return stopped_; }
    std::shared_ptr<AutomataList> automataList() const { return list_; }
    // Empty once the timer channel is gone.
    boost::shared_ptr<TimerChannel> timerChannel() const { return timerChannel_.lock(); }
    telvo::CallbackReceiver* callbackReceiver() const { return receiver_; }
    // The trusted roots; the owner fills them before a peer's certificate is set.
    telvo::CertificateRootStore& rootStore() const { return *rootStore_; }

protected:
    virtual bool initPre(int& reason);
    virtual bool initRootAutomata(int& reason) = 0;
    virtual bool initChannels(int& reason) = 0;
    virtual bool initPost(int& reason);

    bool initAutomataList(int& reason);
    bool initTimerChannel(int& reason);

private:
    void logStop(bool internal) const;
    // The stop itself, without the refusals: the destructor runs it on any thread.
    void stopCore();

    std::shared_ptr<AutomataList> list_;
    int workers_;
    std::set<boost::shared_ptr<Channel>> channels_;
    boost::weak_ptr<TimerChannel> timerChannel_;
    // Read by worker threads (addAutomata, isStopped) while the owner's thread stops.
    std::atomic<bool> stopped_{false};
    std::atomic<bool> initialised_{false};
    // Set by the first initialise, successful or not: a second one would build a second list.
    bool initialiseCalled_ = false;
    // Held for the whole of a stop, so that a concurrent second stop waits for the first.
    std::mutex stopMutex_;
    telvo::CallbackReceiver* receiver_;
    std::unique_ptr<telvo::CertificateRootStore> rootStore_;
    std::string name_;
};

std::ostream& operator<<(std::ostream& out, const Application& application);
