#include "peers/common/udp_peer_loop.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace telvo::peers {

UdpEndpoint endpointOf(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("not ipv4:port: " + text);
    return UdpEndpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
}


UdpPeerLoop::UdpPeerLoop(const std::string& address, uint16_t port, handler_t handler)
    : UdpPeerLoop(address, std::vector<uint16_t>{port}, std::move(handler)) {}

UdpPeerLoop::UdpPeerLoop(const std::string& address, const std::vector<uint16_t>& ports, handler_t handler)
    : handler_(std::move(handler)) {
    if (ports.empty()) throw std::runtime_error("no port to bind");
    for (uint16_t port : ports) {
        sockets_.push_back(std::make_unique<Socket>(io_, UdpEndpoint(boost::asio::ip::make_address(address), port)));
        ports_.push_back(sockets_.back()->socket.local_endpoint().port());
        receive(*sockets_.back());
    }
}

UdpPeerLoop::~UdpPeerLoop() { stop(); }

void UdpPeerLoop::receive(Socket& s) {
    s.socket.async_receive_from(boost::asio::buffer(s.buffer), s.from, [this, &s](const boost::system::error_code& ec, std::size_t n) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!ec) {
            try {
                for (const Datagram& d : handler_(Bytes(s.buffer.begin(), s.buffer.begin() + n), s.from)) {
                    boost::system::error_code ignored;
                    s.socket.send_to(boost::asio::buffer(d.bytes), d.to, 0, ignored);
                }
            } catch (const std::exception& e) {
                std::cerr << "peer handler failed: " << e.what() << std::endl;
            }
        }
        receive(s);
    });
}

void UdpPeerLoop::send(Bytes bytes, const UdpEndpoint& to) { send(Datagram{std::move(bytes), to}); }

void UdpPeerLoop::send(Datagram datagram) {
    boost::asio::post(io_, [this, d = std::move(datagram)]() {
        boost::system::error_code ignored;
        sockets_.front()->socket.send_to(boost::asio::buffer(d.bytes), d.to, 0, ignored);
    });
}

void UdpPeerLoop::start() {
    thread_ = std::thread([this] { io_.run(); });
}

void UdpPeerLoop::run() { io_.run(); }

void UdpPeerLoop::stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace telvo::peers
