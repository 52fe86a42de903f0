#pragma once

// A relayed path to a device through a gateway of the basestation, over TCP or WebSocket. The
// fallback transceiver of the framing connects every fallback connection of an attempt, keeps
// the first that succeeds and stops the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "util/telvoendpoint.h"
#include "util/tsi.h"

namespace telvo {

// Traffic counters of one connection: packets and bytes read, packets and bytes written.
struct FallbackConnectionStats {
    uint32_t packetsRead = 0;
    uint32_t bytesRead = 0;
    uint32_t packetsWritten = 0;
    uint32_t bytesWritten = 0;
};

// The bytes of one whole packet.
struct PacketBytes {
    const uint8_t* data;
    uint32_t length;
};

class FallbackConnection {
public:
    typedef std::function<void(const boost::system::error_code&)> Handler;
    typedef std::function<void(const boost::system::error_code&, uint32_t)> RecvHandler;
    // How many of the packets went out (all of them without an error).
    typedef std::function<void(const boost::system::error_code&, std::size_t sent)> BatchHandler;

    FallbackConnection() = default;
    FallbackConnection(const FallbackConnection&) = delete;
    FallbackConnection& operator=(const FallbackConnection&) = delete;
    virtual ~FallbackConnection() = default;

    // Connects to the gateway and runs the gateway handshake; the handler runs once.
    virtual void asyncConnect(Handler handler) = 0;
    // One whole packet; the caller keeps the bytes alive until the handler has run.
    virtual void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) = 0;
    // Whole packets, back to back in their order; the caller keeps the bytes alive until the
    // handler has run, once, after the last or at the first failure. Here one send after the
    // other; a connection over a byte stream writes them all at once.
    virtual void asyncSendPackets(std::vector<PacketBytes> packets, BatchHandler handler) {
        sendFrom(std::make_shared<const std::vector<PacketBytes>>(std::move(packets)), 0, std::move(handler));
    }
    // As asyncSendPackets, but what the connection can write at once goes out inside the call: true
    // when every packet went out (the handler is then dropped, never run), false when the handler
    // runs as for asyncSendPackets. Here always the latter.
    virtual bool sendPackets(std::vector<PacketBytes> packets, BatchHandler handler) {
        asyncSendPackets(std::move(packets), std::move(handler));
        return false;
    }
    // One whole packet into the buffer; the handler gets its length.
    virtual void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler) = 0;
    virtual bool stop() = 0;
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    virtual bool isReliable() const = 0;
    virtual bool isMicroTcpFallback() const = 0;
    virtual bool requiresKeepAlive() const = 0;
    virtual TSI tsi() const = 0;
    virtual std::string name() const = 0;
    virtual Endpoint endpoint() const = 0;
    virtual Endpoint local() const = 0;
    virtual std::string stateString() const = 0;
    virtual FallbackConnectionStats getConnectionStats() const = 0;

private:
    // The owner keeps the connection while its send is under way.
    void sendFrom(std::shared_ptr<const std::vector<PacketBytes>> packets, std::size_t next, BatchHandler handler) {
        if (next == packets->size()) {
            handler(boost::system::error_code(), next);
            return;
        }
        const PacketBytes p = (*packets)[next];
        asyncSendPacket(p.data, p.length, [this, packets, next, handler](const boost::system::error_code& ec) {
            if (ec) {
                handler(ec, next);
            } else {
                sendFrom(packets, next + 1, handler);
            }
        });
    }
};

typedef boost::shared_ptr<FallbackConnection> FallbackConnectionPtr;

}  // namespace telvo
