/*
 * Accepts WebSocket connections one after another and puts each into the base class's receive
 * loop. initialise() starts the manager and posts the first accept; each accepted connection is
 * read, watched for inactivity and followed by the next accept. run() and stop() do nothing, so
 * close() is the call that shuts the server down.
 */
#include "framework/ws_channel/ws_channel_server.h"

#include "base/log.h"
#include "comm/websocket/server/websocket_server_manager.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

WSChannelServer::WSChannelServer(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory,
                                 uint16_t port, const std::string& address)
    : WSChannel(std::move(list), std::move(factory)),
      manager_(std::make_shared<WebsocketServerManager>(port, address)) {}

// Pending accepts hold the channel: it goes only after close().
WSChannelServer::~WSChannelServer() = default;

bool WSChannelServer::initialise(int&) {
    // A server that cannot listen has been logged by the manager; the channel still comes up,
    // as a peer that nobody can reach.
    if (manager_ && manager_->start()) startAccept();
    return true;
}

bool WSChannelServer::run() { return true; }

void WSChannelServer::close() {
    if (!manager_) return;
    manager_->stop();
    manager_->cleanup();
}

void WSChannelServer::stop() {}

std::string WSChannelServer::getName() const { return "WSChannelServer"; }

uint16_t WSChannelServer::port() const { return manager_ ? manager_->port() : 0; }

Endpoint WSChannelServer::recvMessage(const std::shared_ptr<WebsocketServerConnection>& connection) {
    return startReading(connection, {});
}

void WSChannelServer::startAccept() {
    // shared_from_this() comes from the base class and yields a WSChannel pointer, hence the cast.
    boost::shared_ptr<WSChannelServer> self = boost::static_pointer_cast<WSChannelServer>(shared_from_this());
    manager_->asyncAccept([self](const boost::system::error_code& error,
                                 const std::shared_ptr<WebsocketServerConnection>& connection) {
        self->connectionAccepted(error, connection);
    });
}

void WSChannelServer::connectionAccepted(const boost::system::error_code& error,
                                         const std::shared_ptr<WebsocketServerConnection>& connection) {
    // Posting no further accept ends the loop and drops the handler's hold on the channel.
    if (error || !connection) return;
    recvMessage(connection);
    // The period is read at this moment, so changing it does not affect connections already
    // accepted.
    connection->startInactivityMonitor(inactivityPeriodMs_);
    startAccept();
}

}  // namespace telvo
