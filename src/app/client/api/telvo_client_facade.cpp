#include "app/client/api/telvo_client_facade.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "app/client/api/client_api_not_available.h"
#include "app/client/api/client_api_status.h"
#include "app/client/api/telvo_client_facade_rpc.h"
#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/session/session_container.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/static_resources.h"
#include "base/telvo_application.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "util/util.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {

std::atomic<void (*)()> initializedProbe{nullptr};

// Processor time since `start`, in seconds, for the timing lines.
double secondsSince(std::clock_t start) {
    return static_cast<double>(std::clock() - start) / 1000000.0;
}

}  // namespace

class TelvoClientFacadeImpl {
public:
    TelvoClientFacadeImpl() = default;
    ~TelvoClientFacadeImpl() {
        TLOG_TRACE << "Client facade dtor";
        uninstallLogAdapters();
    }

    int initialize(const char* homeDir) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (initialized_) {
            TLOG_WARN << "Telvo client api was already initialized, doing nothing.";
            return TELVO_OK;
        }
        if (homeDir != nullptr) Environment::accessInstance(false)->setTelvoUserDataDir(homeDir);
        return initialize();
    }

    bool isInitialized() {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        return initialized_;
    }

    // Runs `run` on the RPC manager of the handle's session: 3 before start-up, 4 for an unknown
    // handle. With holdLock the facade mutex stays held while `run` runs.
    int withRpcManager(telvo_opaque_handle* handle, bool holdLock, const std::function<int(RpcManager&)>& run) {
        std::unique_lock<std::mutex> lock(facadeMutex_);
        if (!initialized_ || !sessionContainer_) return TELVO_NOT_STARTED;
        const ApiSessionPtr api = sessionContainer_->getApiSession(handle);
        if (!api) return TELVO_INVALID_SESSION;
        const std::shared_ptr<RpcManager> rpc = rpcManagerOf(*api);
        if (!holdLock) lock.unlock();
        return run(*rpc);
    }

    int setOption(const char* name, const char* value) {
        if (name == nullptr || value == nullptr) return TELVO_ILLEGAL_PARAMETER;
        std::lock_guard<std::mutex> lock(facadeMutex_);
        const std::string n = name;
        if (n == "language") {
            Environment::accessInstance(false)->setSystemLanguage(value);
            return TELVO_OK;
        }
        if (n == "backupConfig" || n == "cleanupConfig") {
            const std::string v = value;
            backupConfig_ = v == "yes" || v == "true" || v == "1";
            return TELVO_OK;
        }
        if (n == "configFileName") {
            configFileName_ = value;
            return TELVO_OK;
        }
        if (n == "clientWebServicePort") return readInt(n, value, clientWebServicePort_);
        if (n == "sessionCleanupThreads") return readInt(n, value, sessionCleanupThreads_);
        if (!initialized_) return TELVO_NOT_STARTED;
        // Both end up in the configuration file: a control character is refused there.
        if (n == "urlPortalHostName") {
            return Configuration::instance->setUrlPortalHostname(value) ? TELVO_OK : TELVO_ILLEGAL_PARAMETER;
        }
        if (n == "urlPortalDomain") {
            return Configuration::instance->setUrlPortalDomain(value) ? TELVO_OK : TELVO_ILLEGAL_PARAMETER;
        }
        if (n == "dnsHints") {
            TLOG_WARN << "DNS pre-resolution is not part of this build; hints ignored: " << printable(value);
            return TELVO_OK;
        }
        TLOG_ERROR << "Illegal option name: " << printable(n) << " (value " << printable(value) << " ignored)";
        return TELVO_ILLEGAL_PARAMETER;
    }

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
        return ok ? TELVO_OK : TELVO_FAILED;
    }

    // Not under the facade mutex: the callback may call this from a thread that logs while it
    // holds that mutex (synchronous logging). The output's own mutex is recursive for the same
    // reason, and the back end never waits for a writer while installing.
    int registerLogCallback(telvo_log_callback callback) {
        if (callback == nullptr) return TELVO_ILLEGAL_PARAMETER;
        if (!initialized_.load()) return TELVO_NOT_STARTED;
        installLogAdapter(std::make_shared<LogOutputCallback>(
            "telvo-api-callback-log", [callback](const char* line, size_t length) { callback(line, length); }));
        return TELVO_OK;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (sessionContainer_) {
            sessionContainer_->stop();
            sessionContainer_.reset();
        }
        initialized_ = false;
    }

    // ---- accounts at the portal; each holds the facade mutex for the whole exchange ----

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
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (!initialized_) return TELVO_NOT_STARTED;
        PortalFacade portal(Configuration::instance->urlPortalHost(false));
        if (!portal.requestPasswordReset(email)) {
            TLOG_ERROR << "Could not request account reset, check earlier log for details";
            return mapErrorCodeToTelvoStatus(Event::INTERNAL_ERROR);
        }
        // The portal client removed the profile from the store of the user data directory
        // already; this catches one kept where start-up put the data directory.
        CertificateStore store(userDataDir_);
        CertListUser users(store, true);
        if (users.removeCert(email) != CertFileCache::ok) {
            TLOG_TRACE << "Certificate removal failed for user " << email
                       << ", no biggie - user probably forgot password without an installed certificate on this client";
        }
        return TELVO_OK;
    }

private:
    // One portal exchange under the facade mutex: its time on success, its code and message on
    // failure, and the status the code maps to.
    template <typename Operation>
    int portalOperation(const char* successLine, const char* failureLine, Operation operation) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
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
        if (!Environment::accessInstance(false)->getTelvoUserDataDir(userDataDir_,
                                                                       Configuration::instance->dataDir(false))) {
            TLOG_ERROR << "Could not get the user data dir.";
            return TELVO_FAILED;
        }
        if (!TelvoApplication::accessInstance()->initClient(nullptr, applicationName_ + "-log", backupConfig_,
                                                           configFileName_)) {
            TLOG_ERROR << "Reading of the configuration failed.";
            return TELVO_CONFIG_UNREADABLE;
        }
        MagicHistory::accessInstance()->listenForConnects();
        auto container = std::make_shared<SessionContainer>();
        container->init(sessionCleanupThreads_);
        sessionContainer_ = container;
        TLOG_TRACE << "API init complete";
        initialized_ = true;
        return TELVO_OK;
    }

    int readInt(const std::string& name, const char* value, int& out) {
        const char* problem = nullptr;
        if (parseDecimalInt(value, out, &problem)) return TELVO_OK;
        TLOG_ERROR << "Bad value '" << value << "' for " << name << ": " << problem;
        return TELVO_ILLEGAL_PARAMETER;
    }

    // The output is shared with the back end: a line being written keeps the replaced output
    // alive until its print returns, even when the callback itself replaced it.
    bool installLogAdapter(std::shared_ptr<LogOutput> output) {
        std::lock_guard<std::recursive_mutex> lock(logOutputMutex_);
        uninstallLogAdapters();
        logCallbackOutput_ = output;
        const bool installed = TELVO_LOG_HANDLE_NAME.install(output, true, __FILE__, __LINE__);
        if (!installed) logCallbackOutput_.reset();
        return installed;
    }

    void uninstallLogAdapters() {
        std::lock_guard<std::recursive_mutex> lock(logOutputMutex_);
        std::shared_ptr<LogOutput> old = std::move(logCallbackOutput_);
        logCallbackOutput_.reset();
        if (old) TELVO_LOG_HANDLE_NAME.uninstall(old.get(), __FILE__, __LINE__);
    }

    std::recursive_mutex logOutputMutex_;
    std::shared_ptr<LogOutput> logCallbackOutput_;
    std::string userDataDir_;
    std::shared_ptr<SessionContainer> sessionContainer_;
    std::atomic<bool> initialized_{false};
    std::mutex facadeMutex_;
    bool backupConfig_ = false;
    std::string configFileName_;
    // Used by the runtime bootstrap of the next start-up (its log name).
    std::string applicationName_ = "telvo-api";
    int clientWebServicePort_ = 0;
    int sessionCleanupThreads_ = 1;
};

TelvoClientFacade::TelvoClientFacade() : impl_(new TelvoClientFacadeImpl()) {}

TelvoClientFacade::~TelvoClientFacade() = default;

void TelvoClientFacade::setInitializedProbe(void (*probe)()) { initializedProbe.store(probe); }

int TelvoClientFacade::initialize(const char* homeDir) { return impl_->initialize(homeDir); }

bool TelvoClientFacade::isInitialized() {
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

int TelvoClientFacade::openSession(telvo_opaque_handle**, const char*, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::openSession(telvo_opaque_handle**) { return kApiNotAvailable; }

int TelvoClientFacade::closeSession(telvo_opaque_handle*) { return kApiNotAvailable; }

int TelvoClientFacade::lookupSession(telvo_opaque_handle*, std::shared_ptr<SessionInterface>&) {
    return kApiNotAvailable;
}

int TelvoClientFacade::getActiveSession(telvo_opaque_handle*, std::shared_ptr<SessionInterface>&) {
    return kApiNotAvailable;
}

int TelvoClientFacade::getSessionToken(telvo_opaque_handle*, char*, size_t, size_t*) { return kApiNotAvailable; }

int TelvoClientFacade::connectionType(telvo_opaque_handle*, const char*, telvo_connection_type*) {
    return kApiNotAvailable;
}

int TelvoClientFacade::setLocalSharedSecret(telvo_opaque_handle*, const char*, const char*, const char*) {
    return kApiNotAvailable;
}

int TelvoClientFacade::setBasestationAuthJson(telvo_opaque_handle*, const char*) { return kApiNotAvailable; }

// The interface setters parse under the facade mutex; calls run without it, in parallel.
int TelvoClientFacade::rpcSetDefaultInterface(telvo_opaque_handle* session, const char* definition, char** errorJson) {
    return impl_->withRpcManager(session, true, [&](RpcManager& rpc) {
        return rpcSetInterfaceOn(rpc, nullptr, definition, errorJson);
    });
}

int TelvoClientFacade::rpcSetInterface(telvo_opaque_handle* session, const char* deviceHost, const char* definition,
                                       char** errorJson) {
    return impl_->withRpcManager(session, true, [&](RpcManager& rpc) {
        return rpcSetInterfaceOn(rpc, deviceHost, definition, errorJson);
    });
}

int TelvoClientFacade::rpcInvoke(telvo_opaque_handle* session, const char* url, char** json) {
    return impl_->withRpcManager(session, false, [&](RpcManager& rpc) { return rpcInvokeOn(rpc, url, json); });
}

int TelvoClientFacade::fetchUrl(telvo_opaque_handle*, const char*, char**, size_t*, char**) {
    return kApiNotAvailable;
}

int TelvoClientFacade::submitPostData(telvo_opaque_handle*, const char*, const char*, size_t, const char*, char**,
                                      size_t*, char**) {
    return kApiNotAvailable;
}

int TelvoClientFacade::lookupExistingProfile(char**) { return kApiNotAvailable; }

int TelvoClientFacade::createProfile(const char* email, const char* password) {
    return impl_->createProfile(email, password);
}

int TelvoClientFacade::createSelfSignedProfile(const char*, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::removeProfile(const char*) { return kApiNotAvailable; }

int TelvoClientFacade::getFingerprint(const char*, char*) { return kApiNotAvailable; }

int TelvoClientFacade::getCertificates(char***, int*) { return kApiNotAvailable; }

int TelvoClientFacade::signup(const char* email, const char* password) { return impl_->signup(email, password); }

int TelvoClientFacade::resetAccountPassword(const char* email) { return impl_->resetAccountPassword(email); }

int TelvoClientFacade::getLocalDevices(char***, int*) { return kApiNotAvailable; }

int TelvoClientFacade::probeNetwork(size_t, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::getProtocolPrefixes(char***, int*) { return kApiNotAvailable; }

}  // namespace telvo
