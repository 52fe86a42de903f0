#pragma once

// What a session needs of its client peer, the event core that makes and carries the user's
// device connections. The client peer itself lives with the connection machinery; it reaches
// the session through the factory registered here, so that sessions neither link nor include
// that machinery.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class Application;

namespace telvo {

class Certificate;
class CertificateRootStore;
class ClientPeerInterface;
class ControllerResolver;

class SessionClientPeer {
public:
    typedef std::map<std::string, std::string> AuthPairs;

    virtual ~SessionClientPeer() = default;

    // The trusted roots; the session fills them before it sets the certificate.
    virtual CertificateRootStore& rootStore() = 0;
    // False when the peer refuses the user's certificate (no matching key, does not verify).
    virtual bool setCertificate(const std::shared_ptr<Certificate>& certificate) = 0;
    // The event core's start: initialise (false with the reason's event code), then run.
    virtual bool initialise(int& reason) = 0;
    virtual bool run() = 0;
    virtual void stop(bool internal) = 0;
    virtual void waitUntilStopped() = 0;

    // Asks the pending connect with that id to stop. May throw.
    virtual void abortConnection(unsigned id) = 0;
    // The pre-shared key of local connects to one device: exactly 16 bytes of key id and key.
    virtual void setSharedKey(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                              const std::array<uint8_t, 16>& key) = 0;
    // Replaces, as a whole, the pairs sent to the basestation with every connect request.
    virtual void setBasestationAuth(const AuthPairs& pairs) = 0;
    // The side that runs connects to devices, for the connection factory; empty for a peer
    // that makes none.
    virtual std::shared_ptr<ClientPeerInterface> connectingPeer() { return nullptr; }
};

// Makes a client peer: its name, the controller resolver (may be empty: DNS) and the port of
// its diagnostics web service (0: the configured one, none when that is 0 too). An empty result
// fails the login.
typedef std::function<std::shared_ptr<SessionClientPeer>(const std::string& name,
                                                         const std::shared_ptr<ControllerResolver>& resolver,
                                                         int webServicePort)>
    ClientPeerFactory;

// Process-wide, for tests and embedding code; without one, logins make the library's own
// client peer (defaultClientPeerFactory).
void setClientPeerFactory(ClientPeerFactory factory);
ClientPeerFactory clientPeerFactory();

}  // namespace telvo
