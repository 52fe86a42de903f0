#pragma once

// Finds devices on the local network: one request broadcast on every IPv4 interface to the
// device port, resent on a schedule, and the devices' answers collected into a set ordered by
// device id. The set is handed to the caller once: at the first answer of the searched device,
// or at the overall timeout when every device ("*") is searched.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/optional.hpp>

#include "base/event.h"

namespace boost::asio {
class io_context;
}

namespace telvo {

// One accepted discovery answer.
struct LocalDiscoveredPeer {
    std::string deviceId;
    uint8_t peerType = 0;
    boost::asio::ip::udp::endpoint endpoint{boost::asio::ip::address_v4::any(), 0};
    MicroInfo info;
    boost::asio::ip::address localAddress{boost::asio::ip::address_v4::any()};
    // The address the answer came from; the endpoint may name another one.
    boost::asio::ip::address answeredFrom{boost::asio::ip::address_v4::any()};

    bool operator<(const LocalDiscoveredPeer& other) const { return deviceId < other.deviceId; }
};

typedef std::set<LocalDiscoveredPeer> LocalDiscoveredPeers;

// One socket of the engine with its receive buffer; shared with its pending handlers.
class SocketOwner : public std::enable_shared_from_this<SocketOwner> {
public:
    explicit SocketOwner(boost::asio::io_context& io);
    ~SocketOwner();
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;

    boost::asio::ip::udp::socket socket;
    std::array<uint8_t, 1500> buffer{};
    boost::asio::ip::udp::endpoint source;
};

class DiscoveryUtility : public std::enable_shared_from_this<DiscoveryUtility> {
public:
    typedef std::function<void(LocalDiscoveredPeers&)> Callback;
    // Told of every accepted answer from an endpoint not heard before (at most maxPeersKept).
    typedef std::function<void(const LocalDiscoveredPeer&)> AnswerListener;
    // Fills the set with the dotted IPv4 addresses to search from; false when none can be read.
    typedef std::function<bool(std::set<std::string>&)> InterfaceSource;

    static constexpr uint32_t requestCode = 0x00000001;
    static constexpr uint32_t answerCode = 0x00800001;
    static constexpr std::size_t minAnswerLength = 20;
    static constexpr std::size_t maxIdLength = 255;
    // Anyone on the network can answer, as often as it likes: the found set keeps at most this
    // many devices, and answers beyond it or with a longer id are dropped (and counted).
    static constexpr std::size_t maxPeersKept = 256;

    static std::shared_ptr<DiscoveryUtility> create(boost::asio::io_context& io, uint16_t port, const std::string& id);
    ~DiscoveryUtility();
    DiscoveryUtility(const DiscoveryUtility&) = delete;
    DiscoveryUtility& operator=(const DiscoveryUtility&) = delete;

    // Where every engine takes its interfaces from: the host's up interfaces unless set. Lets a
    // program confine discovery to chosen addresses (loopback only, for one); an empty function
    // restores the host's list.
    static void setInterfaceSource(InterfaceSource source);

    // Before start(): hands every answer from a new endpoint to the listener, on the io thread
    // that received it, and lets a search for one id run until its timeout instead of ending at
    // the first answer. Anyone can answer in a device's name; the listener decides who it is.
    void listenToEveryAnswer(AnswerListener listener);
    // Runs the search; the callback gets the found set exactly once, never inside start().
    void start(Callback callback);
    // Blocking search from a thread that is not one of the io service's; true when found any.
    bool find(LocalDiscoveredPeers& peers);
    // Ends a running search now with what was found so far; nothing before start or after the end.
    void cancel();
    uint32_t count() const;
    std::size_t numberOfSockets() const;

    // The request bytes: code, two zero words, the id (cut to 255 bytes) and a NUL byte.
    static std::vector<uint8_t> buildRequest(const std::string& id);
    // Reads one answer datagram; empty when it is malformed. The peer's endpoint is the answer's
    // address and port, or the source endpoint when the answer's address is 0.
    static boost::optional<LocalDiscoveredPeer> parseAnswer(const uint8_t* data, std::size_t length,
                                                            const boost::asio::ip::udp::endpoint& source,
                                                            const boost::asio::ip::address& localAddress,
                                                            const std::string& logId);
    // Whether an answer counts for a search: a search for one id takes only that id.
    static bool answerMatches(const std::string& searchedId, const std::string& answerId);

private:
    DiscoveryUtility(boost::asio::io_context& io, uint16_t port, const std::string& id);

    bool createSockets();
    void closeSockets(std::vector<std::shared_ptr<SocketOwner>>& sockets);
    void sendToAll();
    void initRecv(const std::shared_ptr<SocketOwner>& owner);
    void receivedPacket(const boost::system::error_code& ec, std::size_t length,
                        const std::shared_ptr<SocketOwner>& owner);
    bool handleReceivedPacket(std::size_t length, const std::shared_ptr<SocketOwner>& owner);
    void foundOne();
    void startTimeout();
    void startResendTimeout();
    void handleResendTimeout(const boost::system::error_code& ec);
    void postCancel();

    boost::asio::io_context& io_;
    std::string id_;
    std::vector<std::shared_ptr<SocketOwner>> sockets_;
    uint32_t answers_ = 0;
    uint32_t droppedBeyondCap_ = 0;
    uint32_t droppedLongId_ = 0;
    uint16_t port_;
    LocalDiscoveredPeers found_;
    std::vector<uint8_t> request_;
    mutable std::mutex mutex_;
    const bool findAll_;
    bool stopped_ = false;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer resendTimer_;
    int sends_ = 0;
    Callback callback_;
    AnswerListener listener_;
    std::set<boost::asio::ip::udp::endpoint> announced_;
};

}  // namespace telvo
