/*
 * Carries out the RPC calls of the facade once the session is known: it finds or makes the
 * session's RpcManager, passes interface definitions and invocations to it, and shapes the outcome
 * for C callers. Text for the application leaves through copyOut as a malloc'd block, whether it
 * is an answer or a JSON error document.
 */
#include "app/client/api/telvo_client_facade_rpc.h"

#include <cstdlib>
#include <cstring>
#include <mutex>


#include "app/client/api/client_api_documents.h"
#include "app/client/impl/session/session_container.h"
#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/event.h"
#include "base/log.h"
#include "util/url_redact.h"
#include "telvo_client_api.h"

namespace telvo {

TELVO_LOG_MODULE(API);

namespace {

// A copy for the application, released with telvoFree. False when memory ran out.
bool copyOut(const std::string& text, char** out) {
    // The extra byte holds the terminating zero: a text of 5 characters takes a block of 6.
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (block == nullptr) return false;
    std::memcpy(block, text.c_str(), text.size() + 1);
    *out = block;
    return true;
}

}  // namespace

std::shared_ptr<RpcManager> rpcManagerOf(ApiSession& session) {
    // The lock spans both the test and the creation; otherwise two first calls could each make a
    // manager, and definitions set on one would be missing from the other.
    std::lock_guard<std::mutex> lock(session.rpcManagerMutex);
    if (!session.rpcManager) session.rpcManager = std::make_shared<RpcManager>(deviceRequestAccess(session.session));
    return session.rpcManager;
}

int rpcSetInterfaceOn(RpcManager& rpc, const char* host, const char* definition, char** errorJson) {
    std::string message;
    const bool ok = host == nullptr ? rpc.setDefaultInterface(definition, message)
                                    : rpc.setInterfaceForHost(host, definition, message);
    if (ok) return TELVO_OK;
    // With nowhere to put a document, the parser's message goes to the log and the plain failure
    // status is returned.
    if (errorJson == nullptr) {
        TLOG_ERROR << "Could not parse XML interface definition: " << message;
        return TELVO_FAILED;
    }
    // TELVO_FAILED_WITH_JSON tells the caller to read errorJson, so it is returned only once the
    // copy has been made.
    if (!copyOut(jsonErrorDocument(Event::QUERY_MODEL_PARSE_ERROR, "Could not parse interface definition", message, ""),
                 errorJson)) {
        return TELVO_FAILED;
    }
    return TELVO_FAILED_WITH_JSON;
}

int rpcInvokeOn(RpcManager& rpc, const std::string& url, char** json) {
    std::string response;
    // Stands as the reported code if invoke fails without setting one.
    int code = Event::INTERNAL_ERROR;
    std::string detail;
    if (rpc.invoke(url, response, code, detail)) {
        TLOG_INFO << "rpcInvoke on " << redactUrl(url) << " successfully completed with response of " << response.size()
                  << " bytes";
        return copyOut(response, json) ? TELVO_OK : TELVO_FAILED;
    }
    TLOG_INFO << "rpcInvoke on " << redactUrl(url) << " failed with status " << code;
    std::string header;
    std::string body;
    detailedMessage(code, header, body, "", "", detail);
    // Out of memory for the document too: the status still says the call failed.
    copyOut(jsonErrorDocument(code, header, body, detail), json);
    return TELVO_FAILED_WITH_JSON;
}

}  // namespace telvo
