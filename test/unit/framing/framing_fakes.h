/*
 * Lets a test play both the network and the remote end of a packet framing, without sockets or
 * real delays. FakeTransceiver stores the handlers given to asyncConnect and asyncRecvPacket until
 * the test completes them with verdict, deliver or failReceive, and keeps the wire bytes of
 * accepted sends. Those bytes can be read with openWith and answered with sealWith, using the
 * other helper of a CryptoPair. Stored handlers, the timer's included, are called after the lock
 * is released, because they may call straight back into the fake.
 */
#pragma once

// Stand-ins for what a packet framing is built on: transceivers whose verdicts and receives the
// test drives, a race timer the test fires, a statistics report that records, and a pair of
// crypto helpers keyed for the two ends of one connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "comm/framing/packet_framing.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/framing/statistics_report.h"
#include "comm/framing/telvo_error.h"
#include "comm/framing/transceiver.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {

typedef std::vector<uint8_t> Bytes;

// Both ends load the same fixed 96 bytes and differ only in the initiator flag. The pattern wraps
// at 256: index 36 gives 255 and index 37 gives 6.
inline boost::shared_ptr<CryptoContext> keyedContext(bool initiator) {
    auto c = CryptoContext::create();
    c->setDataMode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    Bytes material(96);
    for (unsigned i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
    c->initUtelvoSharedKey(initiator, BufAccess(material.data(), 96));
    return c;
}

// The two ends of one connection: what one seals the other opens.
struct CryptoPair {
    CryptoPair()
        : client(CryptoHelper::createHelper(keyedContext(true), TSI(11, 22, 33), 2)),
          device(CryptoHelper::createHelper(keyedContext(false), TSI(11, 22, 33), 2)) {}
    std::shared_ptr<CryptoHelper> client, device;
};

// Copies the used part of the output buffer, so the result outlives the packet.
inline Bytes wire(const std::shared_ptr<Packet>& p) {
    const auto& out = p->getOBuffer();
    return Bytes(out->start(), out->start() + out->used());
}

inline std::shared_ptr<Packet> parsed(const Bytes& bytes) {
    return std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint());
}

// The opened content of a packet sealed by the other end, with its tag and sequence number.
struct Opened {
    bool ok = false;
    Bytes data;
    uint16_t tag = 0;
    uint16_t sequence = 0;
};

// ok turns true only once decryption succeeded and a crypto payload with data was found; on any
// earlier return the other fields keep their defaults.
inline Opened openWith(CryptoHelper& helper, const Bytes& bytes) {
    Opened o;
    auto p = parsed(bytes);
    if (!helper.decryptOne(p)) return o;
    std::shared_ptr<Payload> container;
    auto c = std::dynamic_pointer_cast<PayloadCrypto>(p->getPayload(Payload::CRYPTO, container));
    if (!c || !c->getData()) return o;
    o.ok = true;
    o.data = *c->getData();
    o.tag = p->tag();
    o.sequence = p->sequence();
    return o;
}

// An empty result means that encryptPacket returned no packet. The value it writes to used is
// dropped; openWith on the other end shows the sequence number.
inline Bytes sealWith(CryptoHelper& helper, const Bytes& data, uint16_t tag, const uint16_t* sequence = nullptr) {
    uint16_t used = 0;
    auto p = helper.encryptPacket(data.data(), static_cast<unsigned>(data.size()), tag, {}, sequence, 0, used);
    return p ? wire(p) : Bytes();
}

// Waits for a condition with a deadline, woken by whoever changes it.
class Waiter {
public:
    // The predicate is tested before the first wait, so a condition already met returns at once.
    // It runs with the mutex held and must read fields directly: calling a locking method such as
    // closed() from it would deadlock.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, pred);
    }
    // Notifies under the lock: a waiter that returns may destroy the waiter at once.
    template <class F>
    void change(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f();
        cond_.notify_all();
    }
    // For plain reads under the lock; a write that a waiter may depend on goes through change,
    // which also notifies.
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
};

class FakeTransceiver : public Transceiver {
public:
    FakeTransceiver(int type, bool tags = true) : Transceiver("fake", tags), type_(type) {}

    int connType() const override { return type_; }
    // Open from construction on, whatever the connect verdict, until the first trClose.
    bool isOpenConn() const override { return !closed(); }
    bool isClosedConn() const override { return closed(); }
    int keepAliveInterval() const override { return interval; }
    int keepAliveTimeOut() const override { return timeOut; }
    bool isReliable() const override { return reliable; }
    std::shared_ptr<RendezvousStats> rendezvousStats() override { return stats; }
    // Each call consumes one scripted result, and an empty script means 0. Only a result of 0
    // records the packet: with {4, 0} the first call returns 4 and records nothing, the second
    // records its packet.
    int trSendPacket(const std::shared_ptr<Packet>& packet) override {
        int result = 0;
        waiter.change([&] {
            if (!sendResults.empty()) {
                result = sendResults.front();
                sendResults.pop_front();
            }
            if (result == 0) sent.push_back(wire(packet));
        });
        return result;
    }
    // busy affects this query alone; trSendPacket ignores it and readyAgain does not clear it.
    int canSendPacket() override { return busy ? 4 : 0; }
    // Holds a single pending receive, so a second call replaces the first. The buffer stays the
    // caller's and must remain valid until deliver has filled it.
    void asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) override {
        waiter.change([&] {
            recvBuffer_ = buffer;
            recvSize_ = size;
            recvHandler_ = std::move(handler);
        });
    }
    void asyncConnect(connect_handler_t handler) override {
        waiter.change([&] { connectHandler_ = std::move(handler); });
    }
    // Only counts. Pending connect and receive handlers stay stored, so a test that wants the
    // receive to end must call failReceive.
    void trClose() override {
        waiter.change([&] { ++closes_; });
    }

    // ---- driven by the test
    void verdict(bool ok) {
        // Swapping the handler out makes it run at most once: a second verdict without a new
        // asyncConnect does nothing.
        connect_handler_t h;
        waiter.change([&] { h.swap(connectHandler_); });
        if (h) h(ok ? make_error_code(err_success) : make_error_code(err_connect_failed));
    }
    bool hasConnectHandler() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return static_cast<bool>(connectHandler_);
    }
    // Hands bytes to the pending receive (waiting for one to be started).
    bool deliver(const Bytes& bytes) {
        recv_handler_t h;
        uint8_t* buffer = nullptr;
        if (!waiter.waitFor([&] { return static_cast<bool>(recvHandler_); })) return false;
        {
            std::lock_guard<std::mutex> lock(waiter.mutex());
            h.swap(recvHandler_);
            buffer = recvBuffer_;
            // Bytes larger than the size given to asyncRecvPacket are never copied.
            if (bytes.size() > recvSize_) return false;
        }
        std::copy(bytes.begin(), bytes.end(), buffer);
        // The handler may start the next receive from inside this call, which takes the same
        // mutex, so the lock must be free by now.
        h(make_error_code(err_success), static_cast<uint32_t>(bytes.size()));
        return true;
    }
    // Completes the receive the way Asio reports a cancelled operation, with no bytes. If no
    // receive starts within the default 5 seconds it returns without calling anything.
    void failReceive() {
        recv_handler_t h;
        if (!waiter.waitFor([&] { return static_cast<bool>(recvHandler_); })) return;
        {
            std::lock_guard<std::mutex> lock(waiter.mutex());
            h.swap(recvHandler_);
        }
        h(boost::asio::error::operation_aborted, 0);
    }
    bool receiving() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return static_cast<bool>(recvHandler_);
    }
    int closes() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return closes_;
    }
    bool closed() const {
        // The const_cast is needed because the const connection queries come through here and
        // mutex() is not const.
        std::lock_guard<std::mutex> lock(const_cast<Waiter&>(waiter).mutex());
        return closes_ > 0;
    }
    bool waitForSent(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return waiter.waitFor([&] { return sent.size() >= n; }, limit);
    }
    std::vector<Bytes> sentPackets() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return sent;
    }
    void readyAgain() { notifySendReady(); }

    int type_;
    // These plain settings are read without the lock, so set them before another thread uses the
    // transceiver; busy is atomic and can change at any time.
    int interval = 0, timeOut = 0;
    bool reliable = false;
    std::atomic<bool> busy{false};
    std::deque<int> sendResults;
    std::shared_ptr<RendezvousStats> stats;
    Waiter waiter;

private:
    std::vector<Bytes> sent;
    connect_handler_t connectHandler_;
    recv_handler_t recvHandler_;
    uint8_t* recvBuffer_ = nullptr;
    uint32_t recvSize_ = 0;
    int closes_ = 0;
};

class ManualTimer : public FramingConnectTimer {
public:
    // Kept apart from the timer and shared with it, so a test can still fire or inspect it after
    // the timer's owner has destroyed the timer.
    struct State {
        std::mutex mutex;
        handler_t handler;
        int cancels = 0;
    };
    explicit ManualTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The delay is ignored: only fire runs the handler, and a new start replaces the earlier one.
    void start(std::chrono::milliseconds, handler_t handler) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->handler = std::move(handler);
    }
    void cancel() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->cancels;
    }
    // The expiry, whether or not it was cancelled (an expiry already due is not withdrawn).
    static void fire(const std::shared_ptr<State>& state) {
        handler_t h;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Copied, not swapped out, so the same handler can be fired repeatedly, even after
            // cancel.
            h = state->handler;
        }
        if (h) h();
    }

private:
    std::shared_ptr<State> state_;
};

class RecordingStatistics : public FramingStatisticsReport {
public:
    void setConnectionType(uint8_t type) override { connectionType = type; }
    void setRendezvousStats(const std::shared_ptr<RendezvousStats>& s) override { stats = s; }
    void sendStatisticsMessage(uint8_t type) override {
        sentType = type;
        ++sends;
    }
    // -1 means never reported, since a uint8_t argument can only store 0 to 255.
    int connectionType = -1;
    int sentType = -1;
    int sends = 0;
    std::shared_ptr<RendezvousStats> stats;
};

}  // namespace telvo::test
