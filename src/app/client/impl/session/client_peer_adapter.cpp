/*
 * Forwards the session's calls to a ClientPeer and converts the few types that differ between the
 * two sides. The factory at the end builds the peer and wraps it, so a session only handles the
 * adapter.
 */
#include "app/client/impl/session/client_peer_adapter.h"

#include <boost/shared_ptr.hpp>

#include "app/clientpeer/client_peer.h"

namespace telvo {

// The peer must not be null: the forwarding methods use it unchecked.
ClientPeerSessionAdapter::ClientPeerSessionAdapter(std::shared_ptr<ClientPeer> peer) : peer_(std::move(peer)) {}

ClientPeerSessionAdapter::~ClientPeerSessionAdapter() = default;

CertificateRootStore& ClientPeerSessionAdapter::rootStore() { return peer_->rootStore(); }

bool ClientPeerSessionAdapter::setCertificate(const std::shared_ptr<Certificate>& certificate) {
    return peer_->setCertificate(certificate);
}

bool ClientPeerSessionAdapter::initialise(int& reason) { return peer_->initialise(reason); }

bool ClientPeerSessionAdapter::run() { return peer_->run(); }

void ClientPeerSessionAdapter::stop(bool internal) { peer_->stop(internal); }

void ClientPeerSessionAdapter::waitUntilStopped() { peer_->waitUntilStopped(); }

void ClientPeerSessionAdapter::abortConnection(unsigned id) { peer_->abortConnection(id); }

void ClientPeerSessionAdapter::setSharedKey(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                                            const std::array<uint8_t, 16>& key) {
    // Key id and key have the same array type, so the compiler would not notice if they were
    // swapped here.
    LocalConnectionPsk psk;
    psk.keyId = keyId;
    psk.key = key;
    peer_->setSharedKey(deviceHost, psk);
}

void ClientPeerSessionAdapter::setBasestationAuth(const AuthPairs& pairs) { peer_->setBasestationAuth(pairs); }

// Shares ownership, so the peer can outlive this adapter while a connect still holds it.
std::shared_ptr<ClientPeerInterface> ClientPeerSessionAdapter::connectingPeer() { return peer_; }

ClientPeerFactory defaultClientPeerFactory() {
    return [](const std::string& name, const std::shared_ptr<ControllerResolver>& resolver,
              int webServicePort) -> std::shared_ptr<SessionClientPeer> {
        // The client peer keeps its resolver as a boost pointer; this one shares the ownership.
        boost::shared_ptr<ControllerResolver> shared;
        // The deleter does nothing when called, but its captured copy of `resolver` keeps the
        // object alive until the last boost pointer is gone. Deleting in it would free the
        // resolver twice. A null resolver leaves the boost pointer null.
        if (resolver) shared.reset(resolver.get(), [resolver](ControllerResolver*) {});
        return std::make_shared<ClientPeerSessionAdapter>(
            ClientPeer::create(name, nullptr, std::move(shared), webServicePort));
    };
}

}  // namespace telvo
