#include "framework/automatalist.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <json/value.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <system_error>

#include "base/concurrent_queue.h"
#include "base/configuration.h"
#include "base/log.h"
#include "framework/message.h"
#include "util/nicewait.h"

TELVO_LOG_MODULE(AUTOMATLST);

// Lines that are written whatever the module's mask says.
#define TLOG_FORCED                                                                   \
    for (const ::telvo::LogMask* forcedMask_ = TELVO_LOG_HANDLE_NAME.handle(); forcedMask_; \
         forcedMask_ = nullptr)                                                       \
        ::telvo::Log(__FILE__, __LINE__, ::telvo::LogMask::forcd, forcedMask_)

namespace {

// Shared by every list of the process: a queue that stays long warns on every 1000th push.
std::atomic<uint32_t> queueWarnings{0};
constexpr unsigned kQueueWarnLength = 1000;
constexpr int kFinalDeleteWaitMs = 500;
// Messages that may wait for one automata before those from the network are dropped.
constexpr size_t kDefaultWaitingLimit = 10000;
// Messages one worker delivers from one inbox before the automata goes to the back of the ready
// queue, so that a flooded automata does not keep a worker from the others for ever.
constexpr int kInboxTurn = 64;
// The list whose worker runs on this thread.
thread_local const AutomataList* currentWorkerList = nullptr;
// Set while this thread runs a handler for the thread that sent its message: what that handler
// sends goes through the queue, so handlers never nest.
thread_local bool handlingWhereSent = false;

}  // namespace

// The list's ready queue: automata whose inbox holds messages, and messages whose target was not
// registered when they were sent. An automata is in it at most once. It keeps the blocking
// queue's contract (push never blocks or refuses; pop waits while empty and not stopped; after
// stop the rest is handed out, then nothing) and its statistics record, but wakes workers
// sparingly: a push wakes a sleeping worker only when no wake-up is already on its way, and a
// woken worker that leaves entries behind passes the wake-up on. A burst thus wakes workers one
// after the other instead of one per entry, and the io thread that enqueues rarely pays for a
// wake-up at all while the workers keep up. A worker that puts an automata back at the end of its
// turn wakes no one (it takes the queue's front itself next), and the worker woken is the one that
// went to sleep last.
struct ReadyEntry {
    boost::shared_ptr<Automata> automata;
    boost::shared_ptr<Message> message;
};

class AutomataQueue {
public:
    explicit AutomataQueue(const std::string& name) : perf_(name) {}

    // The queue's length after the push. A worker that pushes right before it pops again passes
    // `mayWake` false: it takes the front itself, and wakes another only if more is left then.
    size_t push(ReadyEntry entry, bool mayWake = true) {
        Sleeper* wake = nullptr;
        size_t length = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(entry));
            length = items_.size();
            perf_.set_watermark(static_cast<uint32_t>(length));
            wake = mayWake ? claimWake() : nullptr;
        }
        if (wake) wake->cond.notify_one();
        return length;
    }

    bool pop(ReadyEntry& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitForItems(lock)) return false;
        out = std::move(items_.front());
        items_.pop_front();
        afterTake(lock);
        return true;
    }

    // The next message in delivery order: an automata's first waiting message leaves the automata
    // at the front while more wait. Inbox locks are taken under the queue lock, never the reverse.
    bool popMessage(boost::shared_ptr<Message>& out, bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (wait) {
                if (!waitForItems(lock)) return false;
            } else if (items_.empty()) {
                return false;
            }
            ReadyEntry& front = items_.front();
            if (!front.automata) {
                out = std::move(front.message);
                items_.pop_front();
                afterTake(lock);
                return true;
            }
            Automata& automata = *front.automata;
            bool taken = false;
            {
                std::lock_guard<std::mutex> inbox(automata.inboxMutex_);
                if (!automata.inbox_.empty()) {
                    out = std::move(automata.inbox_.front());
                    automata.inbox_.pop_front();
                    taken = true;
                }
                if (automata.inbox_.empty()) {
                    automata.scheduled_ = false;
                    automata.overflowing_ = false;
                }
                if (automata.scheduled_) return true;
            }
            items_.pop_front();
            if (taken) {
                afterTake(lock);
                return true;
            }
        }
    }

    void stop() {
        std::vector<Sleeper*> asleep;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            telvo::queue_detail::logStopped(&TELVO_LOG_HANDLE_NAME);
            asleep = sleepers_;
        }
        for (Sleeper* sleeper : asleep) sleeper->cond.notify_one();
    }

    // Sleeping workers woken so far.
    uint32_t wakeUps() const { return perf_.notifyCount(); }
    size_t sleeping() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleepers_.size();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    // A sleeping thread's own wake-up. Sleepers are kept until the queue goes: one notified late,
    // after its sleeper woke for another reason and went on, may be waited on by the next sleeper
    // already, which only sees a spurious wake-up (it waits for its own flag).
    struct Sleeper {
        std::condition_variable cond;
        bool woken = false;
    };

    bool waitForItems(std::unique_lock<std::mutex>& lock) {
        while (items_.empty() && !stopped_) {
            if (spare_.empty()) {
                all_.push_back(std::make_unique<Sleeper>());
                spare_.push_back(all_.back().get());
            }
            Sleeper* me = spare_.back();
            spare_.pop_back();
            me->woken = false;
            sleepers_.push_back(me);
            perf_.queue_will_be_suspended();
            while (!me->woken && !stopped_) me->cond.wait(lock);
            if (me->woken) {
                --wakesOnTheirWay_;
            } else {
                sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), me));
            }
            spare_.push_back(me);
        }
        return !items_.empty();
    }
    void afterTake(std::unique_lock<std::mutex>& lock) {
        perf_.set_watermark(static_cast<uint32_t>(items_.size()));
        Sleeper* wake = items_.empty() ? nullptr : claimWake();
        lock.unlock();
        if (wake) wake->cond.notify_one();
    }
    // Caller holds the lock. The worker that went to sleep last is woken first: it ran most
    // recently, so what it touched is most likely still in its core's cache, and with a single
    // busy automata the same thread keeps running it instead of a different one each time.
    Sleeper* claimWake() {
        if (sleepers_.empty() || wakesOnTheirWay_ != 0) return nullptr;
        Sleeper* sleeper = sleepers_.back();
        sleepers_.pop_back();
        sleeper->woken = true;
        ++wakesOnTheirWay_;
        perf_.queue_will_notify_one();
        return sleeper;
    }

    mutable std::mutex mutex_;
    std::deque<ReadyEntry> items_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Sleeper>> all_;
    std::vector<Sleeper*> spare_;
    // Waiting, most recent last.
    std::vector<Sleeper*> sleepers_;
    // Woken, not yet back from the wait.
    int wakesOnTheirWay_ = 0;
    telvo::concurrent_queue_perfdata perf_;
};

std::shared_ptr<AutomataList> AutomataList::create(const char* name) {
    std::shared_ptr<AutomataList> list(new AutomataList(name));
    list->self_ = list;
    return list;
}

AutomataList::AutomataList(const char* name)
    : queue_(new AutomataQueue(name ? name : "")), waitingLimit_(kDefaultWaitingLimit) {}

AutomataList::~AutomataList() {
    TLOG_TRACE << name_ << " ~AutomataList()";
    if (running_.load()) stop();
    boost::shared_ptr<Message> dropped;
    while (queue_->popMessage(dropped, false)) dropped.reset();
    deleteList();
}

bool AutomataList::initialise(int workers) {
    boost::lock_guard<boost::mutex> lock(listLock_);
    workerCount_ = workers;
    return true;
}

bool AutomataList::run() {
    boost::lock_guard<boost::mutex> lock(listLock_);
    if (stopped_) {
        TLOG_ERROR << name_ << " Can't run again after stop";
        return false;
    }
    running_.store(true, std::memory_order_release);
    if (workerCount_ <= 0) {
        TLOG_ERROR << name_ << " Can't create automata worker threads";
        return false;
    }
    std::shared_ptr<AutomataList> self = self_.lock();
    for (int i = 0; i < workerCount_; ++i) {
        const std::string label = name_ + "_automatalistworker_" + std::to_string(i);
        try {
            workers_.emplace_back(&AutomataWorker::work, label, self, i);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "thread constructor failed");
        }
    }
    return true;
}

void AutomataList::stop() {
    {
        boost::lock_guard<boost::mutex> lock(listLock_);
        if (!running_.load(std::memory_order_acquire)) return;
        TLOG(telvo::LogMask::queue) << name_ << " mq_.stop()";
        running_.store(false, std::memory_order_release);
        stopped_ = true;
        refusing_.store(true, std::memory_order_release);
        map_.stop();
        queue_->stop();
        joinWorkers();
    }
    // No worker delivers any more. The ready queue holds the automata with waiting messages, and
    // an automata may hold its list: let go of them now, or the list would never be released.
    boost::shared_ptr<Message> dropped;
    while (queue_->popMessage(dropped, false)) {
        pending_.fetch_sub(1, std::memory_order_relaxed);
        dropped.reset();
    }
}

void AutomataList::waitUntilWorkersStopped() {
    boost::lock_guard<boost::mutex> lock(listLock_);
    joinWorkers();
}

void AutomataList::joinWorkers() {
    for (auto& worker : workers_) {
        if (!worker.joinable()) continue;
        // A worker cannot join itself; it leaves its loop on its own once the list has stopped.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    workers_.clear();
}

bool AutomataList::isCurrentWorker() const { return currentWorkerList == this; }

void AutomataList::sendMessage(const boost::shared_ptr<Message>& message) {
    boost::shared_ptr<Automata> automata;
    if (message) automata = map_.findAutomata(message->getAutomataId());
    if (automata) {
        enqueue(automata, message);
        return;
    }
    pending_.fetch_add(1, std::memory_order_relaxed);
    queueLengthWarning(queue_->push(ReadyEntry{boost::shared_ptr<Automata>(), message}));
}

bool AutomataList::enqueue(const boost::shared_ptr<Automata>& automata, const boost::shared_ptr<Message>& message) {
    // A stopped list delivers nothing any more (see stop()).
    if (refusing_.load(std::memory_order_acquire)) return false;
    automata->touch();
    const size_t limit = waitingLimit_.load(std::memory_order_relaxed);
    // Not on a worker: a worker's own automata would wait for it meanwhile.
    const bool mayRunHere = automata->handlesWhereSent() && !handlingWhereSent && currentWorkerList == nullptr &&
                            running_.load(std::memory_order_acquire);
    bool runHere = false;
    bool schedule = false;
    bool drop = false;
    bool firstOverflow = false;
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(automata->inboxMutex_);
        waiting = automata->inbox_.size();
        if (waiting >= limit) {
            firstOverflow = !automata->overflowing_;
            automata->overflowing_ = true;
            drop = message->isFromNetwork();
        }
        if (!drop && !automata->scheduled_ && mayRunHere && automata->inbox_.empty()) {
            // Idle: this thread takes the turn and handles the message itself.
            automata->scheduled_ = true;
            runHere = true;
        } else if (!drop) {
            automata->inbox_.push_back(message);
            if (automata->scheduled_) {
                automata->countBlocked();
                countBlocked();
            } else {
                automata->scheduled_ = true;
                schedule = true;
            }
        }
    }
    if (runHere) {
        handleWhereSent(automata, message);
        return true;
    }
    if (firstOverflow) {
        TLOG_WARN << name_ << " " << automata->getAutomataId() << " has " << waiting
                  << " waiting messages; messages from the network to it are dropped until it has caught up";
    }
    if (drop) {
        automata->dropped_.fetch_add(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    pending_.fetch_add(1, std::memory_order_relaxed);
    if (schedule) queueLengthWarning(queue_->push(ReadyEntry{automata, boost::shared_ptr<Message>()}));
    return true;
}

void AutomataList::handleWhereSent(const boost::shared_ptr<Automata>& automata,
                                   const boost::shared_ptr<Message>& message) {
    boost::shared_ptr<Automata> target = automata;
    boost::shared_ptr<Message> taken = message;
    bool handled = false;
    {
        // Held by another thread (a completion, a close): the message goes to the workers instead
        // of this thread waiting for it.
        boost::unique_lock<boost::recursive_mutex> hold(automata->eventLock(), boost::try_to_lock);
        if (hold.owns_lock()) {
            handlingWhereSent = true;
            AutomataWorker::doMessage(name_, *this, target, taken);
            handlingWhereSent = false;
            handled = true;
        }
    }
    bool requeue = false;
    {
        std::lock_guard<std::mutex> lock(automata->inboxMutex_);
        if (!handled) automata->inbox_.push_front(message);
        if (automata->inbox_.empty()) {
            automata->scheduled_ = false;
            automata->overflowing_ = false;
        } else {
            // Sent meanwhile, or not handled here: the workers take over, in order.
            requeue = true;
        }
    }
    if (!handled) pending_.fetch_add(1, std::memory_order_relaxed);
    if (requeue) queue_->push(ReadyEntry{automata, boost::shared_ptr<Message>()});
}

void AutomataList::queueLengthWarning(size_t length) {
    if (length <= kQueueWarnLength) {
        if (queueWarnings.load(std::memory_order_relaxed) != 0) queueWarnings.store(0, std::memory_order_relaxed);
        return;
    }
    if (queueWarnings.fetch_add(1, std::memory_order_relaxed) % 1000 == 0) {
        TLOG_WARN << "mq_.size() is " << queue_->size();
    }
}

bool AutomataList::pop(boost::shared_ptr<Message>& message) {
    if (!queue_->popMessage(message, true)) return false;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void AutomataList::insertAutomata(const boost::shared_ptr<Automata>& automata) {
    map_.insertAutomata(automata);
    added_.fetch_add(1, std::memory_order_relaxed);
}

boost::shared_ptr<Automata> AutomataList::findAutomata(const AutomataId& id) const { return map_.findAutomata(id); }

boost::shared_ptr<Automata> AutomataList::findAutomata(AutomataMatcher& matcher) const {
    return map_.findAutomata(matcher);
}

boost::shared_ptr<Automata> AutomataList::getAutomata(const AutomataId& id) {
    boost::shared_ptr<Automata> automata = map_.findAutomata(id);
    if (automata) automata->touch();
    return automata;
}

void AutomataList::cleanup(const telvo::TelvoTimer& now) {
    TLOG_TRACE << name_ << " cleanup()";
    if (TLOG_ENABLED(telvo::LogMask::log)) logTheList(0);
    const unsigned deleted = cleanupDelete(false);
    transferClosed2Delete();
    closeAndTransfer2Closed(now, AutomataMap::ct2c_idle);
    if (deleted != 0) logTheList(deleted);
}

void AutomataList::closeAndTransfer2Closed(const telvo::TelvoTimer& now, AutomataMap::ct2c_oper_t oper) {
    TLOG_TRACE << "closeAndTransfer2Closed";
    AutomataMap::AutomataVector taken = map_.findAutomatasToClose(now, oper);
    closed_.fetch_add(taken.size(), std::memory_order_relaxed);
    for (auto& automata : taken) {
        automata->close();
        closedList_.push_back(automata);
    }
}

void AutomataList::transferClosed2Delete() {
    pendingDelete_.insert(pendingDelete_.end(), closedList_.begin(), closedList_.end());
    closedList_.clear();
}

unsigned AutomataList::cleanupDelete(bool keepRoots) {
    AutomataMap::AutomataVector stay;
    AutomataMap::AutomataVector gone;
    for (auto& automata : pendingDelete_) {
        if (!automata) continue;
        bool deletable = !(keepRoots && automata->getAutomataId().isRootStyle());
        if (deletable) {
            boost::recursive_mutex& lock = automata->eventLock();
            deletable = lock.try_lock();
            if (deletable) lock.unlock();
        }
        if (!deletable) {
            TLOG_TRACE << "Cannot delete " << automata->getAutomataId();
            stay.push_back(automata);
            continue;
        }
        TLOG_TRACE << name_ << " delete automata: " << automata->getAutomataId();
        gone.push_back(automata);
        deleted_.fetch_add(1, std::memory_order_relaxed);
    }
    for (auto& automata : gone) automata->removedFromAutomataList();
    pendingDelete_.swap(stay);
    return static_cast<unsigned>(deleted_.load(std::memory_order_relaxed));
}

void AutomataList::logTheList(unsigned deleted) {
    TLOG_DEBUG << name_ << " active: " << map_.size() << " closed: " << closedList_.size() << "/"
               << pendingDelete_.size() << " deleted: " << deleted;
}

void AutomataList::deleteList() {
    if (pendingDelete_.empty() && closedList_.empty() && map_.size() == 0) return;
    if (TLOG_ENABLED(telvo::LogMask::trace)) logTheList(0);
    const telvo::TelvoTimer now;
    closeAndTransfer2Closed(now, AutomataMap::ct2c_nonroot);
    closeAndTransfer2Closed(now, AutomataMap::ct2c_all);
    if (TLOG_ENABLED(telvo::LogMask::log)) logTheList(0);
    transferClosed2Delete();
    if (TLOG_ENABLED(telvo::LogMask::log)) logTheList(0);

    unsigned sum = 0;
    telvo::NiceWait wait(kFinalDeleteWaitMs);
    do {
        sum += cleanupDelete(true);
    } while (pendingDelete_.size() > 1 && !wait.timeOut());
    if (sum != 0) logTheList(sum);
    const unsigned last = cleanupDelete(false);
    if (last != 0) logTheList(last);

    unsigned forced = 0;
    for (auto& automata : pendingDelete_) {
        if (automata) {
            TLOG_TRACE << name_ << " force delete automata: " << automata->getAutomataId();
            // A completion that still holds the automata must not reach the application any more.
            automata->removedFromAutomataList();
        } else {
            TLOG_TRACE << name_ << " NULL pointer when deleting Automata";
        }
        ++forced;
    }
    pendingDelete_.clear();
    if (forced != 0) {
        TLOG_DEBUG << name_ << " Has forcefully deleted " << forced << " automata's from pendingDelete_";
    }
}

Json::Value AutomataList::dumpAsJson() const { return map_.dumpAsJson(); }

Json::Value AutomataList::dumpStatisticsAsJson() const {
    Json::Value automata(Json::objectValue);
    automata["count"] = static_cast<Json::Int>(map_.size());
    automata["added_automatas"] = static_cast<Json::Int>(added_.load());
    automata["closed_automatas"] = static_cast<Json::Int>(closed_.load());
    automata["deleted_automatas"] = static_cast<Json::Int>(deleted_.load());
    automata["blocked_messages"] = static_cast<Json::Int>(blocked_.load());
    automata["handled_messages"] = static_cast<Json::Int>(handled_.load());
    automata["dropped_messages"] = static_cast<Json::Int>(dropped_.load());
    automata["queued_messages"] = static_cast<Json::Int>(pending_.load());
    Json::Value out(Json::objectValue);
    out["automata"] = automata;
    return out;
}

void AutomataList::printStatistics(std::ostream& out) const { map_.printStatistics(out); }

bool AutomataList::empty() const { return pending_.load() == 0; }

uint64_t AutomataList::workerWakeUps() const { return queue_->wakeUps(); }

size_t AutomataList::sleepingWorkers() const { return queue_->sleeping(); }

std::ostream& operator<<(std::ostream& out, const AutomataList& list) {
    list.printStatistics(out);
    return out;
}

void AutomataWorker::work(const std::string& label, std::shared_ptr<AutomataList> list, int index) {
    TLOG(telvo::LogMask::thrd) << "Thread started: " << label << "_worker_" << index;
    currentWorkerList = list.get();
    while (list->isRunning()) {
        try {
            ReadyEntry entry;
            if (!list->queue_->pop(entry)) {
                if (list->isRunning()) {
                    TLOG(telvo::LogMask::queue) << label << " al_->pop() returned nothing";
                }
                continue;
            }
            if (entry.automata) {
                runInbox(label, *list, entry.automata);
                continue;
            }
            list->pending_.fetch_sub(1, std::memory_order_relaxed);
            if (!entry.message) {
                TLOG_DEBUG << label << " Message was null, this is obviously an error";
                continue;
            }
            route(label, *list, entry.message);
        } catch (...) {
            // The worker stays: a pool that loses a thread per stray exception shrinks to nothing.
            TLOG_ERROR << label << " EXCEPTION  Run-away exception in AutomataWorker";
        }
    }
    TLOG(telvo::LogMask::thrd) << "Thread stopped: " << label << "_worker_" << index;
}

void AutomataWorker::route(const std::string& label, AutomataList& list, boost::shared_ptr<Message>& message) {
    boost::shared_ptr<Automata> automata = list.getAutomata(message->getAutomataId());
    if (automata) {
        list.enqueue(automata, message);
        return;
    }
    TLOG_TRACE << label << " Could not find automata: " << message->getAutomataId();
    if (message->isRedirected()) {
        TLOG_TRACE << label << " Redirected ignored... just discarding the message";
        return;
    }
    message->setAutomataId(message->getZink());
    message->setRedirected();
    TLOG_TRACE << label << " Enqueue Message: Redirect " << message->toString();
    list.sendMessage(message);
}

void AutomataWorker::runInbox(const std::string& label, AutomataList& list, boost::shared_ptr<Automata>& automata) {
    // The turn ends in the same locked step that finds the inbox empty; were it ended later, a
    // message queued in between would wait for a worker that never comes. Messages still waiting
    // when the list has stopped are dropped outside the lock.
    std::deque<boost::shared_ptr<Message>> dropped;
    bool requeue = false;
    auto next = [&](boost::shared_ptr<Message>& message, int turn) {
        std::lock_guard<std::mutex> lock(automata->inboxMutex_);
        if (automata->inbox_.empty() || !list.isRunning()) {
            list.pending_.fetch_sub(automata->inbox_.size(), std::memory_order_relaxed);
            dropped.swap(automata->inbox_);
            automata->scheduled_ = false;
            automata->overflowing_ = false;
            return false;
        }
        if (turn >= kInboxTurn) {
            requeue = true;
            return false;
        }
        message = std::move(automata->inbox_.front());
        automata->inbox_.pop_front();
        list.pending_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    };
    try {
        boost::shared_ptr<Message> message;
        for (int turn = 0; next(message, turn); ++turn) {
            if (!message) {
                TLOG_DEBUG << label << " Message was null, this is obviously an error";
            } else if (!automata->isRegistered()) {
                // Closed and taken out of the registry since the message was sent.
                route(label, list, message);
            } else {
                // Taken by other threads too (completions, close), for short stretches only.
                boost::lock_guard<boost::recursive_mutex> hold(automata->eventLock());
                doMessage(label, list, automata, message);
            }
            message.reset();
        }
    } catch (...) {
        // The automata stays scheduled: it goes back to the queue for whatever still waits.
        list.queue_->push(ReadyEntry{automata, boost::shared_ptr<Message>()});
        throw;
    }
    // This worker pops next: with nothing else ready it takes the automata again itself, and a
    // sleeping worker woken here would only find the queue empty (or take the automata to another
    // core) for nothing.
    if (requeue) list.queue_->push(ReadyEntry{automata, boost::shared_ptr<Message>()}, false);
}

void AutomataWorker::doMessage(const std::string& label, AutomataList& list, boost::shared_ptr<Automata>& automata,
                               boost::shared_ptr<Message>& message) {
    automata->countHandled();
    list.countHandled();
    automata->touch();
    try {
        if (!message->isExecuted(message, automata)) automata->event(message);
    } catch (const boost::exception& e) {
        try {
            TLOG_FORCED << label << " EXCEPTION a: " << automata->toString();
            TLOG_FORCED << label << " EXCEPTION m: " << message->toString();
            TLOG_FORCED << label << " EXCEPTION e:\n" << boost::diagnostic_information(e);
        } catch (...) {
            TLOG_FORCED << label << " EXCEPTION Ups, it happened already here";
        }
    } catch (...) {
        try {
            TLOG_FORCED << label << " EXCEPTION a: " << automata->toString();
            TLOG_FORCED << label << " EXCEPTION m: " << message->toString();
        } catch (...) {
            TLOG_FORCED << label << " EXCEPTION Ups, it happened already here";
        }
    }
}
