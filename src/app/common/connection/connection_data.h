#pragma once

// What a connect to a device produced: the keys, the session identifier, what the device can
// do, the relay connections that were opened and perhaps a direct UDP path or a legacy local
// connection; and the client-side record that also knows which kind of path was found and
// turns itself into the matching framing once the connect is over.
//
// Ownership: the connection factory makes one ClientPeerConnectData per connect and hands it
// on as a shared pointer. The client peer, its root automata and the connect automata keep
// that shared pointer for as long as they may write into it; a connect that runs on after its
// caller stopped waiting writes into a record that is still alive. Every field is guarded by
// the record's own mutex, so a late write and the caller's reading do not race.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "base/event.h"
#include "comm/packet/peercapability.h"
#include "util/telvoendpoint.h"
#include "util/tsi.h"

namespace telvo {

class CryptoHelper;
class FallbackConnection;
class Framing;
struct FramingInputs;
class StatisticsMessageClient;
class Transceiver;
class UTelvoConnection;

class ConnectionData {
public:
    // The result of a connect.
    enum connect_t { FAILURE = 0, UDT = 1, TCP = 2, UDP = 3 };
    typedef std::set<boost::shared_ptr<FallbackConnection>> FallbackSet;

    explicit ConnectionData(const std::shared_ptr<CryptoHelper>& crypto);
    ConnectionData(const ConnectionData&) = delete;
    ConnectionData& operator=(const ConnectionData&) = delete;
    virtual ~ConnectionData();

    // The server-role framing over the fallback connections; empty when none could be made.
    virtual std::shared_ptr<Framing> createFraming(const std::string& name);
    // "<tsi> PROTO=<p> FB=<0|1> DIRECT=<0|1> CRYPTO=<0|1> NULLCRYPTO=<0|1>"
    virtual void print(std::ostream& out) const;

    // "FAILURE", "UDT", "TCP", "UDP"; any other value as its decimal number.
    static std::string connectResultStr(int result);

    // True without a crypto helper, otherwise the helper's own answer.
    bool hasNullCrypto() const;
    // False while the direct endpoint is unset (IPv4 0.0.0.0 port 0); else true, with the
    // endpoint copied to `endpoint` when given.
    bool directlyConnected(UdpEndpoint* endpoint = nullptr) const;
    // Called when a remote connect ends: TSI, protocol flag and the device's capability set.
    void setAdditional(const TSI& tsi, uint8_t protocol, const PeerCapability& capability);

    // Accessors; each takes the record's mutex. Getters return copies.
    FallbackSet fallbackConnections() const { return locked(fallbacks_); }
    void addFallbackConnection(const boost::shared_ptr<FallbackConnection>& connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        fallbacks_.insert(connection);
    }
    void setFallbackConnections(const FallbackSet& connections) { assign(fallbacks_, connections); }
    std::shared_ptr<CryptoHelper> cryptoHelper() const { return locked(crypto_); }
    void setCryptoHelper(const std::shared_ptr<CryptoHelper>& crypto) { assign(crypto_, crypto); }
    TSI tsi() const { return locked(tsi_); }
    void setTsi(const TSI& tsi) { assign(tsi_, tsi); }
    uint8_t protocol() const { return locked(protocol_); }
    PeerCapability peerCapability() const { return locked(capability_); }
    // True only when the device's capability bit 5 (tags) is known and set.
    bool peerSupportsTags() const {
        std::lock_guard<std::mutex> lock(mutex_);
        bool tags = false;
        return capability_.getCapability(PeerCapability::TAG, tags) && tags;
    }
    // Callers include <boost/asio/ip/udp.hpp>.
    UdpEndpoint directEndpoint() const;
    void setDirectEndpoint(const UdpEndpoint& endpoint);
    std::shared_ptr<StatisticsMessageClient> statistics() const { return locked(statistics_); }
    void setStatistics(const std::shared_ptr<StatisticsMessageClient>& statistics) { assign(statistics_, statistics); }

protected:
    // What the framing factory takes of this record, read in one go.
    FramingInputs framingInputs() const;

    template <typename T>
    T locked(const T& field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return field;
    }
    template <typename T>
    void assign(T& field, const T& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        field = value;
    }

    // Guards every field of this class and of subclasses.
    mutable std::mutex mutex_;

private:
    FallbackSet fallbacks_;
    std::shared_ptr<CryptoHelper> crypto_;
    TSI tsi_;
    uint8_t protocol_ = 0;
    PeerCapability capability_;
    std::unique_ptr<UdpEndpoint> direct_;  // never empty
    std::shared_ptr<StatisticsMessageClient> statistics_;
};

std::ostream& operator<<(std::ostream& out, const ConnectionData& data);

// The shared number through which a pending connection request names its connect. 0 means that
// the client peer has not yet taken an id for the connect. The request marks an abort here
// before it reads the id, and the client peer publishes the id before it reads the mark, so an
// abort that comes before the id is known is seen by one side or the other, never by neither.
class ConnectionHandle {
public:
    // The client peer's side: records the connect id. False when an abort was requested: the
    // caller must then end the connect at once with user abort (7003) instead of running it.
    bool publish(uint32_t id) {
        id_.store(id);
        return !abortRequested_.load();
    }
    // 0 while not yet published.
    uint32_t id() const { return id_.load(); }

    // The requester's side.
    void requestAbort() { abortRequested_.store(true); }
    bool abortRequested() const { return abortRequested_.load(); }

private:
    std::atomic<uint32_t> id_{0};
    std::atomic<bool> abortRequested_{false};
};

class ClientPeerConnectData;

// The connect side of a client peer, as the connection layer sees it. The client peer
// implements it.
class ClientPeerInterface {
public:
    virtual ~ClientPeerInterface() = default;
    // Runs one connect and blocks the calling thread for at most 30 s (steady clock). The peer
    // keeps `data` for as long as its automata may write into it, publishes the connect id
    // through `data->connectionHandle()` before it starts the connect, and ends the connect
    // with FAILURE and event code 7003 when `publish` reports an abort.
    virtual ConnectionData::connect_t connectTo(const std::string& deviceId,
                                                const std::shared_ptr<ClientPeerConnectData>& data) = 0;
    // Asks the running connect with that id to stop; returns at once. May throw.
    virtual void abortConnection(unsigned id) = 0;
};

class ClientPeerConnectData : public ConnectionData, public std::enable_shared_from_this<ClientPeerConnectData> {
public:
    // Which kind of device path the connect registered.
    enum state_t { U_NONE = 0, U_LOCAL = 1, U_REMOTE = 2, U_DIRECT = 3 };

    // Empty crypto helper, empty label, no transceiver, U_NONE, event code -1, empty device
    // info, no legacy connection. `handle` may be empty.
    ClientPeerConnectData(const std::shared_ptr<CryptoHelper>& crypto, const std::shared_ptr<ConnectionHandle>& handle);
    ~ClientPeerConnectData() override;

    // Stores the requested peer-to-peer encryption mode and runs the connect through the peer.
    // The record must be owned by a shared pointer.
    connect_t connectTo(const std::shared_ptr<ClientPeerInterface>& peer, const std::string& deviceId,
                        int p2pEncryption);
    // A legacy local connection was made: U_LOCAL.
    void connectedToLegacyDevice(const std::shared_ptr<UTelvoConnection>& connection);
    // A micro device was reached: with a transceiver U_DIRECT, without one U_REMOTE (a stored
    // transceiver stays).
    void connectedToUDevice(const std::shared_ptr<Transceiver>& transceiver);

    // The framing for the registered path; empty (with an error line) when none can be made.
    // Takes the transceiver (and in U_LOCAL the legacy connection) out of the record.
    std::shared_ptr<Framing> createFraming(const std::string& name) override;
    // ConnectionData::print, the state, ",uCon:<0|1>", ",reason:<code>", ",'<label>'", device info.
    void print(std::ostream& out) const override;

    state_t state() const { return locked(state_); }
    std::shared_ptr<ConnectionHandle> connectionHandle() const { return locked(handle_); }
    // -1 until the connect automata set one; 0 on success, else a failure code.
    int eventCode() const { return locked(eventCode_); }
    void setEventCode(int code) { assign(eventCode_, code); }
    std::string label() const { return locked(label_); }
    void setLabel(const std::string& label) { assign(label_, label); }
    MicroInfo deviceInfo() const { return locked(deviceInfo_); }
    void setDeviceInfo(const MicroInfo& info) { assign(deviceInfo_, info); }
    std::shared_ptr<Transceiver> transceiver() const { return locked(transceiver_); }
    std::shared_ptr<UTelvoConnection> legacyConnection() const { return locked(legacy_); }
    int requestedEncryption() const { return locked(requestedEncryption_); }
    void setRequestedEncryption(int p2pEncryption) { assign(requestedEncryption_, p2pEncryption); }

private:
    std::string label_;
    std::shared_ptr<Transceiver> transceiver_;
    state_t state_ = U_NONE;
    std::shared_ptr<ConnectionHandle> handle_;
    int eventCode_ = -1;
    MicroInfo deviceInfo_;
    std::shared_ptr<UTelvoConnection> legacy_;
    int requestedEncryption_ = 0;
};

}  // namespace telvo
