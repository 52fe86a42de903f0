#pragma once

// Where a framing hands its stream packets (tags 4096-8191). The stream layer implements the
// manager and installs its maker; until one is installed no framing gets a manager and stream
// packets are dropped like those of any tag nobody serves.

#include <functional>
#include <memory>
#include <string>

namespace telvo {

class Framing;
class Packet;

class FramingStreamManager {
public:
    virtual ~FramingStreamManager() = default;
    // A received stream packet, already opened; queued for the stream of its tag. Returns at once
    // and must not call back into the framing synchronously (the framing's lock is held).
    virtual void put(const std::shared_ptr<Framing>& framing, const std::shared_ptr<Packet>& packet) = 0;
    // No new incoming streams; called first when the framing closes.
    virtual void stopListen() = 0;
    // The framing is closed; called right after stopListen.
    virtual void framingClosed() = 0;
};

class FramingStreamManagerC : public FramingStreamManager {
public:
    // Ends the manager's pending work; later calls do nothing. Called by the framing's destructor.
    virtual void stop() = 0;
};

class FramingStreamManagerCFactory {
public:
    typedef std::function<std::shared_ptr<FramingStreamManagerC>(const std::string& name, bool flag)> maker_t;

    // A new manager for the framing of that name; empty while no maker is installed.
    static std::shared_ptr<FramingStreamManagerC> create(const std::string& name, bool flag);
    // Installed once by the stream layer at start-up; an empty maker removes it.
    static void setMaker(maker_t maker);
};

}  // namespace telvo
