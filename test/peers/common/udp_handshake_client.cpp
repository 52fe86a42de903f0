/*
 * Runs a two-step handshake in the calling thread, blocking on one socket. The context decides
 * what counts as an answer, how long to wait and when to give up; the code here only moves
 * datagrams. The second request is built from the first answer, so a failed first step ends the
 * run.
 */
#include "peers/common/udp_handshake_client.h"

#include <poll.h>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "comm/handshake/facade.h"
#include "comm/packet/packet.h"
#include "crypto/certificate_store.h"

namespace telvo::peers {

namespace {

// Sends the request and waits for an accepted answer, resending on the schedule.
std::shared_ptr<FacadeImpl> exchange(FacadeContextCP_SP& context, boost::asio::ip::udp::socket& socket,
                                     const boost::asio::ip::udp::endpoint& to, const std::shared_ptr<Facade>& request,
                                     unsigned& sends) {
    auto buffer = request->getTransmitBuffer();
    std::vector<uint8_t> in(65536);
    for (;;) {
        socket.send_to(boost::asio::buffer(buffer->start(), buffer->used()), to);
        // Reached only when send_to did not throw, so a failed send is not counted.
        ++sends;
        uint32_t wait = 0;
        request->isRetransmitable(context, wait);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        for (;;) {
            // Recomputed for each datagram, so one that is not accepted does not extend the wait:
            // with a wait of 500 ms, a stray at 200 ms leaves about 300.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{socket.native_handle(), POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            boost::asio::ip::udp::endpoint from;
            const std::size_t n = socket.receive_from(boost::asio::buffer(in), from);
            auto packet = std::make_shared<Packet>(BufAccess(in.data(), static_cast<unsigned>(n)), Endpoint(from));
            if (auto answer = context.analyse(packet)) return answer;
        }
        if (!context.sendAfterTimeout(request)) return nullptr;
    }
}

}  // namespace

UdpHandshakeResult runUdpHandshake(FacadeContextCP_SP& context, const boost::asio::ip::udp::endpoint& basestation,
                                   const std::string& deviceId, const CertificateRootStore& roots) {
    UdpHandshakeResult result;
    boost::asio::io_context io;
    // Port 0 lets the system choose; both requests leave from this same endpoint.
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    if (auto request = context.factoryCpReqSpRequest(2, deviceId)) {
        auto answer = exchange(context, socket, basestation, request, result.sends);
        if (answer && context.state_ == FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP) {
            context.checkServerCertificate(roots, deviceId);
            // The second answer itself is dropped; its effect is read from the context below.
            if (auto connect = context.factorySender(answer)) exchange(context, socket, basestation, connect, result.sends);
        }
    }
    // Also reached without a request, with sends still 0.
    result.state = context.state_;
    result.notifyCode = context.notifyCode_;
    return result;
}

}  // namespace telvo::peers
