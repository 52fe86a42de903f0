#pragma once

// Keeps a packet framing's path alive and notices a silent peer: a KEEP_ALIVE control command
// every interval unless packets went both ways since the last tick, and a call to the framing when
// nothing arrived for the time-out. A received packet only notes its arrival time (an atomic
// store): the inactivity timer checks that stamp when it falls due and waits again for the rest,
// instead of being re-armed for every packet.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace telvo {

class PacketFraming;

class FramingKeepAlive : public std::enable_shared_from_this<FramingKeepAlive> {
public:
    static std::shared_ptr<FramingKeepAlive> create(const std::string& name, const std::weak_ptr<PacketFraming>& framing);
    virtual ~FramingKeepAlive();
    FramingKeepAlive(const FramingKeepAlive&) = delete;
    FramingKeepAlive& operator=(const FramingKeepAlive&) = delete;

    // Milliseconds; a 0 disables the keep-alive.
    void startKeepAlive(uint32_t interval, uint32_t timeOut);
    void registerSending() { sent_.store(true, std::memory_order_relaxed); }
    void registerReceiving();
    void stop();
    bool enabledKeepAlive() const { return interval_ != 0; }
    bool activeKeepAlive() const { return enabledKeepAlive() && active_.load(); }
    uint32_t counter() const { return counter_.load(); }

    virtual void onKeepAliveHeartBeat();
    virtual void onKeepAliveTimeOut();

private:
    struct Timers;
    FramingKeepAlive(const std::string& name, const std::weak_ptr<PacketFraming>& framing);
    void armHeartbeat(uint32_t ms);
    void armInactivity(uint32_t ms);
    // Milliseconds of the steady clock.
    static int64_t nowMs();
    void keepaliveHandler();
    void timeoutHandler();
    int sendKeepAlive();

    std::string name_;
    std::unique_ptr<Timers> timers_;
    uint32_t interval_ = 0;
    uint32_t timeOut_ = 0;
    std::atomic<uint32_t> counter_{0};
    std::atomic<bool> active_{true};
    std::atomic<bool> sent_{true};
    std::atomic<bool> received_{true};
    // Arrival of the latest packet (0: none yet, the time-out then ends at firstDeadline_).
    std::atomic<int64_t> lastArrival_{0};
    int64_t firstDeadline_ = 0;
    std::weak_ptr<PacketFraming> framing_;
    std::atomic<bool> stopped_{false};
};

}  // namespace telvo
