#pragma once

// The first automata an application registers and the last it deletes. It drives the garbage
// collection of its AutomataList by sending itself a GarbageCollectMessage through the timer
// channel at a fixed interval.

#include <memory>

#include "framework/automata.h"
#include "framework/message.h"

class RootAutomata : public Automata {
public:
    RootAutomata(Application* application, const AutomataId& id, std::shared_ptr<AutomataList> list);

    bool eventGarbageCollect(boost::shared_ptr<Message>& message) override;
    // Runs at the start of every collection pass.
    virtual void internalCleanup(const telvo::TelvoTimer& now);

    // Starts the periodic collection, once.
    void initGarbageCollection();
    int collectionInterval() const { return interval_; }

private:
    void schedule(const boost::shared_ptr<Message>& message);

    bool started_ = false;
    std::shared_ptr<AutomataList> list_;
    int interval_;
};

class GarbageCollectMessage : public Message {
public:
    GarbageCollectMessage(const AutomataId& target, const AutomataId& zink) : Message(target, zink) {}
    // Runs the target's eventGarbageCollect; an automata that does not collect returns false and
    // gets the message through event().
    bool isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata) override;
};
