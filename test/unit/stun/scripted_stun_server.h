/*
 * Binds four loopback UDP sockets and serves them from one background thread that runs its own
 * io_context. A datagram passes from receive to handle, which decodes it, takes the replies from
 * the script or from standardAnswer, logs the request, wakes waiting tests and then sends. Tests
 * steer the answers and read the log from their own threads under one mutex, while the endpoints
 * are fixed before the thread starts and are read without it. Callers check bound() first, since a
 * failed bind leaves no thread running.
 */
#pragma once

// A STUN responder on loopback for what real servers and NATs do not easily show: four sockets,
// A:p1, A:p2, B:p1, B:p2 (A = 127.0.0.1, B = 127.0.0.2), answering like an RFC 5780 server by
// default, with knobs for rewritten, missing or malformed answers. Every request is recorded.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/stun/stun_protocol.h"

namespace telvo::stun::test {

class ScriptedStunServer {
public:
    using udp = boost::asio::ip::udp;
    using Bytes = std::vector<uint8_t>;
    using clock = std::chrono::steady_clock;

    // Bit 1 selects the address and bit 0 the port, so XOR with 2, 1 or 3 changes the address, the
    // port or both: A1 ^ 3 is B2.
    enum Index { A1 = 0, A2 = 1, B1 = 2, B2 = 3 };

    struct Request {
        int socket;  // the socket it arrived at
        udp::endpoint from;
        Bytes bytes;
        // Empty when the bytes do not decode as STUN; the request is logged all the same.
        std::optional<StunMessage> message;
        uint32_t changeRequest = 0;
        clock::time_point at;
    };

    // What the default answer carries; a script may also build its own replies.
    struct Knobs {
        bool drop = false;                     // answer nothing
        bool plainMapped = true;               // MAPPED-ADDRESS
        bool xorMapped = true;                 // XOR-MAPPED-ADDRESS
        bool changedAddress = true;            // OTHER-ADDRESS
        bool useChangedAttribute = false;      // CHANGED-ADDRESS instead of OTHER-ADDRESS
        bool changedIsUnset = false;           // a server without a second address: 0.0.0.0:0
        bool honourChangeRequest = true;       // answer from the socket the request asked for
        // {3, 3, 4, 4} reports the port 3 higher at A and 4 higher at B.
        std::array<int, 4> mappedPortDelta{};  // per receiving socket: a NAT's mapping
        int plainPortDelta = 0;                // MAPPED-ADDRESS differs from XOR (an ALG)
        uint16_t responseType = 0x0101;
    };
    using Script = std::function<std::vector<std::pair<int, Bytes>>(const Request&)>;

    // Binding is retried because the B sockets need the very ports the system picked for A, which
    // may be taken there. The thread starts after the receives are posted, so run() has work and
    // does not return at once.
    ScriptedStunServer() {
        for (int attempt = 0; attempt < 50 && !bound_; ++attempt) bound_ = bindAll();
        if (!bound_) return;
        for (int i = 0; i < 4; ++i) receive(i);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedStunServer() {
        // Makes run() return so that the join can end before the sockets and buffers are
        // destroyed.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    bool bound() const { return bound_; }
    udp::endpoint ep(int i) const { return endpoints_[i]; }

    void setKnobs(const Knobs& knobs) {
        std::lock_guard<std::mutex> lock(mutex_);
        knobs_ = knobs;
        script_ = nullptr;
    }
    // The script runs on the server's thread with the mutex held, so it must not call requests(),
    // knobs() or the setters; standardAnswer takes no lock and may be used.
    void setScript(Script script) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Counts from construction and includes resent copies, so a later phase has to add the count
    // it started with.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }

    // The default answer to a request under the given knobs, with the socket to send it from.
    std::vector<std::pair<int, Bytes>> standardAnswer(const Request& r, const Knobs& k) const {
        if (k.drop || !r.message) return {};
        int from = r.socket;
        if (k.honourChangeRequest) {
            // With both flags a request at A1 (0) is answered from 0 ^ 2 ^ 1 = 3, which is B2.
            if (r.changeRequest & kChangeIpFlag) from ^= 2;
            if (r.changeRequest & kChangePortFlag) from ^= 1;
        }
        StunMessage answer;
        answer.messageType = k.responseType;
        answer.transactionId = r.message->transactionId;
        const udp::endpoint mapped(r.from.address(), static_cast<uint16_t>(r.from.port() + k.mappedPortDelta[r.socket]));
        if (k.plainMapped) {
            const udp::endpoint plain(mapped.address(), static_cast<uint16_t>(mapped.port() + k.plainPortDelta));
            answer.attributes.push_back(StunAttributeAddress::make(kAttrMappedAddress, plain));
        }
        // Needs the transaction id set above, which enters the XOR of an IPv6 address.
        if (k.xorMapped) answer.attributes.push_back(StunAttributeXorAddress::make(kAttrXorMappedAddress, mapped, answer));
        if (k.changedAddress)
            answer.attributes.push_back(StunAttributeAddress::make(
                k.useChangedAttribute ? kAttrChangedAddress : kAttrOtherAddress,
                k.changedIsUnset ? udp::endpoint(boost::asio::ip::address_v4::any(), 0) : endpoints_[r.socket ^ 3]));
        return {{from, answer.encode()}};
    }

    Knobs knobs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return knobs_;
    }

private:
    bool bindAll() {
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address("127.0.0.1");
        const auto b = boost::asio::ip::make_address("127.0.0.2");
        // A failed attempt can leave sockets open, and opening an open socket is an error.
        for (auto& s : sockets_) {
            if (s.is_open()) s.close(ec);
        }
        auto bindOne = [&](int i, const boost::asio::ip::address& address, uint16_t port) {
            sockets_[i].open(udp::v4(), ec);
            if (ec) return false;
            sockets_[i].bind(udp::endpoint(address, port), ec);
            if (ec) return false;
            endpoints_[i] = sockets_[i].local_endpoint(ec);
            return !ec;
        };
        return bindOne(A1, a, 0) && bindOne(A2, a, 0) && bindOne(B1, b, endpoints_[A1].port()) &&
               bindOne(B2, b, endpoints_[A2].port());
    }

    void receive(int i) {
        sockets_[i].async_receive_from(boost::asio::buffer(buffers_[i]), senders_[i],
                                       [this, i](const boost::system::error_code& ec, std::size_t n) {
                                           if (ec) return;
                                           handle(i, n);
                                           // Posted after handle has finished, so the next
                                           // datagram cannot overwrite this buffer and sender
                                           // while they are in use.
                                           receive(i);
                                       });
    }

    void handle(int i, std::size_t n) {
        Request r;
        r.socket = i;
        r.from = senders_[i];
        r.bytes.assign(buffers_[i].begin(), buffers_[i].begin() + static_cast<long>(n));
        r.at = clock::now();
        StunMessage m;
        if (m.decode(r.bytes)) {
            r.message = m;
            // The flags sit in the last byte of the 4-byte big-endian value.
            if (auto cr = m.findAttribute(kAttrChangeRequest); cr && cr->value.size() == 4)
                r.changeRequest = static_cast<uint32_t>(cr->value[3]);
        }
        std::vector<std::pair<int, Bytes>> replies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replies = script_ ? script_(r) : standardAnswer(r, knobs_);
            requests_.push_back(r);
        }
        cv_.notify_all();
        for (const auto& reply : replies) {
            boost::system::error_code ec;
            sockets_[reply.first].send_to(boost::asio::buffer(reply.second), r.from, 0, ec);
        }
    }

    // Declared before the sockets, which are built from it and must be destroyed first.
    boost::asio::io_context io_;
    std::array<udp::socket, 4> sockets_{udp::socket(io_), udp::socket(io_), udp::socket(io_), udp::socket(io_)};
    std::array<udp::endpoint, 4> endpoints_;
    std::array<std::array<uint8_t, 2048>, 4> buffers_{};
    std::array<udp::endpoint, 4> senders_;
    bool bound_ = false;
    std::thread thread_;
    // Guards knobs_, script_ and requests_.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Knobs knobs_;
    Script script_;
    std::vector<Request> requests_;
};

}  // namespace telvo::stun::test
