/*
 * Searches the local network for devices by sending a UDP request from a socket on each usable
 * interface and collecting the answers. start() opens the sockets, arms the overall timeout,
 * sends, and arms the resend timer; each receive handler parses one answer, stores it and arms the
 * next receive. Every ending goes through cancel(), which hands the found peers to the callback
 * once. The state shared by handlers and callers is guarded by mutex_, which is not recursive, so
 * methods release it before calling one another. Pending handlers hold a shared pointer that keeps
 * the object alive.
 */
#include "comm/local_connection/discovery_utility.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <iomanip>
#include <sstream>

#include "base/configuration.h"
#include "base/log.h"
#include "util/address_util.h"
#include "util/buffer.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(DISCOVERY);

namespace telvo {

namespace {

namespace ip = boost::asio::ip;

// Guards the one interface source that all searches in the process share.
std::mutex sourceMutex;
DiscoveryUtility::InterfaceSource& interfaceSource() {
    static DiscoveryUtility::InterfaceSource source;
    return source;
}

// The source is copied under the lock but called outside it, so it may itself call
// setInterfaceSource() and a slow one blocks nobody. Without a source the system's active
// interfaces are read.
bool readInterfaces(std::set<std::string>& addresses) {
    DiscoveryUtility::InterfaceSource source;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        source = interfaceSource();
    }
    return source ? source(addresses) : getActiveInterfaces(addresses);
}

std::string peerTypeName(uint8_t type) {
    switch (type) {
    case 1: return "MicroDevice";
    case 2: return "ServerPeer";
    case 3: return "GSP";
    default: {
        std::ostringstream out;
        out << "0x" << std::hex << static_cast<unsigned>(type);
        return out.str();
    }
    }
}

}  // namespace

SocketOwner::SocketOwner(boost::asio::io_context& io) : socket(io) {}

// Runs when the last holder lets go, which can be a pending handler. The error code overload keeps
// close() from throwing out of the destructor.
SocketOwner::~SocketOwner() {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void DiscoveryUtility::setInterfaceSource(InterfaceSource source) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    interfaceSource() = std::move(source);
}

// The object must be owned by a shared_ptr from the start, because the methods that start
// asynchronous work call shared_from_this().
std::shared_ptr<DiscoveryUtility> DiscoveryUtility::create(boost::asio::io_context& io, uint16_t port,
                                                           const std::string& id) {
    return std::shared_ptr<DiscoveryUtility>(new DiscoveryUtility(io, port, id));
}

DiscoveryUtility::DiscoveryUtility(boost::asio::io_context& io, uint16_t port, const std::string& id)
    : io_(io), id_(id), port_(port), request_(buildRequest(id)), findAll_(id == "*"), timer_(io), resendTimer_(io) {}

DiscoveryUtility::~DiscoveryUtility() {
    timer_.cancel();
    resendTimer_.cancel();
}

// The id follows the request code and two zero words, cut to maxIdLength and ended by a NUL. The
// bytes are built once and reused for every send.
std::vector<uint8_t> DiscoveryUtility::buildRequest(const std::string& id) {
    OBufferOwner out(512);
    out.write(requestCode);
    out.write(uint32_t(0));
    out.write(uint32_t(0));
    out.writeNullTerminatedString(id.substr(0, maxIdLength));
    return out.toVector();
}

// The comparison is exact, including case. A search for "*" accepts even an answer without an id.
bool DiscoveryUtility::answerMatches(const std::string& searchedId, const std::string& answerId) {
    // Anyone on the network can answer: a search for one device must not be ended, nor a
    // connection steered, by an answer for another id (or for none).
    return searchedId == "*" || (!answerId.empty() && answerId == searchedId);
}

boost::optional<LocalDiscoveredPeer> DiscoveryUtility::parseAnswer(const uint8_t* data, std::size_t length,
                                                                   const ip::udp::endpoint& source,
                                                                   const ip::address& localAddress,
                                                                   const std::string& logId) {
    if (length < minAnswerLength) {
        TLOG_TRACE << logId << ": " << length << " bytes discarded, expect at least " << minAnswerLength;
        return boost::none;
    }
    // The reads must follow the wire order: code, zero, reserved and address of 4 bytes each, port
    // of 2, type of 1. The id therefore starts at offset 19.
    IBuffer in(data, static_cast<unsigned>(length));
    uint32_t code = 0, zero = 0, reserved = 0, address = 0;
    uint16_t port = 0;
    uint8_t type = 0;
    in.read(code);
    in.read(zero);
    if (code != answerCode || zero != 0) {
        TLOG_TRACE << logId << ": discarding packet due to invalid header";
        return boost::none;
    }
    in.read(reserved);
    in.read(address);
    in.read(port);
    in.read(type);
    LocalDiscoveredPeer peer;
    // An unreadable id does not reject the answer here; the peer goes on with an empty id, which
    // answerMatches() accepts only for "*".
    if (!in.readNullTerminatedString(peer.deviceId)) {
        TLOG_TRACE << logId << ": cannot read id from packet";
        peer.deviceId.clear();
    }
    // Key and string pairs run to the end of the packet. An incomplete last pair is dropped, the
    // earlier ones stay, and a repeated key keeps its last value.
    for (;;) {
        uint8_t key = 0;
        std::string value;
        if (!in.read(key) || !in.readNullTerminatedString(value)) break;
        peer.info[key] = value;
    }
    peer.peerType = type;
    // Address 0 means the device is reached where the answer came from, and the port field is then
    // ignored too. Otherwise the announced address and port win, while answeredFrom still records
    // the real sender.
    peer.endpoint = address != 0 ? ip::udp::endpoint(ip::address_v4(address), port) : source;
    peer.localAddress = localAddress;
    peer.answeredFrom = source.address();
    return peer;
}

// Setting a listener also changes when a search for a single id ends: foundOne() no longer stops
// it, so it runs until the timeout or a cancel().
void DiscoveryUtility::listenToEveryAnswer(AnswerListener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void DiscoveryUtility::start(Callback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before anything can fail, because cancel() does nothing without a callback.
        callback_ = std::move(callback);
    }
    if (Configuration::instance->disableLocalDiscovery(false) || !createSockets()) {
        // The callback still comes, with an empty result, but from the io_context and not from
        // inside start().
        postCancel();
        return;
    }
    startTimeout();
    sendToAll();
    startResendTimeout();
}

void DiscoveryUtility::postCancel() {
    auto self = shared_from_this();
    boost::asio::post(io_, [self] { self->cancel(); });
}

// An interface that fails is skipped, and one working socket is enough for success. Receiving
// starts on each socket before start() sends the first request, so an early answer has a receive
// waiting.
bool DiscoveryUtility::createSockets() {
    std::set<std::string> addresses;
    readInterfaces(addresses);
    TLOG_TRACE << id_ << ": Number of interfaces: " << addresses.size();
    for (const std::string& text : addresses) {
        TLOG_TRACE << id_ << ": Trying interface: " << text;
        auto owner = std::make_shared<SocketOwner>(io_);
        boost::system::error_code ec;
        owner->socket.open(ip::udp::v4(), ec);
        if (ec) {
            TLOG_ERROR << id_ << ": Can't open socket (" << ec.value() << ") " << ec.message();
            continue;
        }
        owner->socket.set_option(boost::asio::socket_base::broadcast(true), ec);
        if (ec) {
            TLOG_ERROR << id_ << ": Error allowing broadcasting (" << ec.value() << ") " << ec.message();
        }
        ec.clear();
        const ip::address_v4 address = ip::make_address_v4(text, ec);
        if (ec) {
            const int number = ec.value() != 0 ? ec.value() : 22;
            TLOG_ERROR << id_ << ": Illegal interface address: " << text << " (" << number << ") " << ec.message();
            continue;
        }
        // Port 0 lets the system pick a free local port; the device port is used only as the
        // destination.
        const ip::udp::endpoint local(address, 0);
        TLOG_TRACE << id_ << ": Binding to " << local;
        owner->socket.bind(local, ec);
        if (ec) {
            TLOG_ERROR << id_ << ": Can't bind to " << local << " (" << ec.value() << ") " << ec.message();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(owner);
        }
        initRecv(owner);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !sockets_.empty();
}

// Cancelling makes the pending receives complete with an error, which ends their chains. The
// sockets themselves are closed by SocketOwner once those handlers have released it.
void DiscoveryUtility::closeSockets(std::vector<std::shared_ptr<SocketOwner>>& sockets) {
    for (auto& owner : sockets) {
        boost::system::error_code ignored;
        owner->socket.cancel(ignored);
        owner->socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    }
    sockets.clear();
}

void DiscoveryUtility::sendToAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // Counts rounds, not packets: one send over three interfaces adds 1.
    ++sends_;
    auto self = shared_from_this();
    for (const auto& owner : sockets_) {
        boost::system::error_code ec;
        const ip::udp::endpoint local = owner->socket.local_endpoint(ec);
        // A loopback socket cannot broadcast; it asks the device port of this host directly.
        const bool loopback = !ec && local.address().is_loopback();
        const ip::udp::endpoint destination(loopback ? ip::address(ip::address_v4::loopback())
                                                     : ip::address(ip::address_v4::broadcast()),
                                            port_);
        TLOG_TRACE << id_ << ": Sending " << request_.size() << " bytes to " << destination << " from " << local
                   << ":\n"
                   << BufPH(request_);
        // The handler does nothing but hold self and owner, so that request_ and the socket
        // outlive the send.
        owner->socket.async_send_to(boost::asio::buffer(request_), destination,
                                    [self, owner](const boost::system::error_code&, std::size_t) {});
    }
}

// One receive is outstanding per socket, since its buffer and source address are reused. Once
// stopped_ is set no new one is armed and the chain ends.
void DiscoveryUtility::initRecv(const std::shared_ptr<SocketOwner>& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    auto self = shared_from_this();
    owner->socket.async_receive_from(boost::asio::buffer(owner->buffer), owner->source,
                                     [self, owner](const boost::system::error_code& ec, std::size_t n) {
                                         self->receivedPacket(ec, n, owner);
                                     });
}

void DiscoveryUtility::receivedPacket(const boost::system::error_code& ec, std::size_t length,
                                      const std::shared_ptr<SocketOwner>& owner) {
    if (ec) {
        TLOG_TRACE << id_ << " error: " << ec.value() << " " << ec.message();
        return;
    }
    // The answer must be handled before initRecv(), which lets the next packet overwrite the
    // buffer and source.
    if (handleReceivedPacket(length, owner)) {
        auto self = shared_from_this();
        boost::asio::post(io_, [self] { self->foundOne(); });
    }
    initRecv(owner);
}

bool DiscoveryUtility::handleReceivedPacket(std::size_t length, const std::shared_ptr<SocketOwner>& owner) {
    TLOG_TRACE << id_ << ": Received " << length << " bytes from " << owner->source << ":\n"
               << BufPH(owner->buffer.data(), static_cast<unsigned>(length), 0);
    boost::system::error_code ec;
    const ip::address local = owner->socket.local_endpoint(ec).address();
    boost::optional<LocalDiscoveredPeer> peer = parseAnswer(owner->buffer.data(), length, owner->source, local, id_);
    if (!peer) return false;
    if (!answerMatches(id_, peer->deviceId)) {
        TLOG_DEBUG << id_ << ": ignoring an answer for '" << peer->deviceId << "' from " << owner->source;
        return false;
    }
    uint32_t number = 0;
    AnswerListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer->deviceId.size() > maxIdLength) {
            ++droppedLongId_;
            return false;
        }
        // At the cap only new peers are dropped; a repeated answer from a peer already kept still
        // counts.
        if (found_.size() >= maxPeersKept && found_.count(*peer) == 0) {
            ++droppedBeyondCap_;
            return false;
        }
        number = ++answers_;
        found_.insert(*peer);
        // Each endpoint is announced once, though it may answer every resend. The insert comes
        // last in the condition, so an endpoint is not marked as announced while there is no
        // listener.
        if (listener_ && !stopped_ && announced_.size() < maxPeersKept && announced_.insert(peer->endpoint).second)
            listener = listener_;
    }
    TLOG_TRACE << id_ << ": Peer[" << number << "]: " << peerTypeName(peer->peerType) << " '" << peer->deviceId
               << "' ep=" << peer->endpoint << " from " << owner->source << " infomap " << peer->info;
    // Called without the lock, so the listener may call count() or cancel().
    if (listener) listener(*peer);
    return true;
}

void DiscoveryUtility::foundOne() {
    if (findAll_) return;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        any = !found_.empty() && !listener_;
    }
    if (any) cancel();
}

// The timeout, a first match and outside callers may all get here. Whoever takes callback_ under
// the lock finishes the search; later calls find it empty and return.
void DiscoveryUtility::cancel() {
    Callback callback;
    LocalDiscoveredPeers found;
    std::vector<std::shared_ptr<SocketOwner>> sockets;
    uint32_t beyondCap = 0;
    uint32_t longId = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!callback_) return;
        beyondCap = droppedBeyondCap_;
        longId = droppedLongId_;
        // The listener usually holds its owner: let go of it with the search.
        listener_ = nullptr;
        timer_.cancel();
        resendTimer_.cancel();
        // Set under the same lock that sendToAll() and initRecv() take, so neither starts work
        // after the sockets are taken away. Nothing here clears it, so another search needs a new
        // object.
        stopped_ = true;
        callback.swap(callback_);
        found = found_;
        sockets.swap(sockets_);
    }
    if (beyondCap + longId > 0) {
        TLOG_WARN << id_ << ": " << beyondCap + longId << " discovery answer(s) dropped: " << beyondCap
                  << " beyond the " << maxPeersKept << " devices kept, " << longId << " with an id longer than "
                  << maxIdLength << " bytes";
    }
    // Outside the lock: the callback may call back into the engine (count(), cancel()).
    callback(found);
    closeSockets(sockets);
}

// Blocks until the callback has run, so another thread must be running the io_context. With port 0
// it returns at once and leaves peers untouched.
bool DiscoveryUtility::find(LocalDiscoveredPeers& peers) {
    if (port_ == 0) return false;
    auto promise = std::make_shared<std::promise<LocalDiscoveredPeers>>();
    std::future<LocalDiscoveredPeers> result = promise->get_future();
    start([promise](LocalDiscoveredPeers& found) { promise->set_value(found); });
    peers = result.get();
    // Responses can outnumber devices: two devices that each answer three rounds give 2 and 6.
    TLOG_TRACE << id_ << ": Found " << peers.size() << " device(s) in " << count() << " response(s)";
    return !peers.empty();
}

void DiscoveryUtility::startTimeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    timer_.expires_after(std::chrono::milliseconds(Configuration::instance->localDiscoveryTimeout(false)));
    auto self = shared_from_this();
    // The error code is ignored because a cancelled timer only leads to a cancel() that finds no
    // callback.
    timer_.async_wait([self](const boost::system::error_code&) { self->cancel(); });
}

void DiscoveryUtility::startResendTimeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    resendTimer_.expires_after(std::chrono::milliseconds(Configuration::instance->localDiscoveryInterval(false)));
    auto self = shared_from_this();
    resendTimer_.async_wait([self](const boost::system::error_code& ec) { self->handleResendTimeout(ec); });
}

void DiscoveryUtility::handleResendTimeout(const boost::system::error_code& ec) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ec || stopped_) return;
        // The first send counts too: with a limit of 3, sends_ goes from 1 to 3 in two resends,
        // then the timer is not armed again. Listening goes on until the overall timeout.
        if (sends_ >= Configuration::instance->localDiscoveryMaxRetries(false)) return;
    }
    sendToAll();
    startResendTimeout();
}

// Accepted answers, repeats included; dropped ones are not counted.
uint32_t DiscoveryUtility::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

// Falls to 0 after cancel(), which takes the sockets out of the list.
std::size_t DiscoveryUtility::numberOfSockets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.size();
}

}  // namespace telvo
