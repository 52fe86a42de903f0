// Stand-in for the connection layer's record while its own implementation is not part of this
// build: the members the client peer's automata call, with the behaviour the record documents.
// The build uses the real implementation whenever it exists.

#include <boost/asio/ip/udp.hpp>

#include <ostream>

#include "app/common/connection/connection_data.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"

namespace telvo {

// Holds what one connect attempt learns about its peer and which path it ended on. A new record
// starts with an unspecified address and port 0, which directlyConnected() reads as no direct path
// yet. ClientPeerConnectData::connectTo() passes the record itself to the peer, and the
// connectedTo methods store the outcome, setting state_ together with the link it belongs to under
// mutex_. Both createFraming() methods return null, so a caller gets no framing from either class.
ConnectionData::ConnectionData(const std::shared_ptr<CryptoHelper>& crypto)
    : crypto_(crypto), direct_(std::make_unique<UdpEndpoint>(boost::asio::ip::address_v4::any(), 0)) {}
ConnectionData::~ConnectionData() = default;
std::shared_ptr<Framing> ConnectionData::createFraming(const std::string&) { return nullptr; }
void ConnectionData::print(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out << tsi_ << " PROTO=" << int(protocol_) << " FB=" << (fallbacks_.empty() ? 0 : 1) << " CRYPTO=" << (crypto_ ? 1 : 0);
}
std::string ConnectionData::connectResultStr(int result) {
    // The result is the index into this table, so its order is fixed: 2 gives TCP, while 4 or -1
    // is printed as a number.
    static const char* const names[] = {"FAILURE", "UDT", "TCP", "UDP"};
    return result >= 0 && result <= 3 ? names[result] : std::to_string(result);
}
bool ConnectionData::hasNullCrypto() const {
    // Fetched once, so the null test and the call use the same helper. A record without a helper
    // counts as having null crypto.
    auto c = cryptoHelper();
    return !c || c->hasNullCrypto();
}
bool ConnectionData::directlyConnected(UdpEndpoint* endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (direct_->port() == 0 && direct_->address().is_unspecified()) return false;
    if (endpoint != nullptr) *endpoint = *direct_;
    return true;
}
void ConnectionData::setAdditional(const TSI& tsi, uint8_t protocol, const PeerCapability& capability) {
    std::lock_guard<std::mutex> lock(mutex_);
    tsi_ = tsi;
    protocol_ = protocol;
    capability_ = capability;
}
UdpEndpoint ConnectionData::directEndpoint() const { return locked(*direct_); }
void ConnectionData::setDirectEndpoint(const UdpEndpoint& endpoint) { assign(*direct_, endpoint); }

ClientPeerConnectData::ClientPeerConnectData(const std::shared_ptr<CryptoHelper>& crypto,
                                             const std::shared_ptr<ConnectionHandle>& handle)
    : ConnectionData(crypto), handle_(handle) {}
ClientPeerConnectData::~ClientPeerConnectData() = default;
ConnectionData::connect_t ClientPeerConnectData::connectTo(const std::shared_ptr<ClientPeerInterface>& peer,
                                                           const std::string& deviceId, int p2pEncryption) {
    // Stored first, because the peer receives only the record and not this argument.
    // shared_from_this() needs a record already owned by a shared_ptr.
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
    // A null transceiver selects U_REMOTE and leaves transceiver_ as it was.
    if (transceiver) {
        transceiver_ = transceiver;
        state_ = U_DIRECT;
    } else {
        state_ = U_REMOTE;
    }
}
std::shared_ptr<Framing> ClientPeerConnectData::createFraming(const std::string&) { return nullptr; }
void ClientPeerConnectData::print(std::ostream& out) const {
    // The base method locks mutex_ itself. Holding that non-recursive lock here as well would
    // deadlock.
    ConnectionData::print(out);
    out << ",state:" << int(state()) << ",reason:" << eventCode();
}

}  // namespace telvo
