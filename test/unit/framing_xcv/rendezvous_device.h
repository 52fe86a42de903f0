#pragma once

// The device's side of a rendezvous for tests: a UDP socket that records every rendezvous
// packet it receives (step, endpoints, keep-alive, sender) and sends whatever packet the test
// asks for. It answers nothing by itself unless told to answer probes with step 1.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "comm/framing/rendezvous.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"

namespace telvo::test {

struct SeenPacket {
    uint8_t type = 0;
    uint32_t tsiSP = 0;
    uint16_t step = 0;
    boost::asio::ip::udp::endpoint sender;
    std::optional<boost::asio::ip::udp::endpoint> first;
    std::optional<boost::asio::ip::udp::endpoint> echo;
    std::optional<uint32_t> keepAlive;
};

inline std::optional<SeenPacket> parseRendezvous(const uint8_t* data, std::size_t n,
                                                 const boost::asio::ip::udp::endpoint& sender) {
    Packet packet(BufAccess(data, static_cast<unsigned>(n)), Endpoint());
    packet.readPayloads(boost::shared_ptr<CryptoContext>());
    if (!packet.isValid()) return std::nullopt;
    SeenPacket seen;
    seen.type = packet.type();
    seen.tsiSP = packet.tsiSP();
    seen.step = packet.sequence();
    seen.sender = sender;
    boost::asio::ip::udp::endpoint ep;
    if (auto p = packet.getPayload(Payload::EP, 0); p && p->getEP(ep)) seen.first = ep;
    if (auto p = packet.getPayload(Payload::EP, 1); p && p->getEP(ep)) seen.echo = ep;
    unsigned length = 0;
    const uint8_t* bytes = nullptr;
    if (auto p = packet.getPayload(Payload::NONCE, 0); p && p->getNonce(length, bytes) && length == 4) {
        seen.keepAlive = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    }
    return seen;
}

class RendezvousDevice {
    using udp = boost::asio::ip::udp;

public:
    explicit RendezvousDevice(uint32_t tsiSP, udp::endpoint bindTo = udp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
        : tsiSP_(tsiSP), socket_(io_, bindTo), thread_([this] { run(); }) {}

    ~RendezvousDevice() {
        stop_ = true;
        // Shutting the socket down wakes the blocked receive; a datagram to our own endpoint
        // might not (a test's NAT rule can redirect it elsewhere, as the spray test's does for
        // every datagram to the global address).
        boost::system::error_code ignored;
        socket_.shutdown(udp::socket::shutdown_receive, ignored);
        thread_.join();
    }

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    // Answer every probe with step 1 (echoing `echo`), as a device that hears the client does.
    void answerProbes(udp::endpoint echo) {
        std::lock_guard<std::mutex> lock(mutex_);
        answerEcho_ = echo;
    }

    void send(const std::shared_ptr<Packet>& packet, const udp::endpoint& to) {
        ASSERT_TRUE(packet);
        const auto& out = *packet->getOBuffer();
        std::lock_guard<std::mutex> lock(sendMutex_);
        socket_.send_to(boost::asio::buffer(out.start(), out.used()), to);
    }
    void sendRaw(const std::vector<uint8_t>& bytes, const udp::endpoint& to) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        socket_.send_to(boost::asio::buffer(bytes), to);
    }
    void sendStep(uint16_t step, const udp::endpoint& to, udp::endpoint echo = udp::endpoint(boost::asio::ip::address_v4::any(), 0)) {
        send(Rendezvous::makePacket(tsiSP_, step, to, echo, 5000), to);
    }

    std::vector<SeenPacket> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until the packets seen satisfy `done`.
    bool waitFor(const std::function<bool(const std::vector<SeenPacket>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return done(seen_); });
    }
    bool waitForStep(uint16_t step, std::size_t n = 1) {
        return waitFor([&](const std::vector<SeenPacket>& s) {
            std::size_t k = 0;
            for (const auto& p : s) k += p.step == step ? 1 : 0;
            return k >= n;
        });
    }

private:
    void run() {
        std::vector<uint8_t> buffer(2048);
        while (!stop_) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec || stop_) continue;
            auto seen = parseRendezvous(buffer.data(), n, from);
            if (!seen) continue;
            std::optional<udp::endpoint> answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answerEcho_;
            }
            if (answer && seen->step == 0) sendStep(1, from, *answer);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(*seen);
            cond_.notify_all();
        }
    }

    uint32_t tsiSP_;
    boost::asio::io_context io_;
    udp::socket socket_;
    std::atomic<bool> stop_{false};
    std::mutex sendMutex_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<SeenPacket> seen_;
    std::optional<udp::endpoint> answerEcho_;
    std::thread thread_;
};

}  // namespace telvo::test
