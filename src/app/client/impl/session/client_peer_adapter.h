#pragma once

// The library's own client peer behind the session's view of it.

#include <memory>

#include "app/client/impl/session/session_client_peer.h"

namespace telvo {

class ClientPeer;

class ClientPeerSessionAdapter : public SessionClientPeer {
public:
    explicit ClientPeerSessionAdapter(std::shared_ptr<ClientPeer> peer);
    ~ClientPeerSessionAdapter() override;

    CertificateRootStore& rootStore() override;
    bool setCertificate(const std::shared_ptr<Certificate>& certificate) override;
    bool initialise(int& reason) override;
    bool run() override;
    void stop(bool internal) override;
    void waitUntilStopped() override;
    void abortConnection(unsigned id) override;
    void setSharedKey(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                      const std::array<uint8_t, 16>& key) override;
    void setBasestationAuth(const AuthPairs& pairs) override;
    std::shared_ptr<ClientPeerInterface> connectingPeer() override;

    const std::shared_ptr<ClientPeer>& clientPeer() const { return peer_; }

private:
    std::shared_ptr<ClientPeer> peer_;
};

// Makes ClientPeers: what a login uses unless another factory was registered.
ClientPeerFactory defaultClientPeerFactory();

}  // namespace telvo
