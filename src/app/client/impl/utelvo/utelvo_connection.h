#pragma once

// The request/response channel to one device: a device request goes out, one reply (or a device
// application exception, or an error) comes back. Every device query of a session runs through a
// wrapper kept in the session's connection cache (utelvo_connection_manager.h).
//
// The wrapper reaches the device through two narrow views that the connection layer provides:
// UTelvoLink (the connection: open state, close, the device's announced texts) and UTelvoFraming
// (the packet pipe under it: readiness, kind, and its request/response dialogue).

#include <iosfwd>
#include <memory>
#include <string>

#include "comm/framing/framing.h"

namespace telvo {

// Kinds of a framing's transceiver, as the framing reports them.
namespace framing_kind {
constexpr int RELAY_TCP = 1;
constexpr int LOCAL_MICRO = 2;
constexpr int RELAY_OTHER = 3;
constexpr int P2P_UDP = 4;
constexpr int LOCAL_UDP = 5;
constexpr int RELAY_DEVICE_FALLBACK = 6;
constexpr int NONE = 7;
}  // namespace framing_kind

// The packet pipe of one connection as device requests use it.
class UTelvoFraming {
public:
    virtual ~UTelvoFraming() = default;
    // True once the framing has settled on a single transceiver.
    virtual bool isUnique() = 0;
    // One of framing_kind.
    virtual int framingType() = 0;
    // One exchange (a Framing::result_t). The request is the first requestLength bytes of the
    // buffer; the reply overwrites it from the start, at most bufferSize bytes. responseLength is
    // the reply length for OK and NOTIFICATION, 0 otherwise. Exchanges on one framing run one
    // after the other.
    virtual int sendRecv(unsigned char* buffer, unsigned bufferSize, unsigned requestLength, unsigned& responseLength,
                         int completeTimeoutMs, int retransmitIntervalMs) = 0;
};

// A connection to a device as device requests use it.
class UTelvoLink {
public:
    virtual ~UTelvoLink() = default;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    // Device requests serve micro devices only.
    virtual bool isOtherPeerMicroDevice() = 0;
    virtual std::string customUrl() = 0;
    virtual void setCustomUrl(const std::string& url) = 0;
    virtual std::string microVersion() = 0;
    virtual void setMicroVersion(const std::string& version) = 0;
    // The connection's current framing; empty when it has none. Asked anew for every use, since
    // a connection may move to another framing.
    virtual std::shared_ptr<UTelvoFraming> framing() = 0;
};

enum class ConnectionType : int {
    P2P = 0,
    TCP = 1,
    HTTP = 2,
    LocalLegacy = 3,
    LocalConnection = 4,
    Framing = 5,
    Unknown = 6,
};

// "P2P", "TCP", "HTTP", "LocalLegacy", "LocalConnection", "Framing", "Unknown"; nothing for other values.
std::ostream& operator<<(std::ostream& out, ConnectionType type);

class UTelvoConnectionWrapperInterface {
public:
    virtual ~UTelvoConnectionWrapperInterface() = default;

    // One exchange. True only when the device answered normally. On false, status holds an event
    // code when the exchange ran (DATA_TRANSMISSION_PROBLEM, QUERY_SEND_FAILURE,
    // QUERY_RESPONSE_RECV_FAILURE, UTELVO_APPLICATION_EXCEPTION with exceptionCode) and is left
    // as it was when no exchange could start (no framing, framing not settled in time).
    virtual bool sendAndReceive(char* buffer, unsigned bufferSize, unsigned requestLength, unsigned& responseLength,
                                unsigned completeTimeoutMs, unsigned retransmitIntervalMs, int& status,
                                int& exceptionCode) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    virtual std::string customUrl() = 0;
    virtual void setCustomUrl(const std::string& url) = 0;
    virtual std::string microVersion() = 0;
    virtual void setMicroVersion(const std::string& version) = 0;
    virtual ConnectionType connectionType() = 0;
    virtual std::shared_ptr<UTelvoLink> getConnection() = 0;

    // Maps a framing result to the return value, status and exceptionCode of sendAndReceive.
    static bool handleSendAndReceiveResult(int result, const char* buffer, unsigned& responseLength, int& status,
                                           int& exceptionCode);
};

// The wrapper over a connection made by the connection layer.
class UTelvoGspConnection : public UTelvoConnectionWrapperInterface {
public:
    // How long a request waits for the connection's framing to settle on one transceiver.
    static constexpr unsigned kFramingReadyWaitMs = 12500;

    // The connection may be empty; every operation then fails or answers empty.
    explicit UTelvoGspConnection(std::shared_ptr<UTelvoLink> connection, unsigned framingReadyWaitMs = kFramingReadyWaitMs);
    // Closes the connection when it is still open and nobody else holds it: a connection shared
    // with another wrapper, a tunnel or a request is theirs to close.
    ~UTelvoGspConnection() override;
    UTelvoGspConnection(const UTelvoGspConnection&) = delete;
    UTelvoGspConnection& operator=(const UTelvoGspConnection&) = delete;

    bool sendAndReceive(char* buffer, unsigned bufferSize, unsigned requestLength, unsigned& responseLength,
                        unsigned completeTimeoutMs, unsigned retransmitIntervalMs, int& status,
                        int& exceptionCode) override;
    void close() override;
    bool isOpen() override;
    std::string customUrl() override;
    void setCustomUrl(const std::string& url) override;
    std::string microVersion() override;
    void setMicroVersion(const std::string& version) override;
    ConnectionType connectionType() override;
    std::shared_ptr<UTelvoLink> getConnection() override { return connection_; }

private:
    std::shared_ptr<UTelvoLink> connection_;
    unsigned framingReadyWaitMs_;
};

}  // namespace telvo
