#pragma once

// Stand-ins for the transports a connect hands over, and the configuration every test reads.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/configuration.h"
#include "comm/fallback/fb_connection.h"
#include "comm/framing/transceiver.h"
#include "support/log_capture.h"

namespace telvo::test {

// A UDP path that never connects on its own: the framing made over it waits for its verdict.
class FakeTransceiver : public Transceiver {
public:
    FakeTransceiver() : Transceiver("fake-udp", true) {}
    int connType() const override { return 5; }
    bool isOpenConn() const override { return !closed_; }
    bool isClosedConn() const override { return closed_; }
    int keepAliveInterval() const override { return 5000; }
    int keepAliveTimeOut() const override { return 13000; }
    int trSendPacket(const std::shared_ptr<Packet>&) override { return closed_ ? SEND_CLOSED : SEND_ACCEPTED; }
    int canSendPacket() override { return 0; }
    void asyncRecvPacket(uint8_t*, uint32_t, recv_handler_t handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        recv_ = std::move(handler);
    }
    void asyncConnect(connect_handler_t handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connect_ = std::move(handler);
    }
    // Lets go of the framing's handlers (they hold the framing), outside the lock.
    void trClose() override {
        closed_ = true;
        recv_handler_t recv;
        connect_handler_t connect;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            recv.swap(recv_);
            connect.swap(connect_);
        }
    }

    std::atomic<bool> closed_{false};

private:
    std::mutex mutex_;
    recv_handler_t recv_;
    connect_handler_t connect_;
};

// A relay connection that is never used beyond being counted.
class FakeFallbackConnection : public FallbackConnection {
public:
    void asyncConnect(Handler) override {}
    void asyncSendPacket(const uint8_t*, uint32_t, Handler) override {}
    void asyncRecvPacket(uint8_t*, uint32_t, RecvHandler) override {}
    bool stop() override { return true; }
    bool close() override { return true; }
    bool isOpen() const override { return false; }
    bool isClosed() const override { return true; }
    bool isReliable() const override { return true; }
    bool isMicroTcpFallback() const override { return false; }
    bool requiresKeepAlive() const override { return false; }
    TSI tsi() const override { return TSI(); }
    std::string name() const override { return "fake-fb"; }
    Endpoint endpoint() const override { return Endpoint(); }
    Endpoint local() const override { return Endpoint(); }
    std::string stateString() const override { return "fake"; }
    FallbackConnectionStats getConnectionStats() const override { return FallbackConnectionStats(); }
};

// Waits (at most 5 s) until a captured line holds `text`; lines written on io threads come late.
inline bool waitForLine(CapturingOutput& capture, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!capture.contains(text) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return capture.contains(text);
}

// Reads no file: the built-in values, readable by every accessor.
inline void useBuiltInConfiguration() {
    if (!Configuration::valid()) Configuration::instance->readConfigFile("/nonexistent-telvo-test-dir", true, "");
}

}  // namespace telvo::test
