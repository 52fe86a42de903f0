#pragma once

// A simulated relay gateway: accepts TCP connections, answers each GW_CONN / GW_CONN_U packet,
// pairs a client and a device by TSI and gateway connection id (never two sides that named the
// same role) and forwards packets between them.
// Runs on its own io thread; port 0 picks a free port on loopback.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "peers/gateway/gateway_handshake.h"

namespace telvo {
class Certificate;
class PacketConnectionTCP;
class WebsocketServerManager;
}

namespace telvo::peers {

class SimGateway {
public:
    struct Options {
        // Certificate with its key, for GW_CONN answers; without one only GW_CONN_U is answered.
        std::shared_ptr<Certificate> certificate;
        // Lets a test bend the answer before it is sent.
        std::function<void(GatewayAnswer&)> bendAnswer;
        // Sent as is in place of an answer when not empty.
        std::vector<uint8_t> rawAnswer;
        // Answers only after this many further handshakes have arrived (to hold one pending).
        bool holdAnswers = false;
        // Also accept WebSocket connections (one packet per message) on a port of their own.
        bool websocket = false;
    };

    explicit SimGateway(Options options);
    ~SimGateway();
    SimGateway(const SimGateway&) = delete;
    SimGateway& operator=(const SimGateway&) = delete;

    // Listens on the address (port 0: any free port); returns the bound endpoint.
    boost::asio::ip::tcp::endpoint start(const boost::asio::ip::tcp::endpoint& listen);
    void stop();

    std::size_t handshakes() const;
    std::size_t pairs() const;
    std::size_t forwarded() const;
    std::vector<std::string> errors() const;
    // Answers handshakes held back with holdAnswers.
    void releaseAnswers();
    // The WebSocket port when started with `websocket`; 0 otherwise.
    unsigned short websocketPort() const { return websocketPort_; }

private:
    struct Side;
    struct Pair;
    void accept();
    void acceptWebsocket();
    void welcome(const std::shared_ptr<Side>& side);
    // welcome() on a side that sends, receives and closes through `connection`.
    template <typename Connection>
    void welcomeOver(const std::shared_ptr<Connection>& connection);
    void onHandshake(const std::shared_ptr<Side>& side);
    void answer(const std::shared_ptr<Side>& side);
    void forward(const std::shared_ptr<Side>& from, const std::shared_ptr<Side>& to);
    static bool pairable(const Side& a, const Side& b);

    Options options_;
    boost::asio::io_context io_;
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
    std::unique_ptr<Work> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<WebsocketServerManager> websocket_;
    unsigned short websocketPort_ = 0;
    // WebSocket accepts, receives and sends complete on the library's io threads, which outlive the
    // gateway: a completion goes on only while the gateway still runs, and stop() waits for one that
    // runs. Recursive: a completion may start an operation that completes at once.
    struct Accepting {
        std::recursive_mutex mutex;
        bool open = true;
    };
    // `f` wrapped so that it runs only while the gateway runs (see Accepting).
    template <typename F>
    auto whileRunning(F f) {
        return [accepting = accepting_, f = std::move(f)](auto&&... args) {
            std::lock_guard<std::recursive_mutex> lock(accepting->mutex);
            if (accepting->open) f(std::forward<decltype(args)>(args)...);
        };
    }
    std::shared_ptr<Accepting> accepting_ = std::make_shared<Accepting>();
    std::thread thread_;
    mutable std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<Side>> waiting_;
    std::vector<std::shared_ptr<Side>> held_;
    std::vector<std::shared_ptr<Side>> live_;
    std::size_t handshakes_ = 0;
    std::size_t pairs_ = 0;
    std::size_t forwarded_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace telvo::peers
