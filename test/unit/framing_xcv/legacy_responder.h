#pragma once

// A loopback stand-in for an old micro device: it answers each legacy request with the
// datagrams a script gives for it, from its own endpoint or from a second, foreign socket, and
// records every request it received. Answers can also be sent later, on the test's command.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace telvo::test {

struct LegacyRequest {
    uint32_t sequence = 0;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point when;
};

struct LegacyAnswer {
    std::vector<uint8_t> bytes;
    bool foreign = false;
};

// A datagram of `length` bytes that echoes `sequence`, with the error bit when asked and the
// payload bytes counting up from 1.
inline std::vector<uint8_t> legacyDatagram(uint32_t sequence, std::size_t length, bool errorBit = false) {
    std::vector<uint8_t> d(length, 0);
    for (std::size_t i = 4; i < 8 && i < length; ++i) d[i] = static_cast<uint8_t>(sequence >> (8 * (i - 4)));
    if (errorBit && length > 1) d[1] = 0x40;
    for (std::size_t i = 12; i < length; ++i) d[i] = static_cast<uint8_t>(i - 11);
    return d;
}

class LegacyResponder {
    using udp = boost::asio::ip::udp;

public:
    using Script = std::function<std::vector<LegacyAnswer>(const LegacyRequest&)>;

    explicit LegacyResponder(Script script)
        : script_(std::move(script)),
          socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          foreign_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          thread_([this] { run(); }) {}

    ~LegacyResponder() {
        stop_ = true;
        // Wakes the blocking receive.
        udp::socket waker(io_, udp::v4());
        waker.send_to(boost::asio::buffer("x", 1), endpoint());
        thread_.join();
    }

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    std::vector<LegacyRequest> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }

    // Sends a datagram to the client of the last request.
    void sendNow(const LegacyAnswer& answer) {
        udp::endpoint client;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            client = client_;
        }
        (answer.foreign ? foreign_ : socket_).send_to(boost::asio::buffer(answer.bytes), client);
    }

private:
    void run() {
        std::vector<uint8_t> buffer(4096);
        while (!stop_) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec || stop_) continue;
            if (n < 12) continue;
            LegacyRequest request;
            request.sequence = uint32_t(buffer[4]) | (uint32_t(buffer[5]) << 8) | (uint32_t(buffer[6]) << 16) |
                               (uint32_t(buffer[7]) << 24);
            request.payload.assign(buffer.begin() + 12, buffer.begin() + static_cast<long>(n));
            request.when = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                client_ = from;
            }
            for (const auto& answer : script_(request)) {
                (answer.foreign ? foreign_ : socket_).send_to(boost::asio::buffer(answer.bytes), from, 0, ec);
            }
            // Recorded after answering, so that a test that saw the request also sees its answers sent.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(request));
            cond_.notify_all();
        }
    }

    Script script_;
    boost::asio::io_context io_;
    udp::socket socket_;
    udp::socket foreign_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<LegacyRequest> requests_;
    udp::endpoint client_;
    std::thread thread_;
};

}  // namespace telvo::test
