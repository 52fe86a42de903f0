/*
 * Runs one user session from login to close. login reads the user's certificate from the store,
 * and createClientPeer turns it into a running client peer; a non-null clientPeer_ is what counts
 * as logged in. mutex_ guards the peer, the managers, the connects in flight and the last email,
 * while clearing managers and releasing the peer happen outside it. close aborts the connects,
 * clears the managers and logs out, in that order.
 */
#include "app/client/impl/session/telvo_session.h"

#include <atomic>
#include <sstream>

#include "app/client/impl/session/client_peer_adapter.h"
#include "app/client/impl/session/process_wide_function.h"
#include "app/client/impl/session/session_client_peer.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {

// Event codes of the login failures that have no name in Event.
constexpr int kCertFileNotFound = 1000101;
constexpr int kCannotVerifyClientCertificate = 1000012;
constexpr int kResourceProblem = 1000018;

// Shared by all sessions of the process, so that peers get different names: clientpeer-0, then
// clientpeer-1. A failed creation uses up its number too.
std::atomic<int> clientPeerCount{0};

ProcessWideFunction<ClientPeerFactory> registeredFactory;

}  // namespace

void setClientPeerFactory(ClientPeerFactory factory) { registeredFactory.set(std::move(factory)); }

ClientPeerFactory clientPeerFactory() { return registeredFactory.get(); }

std::shared_ptr<TelvoSession> TelvoSession::create() {
    std::shared_ptr<TelvoSession> session(new TelvoSession());
    // init needs shared_from_this(), which throws until a shared pointer owns the object, so this
    // work cannot move into the constructor.
    session->init();
    return session;
}

void TelvoSession::init() {
    std::ostringstream name;
    name << "HtmlDDManager-" << static_cast<const void*>(this);
    htmlDDManager_ = std::make_shared<HtmlDDManager>(name.str().c_str(), shared_from_this());
}

std::shared_ptr<HtmlDDManager> TelvoSession::htmlDDManager() { return htmlDDManager_; }

TelvoSession::TelvoSession() { TLOG_TRACE << "TelvoSession ctor [" << static_cast<const void*>(this) << "]"; }

TelvoSession::~TelvoSession() {
    TLOG_TRACE << "TelvoSession dtor [" << static_cast<const void*>(this) << "]";
    try {
        // A session closed earlier passes through close() again, which copes with missing
        // connects, managers and peer. An exception must not leave a destructor, hence the catch.
        close();
    } catch (const std::exception& e) {
        TLOG_ERROR << "Closing the session in its destructor failed: " << e.what();
    }
}

bool TelvoSession::login(std::string email, std::string password, int& errorCode, bool force,
                         std::shared_ptr<ControllerResolver> resolver, int webServicePort) {
    if (isLoggedIn()) {
        if (!force) {
            TLOG_DEBUG << "Client already logged in";
            // errorCode keeps whatever value the caller gave it on this path.
            return true;
        }
        TLOG_WARN << "Login attempted while session was already active - forcing logout";
        logout();
    }
    // The guest user is looked up with an empty password whatever was passed. The match is exact,
    // so "Guest" keeps its password.
    if (email == "guest") password.clear();

    // Locked only now because isLoggedIn() and logout() take the same non-recursive mutex. It is
    // then held until the peer runs or the login fails, and isLoggedIn() on other threads waits
    // that long.
    std::lock_guard<std::mutex> lock(mutex_);
    lastUsedEmail_ = email;

    std::string dataDir;
    if (!Environment::accessInstance(false)->getTelvoUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
        TLOG_ERROR << "Could not login - could not get access to Telvo data directory " << dataDir;
        errorCode = kCertFileNotFound;
        return false;
    }
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    std::shared_ptr<Certificate> certificate = users.getCertificate(email, password, errorCode, true);
    if (!certificate) {
        // The branches differ only in what is logged and at which level; each of them returns
        // false with the errorCode the lookup left.
        if (errorCode == Event::CERT_ID_NOT_FOUND) {
            TLOG_TRACE << "Could not read certificate: ec = " << Event::name(errorCode)
                       << " - invalid username specified, most likely the reason";
        } else if (!password.empty()) {
            TLOG_ERROR << "Could not read certificate: ec = " << Event::name(errorCode);
        } else {
            TLOG_TRACE << "Could not read certificate: ec = " << Event::name(errorCode)
                       << " - empty password specified, most likely the reason";
        }
        return false;
    }
    // A failed creation stores null here, so the session stays logged out.
    clientPeer_ = createClientPeer(store, resolver, certificate, email, webServicePort, errorCode);
    return clientPeer_ != nullptr;
}

// Runs under the lock taken by login, so neither this method nor a factory it calls may use a
// session method that locks mutex_; that would deadlock.
std::shared_ptr<SessionClientPeer> TelvoSession::createClientPeer(const CertificateStore& store,
                                                                  const std::shared_ptr<ControllerResolver>& resolver,
                                                                  const std::shared_ptr<Certificate>& certificate,
                                                                  const std::string& user, int webServicePort,
                                                                  int& errorCode) {
    const std::string name = "clientpeer-" + std::to_string(clientPeerCount.fetch_add(1));
    ClientPeerFactory factory = clientPeerFactory();
    if (!factory) factory = defaultClientPeerFactory();
    std::shared_ptr<SessionClientPeer> peer;
    try {
        // An exception, an empty result and a missing factory all leave peer null and end as
        // kResourceProblem below.
        if (factory) peer = factory(name, resolver, webServicePort);
    } catch (const std::exception& e) {
        TLOG_ERROR << "CP: could not create " << name << ": " << e.what();
    }
    if (!peer) {
        TLOG_ERROR << "CP: no client peer could be created for " << name;
        errorCode = kResourceProblem;
        return nullptr;
    }
    // The roots go in first because setCertificate may have to verify the user's certificate
    // against them.
    store.enumerateRootCertificates(peer->rootStore());
    // The peer has not been started at this point, so it is dropped without the stop and wait that
    // the later failures need.
    if (!peer->setCertificate(certificate)) {
        TLOG_ERROR << "Could not verify user certificate: " << user;
        errorCode = kCannotVerifyClientCertificate;
        return nullptr;
    }
    int reason = 0;
    // From here on a failing peer is stopped and waited for before it is released. The peer's own
    // reason goes to the caller, whereas a failed run() gives none and becomes UNSPECIFIED_ERROR.
    if (!peer->initialise(reason)) {
        TLOG_ERROR << "CP: Could not initialise: " << Event::name(reason);
        errorCode = reason;
        peer->stop(false);
        peer->waitUntilStopped();
        return nullptr;
    }
    if (!peer->run()) {
        TLOG_ERROR << "CP: run() failed";
        errorCode = Event::UNSPECIFIED_ERROR;
        peer->stop(false);
        peer->waitUntilStopped();
        return nullptr;
    }
    TLOG_DEBUG << "CP: Instance " << static_cast<const void*>(peer.get())
               << " initialized and running, client session started";
    return peer;
}

bool TelvoSession::logout() {
    if (!isLoggedIn()) return false;
    // Comes before the lock because it takes mutex_ itself, and while the peer is still running.
    clearConnections();
    std::shared_ptr<SessionClientPeer> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clientPeer_) return false;  // another logout came first
        TLOG_DEBUG << "CP: Logging out (stopping CP session)";
        // Stop and wait run under mutex_, so isLoggedIn() and getClientPeer() on other threads
        // block until the peer has stopped. A peer thread that had to call either of them in order
        // to finish would deadlock here.
        clientPeer_->stop(false);
        clientPeer_->waitUntilStopped();
        TLOG_DEBUG << "CP: Instance " << static_cast<const void*>(clientPeer_.get()) << " stopped, deleting";
        peer.swap(clientPeer_);
    }
    // The last reference may tear the peer down: not under the session mutex.
    peer.reset();
    return true;
}

bool TelvoSession::isLoggedIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPeer_ != nullptr;
}

// The caller gets its own reference, so a logout meanwhile can stop the peer but not destroy it
// under the caller.
std::shared_ptr<SessionClientPeer> TelvoSession::getClientPeer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPeer_;
}

std::shared_ptr<ClientPeerInterface> TelvoSession::connectingPeer() {
    std::shared_ptr<SessionClientPeer> peer = getClientPeer();
    // Empty both when logged out and when the peer makes no connections.
    return peer ? peer->connectingPeer() : nullptr;
}

bool TelvoSession::abortPendingConnection(unsigned id) {
    std::shared_ptr<SessionClientPeer> peer = getClientPeer();
    if (!peer) {
        TLOG_ERROR << "Abort invoked on inactive session";
        return false;
    }
    TLOG_DEBUG << "CP: aborting pending connection on cp instance " << static_cast<const void*>(peer.get());
    try {
        peer->abortConnection(id);
    } catch (...) {
        TLOG_ERROR << "Run away exception in cp_->abortConnection()";
        return false;
    }
    // True means the request to stop was passed on, not that the connect has already ended.
    return true;
}

bool TelvoSession::beginConnect(const std::shared_ptr<PendingConnectionRequest>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // close() sets closing_ and takes the set under this same lock, so a request is either refused
    // here or among those that close() aborts.
    if (closing_) return false;
    connects_.insert(request);
    return true;
}

void TelvoSession::endConnect(const std::shared_ptr<PendingConnectionRequest>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does nothing for a request that close() has already taken out of the set.
    connects_.erase(request);
}

void TelvoSession::getLastUsedEmail(std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = lastUsedEmail_;
}

void TelvoSession::close() {
    TLOG_TRACE << "TelvoSession::close()";
    // The callers waiting in a connect of this session end now (while the client peer that
    // runs their connects is still there to stop them), not when the connects time out.
    std::set<std::shared_ptr<PendingConnectionRequest>> connects;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Never set back to false, so no connect begins in this session afterwards.
        closing_ = true;
        connects.swap(connects_);
    }
    // Aborted without mutex_, which endConnect() needs when a connect finishes. The local set
    // keeps each request alive until the loop is through.
    for (const auto& request : connects) request->abort();
    clearConnections();
    // The streams and tunnels of a closed session end with it: the pool (which its tunnels still
    // hold) lets its connections go.
    if (const std::shared_ptr<SessionManager> tunnels = manager(SessionManagerSlot::tunnels, nullptr)) {
        // The lookup passed no maker, so a session without tunnels does not get a manager just to
        // clear it. The manager stays in its slot.
        tunnels->clear();
    }
    // logout() clears the device connections once more, which also catches a manager made since
    // the call above.
    if (isLoggedIn()) logout();
}

std::shared_ptr<SessionManager> TelvoSession::manager(SessionManagerSlot slot,
                                                      const std::function<std::shared_ptr<SessionManager>()>& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<SessionManager>& held = managers_[slot];
    // Making the manager under the lock gives threads that ask at once the same one, but make must
    // not call back into methods that lock mutex_. If it returns null, the slot stays empty and
    // the next call tries again.
    if (!held && make) held = make();
    return held;
}

void TelvoSession::clearConnections() {
    std::shared_ptr<SessionManager> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = managers_.find(SessionManagerSlot::deviceConnections);
        if (it == managers_.end()) return;
        // Taken out of the map before it is cleared, so a request arriving meanwhile gets a new
        // manager instead of the one being closed.
        connections = std::move(it->second);
        managers_.erase(it);
    }
    // Closing connections may wait on their framings: not under the session mutex, which
    // requests on other threads need meanwhile.
    if (connections) connections->clear();
}

// The key is const and set at construction, so reading it needs no lock.
std::string TelvoSession::getSessionKey() { return sessionKey_.getKey(); }

bool TelvoSession::checkSessionKey(const std::string& key) {
    if (sessionKey_ == key) return true;
    // The message leaves out the text presented, since session keys must stay out of the log.
    TLOG_ERROR << "session key check failed";
    return false;
}

bool TelvoSession::setLocalSharedSecret(const std::string& deviceHost, const std::array<uint8_t, 16>& keyId,
                                        const std::array<uint8_t, 16>& key) {
    std::shared_ptr<SessionClientPeer> peer = getClientPeer();
    if (!peer) return false;
    // Only the current peer receives the key. A later login makes a new peer, and the session
    // keeps no copy to hand on, so the key has to be set again.
    peer->setSharedKey(deviceHost, keyId, key);
    TLOG_TRACE << "Set shared key for " << deviceHost;
    return true;
}

}  // namespace telvo
