/*
 * Finds a working UDP path to a device by probing its announced endpoints and, for symmetric NATs,
 * random ports or from extra sockets. asyncConnect fills the targets, arms the timers and starts
 * receiving; from then on timer and receive handlers drive everything, each holding a shared_ptr
 * to the object. An accepted step 1 or 2 makes concludeConnection record the winner, and
 * packetReceived then calls finish, which time-out and cancel also reach. mutex_ guards the shared
 * state and is not recursive, so methods release it before calling others that lock it. An object
 * serves one run, because stopped_ is never cleared.
 */
#include "comm/framing/rendezvous.h"

#include <array>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/packet/header.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/random.h"
#include "framework/telvo_udp_socket.h"
#include "util/topic/telvo_io_service.h"

// The rendezvous logs under the default module.
TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// Stands for "no endpoint" throughout: the initial peer, the echo of a plain probe, and the
// fallback when a packet's second endpoint is absent or unreadable.
const UdpEndpoint& unsetEndpoint() {
    static const UdpEndpoint unset(boost::asio::ip::address_v4::any(), 0);
    return unset;
}

// Reduces an IPv4-mapped IPv6 address (::ffff:a.b.c.d) to a.b.c.d. Without this, the same host
// seen through the two address forms would compare unequal in fromDevice.
boost::asio::ip::address plainAddress(const UdpEndpoint& ep) {
    boost::asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Looks at the address alone: a wildcard address with a port still counts as unset, while a real
// address with port 0 counts as set.
bool isUnsetAddress(const UdpEndpoint& ep) { return plainAddress(ep).is_unspecified(); }

// Draws 8 words (256 bits) of seed and falls back to std::random_device if the first source fails.
// The seed_seq then spreads them over the generator's much larger state.
std::mt19937 seededGenerator() {
    std::array<uint32_t, 8> seed{};
    Random source(true);
    if (!source.random(seed.data(), sizeof(seed))) {
        std::random_device device;
        for (auto& word : seed) word = device();
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937(sequence);
}

}  // namespace

// Only prepares the object; no timer or socket is active until asyncConnect. service_ is declared
// before the timers, so it is destroyed after them and the io service they refer to is still held
// when they go.
Rendezvous::Rendezvous(const std::string& name, uint32_t tsiSP)
    : name_(name),
      tsiSP_(tsiSP),
      service_(TelvoIoServiceSingleton::instancePtr()),
      peerEndpoint_(unsetEndpoint()),
      stats_(std::make_shared<RendezvousStats>()),
      connectTimer_(service_->getIoService()),
      socketsTimer_(service_->getIoService()),
      portsTimer_(service_->getIoService()),
      sendTimer_(service_->getIoService()),
      peerGlobal_(unsetEndpoint()),
      random_(seededGenerator()) {}

// Pending handlers own a reference to the object, so none is outstanding here. The winning socket
// has left sockets_ and is not closed, which lets the connection go on using it.
Rendezvous::~Rendezvous() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeSocketsLocked();
    for (timer_t* t : {&connectTimer_, &socketsTimer_, &portsTimer_, &sendTimer_}) t->cancel();
}

// The step travels as the packet's sequence number, which rendezvousEvent switches on. Payload
// order matters: the receiving side reads the destination as endpoint 0 and the echo as endpoint
// 1. Steps 1 and 2 carry an echo even when it is unset.
std::shared_ptr<Packet> Rendezvous::makePacket(uint32_t tsiSP, uint16_t step, const UdpEndpoint& destination,
                                               const UdpEndpoint& echo, uint32_t keepAliveMs) {
    auto packet = std::make_shared<Packet>(Header::CURRENT_VERSION, Header::U_CONNECT, TSI(0, tsiSP, 0), step, 0);
    packet->insertPayload(std::make_shared<PayloadEP>(destination));
    // The client's probes carry no echo; a device's may.
    if (step != 0 || !isUnsetAddress(echo)) packet->insertPayload(std::make_shared<PayloadEP>(echo));
    if (step == 2) {
        // Most significant byte first: an interval of 15000 (0x3A98) becomes 00 00 3A 98.
        const uint8_t interval[4] = {static_cast<uint8_t>(keepAliveMs >> 24), static_cast<uint8_t>(keepAliveMs >> 16),
                                     static_cast<uint8_t>(keepAliveMs >> 8), static_cast<uint8_t>(keepAliveMs)};
        packet->insertPayload(std::make_shared<PayloadNonce>(4, interval));
    }
    if (!packet->encode()) return std::shared_ptr<Packet>();
    return packet;
}

void Rendezvous::asyncConnect(const socket_ptr& mainSocket, const IPXdata& me, const IPXdata& peer,
                              handler_t handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(handler);
    mainSocket_ = mainSocket;
    // The main socket joins the set like an extra one, so it is closed too if another socket wins,
    // and it counts towards the limit in openManySocketsTimer.
    if (mainSocket_) sockets_.insert(mainSocket_);
    peerGlobal_ = peer.Global();
    // The whole byte counts: a symmetric NAT with a flag set is not sprayed at.
    if (!isUnsetAddress(peerGlobal_)) {
        // The two sides call for different help. With a client NAT byte of 7 and a device byte of
        // 3, only extra sockets are opened; with the values swapped, only random ports are probed.
        // If both are 7, both run.
        openManySockets_ = me.typeNAT() == symmetricNat;
        openManyPorts_ = peer.typeNAT() == symmetricNat;
    }
    stats_->rendezvousType = (openManySockets_ || openManyPorts_) ? 1 : 0;
    stats_->clientNat = me.typeNAT();
    stats_->deviceNat = peer.typeNAT();
    stats_->deviceAddress = peer.Global().address();
    TLOG_TRACE << "Rendezvous connect ipxMe " << unsigned(me.typeNAT()) << " ipxPeer " << unsigned(peer.typeNAT())
               << " openManySockets: " << (openManySockets_ ? 1 : 0) << " openManyPorts: " << (openManyPorts_ ? 1 : 0);
    // targets_ is a set, so a device whose global and private endpoints are equal is probed once
    // per round. It is filled before any timer is armed and not changed afterwards.
    if (!isUnsetAddress(peer.Global())) targets_.insert(peer.Global());
    if (!isUnsetAddress(peer.Private())) targets_.insert(peer.Private());
    state_ = CONNECTING;
    const int timeout = Configuration::instance->rendezvousTimeout(false);
    // A negative setting is clamped to 0, since the cast to unsigned would otherwise turn it into
    // a very long wait. With 0 the time-out is due at once.
    arm(CONNECT_TIMER, timeout > 0 ? static_cast<unsigned>(timeout) : 0u);
    if (openManyPorts_) arm(PORTS_TIMER, 5);
    if (openManySockets_) arm(SOCKETS_TIMER, 20);
    arm(SEND_TIMER, 5);
    if (!mainSocket_) return;
    auto self = shared_from_this();
    // Posted rather than called, because startRecv locks mutex_, which is still held here.
    boost::asio::post(service_->getIoService(), [self] { self->startRecv(self->mainSocket_); });
}

// Turns false as soon as concludeConnection sets CONNECTED, before stop() has run, so no timer is
// re-armed in between.
bool Rendezvous::activeLocked() const { return state_ == CONNECTING && !stopped_; }

// Under mutex_: timers are armed and cancelled only under it.
void Rendezvous::arm(timer_id id, unsigned ms) {
    // Indexed by timer_id, so this order must match the enum: connect, sockets, ports, send.
    timer_t* timers[] = {&connectTimer_, &socketsTimer_, &portsTimer_, &sendTimer_};
    timer_t& timer = *timers[id];
    timer.expires_after(std::chrono::milliseconds(ms));
    // The handler's reference keeps the object alive while a timer is pending, even if its owner
    // lets go. It also means the object must already be owned by a shared_ptr.
    auto self = shared_from_this();
    timer.async_wait([self, id](const boost::system::error_code& ec) { self->onTimer(id, ec); });
}

void Rendezvous::onTimer(timer_id id, const boost::system::error_code& ec) {
    // Cancelling or re-arming a timer completes its old wait with this error. A wait that had
    // already expired still arrives without it, hence the activity check further down.
    if (ec == boost::asio::error::operation_aborted) return;
    // Handled before the activity check because finish copes with being called again: whoever
    // comes second finds no callback left.
    if (id == CONNECT_TIMER) {
        TLOG_DEBUG << name_ << " rendezvous timed out";
        finish(make_error_code(err_rendezvous_connect_failed));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock ends with this block, since the timer methods below take mutex_ themselves.
        if (!activeLocked()) return;
    }
    switch (id) {
    case SEND_TIMER:
        sendRendezvousPacketsTimer();
        break;
    case PORTS_TIMER:
        openManyPortsTimer();
        break;
    case SOCKETS_TIMER:
        openManySocketsTimer();
        break;
    default:
        break;
    }
}

void Rendezvous::sendRendezvousPacketsTimer() {
    // Walks targets_ without the lock because it no longer changes, and because sendRendezvous
    // locks mutex_ for each packet; holding it here would deadlock.
    for (const auto& target : targets_) sendRendezvous(mainSocket_, 0, target, unsetEndpoint());
    std::lock_guard<std::mutex> lock(mutex_);
    if (activeLocked()) arm(SEND_TIMER, targetsIntervalMs);
}

// Must be called under mutex_, as the generator's state is shared. Both bounds are included, which
// gives 64500 possible ports.
uint16_t Rendezvous::randomPort() {
    std::uniform_int_distribution<unsigned> ports(lowestRandomPort, highestRandomPort);
    return static_cast<uint16_t>(ports(random_));
}

void Rendezvous::openManyPortsTimer() {
    // A burst is drawn and counted whole, or not at all once the rendezvous has concluded: a
    // conclusion on another thread must not leave the count growing afterwards or a burst half
    // counted (its sends stop at the conclusion either way).
    uint16_t ports[portsPerBurst];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!activeLocked()) return;
        for (uint16_t& port : ports) {
            port = randomPort();
            // Noted before the probe is sent, so that even an immediate answer from this port
            // passes fromDevice. A port drawn twice sets one bit but adds two to portsOpened,
            // which counts packets rather than distinct ports.
            sprayedPorts_.set(port);
        }
        stats_->portsOpened += portsPerBurst;
    }
    for (uint16_t port : ports) {
        sendRendezvous(mainSocket_, 0, UdpEndpoint(peerGlobal_.address(), port), unsetEndpoint());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (activeLocked()) arm(PORTS_TIMER, portsIntervalMs);
}

void Rendezvous::openManySocketsTimer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int limit = Configuration::instance->socketsForSymNatTraversal(false);
        // Returning without re-arming ends the series. The main socket is included: with a limit
        // of 10 and a main socket, 9 extra ones are opened. A negative limit opens none, and is
        // tested first because the cast would make it huge.
        if (limit < 0 || sockets_.size() >= static_cast<std::size_t>(limit)) return;
    }
    socket_ptr socket = createSocket();
    if (!socket) return;
    // Each extra socket sends this single probe and then only answers. It is already bound, so a
    // reply arriving before startRecv waits in the system's receive queue.
    sendRendezvous(socket, 0, peerGlobal_, unsetEndpoint());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (activeLocked()) arm(SOCKETS_TIMER, socketsIntervalMs);
    }
    startRecv(socket);
}

Rendezvous::socket_ptr Rendezvous::createSocket() {
    auto socket = std::make_shared<udp::socket>(service_);
    boost::system::error_code ec;
    socket->open_ipv4(ec);
    // Port 0 lets the system choose a free local port, so every extra socket gets its own and a
    // symmetric NAT gives each a separate mapping.
    if (!ec) socket->bind_port(0, ec);
    if (ec) {
        TLOG_ERROR << "Could not open udp socket" << ec.message();
        boost::system::error_code ignored;
        socket->close(ignored);
        return socket_ptr();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A socket made while the rendezvous stopped would outlive it: close it here.
    if (!activeLocked()) {
        socket->close(ec);
        return socket_ptr();
    }
    // Registered before its first use, so a stop() from now on finds the socket and closes it.
    sockets_.insert(socket);
    ++stats_->socketsOpened;
    return socket;
}

void Rendezvous::sendRendezvous(const socket_ptr& socket, uint16_t step, const UdpEndpoint& destination,
                                const UdpEndpoint& echo) {
    if (!socket) return;
    TLOG_TRACE << name_ << " send step " << step << " to " << destination << " echo " << echo;
    // Only step 2 carries the interval, so the configuration is not consulted for the other steps.
    const uint32_t keepAlive =
        step == 2 ? static_cast<uint32_t>(Configuration::instance->microKeepAliveInterval(false)) : 0u;
    auto packet = makePacket(tsiSP_, step, destination, echo, keepAlive);
    if (!packet) {
        // Only IPv4 endpoints travel in the packet; this target cannot be told where it was reached.
        TLOG_ERROR << name_ << " cannot build rendezvous packet for " << destination << " echo " << echo;
        return;
    }
    LogUtil::logSender(0, destination, *packet, false);
    const OBufferOwner& out = *packet->getOBuffer();
    auto self = shared_from_this();
    // Held across both the check and the start of the send, so stop() cannot close the socket
    // between them. The check is on stopped_ alone, so an answer may still leave after CONNECTED
    // is set but before stop() runs.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    socket->async_send_to(boost::asio::buffer(out.start(), out.used()), destination,
                          [self, packet](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  TLOG_ERROR << "Cannot send packet " << ec.message();
                              }
                          });
}

void Rendezvous::startRecv(const socket_ptr& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked() || !socket) return;
    // Every receive gets its own buffer and sender, both owned by the completion handler, so they
    // outlive this call. packetReceived starts the next receive only after handling the current
    // packet, which leaves one pending per socket.
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[receiveBufferSize]);
    auto sender = std::make_shared<boost::asio::ip::udp::endpoint>();
    auto self = shared_from_this();
    socket->async_receive_from(boost::asio::buffer(buffer.get(), receiveBufferSize), *sender,
                               [self, socket, buffer, sender](const boost::system::error_code& ec, std::size_t n) {
                                   self->packetReceived(ec, n, socket, buffer, *sender);
                               });
}

void Rendezvous::packetReceived(const boost::system::error_code& ec, std::size_t n, const socket_ptr& socket,
                                const std::shared_ptr<uint8_t[]>& buffer, const UdpEndpoint& sender) {
    // Closing a socket completes its pending receive with an error. Returning here releases the
    // handler's references to the object, socket and buffer.
    if (ec) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!activeLocked()) return;
    }
    Packet packet(BufAccess(buffer.get(), static_cast<unsigned>(n)), Endpoint());
    // Read with an empty crypto context, as rendezvous packets travel in clear.
    packet.readPayloads(boost::shared_ptr<CryptoContext>());
    LogUtil::logReceiver(0, sender, packet);
    if (!packet.isValid()) {
        TLOG_DEBUG << name_ << " !valid";
    } else if (packet.type() != Header::U_CONNECT) {
        TLOG_DEBUG << name_ << " not a rendezvous packet: type " << unsigned(packet.type());
    } else if (packet.tsiSP() != tsiSP_) {
        TLOG_DEBUG << name_ << " tsiSP mismatch: " << packet.tsiSP() << " expected " << tsiSP_;
    } else {
        rendezvousEvent(socket, sender, packet);
    }
    bool concluded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // May also be true because another socket won while this packet was handled. Calling
        // finish twice is harmless, since the first call takes the callback.
        concluded = state_ == CONNECTED;
    }
    if (concluded) {
        finish(make_error_code(err_success));
        return;
    }
    // Packets that were rejected, or were only a probe, lead back here, so a stray datagram does
    // not end the listening.
    startRecv(socket);
}

void Rendezvous::rendezvousEvent(const socket_ptr& socket, const UdpEndpoint& sender, const Packet& packet) {
    UdpEndpoint first;
    auto firstEp = packet.getPayload(Payload::EP, 0);
    // The first endpoint is required but otherwise only logged. The reply goes to the actual
    // sender, which is the address that got through the NATs.
    if (!firstEp || !firstEp->getEP(first)) {
        TLOG_DEBUG << name_ << " No EP(1)";
        return;
    }
    UdpEndpoint echo = unsetEndpoint();
    auto secondEp = packet.getPayload(Payload::EP, 1);
    if (!secondEp) {
        TLOG_DEBUG << name_ << " RENDEZVOUS Content: " << first;
    } else if (!secondEp->getEP(echo)) {
        echo = unsetEndpoint();
    }
    // The rendezvous packet carries no integrity check and tsiSP travels in clear: anyone who saw
    // it can send every step. Only an endpoint the device can be told by answers here, so that a
    // stranger (another process on the device's host, another host behind its NAT) neither
    // concludes the rendezvous nor draws answers.
    if (!fromDevice(sender)) {
        TLOG_DEBUG << name_ << " step " << packet.sequence() << " from " << sender
                   << ", not an endpoint of the device: ignored";
        return;
    }
    switch (packet.sequence()) {
    case 0:
        // A probe is answered without concluding: it shows that the device reaches this socket,
        // but not that anything sent from here reaches the device.
        sendRendezvous(socket, 1, sender, echo);
        break;
    case 1:
        // Sent before concluding. Once CONNECTED is set, a handler on another thread may call
        // finish, and the resulting stop() would drop this step 2 and the keep-alive interval in
        // it.
        sendRendezvous(socket, 2, sender, echo);
        concludeConnection(socket, sender);
        break;
    case 2:
        concludeConnection(socket, sender);
        break;
    default:
        TLOG_ERROR << "Received packet with invalid sequence number." << packet.sequence();
        break;
    }
}

// Address and port must both match. If the device was announced with port 5000, a packet from its
// address but port 5001 is refused, unless the device's NAT byte is 7, the address is its global
// one and 5001 was among the probed ports.
bool Rendezvous::fromDevice(const UdpEndpoint& sender) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without any announced endpoint there is nothing to hold a sender against.
    if (targets_.empty()) return true;
    const boost::asio::ip::address from = plainAddress(sender);
    for (const auto& target : targets_) {
        if (plainAddress(target) == from && target.port() == sender.port()) return true;
    }
    // Behind a symmetric NAT the device's packets leave from ports the basestation cannot know;
    // only those this rendezvous probed on the device's global address may answer.
    return openManyPorts_ && from == plainAddress(peerGlobal_) && sprayedPorts_.test(sender.port());
}

void Rendezvous::concludeConnection(const socket_ptr& socket, const UdpEndpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    TLOG_TRACE << "concludeConnection called " << endpoint;
    // The first conclusion wins; later ones leave the chosen socket and peer alone. After a
    // time-out or cancel nothing can conclude any more.
    if (state_ == CONNECTED || stopped_) return;
    state_ = CONNECTED;
    // Taking the winner out of the set is what spares it when stop() closes the rest.
    sockets_.erase(socket);
    winningSocket_ = socket;
    peerEndpoint_ = endpoint;
}

// Success, time-out and cancel all end here: stop, then the completion once.
void Rendezvous::finish(const boost::system::error_code& result) {
    // Runs before the lock is taken because stop() locks mutex_ itself. It also comes before the
    // completion, so the handler finds the losing sockets closed and the timers cancelled.
    stop();
    handler_t callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping with an empty handler makes the completion happen once, however many of
        // success, time-out and cancel arrive. It also frees whatever the handler had captured.
        callback.swap(callback_);
    }
    if (!callback) return;
    if (result) {
        TLOG_DEBUG << name_ << " rendezvous failed. " << *stats_;
    } else {
        TLOG_DEBUG << name_ << " rendezvous concluded with " << peerEndpoint() << ". " << *stats_;
    }
    // Posted so that the handler never runs inside the caller's stack, for instance within
    // cancel() while the caller holds a lock of its own.
    boost::asio::post(service_->getIoService(), [callback, result] { callback(result); });
}

// After a success this changes nothing for the caller: the callback is already taken and the
// winning socket stays open.
void Rendezvous::cancel() { finish(make_error_code(err_rendezvous_connect_failed)); }

void Rendezvous::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock that guards sending, receiving and registering sockets, so none of
    // these can start once the closing below begins.
    stopped_ = true;
    for (timer_t* t : {&connectTimer_, &socketsTimer_, &portsTimer_, &sendTimer_}) t->cancel();
    closeSocketsLocked();
}

// Needs mutex_ held. Closed sockets stay in the set, so the is_open test lets stop() and the
// destructor run this repeatedly. A failed close is logged and the others are still closed.
void Rendezvous::closeSocketsLocked() {
    for (const auto& socket : sockets_) {
        if (!socket->is_open()) continue;
        boost::system::error_code ec;
        socket->close(ec);
        if (ec) {
            TLOG_ERROR << "Could not close socket" << ec.message();
        }
    }
}

int Rendezvous::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A time-out or cancel does not change state_, so it stays CONNECTING; failure is reported
    // through the handler alone.
    return state_;
}

UdpEndpoint Rendezvous::peerEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerEndpoint_;
}

Rendezvous::socket_ptr Rendezvous::winningSocket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty until a path has been chosen, and set together with peerEndpoint_ under one lock.
    return winningSocket_;
}

std::size_t Rendezvous::openSockets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    // With a main socket and 3 extra ones this gives 4, then 3 once one has won, and 0 after
    // stop() has closed the rest.
    for (const auto& socket : sockets_) n += socket->is_open() ? 1 : 0;
    return n;
}

}  // namespace telvo
