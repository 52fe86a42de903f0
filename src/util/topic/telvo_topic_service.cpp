/*
 * Delivers published messages to the listeners of a topic on one dedicated thread. notify() pushes
 * into a queue, the notifier thread pops and calls each listener while holding subscriptionMutex_,
 * and the destructor stops that thread. stopMutex_ guards the two stop flags. Because subscribe()
 * and unsubscribe() take the same lock as delivery, a listener must not call either from
 * receiveNotification(): the mutex is not recursive.
 */
#include "util/topic/telvo_topic_service.h"

#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/concurrent_queue.h"
#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"

namespace telvo {

TELVO_LOG_MODULE(BROWSER);

typedef std::shared_ptr<TelvoNotification> TelvoNotificationPtr;

class TelvoTopicServiceImpl {
public:
    TelvoTopicServiceImpl() : queue_("TopicService", &TELVO_LOG_HANDLE_NAME) {
        // Started in the body, when every member is built: the thread uses the stop flags, which
        // are declared after notifier_.
        notifier_.start_thread("TopicNotifier", [this](std::string name) { notifierThreadFunc(name); });
    }

    // Waits for the notifier to finish before anything it uses goes away.
    ~TelvoTopicServiceImpl() {
        stop();
        queue_.stop();
        std::unique_lock<std::mutex> lock(stopMutex_);
        // The flag makes this return at once if the notifier finished before the wait began.
        // Running out of time logs a warning and does not skip the join.
        bool done = finishedCond_.wait_for(lock, std::chrono::seconds(7), [this] { return notifierFinished_; });
        // The notifier takes stopMutex_ on its way out, so joining with it held would deadlock.
        lock.unlock();
        if (!done) {
            TLOG_WARN << "Could not stop topic notifier thread before service destruction, prepare to crash";
        }
        if (notifier_.get_id() != boost::this_thread::get_id()) notifier_.join();
    }

    bool subscribe(const std::string& topic, const std::shared_ptr<ITelvoTopicListener>& listener) {
        if (!listener) return true;
        std::lock_guard<std::mutex> lock(subscriptionMutex_);
        // Adding a listener twice still gives one call per notification. The set shares ownership,
        // which keeps the listener alive while it is subscribed.
        subscriptions_[topic].insert(listener);
        return true;
    }

    bool unsubscribe(const std::string& topic, const std::shared_ptr<ITelvoTopicListener>& listener) {
        std::lock_guard<std::mutex> lock(subscriptionMutex_);
        auto it = subscriptions_.find(topic);
        if (it == subscriptions_.end()) return true;
        it->second.erase(listener);
        if (it->second.empty()) subscriptions_.erase(it);
        return true;
    }

    void notify(const std::string& topic, const std::string& message) {
        queue_.push(std::make_shared<TelvoNotification>(TelvoNotification{topic, message}));
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            stopRequested_ = true;
        }
        notifier_.interrupt();
    }

    bool stopRequested() {
        std::lock_guard<std::mutex> lock(stopMutex_);
        return stopRequested_;
    }

private:
    void notifierThreadFunc(const std::string& threadName) {
        {
            TelvoThreadRegistration registration(threadName);
            try {
                // Checked before each pop, so notifications still queued after a stop request are
                // not delivered.
                while (!stopRequested()) {
                    std::optional<TelvoNotificationPtr> n = queue_.pop_move();
                    if (!n) break;
                    if (*n) sendNotification((*n)->topic, (*n)->message);
                }
            } catch (const boost::thread_interrupted&) {
                TLOG_TRACE << "Notifier thread was interrupted";
            } catch (...) {
                TLOG_WARN << "Run-away exception in notifier thread";
            }
            TLOG_TRACE << "Notifier thread stops";
        }
        std::lock_guard<std::mutex> lock(stopMutex_);
        // The inner block has ended the thread registration by now, so whoever sees this flag
        // knows that both the loop and the registration are over.
        notifierFinished_ = true;
        finishedCond_.notify_all();
    }

    // A listener that throws is logged and skipped; the others and later notifications still run.
    void sendNotification(const std::string& topic, const std::string& message) {
        TLOG_TRACE << "Issuing notification on topic [" << topic << "]: [" << message << "]";
        std::lock_guard<std::mutex> lock(subscriptionMutex_);
        unsigned count = 0;
        auto it = subscriptions_.find(topic);
        if (it != subscriptions_.end()) {
            for (const auto& listener : it->second) {
                // Counted before the call, so a listener that throws is included: three listeners
                // with one failure give 3.
                ++count;
                try {
                    listener->receiveNotification(topic, message);
                } catch (const boost::thread_interrupted&) {
                    // Passed on because it is a stop request; catch (...) below would otherwise
                    // swallow it and delivery would go on.
                    throw;
                } catch (const std::exception& e) {
                    TLOG_ERROR << "Listener on topic [" << topic << "] failed: " << e.what();
                } catch (...) {
                    TLOG_ERROR << "Listener on topic [" << topic << "] failed with an unknown exception";
                }
            }
        }
        TLOG_TRACE << "Issued " << count << " notification(s) on topic [" << topic << "] with data [" << message
                   << "]";
    }

    // owner_less compares ownership, not addresses, so two pointers that share a control block are
    // one entry.
    std::map<std::string, std::set<std::shared_ptr<ITelvoTopicListener>, std::owner_less<>>> subscriptions_;
    std::mutex subscriptionMutex_;
    concurrent_queue_boost<TelvoNotificationPtr> queue_;
    TelvoBasicThread notifier_;
    std::mutex stopMutex_;
    std::condition_variable finishedCond_;
    bool stopRequested_ = false;
    bool notifierFinished_ = false;
};

TelvoTopicService::TelvoTopicService() : impl_(std::make_unique<TelvoTopicServiceImpl>()) {}

// Defined here because unique_ptr needs the complete TelvoTopicServiceImpl to delete it.
TelvoTopicService::~TelvoTopicService() = default;

bool TelvoTopicService::subscribe(const std::string& topic, const std::shared_ptr<ITelvoTopicListener>& listener) {
    return impl_->subscribe(topic, listener);
}

bool TelvoTopicService::unsubscribe(const std::string& topic, const std::shared_ptr<ITelvoTopicListener>& listener) {
    return impl_->unsubscribe(topic, listener);
}

void TelvoTopicService::notify(const std::string& topic, const std::string& message) { impl_->notify(topic, message); }

}  // namespace telvo
