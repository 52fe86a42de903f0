#include "peers/common/udp_peer_loop.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace telvo::peers {

UdpEndpoint endpointOf(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("not ipv4:port: " + text);
    return UdpEndpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
}


UdpPeerLoop::UdpPeerLoop(const std::string& address, uint16_t port, handler_t handler)
    : socket_(io_, UdpEndpoint(boost::asio::ip::make_address(address), port)), handler_(std::move(handler)),
      buffer_(65536) {
    port_ = socket_.local_endpoint().port();
    receive();
}

UdpPeerLoop::~UdpPeerLoop() { stop(); }

void UdpPeerLoop::receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_, [this](const boost::system::error_code& ec, std::size_t n) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!ec) {
            try {
                for (const Datagram& d : handler_(Bytes(buffer_.begin(), buffer_.begin() + n), from_)) {
                    boost::system::error_code ignored;
                    socket_.send_to(boost::asio::buffer(d.bytes), d.to, 0, ignored);
                }
            } catch (const std::exception& e) {
                std::cerr << "peer handler failed: " << e.what() << std::endl;
            }
        }
        receive();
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
