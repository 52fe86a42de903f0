#include "framework/automatalist.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/thread/lock_guard.hpp>
#include <json/value.h>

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
    if (const ::telvo::LogMask* forcedMask_ = TELVO_LOG_HANDLE_NAME.handle(); !forcedMask_) { \
    } else                                                                            \
        ::telvo::Log(__FILE__, __LINE__, ::telvo::LogMask::forcd, forcedMask_)

namespace {

// Shared by every list of the process: a queue that stays long warns on every 1000th push.
std::atomic<uint32_t> queueWarnings{0};
constexpr unsigned kQueueWarnLength = 1000;
constexpr int kFinalDeleteWaitMs = 500;
// The list whose worker runs on this thread.
thread_local const AutomataList* currentWorkerList = nullptr;

}  // namespace

// The list's one message queue. It keeps the blocking queue's contract (push never blocks or
// refuses; pop waits while empty and not stopped; after stop the rest is handed out, then nothing)
// and its statistics record, but wakes workers sparingly: a push wakes a sleeping worker only when
// no wake-up is already on its way, and a woken worker that leaves messages behind passes the
// wake-up on. A burst thus wakes workers one after the other instead of one per message, and the
// io thread that enqueues rarely pays for a wake-up at all while the workers keep up.
class AutomataQueue {
public:
    explicit AutomataQueue(const std::string& name) : perf_(name) {}

    // The queue's length after the push.
    size_t push(const boost::shared_ptr<Message>& message) {
        bool wake = false;
        size_t length = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(message);
            length = items_.size();
            perf_.set_watermark(static_cast<uint32_t>(length));
            wake = claimWake();
        }
        if (wake) cond_.notify_one();
        return length;
    }

    bool pop(boost::shared_ptr<Message>& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (items_.empty() && !stopped_) {
            ++sleeping_;
            perf_.queue_will_be_suspended();
            cond_.wait(lock);
            --sleeping_;
            if (wakesOnTheirWay_ > 0) --wakesOnTheirWay_;
        }
        if (!takeFront(out)) return false;
        const bool wake = !items_.empty() && claimWake();
        lock.unlock();
        if (wake) cond_.notify_one();
        return true;
    }

    bool cleanupPop(boost::shared_ptr<Message>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        return takeFront(out);
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            telvo::queue_detail::logStopped(&TELVO_LOG_HANDLE_NAME);
        }
        cond_.notify_all();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    // Caller holds the lock.
    bool claimWake() {
        if (sleeping_ == 0 || wakesOnTheirWay_ != 0) return false;
        ++wakesOnTheirWay_;
        perf_.queue_will_notify_one();
        return true;
    }
    bool takeFront(boost::shared_ptr<Message>& out) {
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        perf_.set_watermark(static_cast<uint32_t>(items_.size()));
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<boost::shared_ptr<Message>> items_;
    bool stopped_ = false;
    int sleeping_ = 0;
    // Notified, not yet back from the wait. Spurious returns may take it below the truth, which
    // costs an extra wake-up at most; it never stays above it, so no message waits for a wake-up
    // that does not come.
    int wakesOnTheirWay_ = 0;
    telvo::concurrent_queue_perfdata perf_;
};

std::shared_ptr<AutomataList> AutomataList::create(const char* name) {
    std::shared_ptr<AutomataList> list(new AutomataList(name));
    list->self_ = list;
    return list;
}

AutomataList::AutomataList(const char* name)
    : queue_(new AutomataQueue(name ? name : "")) {}

AutomataList::~AutomataList() {
    TLOG_TRACE << name_ << " ~AutomataList()";
    if (running_.load()) stop();
    boost::shared_ptr<Message> dropped;
    while (queue_->cleanupPop(dropped)) dropped.reset();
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
    boost::lock_guard<boost::mutex> lock(listLock_);
    if (!running_.load(std::memory_order_acquire)) return;
    TLOG(telvo::LogMask::queue) << name_ << " mq_.stop()";
    running_.store(false, std::memory_order_release);
    stopped_ = true;
    map_.stop();
    queue_->stop();
    joinWorkers();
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
    const size_t length = queue_->push(message);
    if (length <= kQueueWarnLength) {
        if (queueWarnings.load(std::memory_order_relaxed) != 0) queueWarnings.store(0, std::memory_order_relaxed);
        return;
    }
    if (queueWarnings.fetch_add(1, std::memory_order_relaxed) % 1000 == 0) {
        TLOG_WARN << "mq_.size() is " << queue_->size();
    }
}

bool AutomataList::pop(boost::shared_ptr<Message>& message) { return queue_->pop(message); }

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
    automata["queued_messages"] = static_cast<Json::Int>(queue_->size());
    Json::Value out(Json::objectValue);
    out["automata"] = automata;
    return out;
}

void AutomataList::printStatistics(std::ostream& out) const { map_.printStatistics(out); }

bool AutomataList::empty() const { return queue_->size() == 0; }

std::ostream& operator<<(std::ostream& out, const AutomataList& list) {
    list.printStatistics(out);
    return out;
}

void AutomataWorker::work(const std::string& label, std::shared_ptr<AutomataList> list, int index) {
    TLOG(telvo::LogMask::thrd) << "Thread started: " << label << "_worker_" << index;
    currentWorkerList = list.get();
    while (list->isRunning()) {
        try {
            boost::shared_ptr<Message> message;
            if (!list->pop(message)) {
                if (list->isRunning()) {
                    TLOG(telvo::LogMask::queue) << label << " al_->pop() returned nothing";
                }
                continue;
            }
            if (!message) {
                TLOG_DEBUG << label << " Message was null, this is obviously an error";
                continue;
            }
            boost::shared_ptr<Automata> automata = list->getAutomata(message->getAutomataId());
            if (!automata) {
                TLOG_TRACE << label << " Could not find automata: " << message->getAutomataId();
                if (message->isRedirected()) {
                    TLOG_TRACE << label << " Redirected ignored... just discarding the message";
                    continue;
                }
                message->setAutomataId(message->getZink());
                message->setRedirected();
                TLOG_TRACE << label << " Enqueue Message: Redirect " << message->toString();
                list->sendMessage(message);
                continue;
            }
            deliverInTurn(label, *list, automata, message);
        } catch (...) {
            // The worker stays: a pool that loses a thread per stray exception shrinks to nothing.
            TLOG_ERROR << label << " EXCEPTION  Run-away exception in AutomataWorker";
        }
    }
    TLOG(telvo::LogMask::thrd) << "Thread stopped: " << label << "_worker_" << index;
}

void AutomataWorker::deliverInTurn(const std::string& label, AutomataList& list,
                                   boost::shared_ptr<Automata>& automata, boost::shared_ptr<Message>& message) {
    {
        std::lock_guard<std::mutex> lock(automata->turnMutex_);
        if (automata->delivering_) {
            automata->waiting_.push_back(std::move(message));
            list.countBlocked();
            automata->countBlocked();
            return;
        }
        automata->delivering_ = true;
    }
    // The turn ends in the same locked step that finds nothing waiting; were it ended later, a
    // message queued in between would wait for a worker that never comes. Messages still waiting
    // when the list has stopped, or when locking failed, are dropped outside the lock.
    std::deque<boost::shared_ptr<Message>> dropped;
    auto endTurn = [&automata, &dropped] {
        automata->delivering_ = false;
        dropped.swap(automata->waiting_);
    };
    try {
        for (;;) {
            {
                // Taken by other threads too (completions, close), for short stretches only.
                boost::lock_guard<boost::recursive_mutex> hold(automata->eventLock());
                doMessage(label, list, automata, message);
            }
            message.reset();
            std::lock_guard<std::mutex> lock(automata->turnMutex_);
            if (automata->waiting_.empty() || !list.isRunning()) {
                endTurn();
                return;
            }
            message = std::move(automata->waiting_.front());
            automata->waiting_.pop_front();
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(automata->turnMutex_);
            endTurn();
        }
        throw;
    }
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
