#include "app/client/api/telvo_client_facade.h"

#include <atomic>
#include <mutex>
#include <string>

#include "app/client/api/client_api_not_available.h"
#include "base/log.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {

std::atomic<void (*)()> initializedProbe{nullptr};

}  // namespace

class TelvoClientFacadeImpl {
public:
    TelvoClientFacadeImpl() = default;
    ~TelvoClientFacadeImpl() { TLOG_TRACE << "Client facade dtor"; }

    int initialize(const char* homeDir) {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        if (initialized_) {
            TLOG_WARN << "Telvo client api was already initialized, doing nothing.";
            return TELVO_OK;
        }
        // Seam: a given home directory becomes the process's user data directory here, once
        // the environment exists.
        (void)homeDir;
        return initialize();
    }

    bool isInitialized() {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        return initialized_;
    }

    int setApplicationName(const char* name) {
        if (name == nullptr || *name == '\0') {
            return TELVO_ILLEGAL_PARAMETER;
        }
        std::lock_guard<std::mutex> lock(facadeMutex_);
        applicationName_ = name;
        return TELVO_OK;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(facadeMutex_);
        // Seam: the session container and the DNS pre-resolver are stopped and dropped here.
        initialized_ = false;
    }

private:
    // The start-up proper; the caller holds the facade mutex.
    int initialize() {
        // Seam: resolving the user data directory, bootstrapping the runtime (configuration and
        // log outputs), the host history and the session container come here. Until then a
        // start-up only marks the facade started.
        TLOG_TRACE << "API init complete";
        initialized_ = true;
        return TELVO_OK;
    }

    bool initialized_ = false;
    std::mutex facadeMutex_;
    // Used by the runtime bootstrap of the next start-up (its log name).
    std::string applicationName_ = "telvo-api";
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

int TelvoClientFacade::setOption(const char*, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::setApplicationName(const char* name) { return impl_->setApplicationName(name); }

int TelvoClientFacade::setStaticResourceDir(const char*) { return kApiNotAvailable; }

int TelvoClientFacade::installDefaultStaticResources(const char*) { return kApiNotAvailable; }

int TelvoClientFacade::registerLogCallback(telvo_log_callback) { return kApiNotAvailable; }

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

int TelvoClientFacade::rpcSetDefaultInterface(telvo_opaque_handle*, const char*, char**) { return kApiNotAvailable; }

int TelvoClientFacade::rpcSetInterface(telvo_opaque_handle*, const char*, const char*, char**) {
    return kApiNotAvailable;
}

int TelvoClientFacade::rpcInvoke(telvo_opaque_handle*, const char*, char**) { return kApiNotAvailable; }

int TelvoClientFacade::fetchUrl(telvo_opaque_handle*, const char*, char**, size_t*, char**) {
    return kApiNotAvailable;
}

int TelvoClientFacade::submitPostData(telvo_opaque_handle*, const char*, const char*, size_t, const char*, char**,
                                      size_t*, char**) {
    return kApiNotAvailable;
}

int TelvoClientFacade::lookupExistingProfile(char**) { return kApiNotAvailable; }

int TelvoClientFacade::createProfile(const char*, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::createSelfSignedProfile(const char*, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::removeProfile(const char*) { return kApiNotAvailable; }

int TelvoClientFacade::getFingerprint(const char*, char*) { return kApiNotAvailable; }

int TelvoClientFacade::getCertificates(char***, int*) { return kApiNotAvailable; }

int TelvoClientFacade::signup(const char*, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::resetAccountPassword(const char*) { return kApiNotAvailable; }

int TelvoClientFacade::getLocalDevices(char***, int*) { return kApiNotAvailable; }

int TelvoClientFacade::probeNetwork(size_t, const char*) { return kApiNotAvailable; }

int TelvoClientFacade::getProtocolPrefixes(char***, int*) { return kApiNotAvailable; }

}  // namespace telvo
