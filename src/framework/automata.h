#pragma once

// The state machines of the event core. An automata belongs to one Application, is registered
// in its AutomataList under an AutomataId and handles the messages addressed to it one at a time,
// in the order they were sent, under its event lock, on whichever worker runs its inbox.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "framework/telvo_timer.h"
#include "util/object_tracker.h"

namespace telvo {
class TSI;
class Endpoint;
}  // namespace telvo

class Application;
class AutomataList;
class Message;

// The three-number address of an automata. The first number is the kind (callers store a
// printable letter there), the other two tell instances apart.
class AutomataId {
public:
    AutomataId() = default;
    AutomataId(uint32_t first, uint32_t second, uint32_t third) : first_(first), second_(second), third_(third) {}

    uint32_t first() const { return first_; }
    uint32_t second() const { return second_; }
    uint32_t third() const { return third_; }

    // The empty identifier addresses no automata (and is the empty zink).
    bool empty() const { return first_ == 0 && second_ == 0 && third_ == 0; }
    // Root-style automata are never closed for idleness and are deleted last.
    bool isRootStyle() const { return second_ == 0 && third_ == 0; }

    // Short text form, e.g. "C:0:0".
    std::string asString() const;
    // The 32-bit fold of the three numbers used by the registry's id index.
    uint32_t hashValue() const;

    bool operator==(const AutomataId& o) const {
        return first_ == o.first_ && second_ == o.second_ && third_ == o.third_;
    }
    bool operator!=(const AutomataId& o) const { return !(*this == o); }

private:
    uint32_t first_ = 0;
    uint32_t second_ = 0;
    uint32_t third_ = 0;
};

// Long text form, e.g. "AutomataId(C:0:0)".
std::ostream& operator<<(std::ostream& out, const AutomataId& id);

struct AutomataIdHash {
    size_t operator()(const AutomataId& id) const { return id.hashValue(); }
};

class Automata {
public:
    Automata(Application* application, const AutomataId& id);
    virtual ~Automata();
    Automata(const Automata&) = delete;
    Automata& operator=(const Automata&) = delete;

    virtual bool cleanupNow(const telvo::TelvoTimer& now);
    virtual void close();
    virtual void event(boost::shared_ptr<Message> message);
    virtual bool eventTimer(boost::shared_ptr<Message>& message);
    virtual bool eventAttach(boost::shared_ptr<Message>& message);
    virtual bool eventConnect(boost::shared_ptr<Message>& message);
    virtual bool eventGarbageCollect(boost::shared_ptr<Message>& message);
    virtual void log(boost::shared_ptr<Message> message);
    virtual bool match(telvo::TSI& tsi, telvo::Endpoint& endpoint);
    virtual uint32_t hash();
    virtual std::string toString() const;

    const AutomataId& getAutomataId() const { return id_; }
    Application* application() const { return application_; }

    // Held by a worker for one delivery; other threads that touch the automata's state lock it too.
    boost::recursive_mutex& eventLock() { return eventLock_; }

    // Milliseconds; 0 restores the configured maximum idle time.
    void setMaxIdleTime(int milliseconds);
    int maxIdleTime() const { return maxIdleTime_.load(std::memory_order_relaxed); }
    void destroyNow() { destroyNow_.store(true, std::memory_order_relaxed); }

    // hash(), computed once.
    uint32_t internalHash();

    void removedFromAutomataList();
    bool isRemoved();

    // Enqueues the message (for its own target) in the application's list, unless this automata
    // has already been deleted from its list.
    void sendMessage(boost::shared_ptr<Message> message);

    void touch(const telvo::TelvoTimer& now = telvo::TelvoTimer()) {
        lastActivity_.store(now.nanos(), std::memory_order_relaxed);
    }
    telvo::TelvoTimer lastActivity() const {
        return telvo::TelvoTimer::fromNanos(lastActivity_.load(std::memory_order_relaxed));
    }

    void countHandled() { handled_.fetch_add(1, std::memory_order_relaxed); }
    void countBlocked() { blocked_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t handledMessages() const { return handled_.load(std::memory_order_relaxed); }
    uint64_t blockedMessages() const { return blocked_.load(std::memory_order_relaxed); }
    // Messages from the network refused because too many already waited for this automata.
    uint64_t droppedMessages() const { return dropped_.load(std::memory_order_relaxed); }
    // Messages that wait in the inbox now.
    size_t waitingMessages();

    // For automata whose handler never blocks and is short: a message sent to it while its inbox
    // is empty and no one delivers to it is handled at once on the sending thread (an io thread,
    // say), one message per send, which spares the hand-off to a worker and back.
    void setHandlesWhereSent(bool on) { handlesWhereSent_.store(on, std::memory_order_relaxed); }
    bool handlesWhereSent() const { return handlesWhereSent_.load(std::memory_order_relaxed); }

    // True while the automata is in its list's registry; messages that reach it afterwards take
    // the path of a message whose target is unknown.
    bool isRegistered() const { return registered_.load(std::memory_order_acquire); }

private:
    friend class AutomataList;
    friend class AutomataMap;
    friend class AutomataQueue;
    friend class AutomataWorker;

    telvo::ObjectTracker tracker_{"Automata"};
    const AutomataId id_;
    boost::recursive_mutex eventLock_;
    Application* const application_;
    std::atomic<int64_t> lastActivity_;
    std::atomic<int> maxIdleTime_;
    std::atomic<bool> destroyNow_{false};
    std::atomic<bool> hashCached_{false};
    std::atomic<uint32_t> hash_{0};
    boost::mutex listLock_;
    bool removed_ = false;
    std::atomic<uint64_t> handled_{0};
    std::atomic<uint64_t> blocked_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> registered_{false};
    std::atomic<bool> handlesWhereSent_{false};
    // The inbox: messages sent to this automata wait here in the order they were sent. The list
    // schedules the automata, not its messages: while `scheduled_` is set the automata is in the
    // list's ready queue or one worker runs its inbox, so no two threads ever deliver to it at the
    // same time and none overtakes another. `overflowing_` is set from the moment the inbox first
    // reached the list's limit (that is logged once) until it is empty again.
    std::mutex inboxMutex_;
    std::deque<boost::shared_ptr<Message>> inbox_;
    bool scheduled_ = false;
    bool overflowing_ = false;
};

std::ostream& operator<<(std::ostream& out, const Automata& automata);
