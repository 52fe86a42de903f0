#include <cstdio>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "app/client/impl/session/session_interface.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
constexpr size_t kMaxCallbackLength = 128;
constexpr int kSessionKeyInvalid = 2000060;  // SESSION_KEY_INVALID

bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
}  // namespace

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
    params().set("callback", std::string(), false);
    return std::string();
}

void MagicContext::writeJsonp(const std::string& objectLiteral) {
    writeDocument(jsonpCallback() + "(" + objectLiteral + ")", kJsonpMimeType);
}

void MagicContext::renderJsonpTemplate(const std::string& name) {
    jsonpCallback();
    renderPluginTemplate(name);
    setMimeType(kJsonpMimeType);
}

std::string MagicContext::jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&': {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
                break;
            }
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 end a line in older script engines.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool MagicContext::mayChangeState() {
    std::string key;
    std::shared_ptr<SessionInterface> session = telvoSession();
    if (session && params().get("session_key", key) && !key.empty() && session->checkSessionKey(key)) return true;
    // A form of this library posts back the magic session id its page was given; the context has
    // already dropped an id the store did not hand out.
    std::string id;
    PostDataReceiverInterface* receiver = getPostDataReceiver();
    return receiver != nullptr && receiver->isPostRequest() && getSessionId(id);
}

void MagicContext::refuseStateChange() {
    std::string path;
    HttpUtils::extractPathFromUrl(getUrl(), path, false);
    TLOG_WARN << "Refused " << path << ": neither the session key nor a form of this library";
    handleError(kSessionKeyInvalid, "", "", "");
}

}  // namespace telvo
