#pragma once

// An event source of an application (timers, UDP, WebSocket): turns something outside the
// event core into messages for the worker pool. The application initialises, runs, stops and
// closes its channels in a fixed order.

#include <string>

class Channel {
public:
    virtual ~Channel();
    // On failure false, with an event code in reason.
    virtual bool initialise(int& reason) = 0;
    virtual bool run() = 0;
    // Called after stop().
    virtual void close() = 0;
    virtual void stop() = 0;
    virtual std::string getName() const = 0;
    // True on a thread of the channel's own, where stopping the channel would have to join the
    // calling thread.
    virtual bool runsOnThisThread() const { return false; }
};
