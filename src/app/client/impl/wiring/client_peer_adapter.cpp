/*
 * Lets a session drive a client peer through its narrow interface, and supplies the maker that
 * builds one. The maker creates the peer and wraps it in an adapter, which forwards the session's
 * calls. Adapter and connect side share ownership of the peer, so it lives until both have let go.
 */
#include "app/client/impl/wiring/client_peer_adapter.h"

#include <boost/shared_ptr.hpp>

#include "app/clientpeer/client_peer.h"
#include "base/log.h"
#include "util/address_util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

class ClientPeerSessionAdapter : public SessionClientPeer {
public:
    explicit ClientPeerSessionAdapter(std::shared_ptr<ClientPeer> peer) : peer_(std::move(peer)) {}

    CertificateRootStore& rootStore() override { return peer_->rootStore(); }
    bool setCertificate(const std::shared_ptr<Certificate>& certificate) override {
        return peer_->setCertificate(certificate);
    }
    bool initialise(int& reason) override { return peer_->initialise(reason); }
    bool run() override { return peer_->run(); }
    void stop(bool internal) override { peer_->stop(internal); }
    void waitUntilStopped() override { peer_->waitUntilStopped(); }
    void abortConnection(unsigned id) override { peer_->abortConnection(id); }
    void setSharedKey(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                      const std::array<uint8_t, 16>& key) override {
        // The peer takes identity and key as one value, so the two arrays are packed together
        // first.
        LocalConnectionPsk psk;
        psk.keyId = keyId;
        psk.key = key;
        peer_->setSharedKey(deviceHost, psk);
    }
    void setBasestationAuth(const AuthPairs& pairs) override { peer_->setBasestationAuth(pairs); }
    std::shared_ptr<ClientPeerInterface> connectingPeer() override { return peer_; }

private:
    std::shared_ptr<ClientPeer> peer_;
};

}  // namespace

ClientPeerFactory defaultClientPeerFactory() {
    return [](const std::string& name, const std::shared_ptr<ControllerResolver>& resolver,
              int webServicePort) -> std::shared_ptr<SessionClientPeer> {
        // The peer keeps the resolver in a boost pointer; it shares the session's ownership.
        boost::shared_ptr<ControllerResolver> shared;
        // The deleter frees nothing: its captured copy of the resolver keeps the object alive
        // until the last boost owner goes. An empty resolver stays an empty boost pointer instead
        // of one that owns a null.
        if (resolver) shared = boost::shared_ptr<ControllerResolver>(resolver.get(), [resolver](ControllerResolver*) {});
        std::shared_ptr<ClientPeer> peer = ClientPeer::create(name, nullptr, shared, webServicePort);
        if (!peer) return nullptr;
        return std::make_shared<ClientPeerSessionAdapter>(std::move(peer));
    };
}

}  // namespace telvo
