#pragma once

// The byte stream operations that sessions and tunnels use on a stream. Objects are always owned
// through the shared pointer their factory makes, whose deleter destroys the concrete object.

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace telvo {

class StreamingInterface {
public:
    typedef boost::function<void(const boost::system::error_code&, unsigned)> IoHandler;
    typedef boost::function<void(const boost::system::error_code&)> CloseHandler;

    // The synchronous calls answer a Framing::result_t: OK, NONE_AVAIL (nothing to read yet),
    // CLOSED or ERR.
    virtual int send(const void* data, std::size_t size, std::size_t& sent) = 0;
    virtual int recv(void* buffer, std::size_t size, std::size_t& received) = 0;
    // At most one of each kind is pending: a new one replaces the pending one, whose handler is
    // dropped uncalled. Buffers stay valid until the handler runs.
    virtual void asyncReadSome(void* buffer, std::size_t size, IoHandler handler) = 0;
    virtual void asyncWriteSome(const void* data, std::size_t size, IoHandler handler) = 0;
    virtual void asyncWriteAll(const void* data, std::size_t size, IoHandler handler) = 0;
    virtual void asyncClose(CloseHandler handler) = 0;
    virtual bool available() { return true; }
    virtual bool close() = 0;
    virtual bool forceClose() = 0;
    virtual bool closeWrite() = 0;
    virtual bool isOpen() = 0;
    virtual bool isClosed() = 0;
    virtual bool isWriteable() = 0;
    // True once the peer has acknowledged our end of the stream (or the stream is closed): what
    // is left of an orderly close is the engine's.
    virtual bool endAcknowledged() { return isClosed(); }
    // Ends the stream's timer so that the object can go once its holders let go. Every owner
    // calls it when it gives the stream up.
    virtual void release() = 0;
    virtual uint16_t getTag() = 0;

protected:
    ~StreamingInterface() = default;
};

}  // namespace telvo
