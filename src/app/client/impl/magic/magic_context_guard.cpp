/*
 * Checks the callback names of JSONP answers and decides whether a request may change stored
 * state. The form token is computed afresh from the session key whenever it is needed, so handing
 * it out and checking it rest on the same calculation. A command asks mayChangeState() before it
 * acts and answers a false with refuseStateChange().
 */
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "app/client/impl/session/session_interface.h"
#include "base/html_escape.h"
#include "crypto/openssl_types.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
constexpr size_t kMaxCallbackLength = 128;
constexpr int kSessionKeyInvalid = 2000060;  // SESSION_KEY_INVALID

// Digits and dots are left out because they may not begin a name; isValidJsonpCallback() admits
// them in later positions.
bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
}  // namespace

// "app.cb1" passes, while "1cb" fails at its first character and "a(b" at the bracket.
bool MagicContext::isValidJsonpCallback(const std::string& name) {
    if (name.empty() || name.size() > kMaxCallbackLength || !isIdentifierStart(name[0])) return false;
    for (const char c : name) {
        if (!isIdentifierStart(c) && !(c >= '0' && c <= '9') && c != '.') return false;
    }
    return true;
}

std::string MagicContext::jsonpCallback() {
    std::string callback;
    if (!params().get("callback", callback) || callback.empty()) return std::string();
    if (isValidJsonpCallback(callback)) return callback;
    TLOG_WARN << "JSONP callback refused (not a script name), answering without one";
    // Clears the refused name, so that a template rendered later does not find it.
    params().set("callback", std::string(), false);
    return std::string();
}

// The callback "cb" and {"a":1} give cb({"a":1}). The literal is inserted as it stands, so callers
// must pass finished JSON.
void MagicContext::writeJsonp(const std::string& objectLiteral) {
    writeDocument(jsonpCallback() + "(" + objectLiteral + ")", kJsonpMimeType);
}

void MagicContext::renderJsonpTemplate(const std::string& name) {
    // Called for its effect on the parameter: a refused name must be gone before the template
    // reads it.
    jsonpCallback();
    renderPluginTemplate(name);
    // Comes last because rendering may set a type of its own, such as "text/html" when the skin
    // cannot be prepared.
    setMimeType(kJsonpMimeType);
}

std::string MagicContext::jsonString(const std::string& text) { return jsonStringLiteral(text); }

std::string MagicContext::formToken() {
    std::shared_ptr<SessionInterface> session = telvoSession();
    const std::string key = session ? session->getSessionKey() : std::string();
    if (key.empty()) return std::string();
    // Derived from the session's key: bound to that session, the same for all its forms and
    // pages, and kept nowhere, so no number of pages opened can push it out.
    static const char kPurpose[] = "form token of the library's own pages";
    HmacCtxPtr hmac = newHmac("SHA256", reinterpret_cast<const uint8_t*>(key.data()), key.size());
    uint8_t mac[32];
    // The terminating NUL is not hashed. The text itself is part of the calculation, so changing
    // it invalidates the tokens of pages already open.
    if (!hmac || !updateHmac(hmac.get(), reinterpret_cast<const uint8_t*>(kPurpose), sizeof kPurpose - 1) ||
        finishHmac(hmac.get(), mac, sizeof mac) != sizeof mac) {
        TLOG_ERROR << "Could not derive the form token";
        return std::string();
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (const uint8_t b : mac) {
        // High half first: the byte 0xa7 becomes "a7", and the 32 bytes give 64 characters.
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

bool MagicContext::mayChangeState() {
    std::string key;
    std::shared_ptr<SessionInterface> session = telvoSession();
    // The session key is enough for any kind of request, a GET included; the form token below
    // counts only in a POST.
    if (session && params().get("session_key", key) && !key.empty() && session->checkSessionKey(key)) return true;
    // A form of this library posts back the form token its page was given.
    PostDataReceiverInterface* receiver = getPostDataReceiver();
    if (receiver == nullptr || !receiver->isPostRequest()) return false;
    std::string posted;
    const std::string token = formToken();
    // An empty token must fail, or an empty "_form_token" would match when there is no session.
    // The sizes are compared first because the comparison reads token.size() bytes from both, in a
    // time that does not reveal how many matched.
    return !token.empty() && params().get("_form_token", posted) && posted.size() == token.size() &&
           constantTimeEqual(posted.data(), token.data(), token.size());
}

void MagicContext::refuseStateChange() {
    std::string path;
    HttpUtils::extractPathFromUrl(getUrl(), path, false);
    // Logs the path alone, which keeps the query and its parameters out of the log.
    TLOG_WARN << "Refused " << path << ": neither the session key nor a form of this library";
    handleError(kSessionKeyInvalid, "", "", "");
}

}  // namespace telvo
