/*
 * telvo client library: the C interface.
 *
 * This is the only header an application needs. Every function returns an int status code
 * (telvo_status) except telvoStatusStr, which returns the text of a status code.
 *
 * Start-up and shutdown: call telvoStartup first (a second call does nothing and returns 0) and
 * telvoShutdown last; telvoShutdown waits for the calls still running on other threads, and the
 * library may be started again afterwards. Once a shutdown has begun, calls made on other threads
 * do not wait for it: they return 3 (TELVO_NOT_STARTED) at once, as before start-up, until the
 * shutdown has returned. Called from inside another call of the library (from a callback run on
 * the caller's thread) or from the log callback, telvoShutdown refuses with 18 instead of waiting
 * for that call, which would never end.
 *
 * Memory: every string, buffer, JSON document, MIME type and string array the library hands out
 * is allocated with the C allocator; release each with telvoFree (for a string array: every
 * string, then the array).
 *
 * Parameter checks, in this order:
 *   1. A function that needs a started library answers 3 (TELVO_NOT_STARTED) before it looks at
 *      any argument. Not checked for start-up are telvoStartup, telvoShutdown, telvoSetOption
 *      (some options may be set before start-up), telvoSetApplicationName,
 *      telvoSetStaticResourceDir, telvoRegisterForProgressEvent, telvoVersion,
 *      telvoVersionString, telvoStatusStr, telvoFree, telvoRemoveProfile, telvoGetFingerprint
 *      and the asynchronous-fetch functions that take a resource (all but telvoAsyncInit).
 *   2. A null pointer where a text, a callback or an out-parameter is required answers 20
 *      (TELVO_ILLEGAL_PARAMETER); the library never dereferences it. A data pointer paired with
 *      a length or size may be null when that length or size is 0.
 *   3. Then the operation runs. Nothing is written to an out-parameter unless the function
 *      succeeds (or, for status 26, the JSON error document).
 * Pointers documented as "may be null" below are optional. Handles are values, not pointers to
 * memory: a null handle simply names no session, stream, tunnel or resource.
 */
#ifndef TELVO_CLIENT_API_H
#define TELVO_CLIENT_API_H

#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
#define TELVO_API __attribute__((visibility("default")))
#else
#define TELVO_API
#endif

/* Every enumeration spans the whole int range, so any int value passed as an enumeration
 * (an unknown status, option or selector) is a valid value of the type in C and C++. */
#define TELVO_ENUM_INT_RANGE(prefix) prefix##ENUM_MIN_ = (-2147483647 - 1), prefix##ENUM_MAX_ = 2147483647

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes; the texts are those of telvoStatusStr. */
typedef enum telvo_status {
    TELVO_OK = 0,                             /* operation successful */
    TELVO_NO_PROFILE = 1,                     /* no user profile found in home directory */
    TELVO_CONFIG_UNREADABLE = 2,              /* could not read config file */
    TELVO_NOT_STARTED = 3,                    /* telvoStartup() was not invoked successfully ... */
    TELVO_INVALID_SESSION = 4,                /* operation requires a valid session */
    TELVO_CERT_UNREADABLE = 5,                /* certificate or private key files could not be opened */
    TELVO_KEY_PASSWORD_WRONG = 6,             /* private key could not be decrypted ... */
    TELVO_PORTAL_LOGIN_FAILED = 7,            /* could not login to portal to sign cert ... */
    TELVO_CERT_SIGNING_FAILED = 8,            /* portal failed when signing certificate request */
    TELVO_CERT_SAVING_FAILED = 9,             /* could not save signed certificate */
    TELVO_EMAIL_IN_USE = 10,                  /* ... email address as it is already in use */
    TELVO_EMAIL_INVALID = 11,                 /* ... email address as it is invalid */
    TELVO_NO_NETWORK = 12,                    /* no network available */
    TELVO_CONNECT_FAILED = 13,                /* could not connect to specified host */
    TELVO_STREAMING_UNSUPPORTED = 14,         /* peer does not support streaming */
    TELVO_INVALID_STREAM = 15,                /* an invalid stream handle was specified */
    TELVO_DATA_PENDING = 16,                  /* data is pending */
    TELVO_BUFFER_FULL = 17,                   /* buffer is full */
    TELVO_FAILED = 18,                        /* an unspecified error occurred ... */
    TELVO_INVALID_TUNNEL = 19,                /* invalid tunnel */
    TELVO_ILLEGAL_PARAMETER = 20,             /* illegal parameter */
    TELVO_INVALID_RESOURCE = 21,              /* invalid resource */
    TELVO_INVALID_STREAM_OPTION = 22,         /* invalid stream option */
    TELVO_INVALID_STREAM_OPTION_ARGUMENT = 23, /* invalid Stream option argument */
    TELVO_ABORTED = 24,                       /* the operation was aborted */
    TELVO_STREAM_CLOSED = 25,                 /* the stream was closed */
    TELVO_FAILED_WITH_JSON = 26,              /* the operation failed with a detailed json error message */
    TELVO_ENUM_INT_RANGE(TELVO_STATUS_)
} telvo_status;

/* Opaque handles: the application passes them back unchanged and never dereferences them. */
typedef struct telvo_opaque_handle telvo_opaque_handle;                 /* a session */
typedef struct telvo_opaque_tunnel telvo_opaque_tunnel;                 /* a TCP tunnel */
typedef struct telvo_opaque_stream telvo_opaque_stream;                 /* a byte stream */
typedef struct telvo_opaque_async_resource telvo_opaque_async_resource; /* an asynchronous fetch */

typedef enum telvo_connection_type {
    TELVO_CONNECTION_TYPE_LOCAL = 0,        /* connection on the local network */
    TELVO_CONNECTION_TYPE_PEER_TO_PEER = 1, /* remote peer-to-peer connection */
    TELVO_CONNECTION_TYPE_RELAY = 2,        /* relayed connection */
    TELVO_CONNECTION_TYPE_UNKNOWN = 3,      /* another or unknown kind */
    TELVO_CONNECTION_TYPE_RELAY_MICRO = 4,  /* relayed by a micro device's own fallback (streams only) */
    TELVO_ENUM_INT_RANGE(TELVO_CONNECTION_TYPE_)
} telvo_connection_type;

typedef enum telvo_stream_option {
    TELVO_STREAM_OPTION_RECV_TIMEOUT = 1, /* int32_t milliseconds, value length 4 */
    TELVO_STREAM_OPTION_SEND_TIMEOUT = 2, /* int32_t milliseconds, value length 4 */
    TELVO_ENUM_INT_RANGE(TELVO_STREAM_OPTION_)
} telvo_stream_option;

typedef enum telvo_tunnel_info_selector {
    TELVO_TUNNEL_INFO_VERSION = 0,    /* int32_t, always 1 */
    TELVO_TUNNEL_INFO_STATE = 1,      /* int32_t, a telvo_tunnel_state */
    TELVO_TUNNEL_INFO_LAST_ERROR = 2, /* int32_t, an event code */
    TELVO_TUNNEL_INFO_PORT = 3,       /* uint16_t, the local TCP port */
    TELVO_ENUM_INT_RANGE(TELVO_TUNNEL_INFO_)
} telvo_tunnel_info_selector;

typedef enum telvo_tunnel_state {
    TELVO_TUNNEL_STATE_CLOSED = -1,
    TELVO_TUNNEL_STATE_CONNECTING = 0,
    TELVO_TUNNEL_STATE_DISCONNECTED = 1,
    TELVO_TUNNEL_STATE_UNKNOWN = 2,
    TELVO_TUNNEL_STATE_LOCAL = 3,
    TELVO_TUNNEL_STATE_PEER_TO_PEER = 4,
    TELVO_TUNNEL_STATE_RELAY = 5,
    TELVO_TUNNEL_STATE_RELAY_MICRO = 6,
    TELVO_ENUM_INT_RANGE(TELVO_TUNNEL_STATE_)
} telvo_tunnel_state;

/* First argument of the asynchronous fetch callback. */
typedef enum telvo_async_status {
    TELVO_ASYNC_MIME_TYPE = 0,  /* argument: the MIME type (const char*), owned by the resource */
    TELVO_ASYNC_DATA_READY = 1, /* argument: pointer to the answer length (uint32_t) */
    TELVO_ASYNC_ENDED = 2,      /* argument: null on success, else the fetch's status code */
    TELVO_ENUM_INT_RANGE(TELVO_ASYNC_)
} telvo_async_status;

/* Result of the post-data producer. */
typedef enum telvo_async_post_data_status {
    TELVO_ASYNC_POST_DATA_GIVEN = 0,    /* *written bytes were put into the buffer; more may follow */
    TELVO_ASYNC_POST_DATA_COMPLETE = 1, /* the post data is complete */
    TELVO_ASYNC_POST_DATA_PENDING = 2,  /* (any other value) nothing available yet */
    TELVO_ENUM_INT_RANGE(TELVO_ASYNC_POST_DATA_)
} telvo_async_post_data_status;

/* Accepted by telvoRegisterForProgressEvent and never interpreted. */
typedef enum telvo_progress_event {
    TELVO_PROGRESS_EVENT_NONE = 0,
    TELVO_ENUM_INT_RANGE(TELVO_PROGRESS_EVENT_)
} telvo_progress_event;

/* A log line (not terminated by a line end) and its length in bytes.
 *
 * The log callback runs on the library's log thread, or, once logging is unbuffered
 * (logUnbuffered, or after a fatal error), on whichever thread logs the line, possibly while that
 * thread holds locks of the library. It is never called for two lines at once. From inside it an
 * application may call telvoStatusStr, telvoFree, telvoVersion, telvoVersionString and
 * telvoRegisterLogCallback (the replaced callback still receives the line in progress, then no
 * more); telvoShutdown is refused with 18. Any other function of the library must not be called
 * from the callback: it may wait for work that is itself waiting to log. Lines the callback causes
 * (by logging or by calling in) are delivered after it returns, never into it. */
typedef void (*telvo_log_callback)(const char* line, size_t length);
typedef void (*telvo_progress_callback)(telvo_progress_event event);
typedef void (*telvo_async_callback)(telvo_async_status status, void* argument, void* userData);
typedef telvo_async_post_data_status (*telvo_async_post_data_producer)(char* buffer, size_t size,
                                                                       size_t* written, void* userData);

/* ---- Start-up, shutdown and settings ---- */

/* homeDir may be null (the default user data directory). */
TELVO_API int telvoStartup(const char* homeDir);
TELVO_API int telvoShutdown(void);
TELVO_API int telvoSetOption(const char* name, const char* value);
TELVO_API int telvoSetApplicationName(const char* name);
/* dir may be null. */
TELVO_API int telvoSetStaticResourceDir(const char* dir);
/* dir may be null (the user data directory). */
TELVO_API int telvoInstallDefaultStaticResources(const char* dir);
TELVO_API int telvoRegisterLogCallback(telvo_log_callback callback);
/* Registers nothing; always 18. */
TELVO_API int telvoRegisterForProgressEvent(telvo_progress_event event, telvo_progress_callback callback);

/* ---- Version, texts and memory ---- */

TELVO_API int telvoVersion(int* major, int* minor);
TELVO_API int telvoVersionString(char** version);
/* Never null; the empty string for an unknown code. */
TELVO_API const char* telvoStatusStr(telvo_status status);
/* block may be null. */
TELVO_API int telvoFree(void* block);

/* ---- Sessions ---- */

TELVO_API int telvoOpenSession(telvo_opaque_handle** session, const char* profileId, const char* password);
TELVO_API int telvoOpenSessionBare(telvo_opaque_handle** session);
TELVO_API int telvoCloseSession(telvo_opaque_handle* session);
/* json may be null (clears the data). */
TELVO_API int telvoSetBasestationAuthJson(telvo_opaque_handle* session, const char* json);
/* keyId and key point to 16 bytes each. */
TELVO_API int telvoSetLocalConnectionPsk(telvo_opaque_handle* session, const char* deviceHost, const char* keyId,
                                         const char* key);
/* Writes the token without a terminating zero byte. */
TELVO_API int telvoGetSessionToken(telvo_opaque_handle* session, char* buffer, size_t size, size_t* length);
TELVO_API int telvoConnectionType(telvo_opaque_handle* session, const char* deviceHost, telvo_connection_type* type);

/* ---- Remote procedure calls and URL requests ---- */

/* errorJson may be null. */
TELVO_API int telvoRpcSetDefaultInterface(telvo_opaque_handle* session, const char* definition, char** errorJson);
/* errorJson may be null. */
TELVO_API int telvoRpcSetInterface(telvo_opaque_handle* session, const char* deviceHost, const char* definition,
                                   char** errorJson);
TELVO_API int telvoRpcInvoke(telvo_opaque_handle* session, const char* url, char** json);
TELVO_API int telvoFetchUrl(telvo_opaque_handle* session, const char* url, char** document, size_t* length,
                            char** mimeType);
/* body may be null when bodyLength is 0. */
TELVO_API int telvoSubmitPostData(telvo_opaque_handle* session, const char* url, const char* body, size_t bodyLength,
                                  const char* contentType, char** document, size_t* length, char** mimeType);

/* ---- Profiles, accounts, local devices and the network probe ---- */

TELVO_API int telvoCreateProfile(const char* email, const char* password);
TELVO_API int telvoCreateSelfSignedProfile(const char* profileId, const char* password);
TELVO_API int telvoRemoveProfile(const char* profileId);
/* fingerprint points to 16 bytes. */
TELVO_API int telvoGetFingerprint(const char* profileId, char* fingerprint);
TELVO_API int telvoSignup(const char* email, const char* password);
TELVO_API int telvoResetAccountPassword(const char* email);
TELVO_API int telvoGetCertificates(char*** profileIds, int* count);
TELVO_API int telvoGetLocalDevices(char*** deviceNames, int* count);
/* host may be null (the configured portal host). */
TELVO_API int telvoProbeNetwork(size_t timeoutMs, const char* host);
TELVO_API int telvoGetProtocolPrefixes(char*** prefixes, int* count);

/* ---- Streams ---- */

TELVO_API int telvoStreamOpen(telvo_opaque_stream** stream, telvo_opaque_handle* session, const char* deviceHost);
TELVO_API int telvoStreamRead(telvo_opaque_stream* stream, char** buffer, size_t* length);
/* buffer may be null when size is 0. */
TELVO_API int telvoStreamReadIntoBuf(telvo_opaque_stream* stream, char* buffer, size_t size, size_t* length);
/* data may be null when length is 0. */
TELVO_API int telvoStreamWrite(telvo_opaque_stream* stream, const char* data, size_t length);
TELVO_API int telvoStreamClose(telvo_opaque_stream* stream);
TELVO_API int telvoStreamConnectionType(telvo_opaque_stream* stream, telvo_connection_type* type);
/* value may be null when valueLength is 0. */
TELVO_API int telvoStreamSetOption(telvo_opaque_stream* stream, telvo_stream_option option, const void* value,
                                   size_t valueLength);

/* ---- Tunnels ---- */

/* remoteHost may be null (empty); exactly "localhost" means "127.0.0.1". */
TELVO_API int telvoTunnelOpenTcp(telvo_opaque_tunnel** tunnel, telvo_opaque_handle* session, int localPort,
                                 const char* deviceHost, const char* remoteHost, int remotePort);
TELVO_API int telvoTunnelClose(telvo_opaque_tunnel* tunnel);
/* buffer may be null (nothing is written). */
TELVO_API int telvoTunnelInfo(telvo_opaque_tunnel* tunnel, telvo_tunnel_info_selector selector, size_t size,
                              void* buffer);
TELVO_API int telvoTunnelSetRecvWindowSize(telvo_opaque_tunnel* tunnel, int windowSize);
TELVO_API int telvoTunnelSetSendWindowSize(telvo_opaque_tunnel* tunnel, int windowSize);

/* ---- Asynchronous fetch ---- */

TELVO_API int telvoAsyncInit(telvo_opaque_handle* session, telvo_opaque_async_resource** resource, const char* url);
TELVO_API int telvoAsyncSetPostData(telvo_opaque_async_resource* resource, const char* contentType,
                                    telvo_async_post_data_producer producer, void* userData);
TELVO_API int telvoAsyncSetPostDataNoCb(telvo_opaque_async_resource* resource, const char* contentType);
/* data may be null when length is 0. */
TELVO_API int telvoAsyncPostData(telvo_opaque_async_resource* resource, const char* data, size_t length);
TELVO_API int telvoAsyncPostClose(telvo_opaque_async_resource* resource);
TELVO_API int telvoAsyncFetch(telvo_opaque_async_resource* resource, telvo_async_callback callback, void* userData);
TELVO_API int telvoAsyncFetchBlocking(telvo_opaque_async_resource* resource, telvo_async_callback callback,
                                      void* userData);
/* buffer may be null when size is 0. */
TELVO_API int telvoGetAsyncData(telvo_opaque_async_resource* resource, char* buffer, size_t size, size_t* count);
TELVO_API int telvoAbortAsync(telvo_opaque_async_resource* resource);
TELVO_API int telvoAsyncClose(telvo_opaque_async_resource* resource);

#undef TELVO_ENUM_INT_RANGE

#ifdef __cplusplus
} /* extern "C" */

/* The one function exported with C++ linkage. */
TELVO_API int telvoLookupExistingProfile(char** profileId);

#elif defined(__GNUC__) && defined(__ELF__)

/* C callers reach the C++-linkage symbol by its mangled name. */
TELVO_API int telvoLookupExistingProfile(char** profileId) __asm__("_Z26telvoLookupExistingProfilePPc");

#endif

#endif /* TELVO_CLIENT_API_H */
