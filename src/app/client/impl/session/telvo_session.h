#pragma once

// One user session: while logged in it owns the user's running client peer; it keeps the
// per-session managers of later subsystems and a random key that pages and device requests
// must present. Always owned by a shared pointer (create()).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/client/impl/session/session_interface.h"
#include "app/common/connection/connection_factory.h"
#include "app/client/impl/session/session_key.h"

namespace telvo {

class CertificateStore;
class Certificate;

// Also the session the connection factory connects through: isLoggedIn and
// abortPendingConnection serve both interfaces.
class TelvoSession : public SessionInterface,
                     public ConnectingSession,
                     public std::enable_shared_from_this<TelvoSession> {
public:
    static std::shared_ptr<TelvoSession> create();
    ~TelvoSession() override;
    TelvoSession(const TelvoSession&) = delete;
    TelvoSession& operator=(const TelvoSession&) = delete;

    bool login(std::string email, std::string password, int& errorCode, bool force,
               std::shared_ptr<ControllerResolver> resolver, int webServicePort) override;
    bool logout() override;
    bool isLoggedIn() override;
    using SessionInterface::isLoggedIn;
    std::shared_ptr<SessionClientPeer> getClientPeer() override;
    std::shared_ptr<ClientPeerInterface> connectingPeer() override;
    bool abortPendingConnection(unsigned id) override;
    bool beginConnect(const std::shared_ptr<PendingConnectionRequest>& request) override;
    void endConnect(const std::shared_ptr<PendingConnectionRequest>& request) override;
    void getLastUsedEmail(std::string& out) override;

    void close() override;
    std::shared_ptr<SessionManager> manager(SessionManagerSlot slot,
                                            const std::function<std::shared_ptr<SessionManager>()>& make) override;
    std::shared_ptr<HtmlDDManager> htmlDDManager() override;
    void clearConnections() override;
    std::string getSessionKey() override;
    bool checkSessionKey(const std::string& key) override;
    bool setLocalSharedSecret(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                              const std::array<uint8_t, 16>& key) override;

private:
    TelvoSession();
    // Makes the HTML device-driver manager, which needs the session's shared owner.
    void init();
    // A started client peer, or empty with errorCode set (a peer that failed is stopped).
    std::shared_ptr<SessionClientPeer> createClientPeer(const CertificateStore& store,
                                                        const std::shared_ptr<ControllerResolver>& resolver,
                                                        const std::shared_ptr<Certificate>& certificate,
                                                        const std::string& user, int webServicePort, int& errorCode);

    std::map<SessionManagerSlot, std::shared_ptr<SessionManager>> managers_;
    // Made by init, released with the session (its destructor joins the refresher thread).
    std::shared_ptr<HtmlDDManager> htmlDDManager_;
    std::mutex mutex_;
    std::shared_ptr<SessionClientPeer> clientPeer_;
    // The connects in flight, aborted by close(); once closing, no connect starts.
    std::set<std::shared_ptr<PendingConnectionRequest>> connects_;
    bool closing_ = false;
    std::string lastUsedEmail_;
    const SessionKey sessionKey_;
};

}  // namespace telvo
