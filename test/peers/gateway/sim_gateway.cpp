#include "peers/gateway/sim_gateway.h"

#include <algorithm>
#include <sstream>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "comm/fallback/fb_connection_context.h"
#include "comm/fallback/packet_connection_tcp.h"
#include "comm/packet/header.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "crypto/cryptocontext.h"

namespace telvo::peers {

// One connected party, over TCP or WebSocket.
struct SimGateway::Side {
    typedef std::function<void(const boost::system::error_code&)> Handler;
    typedef std::function<void(const boost::system::error_code&, uint32_t)> RecvHandler;
    std::function<void(const uint8_t*, uint32_t, Handler)> send;
    std::function<void(uint8_t*, uint32_t, RecvHandler)> recv;
    // One or more whole packets back to back, as the transport has them; the length of them all.
    std::function<void(uint8_t*, uint32_t, RecvHandler)> recvMany;
    // As send, but true when the bytes went out inside the call (the handler is then dropped).
    std::function<bool(const uint8_t*, uint32_t, Handler)> sendAtOnce;
    std::function<void()> close;
    boost::shared_ptr<CryptoContext> crypto = CryptoContext::create();
    std::vector<uint8_t> buffer = std::vector<uint8_t>(PacketConnectionTCP::bufferSize);
    GatewayRequest request;
    std::weak_ptr<Side> peer;
};

SimGateway::SimGateway(Options options) : options_(std::move(options)) {}

SimGateway::~SimGateway() { stop(); }

boost::asio::ip::tcp::endpoint SimGateway::start(const boost::asio::ip::tcp::endpoint& listen) {
    acceptor_ = std::make_unique<boost::asio::ip::tcp::acceptor>(io_, listen);
    accept();
    if (options_.websocket) {
        websocket_ = std::make_shared<WebsocketServerManager>(0, listen.address().to_string());
        if (websocket_->start()) {
            websocketPort_ = websocket_->port();
            acceptWebsocket();
        }
    }
    work_ = std::make_unique<Work>(io_.get_executor());
    thread_ = std::thread([this]() { io_.run(); });
    return acceptor_->local_endpoint();
}

void SimGateway::stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(accepting_->mutex);
        accepting_->open = false;
    }
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this]() {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& side : live_) side->close();
        live_.clear();
        waiting_.clear();
        held_.clear();
    });
    // The aborted operations complete and release what they hold; then run() returns.
    work_.reset();
    thread_.join();
    if (websocket_) {
        websocket_->stop();
        websocket_->cleanup();
    }
}

void SimGateway::accept() {
    auto connection = PacketConnectionTCP::create(io_);
    acceptor_->async_accept(connection->socket(), [this, connection](const boost::system::error_code& ec) {
        if (ec) return;
        // As the library's end: a packet is not held back waiting for the one before to be acknowledged.
        boost::system::error_code ignored;
        connection->socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        connection->opened();
        welcomeOver(connection);
        accept();
    });
}

void SimGateway::acceptWebsocket() {
    websocket_->asyncAccept([this, accepting = accepting_](const boost::system::error_code& ec,
                                                          const std::shared_ptr<WebsocketServerConnection>& connection) {
        std::lock_guard<std::recursive_mutex> lock(accepting->mutex);
        if (ec || !accepting->open) return;
        welcomeOver(connection);
        acceptWebsocket();
    });
}

template <typename Connection>
void SimGateway::welcomeOver(const std::shared_ptr<Connection>& connection) {
    auto side = std::make_shared<Side>();
    side->send = [connection](const uint8_t* d, uint32_t n, Side::Handler h) {
        connection->asyncSendPacket(d, n, std::move(h));
    };
    side->recv = [connection](uint8_t* b, uint32_t n, Side::RecvHandler h) {
        connection->asyncRecvPacket(b, n, std::move(h));
    };
    if constexpr (std::is_same_v<Connection, PacketConnectionTCP>) {
        // Over TCP what one read brought is forwarded in one write, made inside the call when the
        // socket has room for it.
        side->recvMany = [connection](uint8_t* b, uint32_t n, Side::RecvHandler h) {
            connection->asyncRecvPackets(b, n, std::move(h));
        };
        side->sendAtOnce = [connection](const uint8_t* d, uint32_t n, Side::Handler h) {
            return connection->sendPackets({boost::asio::const_buffer(d, n)}, std::move(h));
        };
    } else {
        side->recvMany = side->recv;
        side->sendAtOnce = [send = side->send](const uint8_t* d, uint32_t n, Side::Handler h) {
            send(d, n, std::move(h));
            return false;
        };
    }
    // Either relay direction may end it, from its own thread: close() is guarded.
    side->close = [connection]() { connection->close(); };
    welcome(side);
}

void SimGateway::welcome(const std::shared_ptr<Side>& side) {
    if (options_.certificate) side->crypto->localCertificate = options_.certificate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.push_back(side);
    }
    side->recv(side->buffer.data(), static_cast<uint32_t>(side->buffer.size()),
               whileRunning([this, side](const boost::system::error_code& e, uint32_t n) {
                   if (e) return;
                   side->buffer.resize(n);
                   onHandshake(side);
               }));
}

void SimGateway::onHandshake(const std::shared_ptr<Side>& side) {
    std::string error;
    const bool ok = readGatewayRequest(side->buffer, side->crypto, side->request, error);
    side->buffer.resize(PacketConnectionTCP::bufferSize);
    std::lock_guard<std::mutex> lock(mutex_);
    ++handshakes_;
    if (!ok) {
        errors_.push_back(error);
        side->close();
        return;
    }
    if (options_.holdAnswers) {
        held_.push_back(side);
        return;
    }
    boost::asio::post(io_, whileRunning([this, side]() { answer(side); }));
}

void SimGateway::releaseAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.holdAnswers = false;
    for (auto& side : held_) boost::asio::post(io_, whileRunning([this, side]() { answer(side); }));
    held_.clear();
}

void SimGateway::answer(const std::shared_ptr<Side>& side) {
    GatewayAnswer a = GatewayAnswer::honest(side->request);
    if (options_.bendAnswer) options_.bendAnswer(a);
    auto bytes = std::make_shared<std::vector<uint8_t>>(options_.rawAnswer.empty()
                                                            ? buildGatewayAnswer(a, side->crypto)
                                                            : options_.rawAnswer);
    if (bytes->empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back("no answer could be built");
        side->close();
        return;
    }
    side->send(bytes->data(), static_cast<uint32_t>(bytes->size()),
                                      whileRunning([this, side, bytes](const boost::system::error_code& ec) {
                                          if (ec) return;
                                          std::ostringstream key;
                                          key << side->request.tsi << "/" << side->request.id;
                                          std::shared_ptr<Side> other;
                                          {
                                              std::lock_guard<std::mutex> lock(mutex_);
                                              auto range = waiting_.equal_range(key.str());
                                              auto it = range.first;
                                              while (it != range.second && !pairable(*side, *it->second)) ++it;
                                              if (it == range.second) {
                                                  waiting_.emplace(key.str(), side);
                                                  return;
                                              }
                                              other = it->second;
                                              waiting_.erase(it);
                                              ++pairs_;
                                          }
                                          side->peer = other;
                                          other->peer = side;
                                          forward(side, other);
                                          forward(other, side);
                                      }));
}

namespace {

// The role a side named in its unencrypted handshake; the encrypted one names none.
int roleOf(const GatewayRequest& request) {
    if (request.type != Header::GW_CONN_U) return 0;
    return request.flags & (GW_CONN_U_CLIENT | GW_CONN_U_SERVER);
}

}  // namespace

// A client and a device are paired, never two sides in the same named role: a device may wait
// with a connection per transport while a client opens one of each.
bool SimGateway::pairable(const Side& a, const Side& b) {
    const int ra = roleOf(a.request), rb = roleOf(b.request);
    return ra == 0 || rb == 0 || ra != rb;
}

void SimGateway::forward(const std::shared_ptr<Side>& from, const std::shared_ptr<Side>& to) {
    from->recvMany(
        from->buffer.data(), static_cast<uint32_t>(from->buffer.size()),
        whileRunning([this, from, to](const boost::system::error_code& ec, uint32_t n) {
            if (ec) {
                // One side gone: the relay ends for both.
                to->close();
                return;
            }
            // Every packet of them counts: the length of each is in bytes 14-15 of its header.
            std::size_t packets = 0;
            for (uint32_t at = 0; at + PacketConnectionTCP::headerSize <= n; ++packets) {
                const uint32_t length = (uint32_t(from->buffer[at + 14]) << 8) | from->buffer[at + 15];
                at += std::max(length, PacketConnectionTCP::headerSize);
            }
            auto sent = [this, from, to, packets](const boost::system::error_code& e) {
                if (e) return;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    forwarded_ += std::max<std::size_t>(packets, 1);
                }
                forward(from, to);
            };
            // Written at once: the next receive is asked for from this one's handler, which takes
            // a packet already buffered without a round of the io service.
            if (to->sendAtOnce(from->buffer.data(), n, whileRunning(sent))) sent(boost::system::error_code());
        }));
}

std::size_t SimGateway::handshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
}
std::size_t SimGateway::pairs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_;
}
std::size_t SimGateway::forwarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forwarded_;
}
std::vector<std::string> SimGateway::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

}  // namespace telvo::peers
