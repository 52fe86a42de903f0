#pragma once

// A relayed packet connection to a gateway over TCP: connect, one gateway handshake packet out
// and its answer in, then the connection's packets pass through unchanged.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/fallback/fb_connection.h"
#include "comm/fallback/fb_connection_context.h"
#include "util/object_tracker.h"

namespace telvo {

class FallbackConnectionManager;
class PacketConnectionTCP;
class TelvoIoService;

class FallbackConnectionTCP : public FallbackConnection,
                              public boost::enable_shared_from_this<FallbackConnectionTCP> {
public:
    enum State { FB_INIT = 0, FB_CONNECTING = 1, FB_HANDSHAKE = 2, FB_DATA = 3, FB_CLOSED = 4 };

    static boost::shared_ptr<FallbackConnectionTCP> create(const std::shared_ptr<TelvoIoService>& io,
                                                           const FallbackConnectionContextPtr& context,
                                                           const boost::shared_ptr<FallbackConnectionManager>& manager);
    static void deleter(FallbackConnectionTCP* connection);

    void asyncConnect(Handler handler) override;
    void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) override;
    // One gather write.
    void asyncSendPackets(std::vector<PacketBytes> packets, BatchHandler handler) override;
    // One gather write, inside the call as far as the socket takes it.
    bool sendPackets(std::vector<PacketBytes> packets, BatchHandler handler) override;
    void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) override;
    bool stop() override;
    bool close() override;
    bool isOpen() const override { return state_ == FB_DATA; }
    bool isClosed() const override { return state_ == FB_CLOSED; }
    bool isReliable() const override;
    bool isMicroTcpFallback() const override;
    bool requiresKeepAlive() const override;
    TSI tsi() const override;
    std::string name() const override { return name_; }
    Endpoint endpoint() const override;
    Endpoint local() const override { return Endpoint(); }
    std::string stateString() const override;
    FallbackConnectionStats getConnectionStats() const override;

private:
    FallbackConnectionTCP(const std::shared_ptr<TelvoIoService>& io, const FallbackConnectionContextPtr& context,
                          const boost::shared_ptr<FallbackConnectionManager>& manager);
    ~FallbackConnectionTCP() override;
    void selfDestruct();
    // `atOnce`: written inside the call as far as the socket takes it (sendPackets).
    bool startSending(std::vector<PacketBytes> packets, BatchHandler handler, bool atOnce);

    // Moves to the state unless the connection is already closed: nothing leaves FB_CLOSED.
    bool enter(State next);
    void stopOnError();
    void handleConnect(const boost::system::error_code& ec, const Handler& handler);
    void handleWriteHandshake(const std::shared_ptr<std::vector<uint8_t>>& bytes, const boost::system::error_code& ec,
                              const Handler& handler);
    void handleReadHandshake(const boost::system::error_code& ec, uint32_t count,
                             const std::shared_ptr<std::vector<uint8_t>>& buffer, const Handler& handler);
    void packetSent(const boost::system::error_code& ec, const Handler& handler);

    boost::shared_ptr<FallbackConnectionManager> manager_;
    std::shared_ptr<TelvoIoService> io_;
    ObjectTracker tracker_;
    std::shared_ptr<PacketConnectionTCP> connection_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::mutex mutex_;
    bool sending_ = false;
    const std::string name_;
    FallbackConnectionContextPtr context_;
    std::atomic<int> state_{FB_INIT};
};

}  // namespace telvo
