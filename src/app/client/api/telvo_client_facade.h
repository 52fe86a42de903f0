#pragma once

#include <cstddef>
#include <memory>

#include "telvo_client_api.h"

namespace telvo {

class ConnectionFactory;
class ControllerResolver;
class SessionInterface;
class TelvoClientFacadeImpl;
class UTelvoConnectionFactoryInterface;

// The API object behind the start-up, settings, session, RPC, URL, profile, account,
// local-device and probe functions of the C interface. A thin owner of its implementation:
// every operation forwards unchanged and returns the implementation's status.
//
// Operations whose machinery is not part of the library yet answer TELVO_NOT_STARTED, as a
// call before start-up does, and write none of their out-parameters.
class TelvoClientFacade {
public:
    TelvoClientFacade();
    ~TelvoClientFacade();
    TelvoClientFacade(const TelvoClientFacade&) = delete;
    TelvoClientFacade& operator=(const TelvoClientFacade&) = delete;

    // ---- start-up, options and shutdown ----
    int initialize(const char* homeDir);
    bool isInitialized();
    int setOption(const char* name, const char* value);
    int setApplicationName(const char* name);
    int setStaticResourceDir(const char* dir);
    int installDefaultStaticResources(const char* dir);
    int registerLogCallback(telvo_log_callback callback);
    int registerForProgressEvent(telvo_progress_event event, telvo_progress_callback callback);
    // The facade's share of shutdown: back to not started.
    void clear();
    // Replaceable dependencies for embedding code and tests: the controller resolver of every
    // later login, and the connection factories of URL requests. Set them before the calls that
    // read them; empty restores the built-in ones.
    void overrideResolver(std::shared_ptr<ControllerResolver> resolver);
    void overrideConnectionFactory(std::shared_ptr<ConnectionFactory> factory);
    void overrideUTelvoConnectionFactory(std::shared_ptr<UTelvoConnectionFactoryInterface> factory);

    // ---- sessions, RPC and URL requests ----
    int openSession(telvo_opaque_handle** session, const char* profileId, const char* password);
    int openSession(telvo_opaque_handle** session);  // a bare session, without login
    // Registers a prepared session object, given as its address; the handle is not reported.
    void injectSession(telvo_opaque_handle* session);
    int closeSession(telvo_opaque_handle* session);
    // 0 with `out` empty when the handle is unknown; 3 before start-up.
    int lookupSession(telvo_opaque_handle* session, std::shared_ptr<SessionInterface>& out);
    // As lookupSession, but 4 when the handle is unknown.
    int getActiveSession(telvo_opaque_handle* session, std::shared_ptr<SessionInterface>& out);
    int getSessionToken(telvo_opaque_handle* session, char* buffer, size_t size, size_t* length);
    int connectionType(telvo_opaque_handle* session, const char* deviceHost, telvo_connection_type* type);
    // keyId and key point to exactly 16 bytes each (binary, not C strings).
    int setLocalSharedSecret(telvo_opaque_handle* session, const char* deviceHost, const char* keyId,
                             const char* key);
    int setBasestationAuthJson(telvo_opaque_handle* session, const char* json);
    int rpcSetDefaultInterface(telvo_opaque_handle* session, const char* definition, char** errorJson);
    int rpcSetInterface(telvo_opaque_handle* session, const char* deviceHost, const char* definition,
                        char** errorJson);
    int rpcInvoke(telvo_opaque_handle* session, const char* url, char** json);
    int fetchUrl(telvo_opaque_handle* session, const char* url, char** document, size_t* length, char** mimeType);
    int submitPostData(telvo_opaque_handle* session, const char* url, const char* body, size_t bodyLength,
                       const char* contentType, char** document, size_t* length, char** mimeType);

    // ---- profiles, certificates, accounts and local devices ----
    int lookupExistingProfile(char** profileId);
    int createProfile(const char* email, const char* password);
    int createSelfSignedProfile(const char* profileId, const char* password);
    int removeProfile(const char* profileId);
    int getFingerprint(const char* profileId, char* fingerprint);
    int getCertificates(char*** profileIds, int* count);
    int signup(const char* email, const char* password);
    int resetAccountPassword(const char* email);
    int getLocalDevices(char*** deviceNames, int* count);
    int probeNetwork(size_t timeoutMs, const char* host);
    int getProtocolPrefixes(char*** prefixes, int* count);

    // Test seam: a function run at the start of every isInitialized(), on the caller's thread
    // (inside the caller's share of the global API lock when reached through the C interface).
    // Lets a test hold a call in flight deterministically. Null removes it.
    static void setInitializedProbe(void (*probe)());

private:
    std::unique_ptr<TelvoClientFacadeImpl> impl_;
};

}  // namespace telvo
