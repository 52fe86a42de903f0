// The exported functions of the C interface. Each runs in one fixed frame: trace its entry and
// exit, hold a share of the global API lock (telvoShutdown: all of it), obtain its API object,
// refuse a call before start-up and null required pointers, forward, and never let an
// exception cross the C boundary.

#include "telvo_client_api.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/api/client_api_call_tracker.h"
#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_async.h"
#include "app/client/api/telvo_client_facade.h"
#include "app/client/api/telvo_client_stream.h"
#include "app/client/api/telvo_client_tunnel.h"
#include "app/client/api/tunnel_remote_host.h"
#include "app/client/impl/http_client/portal_request.h"
#include "app/client/impl/magic/firmware/firmware_updater_service.h"
#include "base/log.h"
#include "base/log_output.h"
#include "util/topic/telvo_io_service.h"
#include "util/version.h"

TELVO_LOG_MODULE(API);

namespace telvo {

ClientApiCallTracker::ClientApiCallTracker(const char* name) : name_(name) { TLOG_TRACE << "Entering " << name_; }

ClientApiCallTracker::~ClientApiCallTracker() { TLOG_TRACE << "Exiting " << name_; }

namespace {

// The global API lock: any number of calls at once, or one shutdown. Once a shutdown has begun,
// new calls are turned away at once (as before start-up) instead of queuing behind it, and the
// shutdown proceeds as soon as the calls in flight have returned. A reader/writer lock that lets
// new readers in while a writer waits would keep a shutdown waiting for as long as calls keep
// arriving.
class ApiGate {
public:
    // False when a shutdown has begun; the call must not go on.
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shuttingDown_) return false;
        ++calls_;
        return true;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--calls_ == 0) changed_.notify_all();
    }

    // Waits for another shutdown to end, closes the gate, runs `closed` (which ends the waits of
    // the calls in flight that would not end soon by themselves), then waits for those calls.
    template <class Closed>
    void beginShutdown(Closed closed) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !shuttingDown_; });
        shuttingDown_ = true;
        lock.unlock();
        closed();
        lock.lock();
        changed_.wait(lock, [this] { return calls_ == 0; });
    }

    void endShutdown() {
        std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long calls_ = 0;
    bool shuttingDown_ = false;
};

// Made by this file's static initializer, before the application can call in, and never
// destroyed, so calls made while the process exits still find it.
ApiGate& access_ = *new ApiGate();

const char* const kStatusTexts[] = {
    "operation successful",
    "no user profile found in home directory",
    "could not read config file",
    "telvoStartup() was not invoked successfully as the first api function",
    "operation requires a valid session",
    "certificate or private key files could not be opened",
    "private key could not be decrypted with specified password",
    "could not login to portal to sign cert (invalid email/password for active portal (urlPortalDomain in config))",
    "portal failed when signing certificate request ",
    "could not save signed certificate",
    "could not sign up with specified email address as it is already in use",
    "could not sign up with specified email address as it is invalid",
    "no network available",
    "could not connect to specified host",
    "peer does not support streaming",
    "an invalid stream handle was specified",
    "data is pending",
    "buffer is full",
    "an unspecified error occurred, necessary to check logfile to find out what actually went wrong",
    "invalid tunnel",
    "illegal parameter",
    "invalid resource",
    "invalid stream option",
    "invalid Stream option argument",
    "the operation was aborted",
    "the stream was closed",
    "the operation failed with a detailed json error message",
};

int failedWithException(const char* name, const char* what) noexcept {
    try {
        TLOG_ERROR << name << " failed with an exception: " << (what != nullptr ? what : "unknown exception");
    } catch (...) {
        // Nothing may leave the C interface, not even a failure to log.
    }
    return TELVO_FAILED;
}

// Tracker and exception barrier: the outermost layer of every traced function.
template <class Work>
int traced(const char* name, Work&& work) noexcept {
    try {
        ClientApiCallTracker tracker(name);
        return work();
    } catch (const std::exception& e) {
        return failedWithException(name, e.what());
    } catch (...) {
        return failedWithException(name, nullptr);
    }
}

// How many shares of the global API lock this thread holds: more than 0 inside a call, for
// instance in a callback the library runs on the caller's thread.
thread_local int sharesHeld = 0;

class ShareCount {
public:
    ShareCount() { ++sharesHeld; }
    ~ShareCount() { --sharesHeld; }
    ShareCount(const ShareCount&) = delete;
    ShareCount& operator=(const ShareCount&) = delete;
};

class GateShare {
public:
    GateShare() : entered_(access_.enter()) {}
    ~GateShare() {
        if (entered_) access_.leave();
    }
    GateShare(const GateShare&) = delete;
    GateShare& operator=(const GateShare&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

// As traced, holding a share of the global API lock while the work runs; during a shutdown the
// call answers TELVO_NOT_STARTED without waiting.
template <class Work>
int locked(const char* name, Work&& work) noexcept {
    return traced(name, [&]() -> int {
        GateShare gate;
        if (!gate.entered()) return TELVO_NOT_STARTED;
        ShareCount share;
        return work();
    });
}

template <class Api>
std::shared_ptr<Api> instance() {
    return TelvoClientApiSingleton<Api>::accessInstance(false);
}

// Exit destroys the API objects in the reverse order of their creation: the facade, made
// first, can outlive the others.
template <class Api>
void clearIfPresent() {
    if (std::shared_ptr<Api> api = instance<Api>()) {
        api->clear();
    }
}

template <class Api>
void drop() {
    TelvoClientApiSingleton<Api>::accessInstance(true);
}

bool started(TelvoClientFacade& facade) { return facade.isInitialized(); }

template <class Api>
bool started(Api&) {
    std::shared_ptr<TelvoClientFacade> facade = instance<TelvoClientFacade>();
    return facade && facade->isInitialized();
}

// Whether a function answers TELVO_NOT_STARTED before anything else when the library is not
// started.
enum class Startup { checked, notChecked };

// A required pointer is present; a data pointer paired with a length may be null when the
// length is 0.
bool given(const void* p) { return p != nullptr; }
bool given(const void* p, size_t length) { return p != nullptr || length == 0; }
template <class R, class... A>
bool given(R (*function)(A...)) {
    return function != nullptr;
}

// The frame of an ordinary exported function: start-up check, then the required pointers, then
// the operation on the API object, all under the shared global API lock.
template <class Api, class Op>
int apiCall(const char* name, Startup startup, std::initializer_list<bool> required, Op&& op) noexcept {
    return locked(name, [&]() -> int {
        std::shared_ptr<Api> api = instance<Api>();
        if (!api) {
            return TELVO_NOT_STARTED;  // process exit has destroyed the API objects
        }
        if (startup == Startup::checked && !started(*api)) {
            return TELVO_NOT_STARTED;
        }
        for (bool present : required) {
            if (!present) {
                return TELVO_ILLEGAL_PARAMETER;
            }
        }
        return op(*api);
    });
}

// The process's shared io service is shut down; its next use makes a new one.
void cleanupSharedIoService() { TelvoIoServiceSingleton::cleanup(); }

}  // namespace
}  // namespace telvo

using telvo::Startup;
using telvo::TelvoClientAsync;
using telvo::TelvoClientFacade;
using telvo::TelvoClientStream;
using telvo::TelvoClientTunnel;
using telvo::apiCall;
using telvo::given;

extern "C" {

// ---- start-up, shutdown and settings ----

TELVO_API int telvoStartup(const char* homeDir) {
    return telvo::locked("telvoStartup", [&]() -> int {
        telvo::LogHandle::start();  // a shutdown stopped the log core
        TelvoClientStream::prepareFramings();  // before any session makes a framing
        std::shared_ptr<TelvoClientFacade> facade = telvo::instance<TelvoClientFacade>();
        if (!facade) {
            return TELVO_NOT_STARTED;  // process exit has destroyed the API objects
        }
        return facade->initialize(homeDir);
    });
}

TELVO_API int telvoShutdown(void) {
    return telvo::traced("telvoShutdown", []() -> int {
        if (telvo::sharesHeld > 0) {
            // Waiting for the calls in flight would wait for this thread's own call for ever.
            TLOG_ERROR << "telvoShutdown called from inside a call of the library; refused";
            return TELVO_FAILED;
        }
        if (telvo::LogUtil::writingToOutputs()) {
            // From the log callback: shutdown stops the log thread, which would wait for this very
            // callback to return, and would release the output that is running.
            TLOG_ERROR << "telvoShutdown called from inside the log callback; refused";
            return TELVO_FAILED;
        }
        // Turns new calls away and waits for every call in flight; the gate opens again when
        // everything is torn down.
        // A portal exchange may take its full time-out against a stalled portal: aborted.
        struct Reopen {
            ~Reopen() {
                telvo::abortPortalExchanges(false);
                telvo::access_.endShutdown();
            }
        } reopen;
        telvo::access_.beginShutdown([] {
            telvo::abortPortalExchanges(true);
            // A blocking fetch in flight waits for its answer to be copied out, which its
            // callback can no longer do through the closed API.
            if (std::shared_ptr<TelvoClientAsync> async = telvo::instance<TelvoClientAsync>()) async->abortAll();
        });
        TLOG_TRACE << "telvoShutdown called";
        if (!telvo::instance<TelvoClientFacade>()) {
            // Called from an application's global destructor after exit destroyed the API
            // objects (and, with them, what shutdown would stop): nothing is left to touch.
            return TELVO_NOT_STARTED;
        }
        // Streams first: their reset still reaches the device over the sessions' connections,
        // which closing the sessions closes.
        telvo::clearIfPresent<TelvoClientStream>();
        telvo::clearIfPresent<TelvoClientFacade>();
        telvo::clearIfPresent<TelvoClientTunnel>();
        telvo::clearIfPresent<TelvoClientAsync>();
        // An update waiting for its device would hold its thread and the announcement port past
        // shutdown, and run on in code that an application may unload next.
        telvo::FirmwareUpdaterService::shutdown();
        telvo::drop<TelvoClientTunnel>();
        telvo::drop<TelvoClientAsync>();
        telvo::drop<TelvoClientStream>();
        telvo::drop<TelvoClientFacade>();
        telvo::cleanupSharedIoService();
        telvo::LogHandle::stop();
        return TELVO_OK;
    });
}

TELVO_API int telvoSetOption(const char* name, const char* value) {
    // Some options may be set before start-up: the facade decides by name.
    return apiCall<TelvoClientFacade>("telvoSetOption", Startup::notChecked, {given(name), given(value)},
                                      [&](TelvoClientFacade& f) { return f.setOption(name, value); });
}

TELVO_API int telvoSetApplicationName(const char* name) {
    return apiCall<TelvoClientFacade>("telvoSetApplicationName", Startup::notChecked, {given(name)},
                                      [&](TelvoClientFacade& f) { return f.setApplicationName(name); });
}

TELVO_API int telvoSetStaticResourceDir(const char* dir) {
    return apiCall<TelvoClientFacade>("telvoSetStaticResourceDir", Startup::notChecked, {},
                                      [&](TelvoClientFacade& f) { return f.setStaticResourceDir(dir); });
}

TELVO_API int telvoInstallDefaultStaticResources(const char* dir) {
    return apiCall<TelvoClientFacade>("telvoInstallDefaultStaticResources", Startup::checked, {},
                                      [&](TelvoClientFacade& f) { return f.installDefaultStaticResources(dir); });
}

TELVO_API int telvoRegisterLogCallback(telvo_log_callback callback) {
    return apiCall<TelvoClientFacade>("telvoRegisterLogCallback", Startup::checked, {given(callback)},
                                      [&](TelvoClientFacade& f) { return f.registerLogCallback(callback); });
}

TELVO_API int telvoRegisterForProgressEvent(telvo_progress_event event, telvo_progress_callback callback) {
    return apiCall<TelvoClientFacade>("telvoRegisterForProgressEvent", Startup::notChecked, {},
                                      [&](TelvoClientFacade& f) { return f.registerForProgressEvent(event, callback); });
}

// ---- version, texts and memory ----

TELVO_API int telvoVersion(int* major, int* minor) {
    return telvo::locked("telvoVersion", [&]() -> int {
        if (major == nullptr || minor == nullptr) {
            return TELVO_ILLEGAL_PARAMETER;
        }
        *major = static_cast<int>(telvo::versionMajor());
        *minor = static_cast<int>(telvo::versionMinor());
        return TELVO_OK;
    });
}

TELVO_API int telvoVersionString(char** version) {
    return telvo::traced("telvoVersionString", [&]() -> int {
        if (version == nullptr) {
            return TELVO_ILLEGAL_PARAMETER;
        }
        const std::string text = telvo::Version().versionString();
        char* block = static_cast<char*>(std::malloc(text.size() + 1));
        *version = block;
        if (block == nullptr) {
            return TELVO_FAILED;
        }
        std::memcpy(block, text.c_str(), text.size() + 1);
        return TELVO_OK;
    });
}

TELVO_API const char* telvoStatusStr(telvo_status status) {
    const unsigned code = static_cast<unsigned>(status);
    return code < sizeof telvo::kStatusTexts / sizeof telvo::kStatusTexts[0] ? telvo::kStatusTexts[code] : "";
}

TELVO_API int telvoFree(void* block) {
    return telvo::traced("telvoFree", [&]() -> int {
        std::free(block);
        return TELVO_OK;
    });
}

// ---- sessions ----

TELVO_API int telvoOpenSession(telvo_opaque_handle** session, const char* profileId, const char* password) {
    return apiCall<TelvoClientFacade>(
        "telvoOpenSession", Startup::checked, {given(session), given(profileId), given(password)},
        [&](TelvoClientFacade& f) { return f.openSession(session, profileId, password); });
}

TELVO_API int telvoOpenSessionBare(telvo_opaque_handle** session) {
    return apiCall<TelvoClientFacade>("telvoOpenSessionBare", Startup::checked, {given(session)},
                                      [&](TelvoClientFacade& f) { return f.openSession(session); });
}

TELVO_API int telvoCloseSession(telvo_opaque_handle* session) {
    return apiCall<TelvoClientFacade>("telvoCloseSession", Startup::checked, {},
                                      [&](TelvoClientFacade& f) { return f.closeSession(session); });
}

TELVO_API int telvoSetBasestationAuthJson(telvo_opaque_handle* session, const char* json) {
    return apiCall<TelvoClientFacade>("telvoSetBasestationAuthJson", Startup::checked, {},
                                      [&](TelvoClientFacade& f) { return f.setBasestationAuthJson(session, json); });
}

TELVO_API int telvoSetLocalConnectionPsk(telvo_opaque_handle* session, const char* deviceHost, const char* keyId,
                                         const char* key) {
    // Traced under the name of the facade operation it reaches.
    return apiCall<TelvoClientFacade>(
        "telvoSetLocalSharedSecret", Startup::checked, {given(deviceHost), given(keyId), given(key)},
        [&](TelvoClientFacade& f) { return f.setLocalSharedSecret(session, deviceHost, keyId, key); });
}

TELVO_API int telvoGetSessionToken(telvo_opaque_handle* session, char* buffer, size_t size, size_t* length) {
    return apiCall<TelvoClientFacade>(
        "telvoGetSessionToken", Startup::checked, {given(buffer, size), given(length)},
        [&](TelvoClientFacade& f) { return f.getSessionToken(session, buffer, size, length); });
}

TELVO_API int telvoConnectionType(telvo_opaque_handle* session, const char* deviceHost, telvo_connection_type* type) {
    return apiCall<TelvoClientFacade>("telvoConnectionType", Startup::checked, {given(deviceHost), given(type)},
                                      [&](TelvoClientFacade& f) { return f.connectionType(session, deviceHost, type); });
}

// ---- remote procedure calls and URL requests ----

TELVO_API int telvoRpcSetDefaultInterface(telvo_opaque_handle* session, const char* definition, char** errorJson) {
    return apiCall<TelvoClientFacade>(
        "telvoRpcSetDefaultInterface", Startup::checked, {given(definition)},
        [&](TelvoClientFacade& f) { return f.rpcSetDefaultInterface(session, definition, errorJson); });
}

TELVO_API int telvoRpcSetInterface(telvo_opaque_handle* session, const char* deviceHost, const char* definition,
                                   char** errorJson) {
    return apiCall<TelvoClientFacade>(
        "telvoRpcSetInterface", Startup::checked, {given(deviceHost), given(definition)},
        [&](TelvoClientFacade& f) { return f.rpcSetInterface(session, deviceHost, definition, errorJson); });
}

TELVO_API int telvoRpcInvoke(telvo_opaque_handle* session, const char* url, char** json) {
    return apiCall<TelvoClientFacade>("telvoRpcInvoke", Startup::checked, {given(url), given(json)},
                                      [&](TelvoClientFacade& f) { return f.rpcInvoke(session, url, json); });
}

TELVO_API int telvoFetchUrl(telvo_opaque_handle* session, const char* url, char** document, size_t* length,
                            char** mimeType) {
    return apiCall<TelvoClientFacade>(
        "telvoFetchUrl", Startup::checked, {given(url), given(document), given(length), given(mimeType)},
        [&](TelvoClientFacade& f) { return f.fetchUrl(session, url, document, length, mimeType); });
}

TELVO_API int telvoSubmitPostData(telvo_opaque_handle* session, const char* url, const char* body, size_t bodyLength,
                                  const char* contentType, char** document, size_t* length, char** mimeType) {
    return apiCall<TelvoClientFacade>(
        "telvoSubmitPostData", Startup::checked,
        {given(url), given(body, bodyLength), given(contentType), given(document), given(length), given(mimeType)},
        [&](TelvoClientFacade& f) {
            return f.submitPostData(session, url, body, bodyLength, contentType, document, length, mimeType);
        });
}

// ---- profiles, accounts, local devices and the network probe ----

TELVO_API int telvoCreateProfile(const char* email, const char* password) {
    return apiCall<TelvoClientFacade>("telvoCreateProfile", Startup::checked, {given(email), given(password)},
                                      [&](TelvoClientFacade& f) { return f.createProfile(email, password); });
}

TELVO_API int telvoCreateSelfSignedProfile(const char* profileId, const char* password) {
    return apiCall<TelvoClientFacade>(
        "telvoCreateSelfSignedProfile", Startup::checked, {given(profileId), given(password)},
        [&](TelvoClientFacade& f) { return f.createSelfSignedProfile(profileId, password); });
}

TELVO_API int telvoRemoveProfile(const char* profileId) {
    return apiCall<TelvoClientFacade>("telvoRemoveProfile", Startup::notChecked, {given(profileId)},
                                      [&](TelvoClientFacade& f) { return f.removeProfile(profileId); });
}

TELVO_API int telvoGetFingerprint(const char* profileId, char* fingerprint) {
    return apiCall<TelvoClientFacade>("telvoGetFingerprint", Startup::notChecked,
                                      {given(profileId), given(fingerprint)},
                                      [&](TelvoClientFacade& f) { return f.getFingerprint(profileId, fingerprint); });
}

TELVO_API int telvoSignup(const char* email, const char* password) {
    return apiCall<TelvoClientFacade>("telvoSignup", Startup::checked, {given(email), given(password)},
                                      [&](TelvoClientFacade& f) { return f.signup(email, password); });
}

TELVO_API int telvoResetAccountPassword(const char* email) {
    return apiCall<TelvoClientFacade>("telvoResetAccountPassword", Startup::checked, {given(email)},
                                      [&](TelvoClientFacade& f) { return f.resetAccountPassword(email); });
}

TELVO_API int telvoGetCertificates(char*** profileIds, int* count) {
    return apiCall<TelvoClientFacade>("telvoGetCertificates", Startup::checked, {given(profileIds), given(count)},
                                      [&](TelvoClientFacade& f) { return f.getCertificates(profileIds, count); });
}

TELVO_API int telvoGetLocalDevices(char*** deviceNames, int* count) {
    return apiCall<TelvoClientFacade>("telvoGetLocalDevices", Startup::checked, {given(deviceNames), given(count)},
                                      [&](TelvoClientFacade& f) { return f.getLocalDevices(deviceNames, count); });
}

TELVO_API int telvoProbeNetwork(size_t timeoutMs, const char* host) {
    return apiCall<TelvoClientFacade>("telvoProbeNetwork", Startup::checked, {},
                                      [&](TelvoClientFacade& f) { return f.probeNetwork(timeoutMs, host); });
}

TELVO_API int telvoGetProtocolPrefixes(char*** prefixes, int* count) {
    return apiCall<TelvoClientFacade>("telvoGetProtocolPrefixes", Startup::checked, {given(prefixes), given(count)},
                                      [&](TelvoClientFacade& f) { return f.getProtocolPrefixes(prefixes, count); });
}

// ---- streams ----

TELVO_API int telvoStreamOpen(telvo_opaque_stream** stream, telvo_opaque_handle* session, const char* deviceHost) {
    return apiCall<TelvoClientStream>("telvoStreamOpen", Startup::checked, {given(stream), given(deviceHost)},
                                      [&](TelvoClientStream& s) { return s.streamOpen(stream, session, deviceHost); });
}

TELVO_API int telvoStreamRead(telvo_opaque_stream* stream, char** buffer, size_t* length) {
    return apiCall<TelvoClientStream>("telvoStreamRead", Startup::checked, {given(buffer), given(length)},
                                      [&](TelvoClientStream& s) { return s.streamRead(stream, buffer, length); });
}

TELVO_API int telvoStreamReadIntoBuf(telvo_opaque_stream* stream, char* buffer, size_t size, size_t* length) {
    return apiCall<TelvoClientStream>(
        "telvoStreamReadIntoBuf", Startup::checked, {given(buffer, size), given(length)},
        [&](TelvoClientStream& s) { return s.streamReadIntoBuf(stream, buffer, size, length); });
}

TELVO_API int telvoStreamWrite(telvo_opaque_stream* stream, const char* data, size_t length) {
    return apiCall<TelvoClientStream>("telvoStreamWrite", Startup::checked, {given(data, length)},
                                      [&](TelvoClientStream& s) { return s.streamWrite(stream, data, length); });
}

TELVO_API int telvoStreamClose(telvo_opaque_stream* stream) {
    return apiCall<TelvoClientStream>("telvoStreamClose", Startup::checked, {},
                                      [&](TelvoClientStream& s) { return s.streamClose(stream); });
}

TELVO_API int telvoStreamConnectionType(telvo_opaque_stream* stream, telvo_connection_type* type) {
    return apiCall<TelvoClientStream>("telvoStreamConnectionType", Startup::checked, {given(type)},
                                      [&](TelvoClientStream& s) { return s.streamConnectionType(stream, type); });
}

TELVO_API int telvoStreamSetOption(telvo_opaque_stream* stream, telvo_stream_option option, const void* value,
                                   size_t valueLength) {
    return apiCall<TelvoClientStream>(
        "telvoStreamSetOption", Startup::checked, {given(value, valueLength)},
        [&](TelvoClientStream& s) { return s.streamSetOption(stream, option, value, valueLength); });
}

// ---- tunnels ----

TELVO_API int telvoTunnelOpenTcp(telvo_opaque_tunnel** tunnel, telvo_opaque_handle* session, int localPort,
                                 const char* deviceHost, const char* remoteHost, int remotePort) {
    return apiCall<TelvoClientTunnel>(
        "telvoTunnelOpenTcp", Startup::checked, {given(tunnel), given(deviceHost)}, [&](TelvoClientTunnel& t) {
            return t.tunnelOpenTcp(tunnel, session, localPort, deviceHost, telvo::tunnelRemoteHost(remoteHost),
                                   remotePort);
        });
}

TELVO_API int telvoTunnelClose(telvo_opaque_tunnel* tunnel) {
    return apiCall<TelvoClientTunnel>("telvoTunnelClose", Startup::checked, {},
                                      [&](TelvoClientTunnel& t) { return t.tunnelClose(tunnel); });
}

TELVO_API int telvoTunnelInfo(telvo_opaque_tunnel* tunnel, telvo_tunnel_info_selector selector, size_t size,
                              void* buffer) {
    // A null buffer is allowed: nothing is written.
    return apiCall<TelvoClientTunnel>("telvoTunnelInfo", Startup::checked, {},
                                      [&](TelvoClientTunnel& t) { return t.tunnelInfo(tunnel, selector, size, buffer); });
}

TELVO_API int telvoTunnelSetRecvWindowSize(telvo_opaque_tunnel* tunnel, int windowSize) {
    return apiCall<TelvoClientTunnel>("telvoTunnelSetRecvWindowSize", Startup::checked, {},
                                      [&](TelvoClientTunnel& t) { return t.tunnelSetRecvWindowSize(tunnel, windowSize); });
}

TELVO_API int telvoTunnelSetSendWindowSize(telvo_opaque_tunnel* tunnel, int windowSize) {
    return apiCall<TelvoClientTunnel>("telvoTunnelSetSendWindowSize", Startup::checked, {},
                                      [&](TelvoClientTunnel& t) { return t.tunnelSetSendWindowSize(tunnel, windowSize); });
}

// ---- asynchronous fetch ----
// Only telvoAsyncInit needs a started library; the others answer for their resource handle.

TELVO_API int telvoAsyncInit(telvo_opaque_handle* session, telvo_opaque_async_resource** resource, const char* url) {
    return apiCall<TelvoClientAsync>("telvoAsyncInit", Startup::checked, {given(resource), given(url)},
                                     [&](TelvoClientAsync& a) { return a.asyncInit(session, resource, url); });
}

TELVO_API int telvoAsyncSetPostData(telvo_opaque_async_resource* resource, const char* contentType,
                                    telvo_async_post_data_producer producer, void* userData) {
    return apiCall<TelvoClientAsync>(
        "telvoAsyncSetPostData", Startup::notChecked, {given(contentType), given(producer)},
        [&](TelvoClientAsync& a) { return a.asyncSetPostData(resource, contentType, producer, userData); });
}

TELVO_API int telvoAsyncSetPostDataNoCb(telvo_opaque_async_resource* resource, const char* contentType) {
    return apiCall<TelvoClientAsync>("telvoAsyncSetPostDataNoCb", Startup::notChecked, {given(contentType)},
                                     [&](TelvoClientAsync& a) { return a.asyncSetPostDataNoCb(resource, contentType); });
}

TELVO_API int telvoAsyncPostData(telvo_opaque_async_resource* resource, const char* data, size_t length) {
    return apiCall<TelvoClientAsync>("telvoAsyncPostData", Startup::notChecked, {given(data, length)},
                                     [&](TelvoClientAsync& a) { return a.asyncPostData(resource, data, length); });
}

TELVO_API int telvoAsyncPostClose(telvo_opaque_async_resource* resource) {
    return apiCall<TelvoClientAsync>("telvoAsyncPostClose", Startup::notChecked, {},
                                     [&](TelvoClientAsync& a) { return a.asyncPostClose(resource); });
}

TELVO_API int telvoAsyncFetch(telvo_opaque_async_resource* resource, telvo_async_callback callback, void* userData) {
    return apiCall<TelvoClientAsync>("telvoAsyncFetch", Startup::notChecked, {given(callback)},
                                     [&](TelvoClientAsync& a) { return a.asyncFetch(resource, callback, userData); });
}

TELVO_API int telvoAsyncFetchBlocking(telvo_opaque_async_resource* resource, telvo_async_callback callback,
                                      void* userData) {
    return apiCall<TelvoClientAsync>(
        "telvoAsyncFetchBlocking", Startup::notChecked, {given(callback)},
        [&](TelvoClientAsync& a) { return a.asyncFetchBlocking(resource, callback, userData); });
}

TELVO_API int telvoGetAsyncData(telvo_opaque_async_resource* resource, char* buffer, size_t size, size_t* count) {
    return apiCall<TelvoClientAsync>("telvoGetAsyncData", Startup::notChecked, {given(buffer, size), given(count)},
                                     [&](TelvoClientAsync& a) { return a.getAsyncData(resource, buffer, size, count); });
}

TELVO_API int telvoAbortAsync(telvo_opaque_async_resource* resource) {
    return apiCall<TelvoClientAsync>("telvoAbortAsync", Startup::notChecked, {},
                                     [&](TelvoClientAsync& a) { return a.abortAsync(resource); });
}

TELVO_API int telvoAsyncClose(telvo_opaque_async_resource* resource) {
    return apiCall<TelvoClientAsync>("telvoAsyncClose", Startup::notChecked, {},
                                     [&](TelvoClientAsync& a) { return a.asyncClose(resource); });
}

}  // extern "C"

// The one function with C++ linkage.
TELVO_API int telvoLookupExistingProfile(char** profileId) {
    return apiCall<TelvoClientFacade>("telvoLookupExistingProfile", Startup::checked, {given(profileId)},
                                      [&](TelvoClientFacade& f) { return f.lookupExistingProfile(profileId); });
}
