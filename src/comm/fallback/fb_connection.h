#pragma once

// A relayed path to a device through a gateway of the basestation, over TCP or WebSocket. The
// fallback transceiver of the framing connects every fallback connection of an attempt, keeps
// the first that succeeds and stops the others.

#include <cstdint>
#include <functional>
#include <string>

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

class FallbackConnection {
public:
    typedef std::function<void(const boost::system::error_code&)> Handler;
    typedef std::function<void(const boost::system::error_code&, uint32_t)> RecvHandler;

    FallbackConnection() = default;
    FallbackConnection(const FallbackConnection&) = delete;
    FallbackConnection& operator=(const FallbackConnection&) = delete;
    virtual ~FallbackConnection() = default;

    // Connects to the gateway and runs the gateway handshake; the handler runs once.
    virtual void asyncConnect(Handler handler) = 0;
    // One whole packet; the caller keeps the bytes alive until the handler has run.
    virtual void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler) = 0;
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
};

typedef boost::shared_ptr<FallbackConnection> FallbackConnectionPtr;

}  // namespace telvo
