/*
 * Answers HTTP requests for registered texts on one thread that runs an io_context. A connection
 * passes through accept, serve, respond and finish: one request, one answer, then it is closed.
 * The handlers hold a shared pointer to the state, so it outlives every pending operation.
 * Resources are read without a lock on the server's thread, which is why they must be registered
 * before the start.
 */
#include "app/clientpeer/diagnostics_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {
// A diagnostics request is one short line and a few headers.
constexpr std::size_t MAX_REQUEST = 8192;
// Set once per connection, before the read, and not renewed for the write: reading the request,
// producing the text and sending it share these 10 seconds.
constexpr auto IDLE_LIMIT = std::chrono::seconds(10);
}  // namespace

struct DiagnosticsServer::Impl : std::enable_shared_from_this<DiagnosticsServer::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::map<std::string, producer_t> resources;
    std::thread thread;
    std::atomic<uint16_t> port{0};
    std::mutex sessionsMutex;
    // The connections being served, kept so that closeAll can reach them; guarded by
    // sessionsMutex.
    std::set<std::shared_ptr<beast::tcp_stream>> sessions;

    // Keeps one accept pending by calling itself from the handler. That pending accept is also the
    // work that keeps io.run() from returning while no connection is open.
    void accept() {
        auto self = shared_from_this();
        acceptor.async_accept([self](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) {
                if (ec != asio::error::operation_aborted) {
                    TLOG_DEBUG << "Diagnostics accept failed: " << ec.message();
                }
                // An error on a listener that is still open only costs this one accept; a closed
                // listener ends the chain.
                if (!self->acceptor.is_open()) return;
            } else {
                self->serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
            }
            self->accept();
        });
    }

    void serve(const std::shared_ptr<beast::tcp_stream>& stream) {
        {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            sessions.insert(stream);
        }
        // The read works on references, so the handler's captures keep stream, buffer and parser
        // alive until it completes. A request that exceeds the limit or brings a body fails the
        // read and is closed without an answer.
        auto buffer = std::make_shared<beast::flat_buffer>(MAX_REQUEST);
        auto parser = std::make_shared<http::request_parser<http::empty_body>>();
        parser->header_limit(MAX_REQUEST);
        stream->expires_after(IDLE_LIMIT);
        auto self = shared_from_this();
        http::async_read(*stream, *buffer, *parser,
                         [self, stream, buffer, parser](const boost::system::error_code& ec, std::size_t) {
                             if (ec) {
                                 self->finish(stream);
                                 return;
                             }
                             self->respond(stream, parser->get());
                         });
    }

    // The request belongs to the parser held by the calling read handler, so it may be used here
    // but not in the write's handler. The target is compared whole: with "/state" registered,
    // "/state?x=1" gets 404.
    void respond(const std::shared_ptr<beast::tcp_stream>& stream, const http::request<http::empty_body>& request) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(request.version());
        response->keep_alive(false);
        const std::string target(request.target());
        auto found = resources.find(target);
        if (request.method() != http::verb::get || found == resources.end()) {
            response->result(http::status::not_found);
            response->body() = "not found\n";
        } else {
            response->result(http::status::ok);
            try {
                // The producer runs on the server's only thread, so other connections wait until
                // it returns. If it throws, the client gets a 500 with an empty body.
                response->body() = found->second();
            } catch (const std::exception& e) {
                TLOG_ERROR << "Diagnostics resource " << target << " failed: " << e.what();
                response->result(http::status::internal_server_error);
                response->body().clear();
            }
        }
        // Derives Content-Length from the body, so it has to follow the last change to it.
        response->prepare_payload();
        auto self = shared_from_this();
        http::async_write(*stream, *response, [self, stream, response](const boost::system::error_code&, std::size_t) {
            boost::system::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->finish(stream);
        });
    }

    // Also reached after closeAll has closed the socket and emptied the set; the second close and
    // the erase then do nothing.
    void finish(const std::shared_ptr<beast::tcp_stream>& stream) {
        boost::system::error_code ignored;
        stream->socket().close(ignored);
        std::lock_guard<std::mutex> lock(sessionsMutex);
        sessions.erase(stream);
    }

    // Runs on the server's thread, posted by stop, so it does not touch a socket while a handler
    // is using it. The set is swapped out first, which lets the sockets be closed without holding
    // the lock.
    void closeAll() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        std::set<std::shared_ptr<beast::tcp_stream>> open;
        {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            open.swap(sessions);
        }
        for (auto& s : open) s->socket().close(ignored);
    }
};

DiagnosticsServer::DiagnosticsServer() : impl_(std::make_shared<Impl>()) {}

// A std::thread destroyed while joinable would terminate the process.
DiagnosticsServer::~DiagnosticsServer() { stop(); }

// A second producer for the same path replaces the first.
void DiagnosticsServer::addResource(const std::string& path, producer_t producer) {
    impl_->resources[path] = std::move(producer);
}

bool DiagnosticsServer::start(uint16_t port, std::string& error) {
    if (impl_->thread.joinable()) {
        error = "already started";
        return false;
    }
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    impl_->acceptor.open(at.protocol(), ec);
    // From here each step runs only if the one before succeeded, so `ec` keeps the first error.
    // Reusing the address lets a fixed port be bound while old connections linger in TIME_WAIT.
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(at, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        return false;
    }
    impl_->port = impl_->acceptor.local_endpoint(ec).port();
    // Must come before the thread starts: with no operation pending, run() would return at once.
    impl_->accept();
    auto impl = impl_;
    impl_->thread = std::thread([impl] {
        // An exception from a handler leaves run() without stopping the io_context, so the loop
        // enters it again; a normal return means there is no work left.
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (const std::exception& e) {
                TLOG_ERROR << "Diagnostics server: " << e.what();
            }
        }
    });
    return true;
}

void DiagnosticsServer::stop() {
    if (!impl_->thread.joinable()) return;
    // Closing the listener and the connections completes every pending operation with an
    // error, so the server's thread runs out of work and ends; its handlers release the state.
    auto impl = impl_;
    asio::post(impl_->io, [impl] { impl->closeAll(); });
    // A producer may call stop from the server's thread, which cannot join itself. Detached, it
    // ends on its own, with the state kept alive by the pointer it captured.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
    impl_->port = 0;
}

uint16_t DiagnosticsServer::port() const { return impl_->port; }

}  // namespace telvo
