#pragma once

// An in-memory relay connection behind the fallback connection interface. The test decides its
// connect verdict, can keep a send in flight until it completes it (or fails it), can refuse
// sends as a busy relay does ("Already sending"), and delivers received packets. Completions run
// on the relay's own io thread, as those of a real relay do, never inside the call; a send it
// is told to take at once ends inside sendPackets.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/fallback/fb_connection.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {

class FakeRelay : public FallbackConnection {
public:
    typedef std::vector<uint8_t> Bytes;

    explicit FakeRelay(std::string name = "relay") : name_(std::move(name)) {}

    // ---- what the test drives
    // Reports the connect verdict on the relay's thread and returns once it has been handled,
    // so that verdicts of several relays arrive in the order the test gives them. A stopped relay
    // has reported already: nothing then.
    void verdict(const boost::system::error_code& ec) {
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            h.swap(connectHandler_);
        }
        if (!h) return;
        std::promise<void> handled;
        post([h, ec, &handled] {
            h(ec);
            handled.set_value();
        });
        ASSERT_EQ(std::future_status::ready, handled.get_future().wait_for(std::chrono::seconds(10)));
    }
    // Sends complete at once, or stay in flight until completeSend().
    void setAutoComplete(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        autoComplete_ = on;
    }
    // Sends that complete at once end inside sendPackets, as those a real relay's socket takes do.
    void setWritesAtOnce(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        writesAtOnce_ = on;
    }
    void refuseAsBusy(int times) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = times;
    }
    bool completeSend(const boost::system::error_code& ec = boost::system::error_code()) {
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!inFlight_) return false;
            h.swap(inFlight_);
        }
        post([h, ec] { h(ec); });
        return true;
    }
    void deliver(const Bytes& packet) {
        RecvHandler h;
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            h.swap(recvHandler_);
            buffer = recvBuffer_;
            capacity = recvCapacity_;
        }
        ASSERT_TRUE(h) << name_ << ": no receive pending";
        const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(packet.size()));
        std::copy(packet.begin(), packet.begin() + n, buffer);
        post([h, n] { h(boost::system::error_code(), n); });
    }
    void setFlags(bool microTcp, bool keepAlive, bool reliable) {
        microTcp_ = microTcp;
        keepAlive_ = keepAlive;
        reliable_ = reliable;
    }
    void markClosed() { closed_ = true; }

    // Returns once everything the relay has posted so far has run.
    void drain() {
        std::promise<void> done;
        post([&done] { done.set_value(); });
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(10)));
    }

    // ---- what the test reads
    std::vector<Bytes> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    bool waitForSent(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
    }
    // The number of packets of each send, in order.
    std::vector<std::size_t> batches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }
    int attempts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }
    int refused() {
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }
    int overlaps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overlaps_;
    }
    int stops() const { return stops_.load(); }
    bool connectPending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(connectHandler_);
    }

    // ---- the interface
    void asyncConnect(Handler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connectHandler_ = std::move(handler);
    }
    void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) override {
        std::vector<Bytes> packets;
        packets.emplace_back(data, data + length);
        take(std::move(packets), false, std::move(handler));
    }
    // One send of them all, as the byte stream of a real relay takes them.
    void asyncSendPackets(std::vector<PacketBytes> packets, BatchHandler handler) override {
        const std::size_t n = packets.size();
        std::vector<Bytes> copies;
        for (const PacketBytes& p : packets) copies.emplace_back(p.data, p.data + p.length);
        take(std::move(copies), true, [handler, n](const boost::system::error_code& ec) { handler(ec, ec ? 0 : n); });
    }
    bool sendPackets(std::vector<PacketBytes> packets, BatchHandler handler) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (writesAtOnce_ && autoComplete_ && !inFlight_ && busy_ == 0) {
                ++attempts_;
                batches_.push_back(packets.size());
                for (const PacketBytes& p : packets) sent_.emplace_back(p.data, p.data + p.length);
                cond_.notify_all();
                return true;
            }
        }
        asyncSendPackets(std::move(packets), std::move(handler));
        return false;
    }
    void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            post([handler] { handler(make_error_code(err_connection_closed), 0); });
            return;
        }
        recvBuffer_ = buffer;
        recvCapacity_ = capacity;
        recvHandler_ = std::move(handler);
    }
    // Whatever is pending reports "stopped", as a real relay's handlers do once it stops.
    bool stop() override {
        ++stops_;
        closed_ = true;
        RecvHandler recv;
        Handler connect, send;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            recv.swap(recvHandler_);
            connect.swap(connectHandler_);
            send.swap(inFlight_);
        }
        const auto stopped = make_error_code(err_stopped);
        if (recv) post([recv, stopped] { recv(stopped, 0); });
        if (connect) post([connect, stopped] { connect(stopped); });
        if (send) post([send, stopped] { send(stopped); });
        return true;
    }
    bool close() override { return stop(); }
    bool isOpen() const override { return !closed_; }
    bool isClosed() const override { return closed_; }
    bool isReliable() const override { return reliable_; }
    bool isMicroTcpFallback() const override { return microTcp_; }
    bool requiresKeepAlive() const override { return keepAlive_; }
    TSI tsi() const override { return TSI(); }
    std::string name() const override { return name_; }
    Endpoint endpoint() const override { return Endpoint(); }
    Endpoint local() const override { return Endpoint(); }
    std::string stateString() const override { return closed_ ? "closed" : "open"; }
    FallbackConnectionStats getConnectionStats() const override { return FallbackConnectionStats(); }

private:
    void post(std::function<void()> f) { boost::asio::post(io_->getIoService(), std::move(f)); }

    // One send, of one packet or of a batch: refused as a real relay refuses it while another is
    // in flight (the transceiver should never get there) or while busy; else recorded, and
    // completed at once or kept in flight until completeSend().
    void take(std::vector<Bytes> packets, bool batch, Handler done) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++attempts_;
        boost::system::error_code result;
        if (inFlight_) {
            ++overlaps_;
            result = make_error_code(err_already_sending);
        } else if (busy_ > 0) {
            --busy_;
            ++refused_;
            result = make_error_code(err_already_sending);
        } else {
            if (batch) batches_.push_back(packets.size());
            for (Bytes& p : packets) sent_.push_back(std::move(p));
            cond_.notify_all();
            if (!autoComplete_) {
                inFlight_ = std::move(done);
                return;
            }
        }
        post([done, result] { done(result); });
    }

    std::string name_;
    std::shared_ptr<TelvoIoService> io_ = TelvoIoService::createStarted("fakerelay", 1);
    std::mutex mutex_;
    std::condition_variable cond_;
    Handler connectHandler_;
    Handler inFlight_;
    RecvHandler recvHandler_;
    uint8_t* recvBuffer_ = nullptr;
    uint32_t recvCapacity_ = 0;
    std::vector<Bytes> sent_;
    std::vector<std::size_t> batches_;
    bool autoComplete_ = true;
    bool writesAtOnce_ = false;
    int busy_ = 0;
    int attempts_ = 0;
    int refused_ = 0;
    int overlaps_ = 0;
    std::atomic<int> stops_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> microTcp_{false};
    std::atomic<bool> keepAlive_{true};
    std::atomic<bool> reliable_{true};
};

}  // namespace telvo::test
