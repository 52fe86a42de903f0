/*
 * Accepts TCP connections one after another on a private thread, writes the greeting to each and
 * closes it. Each accept handler queues the next accept, which keeps io_.run() busy until the
 * destructor stops it.
 */
#include "peers/basestation/probe_service.h"

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

namespace telvo::peers {

const std::string ProbeService::greeting = "telvo basestation\n";

ProbeService::ProbeService(const std::string& address, uint16_t port)
    : acceptor_(io_, {boost::asio::ip::make_address(address), port}), port_(acceptor_.local_endpoint().port()) {
    // Queued before the thread starts, since run() returns at once when there is no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

ProbeService::~ProbeService() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void ProbeService::accept() {
    // The handlers hold the shared pointer, so the socket lives until its greeting is written.
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
    acceptor_.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
        if (ec) return;
        ++served_;
        boost::asio::async_write(*socket, boost::asio::buffer(greeting),
                                 [socket](const boost::system::error_code&, std::size_t) {
                                     boost::system::error_code ignored;
                                     socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                                     socket->close(ignored);
                                 });
        accept();
    });
}

}  // namespace telvo::peers
