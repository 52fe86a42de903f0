#pragma once

// The local side of a simulated device: it answers discovery requests and the local connect
// dialogue (U_CONNECT, U_CONNECT_PSK, U_VERIFY) on one UDP socket, on a thread of its own, and
// can be told to refuse in the ways real devices do. Test code only.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "base/event.h"
#include "comm/local_connection/local_connection_options.h"
#include "util/tsi.h"

namespace telvo {

class CryptoContext;
class Packet;

namespace sim {

// One discovery answer as the device writes it.
struct DiscoveryAnswer {
    uint32_t code = 0x00800001;
    uint32_t second = 0;
    uint32_t address = 0;  // 0: the client takes the answer's source address
    uint16_t port = 0;
    uint8_t type = 1;
    std::string id;
    bool idTerminated = true;
    std::vector<std::pair<uint8_t, std::string>> items;
    bool lastItemTerminated = true;

    std::vector<uint8_t> encode() const;
};

struct LocalDeviceOptions {
    enum Refusal { NONE, BUSY, NO_8970, WRONG_ECHO, FOREIGN_TSI, BAD_TRAILER, SILENCE };

    std::string id = "device-1";
    boost::asio::ip::address bindAddress = boost::asio::ip::address_v4::loopback();
    uint16_t port = 0;
    MicroInfo items;
    boost::optional<LocalConnectionPsk> psk;
    uint32_t serverPeerPart = 0x5150;
    Refusal refusal = NONE;
    // Answers the device sends to every discovery request in place of its own (none: its own,
    // when the request asks for its id or for every device).
    std::vector<DiscoveryAnswer> discoveryAnswers;
    // When set, each request is answered by the next this many of those answers (wrapping round)
    // instead of by all of them: a flood spread over the requests arrives whole even where the
    // receiver's socket buffer holds fewer datagrams than the list.
    std::size_t discoveryAnswersPerRequest = 0;
    bool answerDiscovery = true;
    // The notification of the U_CONNECT answer and of the U_VERIFY answer.
    uint32_t connectNotify = 1;
    uint32_t verifyNotify = 1;
    // Refuses U_CONNECT_PSK with an exception packet carrying this code.
    boost::optional<uint32_t> connectPskException;
    // Leaves U_VERIFY requests unanswered (the client stays in its verify phase).
    bool answerVerify = true;
    // How the U_VERIFY answer is sent: in the clear (as devices do), under the TSI of another
    // attempt (a stale answer), with an empty CRYPTO payload and a trailer under the handshake key,
    // or so with a spoilt trailer.
    enum VerifyAnswer { VERIFY_CLEAR, VERIFY_STALE_TSI, VERIFY_PROTECTED, VERIFY_BAD_TRAILER };
    VerifyAnswer verifyAnswer = VERIFY_CLEAR;
    // Answer the U_CONNECT without CAPABILITY.
    bool omitCapability = false;
    // Handles every datagram twice, as a network that duplicates them would deliver it.
    bool duplicateDatagrams = false;
    // Sees every datagram other than a discovery request first (the data phase that follows a
    // local connect); true when it took the datagram. Runs on the device's thread.
    std::function<bool(const std::vector<uint8_t>&, const boost::asio::ip::udp::endpoint&)> dataPhase;
};

class LocalDevice {
public:
    struct Received {
        uint8_t type = 0;
        uint8_t flags = 0;
        TSI tsi;
        uint32_t notify = 0;  // the first NOTIFY's code, 0 when none
        std::chrono::steady_clock::time_point at;
        // When the kernel took the datagram in (unset where it cannot tell): unlike `at`, not
        // moved by how late this device's thread got to it on a loaded host.
        std::chrono::system_clock::time_point arrived;
        bool discovery = false;
    };

    // Asked for the socket's receive buffer (the system may give less): several streams' windows.
    static constexpr int receiveBufferBytes = 4 << 20;

    explicit LocalDevice(LocalDeviceOptions options);
    ~LocalDevice();
    LocalDevice(const LocalDevice&) = delete;
    LocalDevice& operator=(const LocalDevice&) = delete;

    boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    std::vector<Received> received() const;
    // Waits until at least n datagrams of the type (0: discovery requests) have arrived.
    bool waitFor(uint8_t type, std::size_t n, std::chrono::milliseconds limit);
    std::size_t count(uint8_t type) const;
    // The device's data-phase context once a U_VERIFY was accepted.
    boost::shared_ptr<CryptoContext> dataContext() const;
    // Sends from the device's socket; callable from any thread.
    void sendDatagram(std::vector<uint8_t> bytes, const boost::asio::ip::udp::endpoint& to);

private:
    void receive();
    // Takes what waits on the socket, at most kBatch datagrams, and handles each in order.
    void serveWaiting();
    void handle(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from);
    void handleDiscovery(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from);
    void handleConnect(const std::shared_ptr<Packet>& request, const boost::asio::ip::udp::endpoint& from);
    void handleConnectPsk(const std::shared_ptr<Packet>& request, const boost::asio::ip::udp::endpoint& from);
    void handleVerify(const std::shared_ptr<Packet>& request, const boost::asio::ip::udp::endpoint& from);
    void send(const std::vector<uint8_t>& bytes, const boost::asio::ip::udp::endpoint& to);
    // On the device's thread: sends everything sendDatagram() queued, in order, in batches.
    void flushQueued();
    void sendPacket(Packet& packet, const boost::asio::ip::udp::endpoint& to,
                    const boost::shared_ptr<CryptoContext>& integrity, bool spoilTrailer = false);
    void record(Received r);

    LocalDeviceOptions options_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint endpoint_;
    // Datagrams taken in one call at most, and the bytes kept of each (a longer one is cut).
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kSlot = 1500;
    std::vector<uint8_t> slots_ = std::vector<uint8_t>(kBatch * kSlot);
    struct Outgoing {
        std::vector<uint8_t> bytes;
        boost::asio::ip::udp::endpoint to;
    };
    std::mutex queuedLock_;
    std::vector<Outgoing> queued_;  // from sendDatagram(); a flush is posted while non-empty
    std::chrono::system_clock::time_point arrived_;  // of the datagram being handled (io thread only)

    boost::shared_ptr<CryptoContext> handshakeContext_;
    std::array<uint8_t, 32> responderNonce_{};
    std::array<uint8_t, 32> responderRandom_{};
    std::array<uint8_t, 32> initiatorNonce_{};
    TSI sessionTsi_;
    bool connectPskAnswered_ = false;
    std::size_t nextDiscoveryAnswer_ = 0;  // io thread only

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    boost::shared_ptr<CryptoContext> dataContext_;
    std::thread thread_;
};

}  // namespace sim
}  // namespace telvo
