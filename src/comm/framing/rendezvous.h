#pragma once

// UDP hole punching between the client and a device that may both sit behind NATs. Both ends
// send small rendezvous packets (type 131) to every address they know of the other: a probe
// (step 0), its answer (step 1) and the answer's answer (step 2). The first step-1 or step-2
// packet from the device on one of the client's sockets decides the path: that socket and the
// sender become the connection's socket and peer.
//
// The packets carry no integrity check, so "from the device" means from an endpoint (address and
// port) the basestation announced for it; toward a device behind a symmetric NAT also from a port
// of its global address that a burst probed. Anything else is neither answered nor concluded on.
//
// Toward a device behind a symmetric NAT the rendezvous also sends bursts to random ports of the
// device's global address; from a client behind one it opens extra sockets, each probing the
// device's global endpoint. Every socket but the winner is closed when the rendezvous concludes,
// fails or is cancelled.

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/rendezvous_stats.h"
#include "util/ipxdata.h"
#include "util/telvoendpoint.h"

namespace telvo {

class Packet;
class TelvoIoService;
namespace udp {
class socket;
}

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
public:
    typedef std::function<void(const boost::system::error_code&)> handler_t;
    typedef std::shared_ptr<udp::socket> socket_ptr;

    enum state_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2 };
    // The NAT byte of a symmetric NAT without flags.
    static constexpr uint8_t symmetricNat = 7;
    static constexpr unsigned receiveBufferSize = 512;
    static constexpr unsigned portsPerBurst = 10;
    static constexpr unsigned portsIntervalMs = 50;
    static constexpr unsigned socketsIntervalMs = 20;
    static constexpr unsigned targetsIntervalMs = 1000;
    static constexpr uint16_t lowestRandomPort = 1024;
    static constexpr uint16_t highestRandomPort = 65523;

    // Handlers run on the shared io service.
    Rendezvous(const std::string& name, uint32_t tsiSP);
    ~Rendezvous();
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    // Starts on the socket handed over by the transceiver. The handler is posted once: error 0
    // of the system's category on success, 13 "Rendezvous Connect Failed" on time-out or cancel.
    void asyncConnect(const socket_ptr& mainSocket, const IPXdata& me, const IPXdata& peer, handler_t handler);
    // Stops and fails a pending completion with 13.
    void cancel();
    // Cancels the timers and closes every socket except the winner.
    void stop();

    int state() const;
    std::shared_ptr<RendezvousStats> stats() const { return stats_; }
    // The device as heard by the winning socket; 0.0.0.0:0 until the rendezvous concludes.
    UdpEndpoint peerEndpoint() const;
    socket_ptr winningSocket() const;
    // Sockets the rendezvous still receives on or has not closed yet (the winner excluded).
    std::size_t openSockets() const;

    // A rendezvous packet of the given step, encoded; empty when an endpoint has no IPv4 form.
    // The echo goes into steps 1 and 2 (and into a step 0 when it is set), the keep-alive
    // interval into step 2.
    static std::shared_ptr<Packet> makePacket(uint32_t tsiSP, uint16_t step, const UdpEndpoint& destination,
                                              const UdpEndpoint& echo, uint32_t keepAliveMs);

private:
    typedef boost::asio::steady_timer timer_t;
    enum timer_id { CONNECT_TIMER, SOCKETS_TIMER, PORTS_TIMER, SEND_TIMER };

    void arm(timer_id id, unsigned ms);
    // Under mutex_: still running and not stopped, so timers may fire again and sends may start.
    bool activeLocked() const;
    void onTimer(timer_id id, const boost::system::error_code& ec);
    void sendRendezvousPacketsTimer();
    void openManyPortsTimer();
    void openManySocketsTimer();
    socket_ptr createSocket();
    void sendRendezvous(const socket_ptr& socket, uint16_t step, const UdpEndpoint& destination,
                        const UdpEndpoint& echo);
    void startRecv(const socket_ptr& socket);
    void packetReceived(const boost::system::error_code& ec, std::size_t n, const socket_ptr& socket,
                        const std::shared_ptr<uint8_t[]>& buffer, const UdpEndpoint& sender);
    void rendezvousEvent(const socket_ptr& socket, const UdpEndpoint& sender, const Packet& packet);
    // Whether the sender may be the device: an endpoint (address and port) it was announced
    // with, or a port probed on its global address when it sits behind a symmetric NAT.
    bool fromDevice(const UdpEndpoint& sender) const;
    void concludeConnection(const socket_ptr& socket, const UdpEndpoint& endpoint);
    void finish(const boost::system::error_code& result);
    void closeSocketsLocked();
    uint16_t randomPort();

    const std::string name_;
    const uint32_t tsiSP_;
    const std::shared_ptr<TelvoIoService> service_;
    mutable std::mutex mutex_;
    int state_ = IDLE;
    // Set by stop(): nothing is sent, armed or received any more, new sockets are closed at once.
    bool stopped_ = false;
    UdpEndpoint peerEndpoint_;
    socket_ptr winningSocket_;
    std::set<socket_ptr> sockets_;
    handler_t callback_;
    std::shared_ptr<RendezvousStats> stats_;
    timer_t connectTimer_;
    timer_t socketsTimer_;
    timer_t portsTimer_;
    timer_t sendTimer_;
    std::set<UdpEndpoint> targets_;
    UdpEndpoint peerGlobal_;
    socket_ptr mainSocket_;
    bool openManySockets_ = false;
    bool openManyPorts_ = false;
    // The random ports of the device's global address that a probe went to.
    std::bitset<65536> sprayedPorts_;
    // Random ports come from a generator of this rendezvous alone, seeded from the cryptographic
    // source, so that a device's NAT cannot predict them from another rendezvous.
    std::mt19937 random_;
};

}  // namespace telvo
