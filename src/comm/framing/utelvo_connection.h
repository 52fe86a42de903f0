#pragma once

// The client side of the legacy dialogue with old micro devices on the local network: one UDP
// datagram with a 12-byte header (sequence number in bytes 4-7, little-endian) and the request,
// answered by one datagram that echoes the sequence number. Bit 0x40 of the answer's byte 1
// marks an error answer that carries the device's exception.
//
// One dialogue runs at a time; a waiting dialogue sleeps on a condition that the receive
// completion signals. Only datagrams from the device's endpoint are taken as answers.

#include <cstdint>
#include <memory>
#include <string>

#include "util/telvoendpoint.h"

namespace telvo {

class UTelvoConnectionImpl;

class UTelvoConnection {
public:
    enum dialogue_t { DLG_OK = 0, DLG_DEVICE_ERROR = 1, DLG_RECEIVE_FAILURE = 2, DLG_SEND_FAILURE = 3 };

    static constexpr unsigned kDatagramSize = 1500;
    static constexpr unsigned kHeaderSize = 12;
    static constexpr uint8_t kErrorBit = 0x40;

    // A closed connection on the shared io service; `name` leads its log lines.
    explicit UTelvoConnection(const std::string& name);
    // Aborts the connection and waits (at most 1 s) for an outstanding receive to end.
    virtual ~UTelvoConnection();
    UTelvoConnection(const UTelvoConnection&) = delete;
    UTelvoConnection& operator=(const UTelvoConnection&) = delete;

    virtual bool isOpen() const;
    // Aborts; always true.
    virtual bool close();
    // Sends the request of `length` bytes at the start of `buffer` and waits at most `waitMs` for
    // the answer, resending it with the same sequence number every `retransMs` (a value below 1
    // or above `waitMs` means one transmission). The answer's payload replaces the request at the
    // start of the buffer (cut to `capacity`); its length goes to `received`. A dialogue_t.
    virtual int dialogue(char* buffer, int capacity, int length, int& received, int waitMs, int retransMs);

    // Opens an IPv4 socket on a port of the system's choice and starts receiving; the device's
    // endpoint becomes the destination of every request. False (and logged) on failure, also
    // when the connection was opened before.
    bool connectLocal(const UdpEndpoint& device);
    // Closes the socket; the state becomes closed for ever.
    void abort();
    const std::string& name() const;
    // The bound local endpoint; unset before connectLocal.
    UdpEndpoint localEndpoint() const;

private:
    std::shared_ptr<UTelvoConnectionImpl> impl_;
};

typedef std::shared_ptr<UTelvoConnection> UTelvoConnectionPtr;

}  // namespace telvo
