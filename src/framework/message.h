#pragma once

// The addressed event of the event core. A message is built by one thread, handed over through
// the queue or a timer and then read or changed only by the worker that holds it, so it has no
// lock of its own.

#include <boost/shared_ptr.hpp>

#include <iosfwd>
#include <string>

#include "framework/automata.h"
#include "util/object_tracker.h"

class Message {
public:
    Message(const AutomataId& target, const AutomataId& zink);
    virtual ~Message();

    // A message that runs itself on its automata does so here and returns true; the worker
    // then does not call the automata's event().
    virtual bool isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata);
    virtual std::string toString() const;

    const AutomataId& getAutomataId() const { return automataId_; }
    void setAutomataId(const AutomataId& id) { automataId_ = id; }
    const AutomataId& getZink() const { return zinkAId_; }
    void setZink(const AutomataId& id) { zinkAId_ = id; }
    void resetZink() { zinkAId_ = AutomataId(); }
    bool isRedirected() const { return redirected_; }
    void setRedirected() { redirected_ = true; }
    // Set on messages built from what a peer sent: when too many wait for their automata they
    // are dropped (as the network may drop them) rather than let a flooding peer grow memory.
    bool isFromNetwork() const { return fromNetwork_; }
    void setFromNetwork() { fromNetwork_ = true; }

private:
    AutomataId automataId_;
    AutomataId zinkAId_;
    bool redirected_ = false;
    bool fromNetwork_ = false;
    telvo::ObjectTracker tracker_{"Message"};
};

std::ostream& operator<<(std::ostream& out, const Message& message);
