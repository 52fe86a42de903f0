/*
 * Answers the client API's calls for start-up, options, sessions, certificate profiles, portal
 * accounts, RPC, page fetches and logging. TelvoClientFacade forwards to one
 * TelvoClientFacadeImpl, which holds the state; RPC and fetch calls go on from there to helper
 * functions with the session found for the handle. Options kept as fields are collected first,
 * initialize() consumes them and creates the session container, and clear() stops and drops it,
 * after which session calls answer TELVO_NOT_STARTED. One mutex guards that life cycle and the
 * handle lookup; logins, portal exchanges and fetches run outside it on shared references.
 */
#include "app/client/api/telvo_client_facade.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "app/client/api/client_api_documents.h"
#include "app/client/api/client_api_not_available.h"
#include "app/client/api/client_api_status.h"
#include "app/client/api/dns_heater.h"
#include "app/client/api/telvo_client_facade_fetch.h"
#include "app/client/impl/magic/default_skin.h"
#include "app/client/api/telvo_client_facade_rpc.h"
#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/http_client/portal_request.h"
#include "app/client/impl/utelvo/pages/utelvo_controller.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/session/network_probe.h"
#include "app/client/impl/session/session_client_peer.h"
#include "app/client/impl/session/session_container.h"
#include "app/client/impl/session/telvo_session.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/static_resources.h"
#include "base/telvo_application.h"
#include "comm/local_connection/local_discovery.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/openssl_util.h"
#include "util/util.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {

// Process-wide hook, shared by every facade object, that isInitialized() calls before it looks at
// the state. Null means no hook; atomic because it can be set while another thread asks.
std::atomic<void (*)()> initializedProbe{nullptr};

// Processor time since `start`, in seconds, for the timing lines.
double secondsSince(std::clock_t start) {
    // On POSIX systems clock() counts 1,000,000 ticks per second of processor time: 2,500,000
    // ticks since `start` give 2.5. Waiting for the network uses no processor, so a portal
    // exchange that lasts ten seconds can log a small fraction of one.
    return static_cast<double>(std::clock() - start) / 1000000.0;
}

}  // namespace

// Holds the state behind the facade and the locking rules around it. facadeMutex_ is not
// recursive, so a method that has it must not call another that takes it; lookupSessionLocked()
// and the private initialize() are for callers that hold it already. Logins, key generation,
// discovery and portal exchanges run without it, and several of them test only the atomic
// initialized_.
class TelvoClientFacadeImpl {
public:
    TelvoClientFacadeImpl() = default;
    ~TelvoClientFacadeImpl() {
        TLOG_TRACE << "Client facade dtor";
        // Withdraws the callback output from the logging back end, so that it does not stay
        // installed after the facade that registered it is gone.
        uninstallLogAdapters();
    }

    // Start-up as the application calls it. The mutex is held across the check and the private
    // overload, so of two concurrent calls one does the work and the other, if that succeeded,
    // gets TELVO_OK with its homeDir ignored.
    int initialize(const char* homeDir) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (initialized_) {
            TLOG_WARN << "Telvo client api was already initialized, doing nothing.";
            return TELVO_OK;
        }
        // Has to come before initialize(), which resolves the user data directory once and keeps
        // the result in userDataDir_. A null homeDir leaves the environment's own choice in place.
        if (homeDir != nullptr) Environment::accessInstance(false)->setTelvoUserDataDir(homeDir);
        return initialize();
    }

    bool isInitialized() {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        return initialized_;
    }

    // Runs `run` on the RPC manager of the handle's session: 3 before start-up, 4 for an unknown
    // handle. `run` (an interface parse or a call) runs without the facade mutex: the API
    // session's own reference keeps the manager alive, and a parse on one session never holds
    // up calls on another.
    int withRpcManager(telvo_opaque_handle* handle, const std::function<int(RpcManager&)>& run) {
        // Declared outside the locked block: the reference taken inside must still be held while
        // `run` works on the manager.
        ApiSessionPtr api;
        {
            std::lock_guard<std::mutex> lock(facadeMutex_);
            if (!initialized_ || !sessionContainer_) return TELVO_NOT_STARTED;
            api = sessionContainer_->getApiSession(handle);
        }
        if (!api) return TELVO_INVALID_SESSION;
        const std::shared_ptr<RpcManager> rpc = rpcManagerOf(*api);
        return run(*rpc);
    }

    // Takes options in two groups. Those above the initialized_ check go to fields, the
    // environment or the portal limits and work before start-up; those below need the loaded
    // configuration or start a resolver, and answer TELVO_NOT_STARTED until then. An unknown name
    // therefore also answers TELVO_NOT_STARTED before start-up, and TELVO_ILLEGAL_PARAMETER
    // afterwards.
    int setOption(const char* name, const char* value) {
        if (name == nullptr || value == nullptr) return TELVO_ILLEGAL_PARAMETER;
        std::lock_guard<std::mutex> lock(facadeMutex_);
        const std::string n = name;
        if (n == "language") {
            Environment::accessInstance(false)->setSystemLanguage(value);
            return TELVO_OK;
        }
        // Two names for one flag, so the later call wins. Only the exact spellings yes, true and 1
        // switch it on; "YES" or "on" switch it off and still return TELVO_OK. The flag is read at
        // start-up, so a change made later waits for the next one.
        if (n == "backupConfig" || n == "cleanupConfig") {
            const std::string v = value;
            backupConfig_ = v == "yes" || v == "true" || v == "1";
            return TELVO_OK;
        }
        if (n == "configFileName") {
            configFileName_ = value;
            return TELVO_OK;
        }
        // The two numbers are read at different times: the port by each login with a profile, the
        // thread count only when initialize() builds the session container.
        if (n == "clientWebServicePort") return readInt(n, value, clientWebServicePort_);
        if (n == "sessionCleanupThreads") return readInt(n, value, sessionCleanupThreads_);
        if (n == "portalRequestTimeout" || n == "portalMaxAnswerSize") return setPortalLimit(n, value);
        if (!initialized_) return TELVO_NOT_STARTED;
        // Both end up in the configuration file: a control character is refused there.
        if (n == "urlPortalHostName") {
            return Configuration::instance->setUrlPortalHostname(value) ? TELVO_OK : TELVO_ILLEGAL_PARAMETER;
        }
        if (n == "urlPortalDomain") {
            return Configuration::instance->setUrlPortalDomain(value) ? TELVO_OK : TELVO_ILLEGAL_PARAMETER;
        }
        if (n == "dnsHints") {
            // A new setting replaces the pre-resolver: the one before stops, so that only one
            // resolves at a time, whatever the application sets how often.
            if (dnsHeater_) dnsHeater_->stop();
            // The assignment drops this object's reference to the stopped resolver; clear() later
            // stops whichever one is current.
            dnsHeater_ = DnsHeater::create(value);
            dnsHeater_->run();
            return TELVO_OK;
        }
        TLOG_ERROR << "Illegal option name: " << printable(n) << " (value " << printable(value) << " ignored)";
        return TELVO_ILLEGAL_PARAMETER;
    }

    // Keeps the name for the next start-up, where it becomes part of the log name: "demo" gives
    // "demo-log". A null or empty name is refused and the earlier one stays.
    int setApplicationName(const char* name) {
        if (name == nullptr || *name == '\0') {
            return TELVO_ILLEGAL_PARAMETER;
        }
        std::lock_guard<std::mutex> lock(facadeMutex_);
        applicationName_ = name;
        return TELVO_OK;
    }

    int setStaticResourceDir(const char* dir) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        // A null dir is passed on as an empty string, so null and "" have the same effect.
        Environment::accessInstance(false)->setStaticResourceDir(dir != nullptr ? dir : "");
        return TELVO_OK;
    }

    int installDefaultStaticResources(const char* dir) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        // An empty directory means the user data directory, as a null one does: never the
        // working directory, wherever the application happens to run.
        const bool named = dir != nullptr && *dir != '\0';
        bool ok = named ? StaticResources::installFiles(dir) : StaticResources::installFiles();
        std::string target = named ? dir : "";
        // Each step runs only if the one before it succeeded. With a named directory the lookup is
        // skipped; without one, userDataDir() has to run before installDefaultSkinBundle(), as it
        // supplies the target that the skins go into.
        ok = ok && (named || Environment::userDataDir(target)) && installDefaultSkinBundle(target);
        return ok ? TELVO_OK : TELVO_FAILED;
    }

    // Not under the facade mutex: the callback may call this from a thread that logs while it
    // holds that mutex (synchronous logging). The output's own mutex is recursive for the same
    // reason, and the back end never waits for a writer while installing.
    int registerLogCallback(telvo_log_callback callback) {
        if (callback == nullptr) return TELVO_ILLEGAL_PARAMETER;
        if (!initialized_.load()) return TELVO_NOT_STARTED;
        // The output captures the bare function pointer, so the callback must stay callable at
        // least until another registration or the facade's destructor removes it. clear() leaves
        // it installed.
        installLogAdapter(std::make_shared<LogOutputCallback>(
            "telvo-api-callback-log", [callback](const char* line, size_t length) { callback(line, length); }));
        return TELVO_OK;
    }

    // Returns the facade to the state before start-up, from which initialize() can run again. The
    // mutex is held to the end, so a call that needs it finds either the running API or the
    // stopped one, not a container halfway through stopping. Fields such as the port and the
    // configuration file name keep their values.
    void clear() {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (dnsHeater_) {
            dnsHeater_->stop();
            dnsHeater_.reset();
        }
        // Options live as long as the facade: the next start-up begins with the defaults.
        setPortalLimits(PortalLimits());
        if (sessionContainer_) {
            // An explicit stop, because dropping this reference may not destroy the container: a
            // login in flight can still hold another one.
            sessionContainer_->stop();
            sessionContainer_.reset();
        }
        // Calls that test this flag without the mutex can still start while the container is
        // stopping. That is harmless to them, as they do not touch the container.
        initialized_ = false;
    }


    // Takes effect for logins that start afterwards: openSession() copies the pointer for the
    // login it is about to run. Null takes the override away again.
    void overrideResolver(std::shared_ptr<ControllerResolver> resolver) {
        TLOG_TRACE << "Resolver overridden with " << static_cast<const void*>(resolver.get());
        resolverOverride_ = std::move(resolver);
    }
    void overrideConnectionFactory(std::shared_ptr<ConnectionFactory> factory) {
        connectionFactoryOverride_ = std::move(factory);
    }
    void overrideUTelvoConnectionFactory(std::shared_ptr<UTelvoConnectionFactoryInterface> factory) {
        utelvoConnectionFactoryOverride_ = std::move(factory);
    }

    // ---- sessions ----

    // The login (key decryption, client peer start-up) runs without the facade mutex, on the
    // session's own reference; the facade mutex is taken again only to register the session.
    int openSession(telvo_opaque_handle** handle, const char* profileId, const char* password) {
        std::shared_ptr<SessionContainer> container;
        std::shared_ptr<ControllerResolver> resolver;
        std::string dir;
        int port = 0;
        {
            std::lock_guard<std::mutex> lock(facadeMutex_);
            if (!initialized_) {
                TLOG_ERROR << "The client api is not initialized";
                return TELVO_NOT_STARTED;
            }
            // Everything the login needs is copied here, since clear() or setOption() may change
            // the fields once the mutex is released. Holding the container also keeps its address
            // from being reused, which the comparison after the login relies on.
            container = sessionContainer_;
            resolver = resolverOverride_;
            dir = userDataDir_;
            port = clientWebServicePort_;
        }
        // Checked ahead of the login so that an unknown id answers TELVO_CERT_UNREADABLE rather
        // than a mapped login error. profileId must not be null, as it is converted to a
        // std::string.
        if (!lookupCert(dir, profileId)) {
            TLOG_ERROR << "The certificate " << profileId << " could not be found";
            return TELVO_CERT_UNREADABLE;
        }
        std::shared_ptr<TelvoSession> session = TelvoSession::create();
        int ec = 0;
        if (!session->login(profileId, password, ec, true, resolver, port)) {
            TLOG_ERROR << "Login failed, errorCode: " << ec;
            return mapErrorCodeToTelvoStatus(ec);
        }
        std::lock_guard<std::mutex> lock(facadeMutex_);
        // The pointer comparison catches a clear() followed by a new initialize() during the
        // login: initialized_ is true again then, but the container is not the one this login
        // started with. *handle is left untouched on this path.
        if (!initialized_ || sessionContainer_ != container) {
            // Shut down meanwhile: the session is closed with the container it never joined.
            session->close();
            return TELVO_NOT_STARTED;
        }
        *handle = sessionContainer_->createAndSaveHandle(session);
        TLOG_INFO << "Created new session, handle=" << static_cast<const void*>(*handle);
        return TELVO_OK;
    }

    // Opens a session without a profile. There is no login to wait for, so the whole call stays
    // under the mutex and needs no second check of the container.
    int openSession(telvo_opaque_handle** handle) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        *handle = sessionContainer_->createAndSaveHandle(TelvoSession::create());
        TLOG_INFO << "Created new session, handle=" << static_cast<const void*>(*handle);
        return TELVO_OK;
    }

    // The handle type is only a carrier here: `object` must point to a SessionInterface allocated
    // with new, because the shared pointer deletes it as one. The caller must not use or delete it
    // afterwards on its own account.
    void injectSession(telvo_opaque_handle* object) {
        // Ownership passes in every case, so the object never leaks.
        std::shared_ptr<SessionInterface> session(reinterpret_cast<SessionInterface*>(object));
        // Taken after the pointer is wrapped: locals are destroyed in reverse order, so on the
        // early return the mutex is released before the dropped session's destructor runs.
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) {
            TLOG_ERROR << "Session injected before start-up: closed and dropped";
            return;
        }
        sessionContainer_->createAndSaveHandle(std::move(session));
    }

    int closeSession(telvo_opaque_handle* handle) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        // Looked up first to tell an unknown or already closed handle from a valid one; the mutex
        // keeps that answer true until the erase.
        if (!sessionContainer_->getApiSession(handle)) return TELVO_INVALID_SESSION;
        TLOG_INFO << "Closing session, handle=" << static_cast<const void*>(handle);
        sessionContainer_->eraseHandle(handle);
        TLOG_TRACE << "Closed session, handle=" << static_cast<const void*>(handle);
        return TELVO_OK;
    }

    int lookupSession(telvo_opaque_handle* handle, std::shared_ptr<SessionInterface>& out) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        return lookupSessionLocked(handle, out);
    }

    // Turns the empty result that lookupSession() gives for an unknown handle into
    // TELVO_INVALID_SESSION, so that after TELVO_OK `out` is not null. On failure `out` keeps its
    // earlier value. The reference handed out lets the caller work on the session after the mutex
    // is released.
    int getActiveSession(telvo_opaque_handle* handle, std::shared_ptr<SessionInterface>& out) {
        std::shared_ptr<SessionInterface> found;
        const int status = lookupSession(handle, found);
        if (status != TELVO_OK) return status;
        if (!found) return TELVO_INVALID_SESSION;
        out = std::move(found);
        return TELVO_OK;
    }

    int getSessionToken(telvo_opaque_handle* handle, char* buffer, size_t size, size_t* length) {
        std::shared_ptr<SessionInterface> session;
        const int status = getActiveSession(handle, session);
        if (status != TELVO_OK) return status;
        const std::string token = session->getSessionKey();
        // No terminating zero is written or counted: a token of 32 characters fits a size of 32
        // and fails with 31. Nothing is copied in part, and *length is set on success only.
        if (token.empty() || token.size() > size) return TELVO_FAILED;
        std::memcpy(buffer, token.data(), token.size());
        *length = token.size();
        return TELVO_OK;
    }

    int connectionType(telvo_opaque_handle* handle, const char* deviceHost, telvo_connection_type* type) {
        std::shared_ptr<SessionInterface> session;
        const int status = getActiveSession(handle, session);
        if (status != TELVO_OK) return status;
        // The device requests' cache first, then the pool of streams and tunnels.
        int kind = 0;
        bool found = false;
        for (const SessionManagerSlot slot : {SessionManagerSlot::deviceConnections, SessionManagerSlot::tunnels}) {
            const std::shared_ptr<SessionManager> connections = session->manager(slot, nullptr);
            // The search ends at the first manager that knows the host, so a host present in both
            // is reported with the kind of its device connection. A slot without a manager counts
            // as not found.
            if (connections && connections->connectionKind(deviceHost, kind)) {
                found = true;
                break;
            }
        }
        if (!found) return TELVO_FAILED;
        *type = static_cast<telvo_connection_type>(toTelvoConnectionType(kind));
        return TELVO_OK;
    }

    int setLocalSharedSecret(telvo_opaque_handle* handle, const char* deviceHost, const char* keyId,
                             const char* key) {
        std::shared_ptr<SessionInterface> session;
        const int status = getActiveSession(handle, session);
        if (status != TELVO_OK) return status;
        // Binary values: a zero byte is part of the key, not its end.
        std::array<uint8_t, 16> id;
        std::array<uint8_t, 16> secret;
        // Exactly 16 bytes are read from each pointer without looking for an end, so the caller
        // must supply two buffers of at least that size.
        std::memcpy(id.data(), keyId, id.size());
        std::memcpy(secret.data(), key, secret.size());
        const bool stored = session->setLocalSharedSecret(deviceHost, id, secret);
        // Wipes the stack copy of the key whether or not it was stored. A plain memset on a buffer
        // that is not read again may be optimised away; OPENSSL_cleanse is made not to be.
        OPENSSL_cleanse(secret.data(), secret.size());
        return stored ? TELVO_OK : TELVO_FAILED;
    }

    int setBasestationAuthJson(telvo_opaque_handle* handle, const char* json) {
        std::shared_ptr<SessionInterface> session;
        const int status = getActiveSession(handle, session);
        if (status != TELVO_OK) return status;
        SessionClientPeer::AuthPairs pairs;
        // Null skips the parse and hands the peer an empty list. JSON that does not parse ends the
        // call before the peer is fetched, so its earlier settings stay.
        if (json != nullptr && !parseAuthPairs(json, pairs)) return TELVO_FAILED;
        std::shared_ptr<SessionClientPeer> peer = session->getClientPeer();
        if (!peer) return TELVO_FAILED;
        peer->setBasestationAuth(pairs);
        return TELVO_OK;
    }

    // ---- profiles ----

    int lookupExistingProfile(char** profileId) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        // TELVO_NO_PROFILE stands for each way the helper can fail: an empty store, a data
        // directory that cannot be resolved, and a copy that could not be allocated.
        return lookupDefaultUserName(profileId) ? TELVO_OK : TELVO_NO_PROFILE;
    }

    int getCertificates(char*** profileIds, int* count) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        std::string dir;
        Environment::accessInstance(false)->getTelvoUserDataDir(dir, Configuration::instance->dataDir(false));
        CertificateStore store(dir);
        CertListUser users(store, true);
        std::vector<std::string> ids;
        users.listIds(ids);
        return toStringArray(ids, profileIds, count) ? TELVO_OK : TELVO_FAILED;
    }

    // Key generation takes long: without the facade mutex (see getFingerprint for userDataDir_).
    int createSelfSignedProfile(const char* profileId, const char* password) {
        if (!initialized_) return TELVO_NOT_STARTED;
        const std::clock_t start = std::clock();
        CertificateStore store(userDataDir_);
        CertListUser users(store, true);
        const int result = users.createSelfSignedKeyPair(std::string(), profileId, password, 1);
        // The certificate store has result codes of its own, so they are translated before they
        // leave the API.
        if (result != CertFileCache::ok) return mapFileCacheErrorToTelvoStatus(result);
        TLOG_TRACE << "Cert sign succeeded in " << secondsSince(start) << " seconds";
        return TELVO_OK;
    }

    // Before start-up the store has no root and refuses: 3 then, rather than its own result.
    int removeProfile(const char* profileId) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        const std::clock_t start = std::clock();
        CertificateStore store(userDataDir_);
        CertListUser users(store, true);
        const int result = users.removeCert(profileId);
        if (result != CertFileCache::ok) return mapFileCacheErrorToTelvoStatus(result);
        TLOG_TRACE << "Cert removed successfully in " << secondsSince(start) << " seconds";
        return TELVO_OK;
    }

    // Without the facade mutex, so that it never waits behind a login: the store objects are
    // this call's own, and the data directory is written by start-up before initialized_ turns
    // true and not again while it is. Before start-up the answer is 3.
    int getFingerprint(const char* profileId, char* fingerprint) {
        if (!initialized_) return TELVO_NOT_STARTED;
        const std::string dir = userDataDir_;
        // Separates two failures: an id that the store does not list answers
        // TELVO_CERT_UNREADABLE, while a listed one whose certificate cannot be loaded answers
        // TELVO_FAILED below.
        if (!lookupCert(dir, profileId)) return TELVO_CERT_UNREADABLE;
        CertificateStore store(dir);
        TLOG_TRACE << "Creating certlist for " << dir;
        CertListUser users(store, false);
        int ec = 0;
        std::shared_ptr<Certificate> certificate = users.getCertificateOnly(profileId, ec, true);
        if (!certificate) {
            TLOG_WARN << "Could not get certificate, error code is " << ec;
            return TELVO_FAILED;
        }
        const auto digest = certificate->fingerprint();
        if (!digest) return TELVO_FAILED;
        const Sha256::Truncated truncated = Sha256::truncate(*digest);
        // Copies the shortened digest as raw bytes, neither hex text nor zero-terminated. The
        // caller's buffer must hold at least truncated.size() bytes.
        std::memcpy(fingerprint, truncated.data(), truncated.size());
        return TELVO_OK;
    }

    // ---- local devices, network probe, skins ----

    // Discovery and the probe wait on the network: without the facade mutex.
    int getLocalDevices(char*** deviceNames, int* count) {
        if (!initialized_) return TELVO_NOT_STARTED;
        // The set drops duplicates and sorts, so a device found twice is listed once and the order
        // does not depend on which one answered first.
        std::set<std::string> found;
        LocalDiscovery::findAll(found);
        const std::vector<std::string> names(found.begin(), found.end());
        return toStringArray(names, deviceNames, count) ? TELVO_OK : TELVO_FAILED;
    }

    int probeNetwork(size_t timeoutMs, const char* host) {
        if (!initialized_) return TELVO_NOT_STARTED;
        // Without a host the configured portal is probed, so a null host asks whether the portal
        // can be reached.
        const std::string target = host != nullptr ? std::string(host) : Configuration::instance->urlPortalHost(false);
        // Clamped before the cast: where long has 32 bits, a timeout of 3,000,000,000 becomes
        // 2,147,483,647 instead of a negative number.
        const long limit = static_cast<long>(std::min<size_t>(timeoutMs, static_cast<size_t>(LONG_MAX)));
        return probeReachability(target, limit) ? TELVO_OK : TELVO_NO_NETWORK;
    }

    int getProtocolPrefixes(char*** prefixes, int* count) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        std::vector<std::string> names;
        std::string dir;
        // Kept for the second search as well: without a data directory there is nothing to list
        // here and nothing that the resource directory could be the same as.
        const bool haveDataDir =
            Environment::accessInstance(false)->getTelvoUserDataDir(dir, Configuration::instance->dataDir(false));
        if (haveDataDir) findSkins(dir, names);
        // The resource search falls back to the user data directory: listing it twice would
        // give every name twice.
        std::string resources;
        if (Environment::accessInstance(false)->getResourceDir(resources, "skins") &&
            !(haveDataDir && sameDirectory(resources, dir))) {
            findSkins(resources, names);
        }
        return toStringArray(names, prefixes, count) ? TELVO_OK : TELVO_FAILED;
    }

    // ---- accounts at the portal; the exchanges run without the facade mutex ----

    int createProfile(const char* email, const char* password) {
        // The portal password also protects the new key.
        return portalOperation("Cert sign succeeded in ", "Could not create profile: status ",
                               [&](PortalFacade& portal, int& ec, std::string& message) {
                                   return portal.createClientProfileExistingUser(email, password, password, ec,
                                                                                 message);
                               });
    }

    int signup(const char* email, const char* password) {
        return portalOperation("Account creation succeeded in ", "Could not create account: status ",
                               [&](PortalFacade& portal, int& ec, std::string& message) {
                                   return portal.signup(email, password, ec, message, std::string());
                               });
    }

    int resetAccountPassword(const char* email) {
        if (!initialized_) return TELVO_NOT_STARTED;
        PortalFacade portal(Configuration::instance->urlPortalHost(false));
        if (!portal.requestPasswordReset(email)) {
            TLOG_ERROR << "Could not request account reset, check earlier log for details";
            // requestPasswordReset() tells only success from failure here, so there is no code of
            // its own to map and the general internal error is used. For the same reason this call
            // does not go through portalOperation().
            return mapErrorCodeToTelvoStatus(Event::INTERNAL_ERROR);
        }
        // The portal client removed the profile from the user data directory, where the
        // profile producers keep it.
        return TELVO_OK;
    }

private:
    // The caller holds the facade mutex. 0 with `out` empty for an unknown handle.
    int lookupSessionLocked(telvo_opaque_handle* handle, std::shared_ptr<SessionInterface>& out) {
        if (!initialized_) return TELVO_NOT_STARTED;
        ApiSessionPtr api = sessionContainer_->getApiSession(handle);
        out = api ? api->session : nullptr;
        return TELVO_OK;
    }

    // Whether the user store under `dir` holds a profile of exactly that id.
    static bool lookupCert(const std::string& dir, const std::string& id) {
        CertificateStore store(dir);
        CertListUser users(store, true);
        std::vector<std::string> ids;
        users.listIds(ids);
        for (const std::string& candidate : ids) {
            TLOG_TRACE << "Got cert '" << candidate << "'";
            // The whole id has to match, including case: "dev" does not find "dev1" or "Dev".
            if (candidate == id) return true;
        }
        TLOG_TRACE << "Cert '" << id << "' not found";
        return false;
    }

    // The smallest profile id of the user store, copied for the caller.
    static bool lookupDefaultUserName(char** profileId) {
        std::string dir;
        if (!Environment::accessInstance(false)->getTelvoUserDataDir(dir, Configuration::instance->dataDir(false))) {
            TLOG_ERROR << "Could not access telvo certificate store";
            return false;
        }
        CertificateStore store(dir);
        CertListUser users(store, true);
        std::vector<std::string> ids;
        users.listIds(ids);
        if (ids.empty()) return false;
        // The first listed id is taken, so the answer depends on the order in which listIds()
        // gives them. strdup allocates with malloc, so the copy is to be released with free, and
        // *profileId is written only once the copy exists.
        char* copy = strdup(ids.front().c_str());
        if (copy == nullptr) return false;
        *profileId = copy;
        return true;
    }

    // One portal exchange, without the facade mutex: its time on success, its code and message
    // on failure, and the status the code maps to.
    template <typename Operation>
    int portalOperation(const char* successLine, const char* failureLine, Operation operation) {
        // Common frame of createProfile() and signup(). `operation` returns true on success and
        // otherwise leaves its reason in `ec` and `message`. Its lambdas capture the caller's
        // arguments by reference, which holds because it runs before this method returns. Both log
        // lines are followed directly by a number, so they must end in a space.
        if (!initialized_) return TELVO_NOT_STARTED;
        const std::clock_t start = std::clock();
        PortalFacade portal(Configuration::instance->urlPortalHost(false));
        int ec = 0;
        std::string message;
        if (operation(portal, ec, message)) {
            TLOG_TRACE << successLine << secondsSince(start) << " seconds";
            return TELVO_OK;
        }
        TLOG_ERROR << failureLine << ec << " - " << message;
        return mapErrorCodeToTelvoStatus(ec);
    }

    // The start-up proper; the caller holds the facade mutex.
    int initialize() {
        // Each failure returns with initialized_ still false, so initialize() can be called again
        // after the cause is removed. Steps that already succeeded are not undone, and a new
        // attempt runs them again.
        if (!Environment::accessInstance(false)->getTelvoUserDataDir(userDataDir_,
                                                                       Configuration::instance->dataDir(false))) {
            TLOG_ERROR << "Could not get the user data dir.";
            return TELVO_FAILED;
        }
        // Consumes the options stored so far, so they must be set before start-up to count. With
        // the default application name the log name is "telvo-api-log".
        if (!TelvoApplication::accessInstance()->initClient(nullptr, applicationName_ + "-log", backupConfig_,
                                                           configFileName_)) {
            TLOG_ERROR << "Reading of the configuration failed.";
            return TELVO_CONFIG_UNREADABLE;
        }
        MagicHistory::accessInstance()->listenForConnects();
        UTelvoController::registerWithPageEngine();
        // Built through a local and stored only after init() has returned, so sessionContainer_
        // does not refer to a container that has not been set up.
        auto container = std::make_shared<SessionContainer>();
        container->init(sessionCleanupThreads_);
        sessionContainer_ = container;
        TLOG_TRACE << "API init complete";
        // Comes last because getFingerprint() and others test this flag without the mutex and then
        // read userDataDir_: once they see true, the write to that string is complete and visible
        // to them.
        initialized_ = true;
        return TELVO_OK;
    }

    // Milliseconds for a whole portal exchange, bytes for one answer; at least 1.
    int setPortalLimit(const std::string& name, const char* value) {
        int parsed = 0;
        // Parsed into a local, so that a bad value does not reach the limits: "abc" fails here,
        // and "0" parses but is refused by the check that follows.
        if (readInt(name, value, parsed) != TELVO_OK) return TELVO_ILLEGAL_PARAMETER;
        if (parsed < 1) {
            TLOG_ERROR << "Bad value '" << value << "' for " << name << ": must be at least 1";
            return TELVO_ILLEGAL_PARAMETER;
        }
        // Reads both limits, changes one and writes both back, so the other keeps its value.
        // setOption() holds the facade mutex meanwhile, which keeps two concurrent option calls
        // from undoing each other's change.
        PortalLimits limits = portalLimits();
        // setOption() lets just two names through to here, so the other branch can only be
        // portalMaxAnswerSize.
        if (name == "portalRequestTimeout") {
            limits.timeoutMs = parsed;
        } else {
            limits.maxAnswerBytes = parsed;
        }
        setPortalLimits(limits);
        return TELVO_OK;
    }

    int readInt(const std::string& name, const char* value, int& out) {
        const char* problem = nullptr;
        // A refusal is explained through `problem`, which is read only on that path; after a
        // success it may still be null.
        if (parseDecimalInt(value, out, &problem)) return TELVO_OK;
        TLOG_ERROR << "Bad value '" << value << "' for " << name << ": " << problem;
        return TELVO_ILLEGAL_PARAMETER;
    }

    // The output is shared with the back end: a line being written keeps the replaced output
    // alive until its print returns, even when the callback itself replaced it.
    bool installLogAdapter(std::shared_ptr<LogOutput> output) {
        // uninstallLogAdapters() takes the same mutex again on this thread, which needs the
        // recursive type. Holding it over both steps keeps two registrations from interleaving.
        std::lock_guard<std::recursive_mutex> lock(logOutputMutex_);
        // The old output goes first, so this object has at most one callback output installed. A
        // line logged between the two steps reaches neither callback.
        uninstallLogAdapters();
        logCallbackOutput_ = output;
        const bool installed = TELVO_LOG_HANDLE_NAME.install(output, true, __FILE__, __LINE__);
        // A refused output must not stay recorded, or the next uninstall would name one that was
        // never installed.
        if (!installed) logCallbackOutput_.reset();
        return installed;
    }

    void uninstallLogAdapters() {
        std::lock_guard<std::recursive_mutex> lock(logOutputMutex_);
        // The field is emptied before the back end is called: if the uninstall leads back here on
        // the same thread, the nested call finds nothing left to remove. `old` keeps the output
        // alive until uninstall() has returned.
        std::shared_ptr<LogOutput> old = std::move(logCallbackOutput_);
        logCallbackOutput_.reset();
        if (old) TELVO_LOG_HANDLE_NAME.uninstall(old.get(), __FILE__, __LINE__);
    }

    // Guards logCallbackOutput_. A thread may take it while it holds facadeMutex_, when a log
    // callback registers a new callback, so the opposite order must not occur: do not ask for
    // facadeMutex_ while holding this one.
    std::recursive_mutex logOutputMutex_;
    std::shared_ptr<LogOutput> logCallbackOutput_;
    // Written by the private initialize() alone. Profile calls read it without a lock, which holds
    // only as long as nothing else changes it after start-up.
    std::string userDataDir_;
    // Set and dropped under the facade mutex together with initialized_, so with the mutex held a
    // true flag means that a container exists. Code without the mutex cannot rely on that and has
    // to copy the pointer under the lock first, as openSession() does.
    std::shared_ptr<SessionContainer> sessionContainer_;
    // Changed only under facadeMutex_, yet atomic, because calls that must not wait for that mutex
    // test it directly.
    std::atomic<bool> initialized_{false};
    std::mutex facadeMutex_;
    // Null until the first dnsHints option and again after clear(), hence the checks before each
    // stop().
    std::shared_ptr<DnsHeater> dnsHeater_;
    bool backupConfig_ = false;
    std::string configFileName_;
    // Used by the runtime bootstrap of the next start-up (its log name).
    std::string applicationName_ = "telvo-api";
    int clientWebServicePort_ = 0;
    int sessionCleanupThreads_ = 1;
    // Set before the calls that read them; no lock of their own.
    std::shared_ptr<ControllerResolver> resolverOverride_;
    std::shared_ptr<ConnectionFactory> connectionFactoryOverride_;
    std::shared_ptr<UTelvoConnectionFactoryInterface> utelvoConnectionFactoryOverride_;
};

TelvoClientFacade::TelvoClientFacade() : impl_(new TelvoClientFacadeImpl()) {}

TelvoClientFacade::~TelvoClientFacade() = default;

void TelvoClientFacade::setInitializedProbe(void (*probe)()) { initializedProbe.store(probe); }

int TelvoClientFacade::initialize(const char* homeDir) { return impl_->initialize(homeDir); }

bool TelvoClientFacade::isInitialized() {
    // Loaded once into a local, so that a concurrent setInitializedProbe(nullptr) cannot clear the
    // pointer between the test and the call. The hook runs before the facade mutex is taken and so
    // does not hold up other calls.
    if (void (*probe)() = initializedProbe.load()) {
        probe();
    }
    return impl_->isInitialized();
}

int TelvoClientFacade::setOption(const char* name, const char* value) { return impl_->setOption(name, value); }

int TelvoClientFacade::setApplicationName(const char* name) { return impl_->setApplicationName(name); }

int TelvoClientFacade::setStaticResourceDir(const char* dir) { return impl_->setStaticResourceDir(dir); }

int TelvoClientFacade::installDefaultStaticResources(const char* dir) {
    return impl_->installDefaultStaticResources(dir);
}

int TelvoClientFacade::registerLogCallback(telvo_log_callback callback) {
    return impl_->registerLogCallback(callback);
}

int TelvoClientFacade::registerForProgressEvent(telvo_progress_event, telvo_progress_callback) {
    // Progress events are accepted for compatibility and never delivered.
    return TELVO_FAILED;
}

void TelvoClientFacade::clear() { impl_->clear(); }

void TelvoClientFacade::overrideResolver(std::shared_ptr<ControllerResolver> resolver) {
    impl_->overrideResolver(std::move(resolver));
}

void TelvoClientFacade::overrideConnectionFactory(std::shared_ptr<ConnectionFactory> factory) {
    impl_->overrideConnectionFactory(std::move(factory));
}

void TelvoClientFacade::overrideUTelvoConnectionFactory(std::shared_ptr<UTelvoConnectionFactoryInterface> factory) {
    impl_->overrideUTelvoConnectionFactory(std::move(factory));
}

int TelvoClientFacade::openSession(telvo_opaque_handle** session, const char* profileId, const char* password) {
    return impl_->openSession(session, profileId, password);
}

int TelvoClientFacade::openSession(telvo_opaque_handle** session) { return impl_->openSession(session); }

void TelvoClientFacade::injectSession(telvo_opaque_handle* session) { impl_->injectSession(session); }

int TelvoClientFacade::closeSession(telvo_opaque_handle* session) { return impl_->closeSession(session); }

int TelvoClientFacade::lookupSession(telvo_opaque_handle* session, std::shared_ptr<SessionInterface>& out) {
    return impl_->lookupSession(session, out);
}

int TelvoClientFacade::getActiveSession(telvo_opaque_handle* session, std::shared_ptr<SessionInterface>& out) {
    return impl_->getActiveSession(session, out);
}

int TelvoClientFacade::getSessionToken(telvo_opaque_handle* session, char* buffer, size_t size, size_t* length) {
    return impl_->getSessionToken(session, buffer, size, length);
}

int TelvoClientFacade::connectionType(telvo_opaque_handle* session, const char* deviceHost,
                                      telvo_connection_type* type) {
    return impl_->connectionType(session, deviceHost, type);
}

int TelvoClientFacade::setLocalSharedSecret(telvo_opaque_handle* session, const char* deviceHost, const char* keyId,
                                            const char* key) {
    return impl_->setLocalSharedSecret(session, deviceHost, keyId, key);
}

int TelvoClientFacade::setBasestationAuthJson(telvo_opaque_handle* session, const char* json) {
    return impl_->setBasestationAuthJson(session, json);
}

// Parses and calls run without the facade mutex, in parallel.
int TelvoClientFacade::rpcSetDefaultInterface(telvo_opaque_handle* session, const char* definition, char** errorJson) {
    // Uses the same helper as rpcSetInterface(), with a null device host to mean the session's
    // default. The lambda captures the arguments by reference, which is sound because
    // withRpcManager() runs it before returning.
    return impl_->withRpcManager(session, [&](RpcManager& rpc) {
        return rpcSetInterfaceOn(rpc, nullptr, definition, errorJson);
    });
}

int TelvoClientFacade::rpcSetInterface(telvo_opaque_handle* session, const char* deviceHost, const char* definition,
                                       char** errorJson) {
    return impl_->withRpcManager(session, [&](RpcManager& rpc) {
        return rpcSetInterfaceOn(rpc, deviceHost, definition, errorJson);
    });
}

int TelvoClientFacade::rpcInvoke(telvo_opaque_handle* session, const char* url, char** json) {
    const int status = impl_->withRpcManager(session, [&](RpcManager& rpc) { return rpcInvokeOn(rpc, url, json); });
    // Other results are final. Only a failure that brought a document needs the second look at the
    // session, since only then is there a document to take back.
    if (status != TELVO_FAILED_WITH_JSON) return status;
    // Closing the session ends its calls in flight: they answer as a closed session does, without
    // the document of the failure the close caused.
    std::shared_ptr<SessionInterface> still;
    const int now = impl_->getActiveSession(session, still);
    // The session is still open, so the failure belongs to the call itself and its document goes
    // out with the status.
    if (now == TELVO_OK) return status;
    // Freed here and then set to null, so that the caller is not left with a pointer to released
    // memory. The new status is TELVO_INVALID_SESSION after a close and TELVO_NOT_STARTED after a
    // shutdown.
    std::free(*json);
    *json = nullptr;
    return now;
}

// The facade mutex is held for the session lookup only; the page is made without it.
int TelvoClientFacade::fetchUrl(telvo_opaque_handle* session, const char* url, char** document, size_t* length,
                                char** mimeType) {
    std::shared_ptr<SessionInterface> found;
    const int status = impl_->getActiveSession(session, found);
    if (status != TELVO_OK) return status;
    // `found` keeps the session object alive for the whole fetch, even if closeSession() erases
    // the handle meanwhile.
    return fetchUrlOnSession(found, url, document, length, mimeType);
}

int TelvoClientFacade::submitPostData(telvo_opaque_handle* session, const char* url, const char* body,
                                      size_t bodyLength, const char* contentType, char** document, size_t* length,
                                      char** mimeType) {
    // Same two steps as fetchUrl(): handle errors are answered here with the output pointers
    // untouched, and the post then runs on the held reference.
    std::shared_ptr<SessionInterface> found;
    const int status = impl_->getActiveSession(session, found);
    if (status != TELVO_OK) return status;
    return submitPostDataOnSession(found, url, body, bodyLength, contentType, document, length, mimeType);
}

int TelvoClientFacade::lookupExistingProfile(char** profileId) { return impl_->lookupExistingProfile(profileId); }

int TelvoClientFacade::createProfile(const char* email, const char* password) {
    return impl_->createProfile(email, password);
}

int TelvoClientFacade::createSelfSignedProfile(const char* profileId, const char* password) {
    return impl_->createSelfSignedProfile(profileId, password);
}

int TelvoClientFacade::removeProfile(const char* profileId) { return impl_->removeProfile(profileId); }

int TelvoClientFacade::getFingerprint(const char* profileId, char* fingerprint) {
    return impl_->getFingerprint(profileId, fingerprint);
}

int TelvoClientFacade::getCertificates(char*** profileIds, int* count) {
    return impl_->getCertificates(profileIds, count);
}

int TelvoClientFacade::signup(const char* email, const char* password) { return impl_->signup(email, password); }

int TelvoClientFacade::resetAccountPassword(const char* email) { return impl_->resetAccountPassword(email); }

int TelvoClientFacade::getLocalDevices(char*** deviceNames, int* count) {
    return impl_->getLocalDevices(deviceNames, count);
}

int TelvoClientFacade::probeNetwork(size_t timeoutMs, const char* host) { return impl_->probeNetwork(timeoutMs, host); }

int TelvoClientFacade::getProtocolPrefixes(char*** prefixes, int* count) {
    return impl_->getProtocolPrefixes(prefixes, count);
}

}  // namespace telvo
