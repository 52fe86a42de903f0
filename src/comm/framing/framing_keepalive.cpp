/*
 * Sends keep-alives for a packet framing and reports when its peer has gone silent, using two
 * timers on the shared I/O service. The heartbeat timer sends a keep-alive when the last tick
 * lacked traffic in either direction; the inactivity timer reports a time-out when nothing has
 * arrived for long enough. The receive path normally just records a flag and a time, which the
 * handlers evaluate when they fire. A pending wait keeps this object alive, while the framing is
 * held only weakly, so stop() is needed to end the cycle early.
 */
#include "comm/framing/framing_keepalive.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "comm/framing/packet_framing.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(FRAMING);

namespace telvo {

// The two timers, armed from the framing's paths and the handlers and cancelled by stop() from
// any thread: one small lock serialises the operations on them and calls nothing outside. A
// generation number per timer lets a handler whose wait was replaced after it fell due see that.
struct FramingKeepAlive::Timers {
    Timers()
        : service(TelvoIoServiceSingleton::instancePtr()),
          heartbeat(service->getIoService()),
          inactivity(service->getIoService()) {}
    // Declared ahead of the timers because members are initialised in declaration order and the
    // timers are built from it; on destruction the timers go first, while this reference is still
    // held.
    std::shared_ptr<TelvoIoService> service;
    std::mutex mutex;
    boost::asio::steady_timer heartbeat;
    boost::asio::steady_timer inactivity;
    uint64_t heartbeatGeneration = 0;
    uint64_t inactivityGeneration = 0;
};

// Arming a timer calls shared_from_this(), so the object must already be owned by a shared_ptr.
std::shared_ptr<FramingKeepAlive> FramingKeepAlive::create(const std::string& name,
                                                           const std::weak_ptr<PacketFraming>& framing) {
    return std::shared_ptr<FramingKeepAlive>(new FramingKeepAlive(name, framing));
}

FramingKeepAlive::FramingKeepAlive(const std::string& name, const std::weak_ptr<PacketFraming>& framing)
    : name_(name), timers_(new Timers()), framing_(framing) {}

FramingKeepAlive::~FramingKeepAlive() {
    std::lock_guard<std::mutex> lock(timers_->mutex);
    timers_->heartbeat.cancel();
    timers_->inactivity.cancel();
}

void FramingKeepAlive::startKeepAlive(uint32_t interval, uint32_t timeOut) {
    // The interval should fit between two and ten times into the time-out. With a time-out of
    // 30000, an interval of 15000 or more warns, as does 2999 (10 * 2999 = 29990), while 3000
    // passes. The values are used even after a warning.
    if (interval != 0 && (2 * interval >= timeOut || 10 * interval < timeOut)) {
        TLOG_WARN << name_ << " keepAliveTimeOut and keepAliveInterval values may create connection problems" << timeOut
                  << " " << interval;
    }
    if (interval != 0 && timeOut != 0) {
        interval_ = interval;
        timeOut_ = timeOut;
        // Until something arrives the peer gets at least ten seconds: a time-out of 4000 gives a
        // first wait of 10000. The fields are set before the timers are armed because the handlers
        // read them.
        const uint32_t first = std::max<uint32_t>(timeOut, 10000);
        firstDeadline_ = nowMs() + first;
        armInactivity(first);
        armHeartbeat(100);
        TLOG_INFO << name_ << " Start Packet Framing with KeepAlive-interval/timeout " << interval << "/" << timeOut
                  << " msecs";
    } else {
        TLOG_INFO << name_ << " Start Packet Framing with KeepAlive sending/checking disabled";
    }
}

void FramingKeepAlive::armHeartbeat(uint32_t ms) {
    std::lock_guard<std::mutex> lock(timers_->mutex);
    if (stopped_) return;
    // Setting a new expiry cancels a wait still pending, but a handler already queued still runs
    // with a success code. Its captured number then no longer matches and it returns.
    const uint64_t generation = ++timers_->heartbeatGeneration;
    timers_->heartbeat.expires_after(std::chrono::milliseconds(ms));
    std::shared_ptr<FramingKeepAlive> self = shared_from_this();
    timers_->heartbeat.async_wait([self, generation](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        {
            // The lock covers just the comparison. The handler called below arms the timer again
            // and may call stop(), and both take this same non-recursive mutex.
            std::lock_guard<std::mutex> lock(self->timers_->mutex);
            if (generation != self->timers_->heartbeatGeneration) return;
        }
        self->keepaliveHandler();
    });
}

void FramingKeepAlive::armInactivity(uint32_t ms) {
    std::lock_guard<std::mutex> lock(timers_->mutex);
    if (stopped_) return;
    const uint64_t generation = ++timers_->inactivityGeneration;
    timers_->inactivity.expires_after(std::chrono::milliseconds(ms));
    std::shared_ptr<FramingKeepAlive> self = shared_from_this();
    timers_->inactivity.async_wait([self, generation](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        {
            std::lock_guard<std::mutex> lock(self->timers_->mutex);
            if (generation != self->timers_->inactivityGeneration) return;
        }
        self->timeoutHandler();
    });
}

int64_t FramingKeepAlive::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs for arrivals, so it normally touches atomics only. The exchange returns 0 just for the
// first arrival, which alone takes the timer lock to re-arm; later ones leave the timer running
// and timeoutHandler makes up the difference.
void FramingKeepAlive::registerReceiving() {
    // The first arrival ends the longer wait of the start.
    if (lastArrival_.exchange(nowMs(), std::memory_order_relaxed) == 0 && timeOut_ != 0) armInactivity(timeOut_);
    received_.store(true, std::memory_order_relaxed);
}

// Final: the arm functions test stopped_ under this same lock, so no wait can start afterwards,
// even from a handler that is already running. Raising the generations turns away handlers that
// fell due before the cancel.
void FramingKeepAlive::stop() {
    std::lock_guard<std::mutex> lock(timers_->mutex);
    stopped_ = true;
    ++timers_->heartbeatGeneration;
    ++timers_->inactivityGeneration;
    timers_->heartbeat.cancel();
    timers_->inactivity.cancel();
}

void FramingKeepAlive::keepaliveHandler() {
    if (stopped_) return;
    // Traffic in both directions since the last tick makes a keep-alive unnecessary. If either
    // direction was quiet one is sent, so a framing that only receives still sends regularly.
    if (sent_.load() && received_.load()) {
        sent_ = false;
        received_ = false;
        onKeepAliveHeartBeat();
    } else {
        const int result = sendKeepAlive();
        // The keep-alive just sent does not count as traffic for the next tick.
        sent_ = false;
        received_ = false;
        onKeepAliveHeartBeat();
        // A busy send is temporary and the next tick tries again. Other failures end the heartbeat
        // by not re-arming it, while the inactivity timer carries on independently.
        if (result != Framing::OK && result != Framing::SEND_BUSY) return;
    }
    if (interval_ != 0 && !stopped_) armHeartbeat(interval_);
}

// The timer may fire well before the real deadline, as arrivals after the first do not move it.
// With a time-out of 30000, armed at 1000 and last arrival at 21000, it fires at 31000, finds a
// deadline of 51000 and waits the remaining 20000. A last arrival of 0 means none yet, so the
// deadline of the start applies.
void FramingKeepAlive::timeoutHandler() {
    const int64_t last = lastArrival_.load(std::memory_order_relaxed);
    const int64_t deadline = last != 0 ? last + int64_t(timeOut_) : firstDeadline_;
    const int64_t left = deadline - nowMs();
    if (left > 0) {
        // Something arrived meanwhile: wait for what remains of its time-out.
        armInactivity(static_cast<uint32_t>(left));
        return;
    }
    active_ = false;
    TLOG_TRACE << name_ << " Packet Framing no longer active due to inactivity";
    onKeepAliveTimeOut();
}

int FramingKeepAlive::sendKeepAlive() {
    const uint32_t counter = counter_.fetch_add(1) + 1;
    // Four zero bytes, then the counter with its high byte first: 258 ends in 0, 0, 1, 2.
    uint8_t body[8] = {0, 0, 0, 0, uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                       uint8_t(counter)};
    std::shared_ptr<PacketFraming> framing = framing_.lock();
    if (!framing) {
        // With the framing gone there is nothing left to serve; stopping cancels the waits that
        // would otherwise keep this object alive.
        stop();
        return Framing::SEND_FAIL;
    }
    Buffer buffer(body, sizeof(body));
    // A framing sends the bytes from the buffer's start to its position, so the position must
    // stand at the end to cover all eight.
    buffer.goTo(buffer.end());
    return framing->sendKeepAliveCommand(buffer);
}

// The locked pointer keeps the framing alive for the length of the call; if it is already gone,
// the event is dropped.
void FramingKeepAlive::onKeepAliveHeartBeat() {
    if (std::shared_ptr<PacketFraming> framing = framing_.lock()) framing->onKeepAliveHeartBeat();
}

void FramingKeepAlive::onKeepAliveTimeOut() {
    if (std::shared_ptr<PacketFraming> framing = framing_.lock()) framing->onKeepAliveTimeOut();
}

}  // namespace telvo
