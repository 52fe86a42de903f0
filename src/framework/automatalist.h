#pragma once

// The engine of one application's event core: a fixed number of worker threads, a ready queue of
// automata with waiting messages (and of messages whose target is not known yet), one inbox per
// automata that a worker runs in order under the automata's event lock, the automata registry,
// and the staged closing and deletion of idle automata.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/automatamap.h"

class AutomataQueue;

class AutomataList {
public:
    static std::shared_ptr<AutomataList> create(const char* name);
    ~AutomataList();
    AutomataList(const AutomataList&) = delete;
    AutomataList& operator=(const AutomataList&) = delete;

    bool initialise(int workers);
    bool run();
    void stop();
    void waitUntilWorkersStopped();

    // Safe from any thread. A message to a registered automata joins its inbox, behind every
    // message sent to it before; any other waits in the ready queue for a worker to route it.
    void sendMessage(const boost::shared_ptr<Message>& message);
    // The next message in delivery order, waiting while there is none; for lists whose workers
    // do not run.
    bool pop(boost::shared_ptr<Message>& message);

    // Most messages that may wait in one automata's inbox; beyond it messages from the network
    // are dropped (the first drop of a backlog is logged) and others are still queued.
    void setWaitingLimit(size_t limit) { waitingLimit_.store(limit, std::memory_order_relaxed); }
    size_t waitingLimit() const { return waitingLimit_.load(std::memory_order_relaxed); }
    uint64_t droppedMessages() const { return dropped_.load(); }
    // Sleeping workers woken to take an automata or a message so far.
    uint64_t workerWakeUps() const;
    // Workers waiting for work now.
    size_t sleepingWorkers() const;

    void insertAutomata(const boost::shared_ptr<Automata>& automata);
    boost::shared_ptr<Automata> findAutomata(const AutomataId& id) const;
    boost::shared_ptr<Automata> findAutomata(AutomataMatcher& matcher) const;
    // findAutomata, and the automata's last activity becomes now.
    boost::shared_ptr<Automata> getAutomata(const AutomataId& id);

    // One garbage-collection pass.
    void cleanup(const telvo::TelvoTimer& now);
    // Final closing and deletion of every automata.
    void deleteList();

    void closeAndTransfer2Closed(const telvo::TelvoTimer& now, AutomataMap::ct2c_oper_t oper);
    void transferClosed2Delete();
    unsigned cleanupDelete(bool keepRoots);
    void logTheList(unsigned deleted);

    Json::Value dumpAsJson() const;
    Json::Value dumpStatisticsAsJson() const;
    void printStatistics(std::ostream& out) const;
    bool empty() const;

    // True on one of this list's worker threads.
    bool isCurrentWorker() const;
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    void setName(const std::string& name) { name_ = name; }
    const std::string& getName() const { return name_; }

    uint64_t addedAutomatas() const { return added_.load(); }
    uint64_t closedAutomatas() const { return closed_.load(); }
    uint64_t deletedAutomatas() const { return deleted_.load(); }
    uint64_t blockedMessages() const { return blocked_.load(); }
    uint64_t handledMessages() const { return handled_.load(); }
    size_t automataCount() const { return map_.size(); }
    size_t closedCount() const { return closedList_.size(); }
    size_t pendingDeleteCount() const { return pendingDelete_.size(); }

    void countBlocked() { blocked_.fetch_add(1, std::memory_order_relaxed); }
    void countHandled() { handled_.fetch_add(1, std::memory_order_relaxed); }

private:
    friend class AutomataWorker;
    explicit AutomataList(const char* name);
    void joinWorkers();
    // Puts the message into the automata's inbox; false when it was dropped.
    bool enqueue(const boost::shared_ptr<Automata>& automata, const boost::shared_ptr<Message>& message);
    void queueLengthWarning(size_t length);
    // With the automata's turn taken by the sending thread: the message is handled here.
    void handleWhereSent(const boost::shared_ptr<Automata>& automata, const boost::shared_ptr<Message>& message);

    std::weak_ptr<AutomataList> self_;
    int workerCount_ = 0;
    std::unique_ptr<AutomataQueue> queue_;
    AutomataMap map_;
    std::vector<std::thread> workers_;
    AutomataMap::AutomataVector closedList_;
    AutomataMap::AutomataVector pendingDelete_;
    boost::mutex listLock_;
    std::string name_;
    std::atomic<bool> running_{false};
    // Set by the first stop: the queue is stopped for good and workers would only spin on it.
    bool stopped_ = false;
    // Set with stopped_: messages to automata are refused from then on.
    std::atomic<bool> refusing_{false};
    std::atomic<uint64_t> added_{0};
    std::atomic<uint64_t> closed_{0};
    std::atomic<uint64_t> deleted_{0};
    std::atomic<uint64_t> blocked_{0};
    std::atomic<uint64_t> handled_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<size_t> waitingLimit_;
    // Messages sent and neither delivered nor dropped yet, inboxes included.
    std::atomic<size_t> pending_{0};
};

std::ostream& operator<<(std::ostream& out, const AutomataList& list);

// The worker threads of an AutomataList.
class AutomataWorker {
public:
    static void work(const std::string& label, std::shared_ptr<AutomataList> list, int index);
    static void doMessage(const std::string& label, AutomataList& list, boost::shared_ptr<Automata>& automata,
                          boost::shared_ptr<Message>& message);
    // Delivers the messages of the automata's inbox in order, a bounded number per turn.
    static void runInbox(const std::string& label, AutomataList& list, boost::shared_ptr<Automata>& automata);
    // A message whose target was not registered when it was sent (or is no longer): into the
    // target's inbox if it is registered now, else redirected to its zink once, else dropped.
    static void route(const std::string& label, AutomataList& list, boost::shared_ptr<Message>& message);
};
