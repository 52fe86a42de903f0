/*
 * Carries what a connect gathers from the threads that write it to the framing built from it.
 * While the connect runs, setters fill the record; afterwards createFraming() picks a factory call
 * by the recorded state and uses up the transceiver or legacy connection. After construction,
 * field access goes through one non-recursive mutex held for short copies or assignments, so code
 * holding it must not call a locking accessor. Factory calls, stream output and the blocking
 * connect run with the mutex free.
 */
#include "app/common/connection/connection_data.h"

#include <ostream>

#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "comm/framing/framing_factory.h"
#include "comm/handshake/cryptohelper.h"

// The client record logs under FRAMING; the base record writes no lines of its own.
TELVO_LOG_MODULE(FRAMING);

namespace telvo {

ConnectionData::ConnectionData(const std::shared_ptr<CryptoHelper>& crypto)
    : crypto_(crypto), direct_(std::make_unique<UdpEndpoint>(boost::asio::ip::address_v4::any(), 0)) {}

ConnectionData::~ConnectionData() = default;

std::shared_ptr<Framing> ConnectionData::createFraming(const std::string& name) {
    return FramingFactory::createServerFraming(framingInputs(), name);
}

// Takes the mutex once for all inputs, so the snapshot cannot mix an old TSI with a new capability
// set from a concurrent setAdditional().
FramingInputs ConnectionData::framingInputs() const {
    FramingInputs inputs;
    std::lock_guard<std::mutex> lock(mutex_);
    inputs.crypto = crypto_;
    inputs.tsi = tsi_;
    bool tags = false;
    // Asks capability_ directly because peerSupportsTags() would lock the mutex already held here
    // and deadlock. An unknown capability counts as no tags.
    inputs.peerSupportsTags = capability_.getCapability(PeerCapability::TAG, tags) && tags;
    inputs.fallbacks = fallbacks_;
    inputs.statistics = statistics_;
    return inputs;
}

std::string ConnectionData::connectResultStr(int result) {
    switch (result) {
        case FAILURE:
            return "FAILURE";
        case UDT:
            return "UDT";
        case TCP:
            return "TCP";
        case UDP:
            return "UDP";
        default:
            return std::to_string(result);
    }
}

bool ConnectionData::hasNullCrypto() const {
    const std::shared_ptr<CryptoHelper> crypto = cryptoHelper();
    return !crypto || crypto->hasNullCrypto();
}

bool ConnectionData::directlyConnected(UdpEndpoint* endpoint) const {
    const UdpEndpoint direct = directEndpoint();
    const bool unset = direct.address().is_v4() && direct.address().to_v4().to_uint() == 0 && direct.port() == 0;
    if (unset) return false;
    if (endpoint != nullptr) *endpoint = direct;
    return true;
}

void ConnectionData::setAdditional(const TSI& tsi, uint8_t protocol, const PeerCapability& capability) {
    std::lock_guard<std::mutex> lock(mutex_);
    tsi_ = tsi;
    protocol_ = protocol;
    capability_ = capability;
}

UdpEndpoint ConnectionData::directEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *direct_;
}

void ConnectionData::setDirectEndpoint(const UdpEndpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    *direct_ = endpoint;
}

void ConnectionData::print(std::ostream& out) const {
    const std::shared_ptr<CryptoHelper> crypto = cryptoHelper();
    // The cast makes protocol 3 print as a digit, where a uint8_t would go out as a raw character.
    // Without a helper NULLCRYPTO is 0 here although hasNullCrypto() answers true, so read it
    // together with CRYPTO.
    out << tsi() << " PROTO=" << unsigned(protocol()) << " FB=" << (fallbackConnections().empty() ? 0 : 1)
        << " DIRECT=" << (directlyConnected() ? 1 : 0) << " CRYPTO=" << (crypto ? 1 : 0)
        << " NULLCRYPTO=" << (crypto && crypto->hasNullCrypto() ? 1 : 0);
}

std::ostream& operator<<(std::ostream& out, const ConnectionData& data) {
    data.print(out);
    return out;
}

ClientPeerConnectData::ClientPeerConnectData(const std::shared_ptr<CryptoHelper>& crypto,
                                             const std::shared_ptr<ConnectionHandle>& handle)
    : ConnectionData(crypto), handle_(handle) {}

ClientPeerConnectData::~ClientPeerConnectData() = default;

ConnectionData::connect_t ClientPeerConnectData::connectTo(const std::shared_ptr<ClientPeerInterface>& peer,
                                                           const std::string& deviceId, int p2pEncryption) {
    // Stored first because the peer gets only the device id and this record. shared_from_this()
    // throws std::bad_weak_ptr when no shared pointer owns the record.
    setRequestedEncryption(p2pEncryption);
    return peer->connectTo(deviceId, shared_from_this());
}

void ClientPeerConnectData::connectedToLegacyDevice(const std::shared_ptr<UTelvoConnection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    legacy_ = connection;
    state_ = U_LOCAL;
}

void ClientPeerConnectData::connectedToUDevice(const std::shared_ptr<Transceiver>& transceiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transceiver) {
        transceiver_ = transceiver;
        state_ = U_DIRECT;
    } else {
        state_ = U_REMOTE;
    }
}

std::shared_ptr<Framing> ClientPeerConnectData::createFraming(const std::string& name) {
    std::shared_ptr<Transceiver> transceiver;
    std::shared_ptr<UTelvoConnection> legacy;
    state_t state;
    {
        // Swaps the one-use objects out under the lock, so two callers cannot build framings on
        // the same transceiver. The scope ends before framingInputs(), which locks the same mutex.
        // A second call in U_DIRECT finds no transceiver and passes the check below only through
        // the fallback.
        std::lock_guard<std::mutex> lock(mutex_);
        transceiver.swap(transceiver_);
        state = state_;
        if (state == U_LOCAL) legacy.swap(legacy_);
    }
    const FramingInputs inputs = framingInputs();
    switch (state) {
        case U_NONE:
            return FramingFactory::createClientFraming(inputs, name);
        case U_LOCAL:
            if (!legacy) {
                TLOG_ERROR << "createFraming " << inputs.tsi
                           << ": Cannot create framing in state U_LOCAL: No micro connection registered.";
                return nullptr;
            }
            return FramingFactory::createLocalMicroFraming(legacy, inputs.tsi, name);
        case U_REMOTE:
        case U_DIRECT:
            // Without a transceiver of its own the framing has only the fallback to send over,
            // which it gets only for a device with tags: none at all is no connection.
            if (!transceiver && !(inputs.peerSupportsTags && !inputs.fallbacks.empty())) {
                TLOG_ERROR << "createFraming " << inputs.tsi << ": Cannot create framing in state "
                           << (state == U_REMOTE ? "U_REMOTE" : "U_DIRECT")
                           << ": no transceiver and no fallback the device can use.";
                return nullptr;
            }
            return FramingFactory::createMicroFraming(inputs, name, transceiver);
        default:
            TLOG_ERROR << "createFraming " << inputs.tsi << ": Unknown state: " << int(state);
            return nullptr;
    }
}

void ClientPeerConnectData::print(std::ostream& out) const {
    ConnectionData::print(out);
    state_t state;
    bool hasLegacy;
    int code;
    std::string label;
    MicroInfo info;
    {
        // Copies under one lock and prints after it, so a slow stream holds up no connect thread.
        // ConnectionData::print() has to run before this lock, as its getters take the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        state = state_;
        hasLegacy = legacy_ != nullptr;
        code = eventCode_;
        label = label_;
        info = deviceInfo_;
    }
    switch (state) {
        case U_NONE:
            out << ",U_NONE";
            break;
        case U_LOCAL:
            out << ",U_LOCAL";
            break;
        case U_REMOTE:
            out << ",U_REMOTE";
            break;
        case U_DIRECT:
            out << " U_DIRECT";
            break;
        default:
            out << ",U_??";
    }
    out << ",uCon:" << (hasLegacy ? '1' : '0') << ",reason:" << code << ",'" << label << "'";
    info.print(out);
}

}  // namespace telvo
