/*
 * Runs one URL fetch or post to its end on the caller's thread. Both functions build a post-data
 * receiver and a request handler on their own stack, give the handler the session and the caller's
 * out-pointers, and turn its yes or no into TELVO_OK or TELVO_FAILED. The two differ in the
 * receiver, which is empty for a fetch and carries the body and content type for a post.
 */
#include "app/client/api/telvo_client_facade_fetch.h"

#include <ctime>

#include "app/client/impl/request_handler/api_post_data_receiver.h"
#include "app/client/impl/request_handler/api_request_handler.h"
#include "base/log.h"
#include "telvo_client_api.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(API);

namespace telvo {

namespace {

double fetchSecondsSince(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

}  // namespace

int fetchUrlOnSession(const std::shared_ptr<SessionInterface>& session, const char* url, char** document,
                      size_t* length, char** mimeType) {
    // Log lines use this redacted copy, while the handler gets the full URL.
    const std::string logged = redactUrl(url);
    TLOG_TRACE << "fetchUrl begin " << logged;
    const std::clock_t start = std::clock();
    ApiPostDataReceiver receiver;
    ArhDependencyOverrides overrides;
    // The handler is given the addresses of receiver and overrides, so both are declared before it
    // and are destroyed after it.
    ApiRequestHandler handler(session, &receiver, url, document, length, mimeType, &overrides);
    if (handler.handleRequest()) {
        TLOG_INFO << "fetchUrl(" << logged << ") ended (with success) in " << fetchSecondsSince(start)
                  << " seconds, result length is " << *length;
        return TELVO_OK;
    }
    TLOG_INFO << "fetchUrl(" << logged << ") ended (with failure) in " << fetchSecondsSince(start) << " seconds";
    return TELVO_FAILED;
}

int submitPostDataOnSession(const std::shared_ptr<SessionInterface>& session, const char* url, const char* body,
                            size_t bodyLength, const char* contentType, char** document, size_t* length,
                            char** mimeType) {
    const std::string logged = redactUrl(url);
    TLOG_TRACE << "submitPostData begin " << logged;
    ApiPostDataReceiver receiver(body, bodyLength, contentType);
    ArhDependencyOverrides overrides;
    ApiRequestHandler handler(session, &receiver, url, document, length, mimeType, &overrides);
    const bool ok = handler.handleRequest();
    TLOG_TRACE << "submitPostData end " << logged;
    return ok ? TELVO_OK : TELVO_FAILED;
}

}  // namespace telvo
